#pragma once

// The client's one configuration object. wxFileConfig is not safe for concurrent
// use, and a read with a default may write (defaults are recorded), so every access
// from any thread goes through this wrapper and its one lock.
//
// A file that the configuration creates is created with mode 0600, whatever the
// process's umask; a file that exists keeps its mode. How a flush puts the file
// in place is the wxFileConfig's own: the client's (ConfigLocator) replaces it
// whole and synced, and never writes as it is deleted.
//
// Changes that may come in bursts (changeSoon) are written by the flusher thread,
// started with the first of them: once no change has come for FlushDelays::quiet,
// and at most FlushDelays::longest after the first change not yet written; it
// writes nothing once the process has begun to exit. Lock order: lock_ before
// flushMutex_; the flusher holds flushMutex_ alone while it waits and takes
// lock_ (then flushMutex_) to write.

#include <wx/fileconf.h>
#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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
// The group of the system whose members may command the client besides root;
// read once at the start, empty (the default) for none.
inline constexpr const char* CommandGroup = "/Settings/CommandGroup";
} // namespace ConfigKeys

class Configuration {
public:
    struct FlushDelays {
        std::chrono::milliseconds quiet{1000};
        std::chrono::milliseconds longest{3000};
    };

    // Takes ownership; switches on the recording of defaults and off the
    // expansion of environment variables in values.
    explicit Configuration(std::unique_ptr<wxFileConfig> config);
    Configuration(std::unique_ptr<wxFileConfig> config, FlushDelays delays);
    // Ends the flusher without writing: whether the changes not yet written are
    // kept is the wxFileConfig's own choice (its auto-save) as it is deleted.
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
    // Writes every change now, those waiting for the flusher too.
    void flush();

    // Runs several accesses as one step under the lock.
    void withLock(const std::function<void(wxFileConfig&)>& access);
    // Runs a change as one step under the lock; when it returns true (it has
    // changed something), the file is written soon after (see FlushDelays).
    // Returns what the change returned.
    bool changeSoon(const std::function<bool(wxFileConfig&)>& change);
    // Whether a change made by changeSoon waits to be written.
    bool flushPending();

private:
    using Clock = std::chrono::steady_clock;

    // Under lock_: the changes just made are to be written soon.
    void scheduleFlush();
    void flusherRoutine();

    std::mutex lock_;
    std::unique_ptr<wxFileConfig> config_;
    std::set<wxString> reported_; // "key=value" texts already logged as out of range

    const FlushDelays delays_;
    std::mutex flushMutex_; // guards the fields below
    std::condition_variable flushWake_;
    bool pending_ = false;
    bool stopping_ = false;
    Clock::time_point firstChange_; // the first change not yet written
    Clock::time_point lastChange_;
    std::thread flusher_; // started with the first changeSoon
};
