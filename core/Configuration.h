#pragma once

// The client's one configuration object. wxFileConfig is not safe for concurrent
// use, and a read with a default may write (defaults are recorded), so every access
// from any thread goes through this wrapper and its one lock.

#include <wx/fileconf.h>
#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>

class Configuration {
public:
    // Takes ownership; switches on the recording of defaults and off the
    // expansion of environment variables in values.
    explicit Configuration(std::unique_ptr<wxFileConfig> config);
    ~Configuration();

    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    bool readBool(const wxString& key, bool defaultValue);
    long readLong(const wxString& key, long defaultValue);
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
};
