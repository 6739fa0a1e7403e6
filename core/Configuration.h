#pragma once

// The client's one configuration object. wxFileConfig is not safe for concurrent
// use, and a read with a default may write (defaults are recorded), so every access
// from any thread goes through this wrapper and its one lock.

#include <wx/fileconf.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>

// A key that holds a whole number, its default and the values it may take.
struct NumericKey {
    const char* path;
    long defaultValue;
    long min;
    long max;
};

namespace ConfigKeys {
inline constexpr NumericKey ReverseLookupPort{"/General/ReverseLookupPort", 17573, 1, 65535};
// Seconds between two refreshes of the lookups: up to a day.
inline constexpr NumericKey AutoRefreshLookupPeriod{"/General/AutoRefreshLookupPeriod", 30, 1, 86400};
// Frames larger than this are compressed; any size a frame can have.
inline constexpr NumericKey CompressionLimit{"/Transport/CompressionLimit", 384, 0, 2147483647};
// Seconds between two pings; 0 pings four times a second.
inline constexpr NumericKey PingInterval{"/Transport/PingInterval", 3, 0, 3600};
// Seconds without a frame before a hub is dropped: up to a day.
inline constexpr NumericKey PingTimeout{"/Transport/PingTimeout", 10, 1, 86400};
} // namespace ConfigKeys

class Configuration {
public:
    // Takes ownership; switches on the recording of defaults and off the
    // expansion of environment variables in values.
    explicit Configuration(std::unique_ptr<wxFileConfig> config);
    ~Configuration();

    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    bool readBool(const wxString& key, bool defaultValue);
    // The key's number. An absent key gives (and records) its default; a value
    // that is not a whole number within the key's range gives the default too,
    // and is logged once.
    long readNumber(const NumericKey& key);
    wxString readString(const wxString& key, const wxString& defaultValue);
    // Reads without a default (records nothing); false when the key is absent.
    bool readString(const wxString& key, wxString* value);
    bool hasEntry(const wxString& key);

    // Each writer writes and flushes at once.
    void write(const wxString& key, bool value);
    void write(const wxString& key, long value);
    void write(const wxString& key, const wxString& value);
    void write(const wxString& key, const char* value) { write(key, wxString(value)); }
    void flush();

    // Runs several accesses as one step under the lock.
    void withLock(const std::function<void(wxFileConfig&)>& access);

private:
    std::mutex lock_;
    std::unique_ptr<wxFileConfig> config_;
    std::set<wxString> reported_; // "key=value" texts already logged as out of range
};
