/*
 * Helpers for in-process hub tests. CapturedLog installs itself as the active wxLog target for its
 * lifetime and stores every record under a mutex, since records may come from any thread.
 * ConnectionEventRecorder subscribes to connection state events on the EventBus and keeps them in
 * arrival order. TempDir and makeConfiguration give a throwaway directory with a file-backed
 * Configuration, and pumpUntil drives a TestBus and flushes buffered logs in a loop. The log and
 * the recorder see only what is delivered while they exist, so they must be created before
 * pumpUntil runs.
 */
#pragma once

// Test helpers for hub connections: a configuration on a temporary file, a
// log target that records every record (from any thread), a recorder of
// ConnectionEvents and a wait that keeps delivering events and logs.

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "support/TestBus.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CapturedLog : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        std::string text;
        wxThreadIdType thread = 0; // where the record was logged
    };

    // Keeps the previous target and restores it in the destructor, so nested CapturedLog objects
    // must be destroyed in reverse order of creation.
    CapturedLog() { previous_ = wxLog::SetActiveTarget(this); }
    ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }

    std::vector<Record> records() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock so that callers can iterate while other threads keep
        // logging.
        return records_;
    }
    // Records whose text starts with `prefix`.
    size_t count(const std::string& prefix) const
    {
        size_t n = 0;
        // An empty prefix matches every record.
        for (const auto& r : records())
            if (r.text.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    std::string dump() const
    {
        std::string all;
        for (const auto& r : records())
            all += r.text + "\n";
        return all;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The text is stored as UTF-8; the thread id lets a test check which thread logged the
        // record.
        records_.push_back({level, std::string(msg.utf8_str()), info.threadId});
    }

private:
    wxLog* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

class ConnectionEventRecorder {
public:
    ConnectionEventRecorder() { EventBus::bind(this, ThreadEventId::ConnectionStateChange, &ConnectionEventRecorder::handle); }
    ~ConnectionEventRecorder() { EventBus::unbind(this, ThreadEventId::ConnectionStateChange, &ConnectionEventRecorder::handle); }

    std::vector<ConnectionEvent> events;

    std::vector<int> states(uint16_t slot) const
    {
        std::vector<int> out;
        for (const auto& e : events)
            if (e.hubSlot == slot)
                out.push_back(e.state);
        return out;
    }
    bool sawState(uint16_t slot, int state) const
    {
        for (const auto& e : events)
            if (e.hubSlot == slot && e.state == state)
                return true;
        return false;
    }
    const ConnectionEvent* last(uint16_t slot, int state) const
    {
        // Searches from the newest, so the most recent match is returned. The pointer goes stale
        // once events grows.
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->hubSlot == slot && it->state == state)
                return &*it;
        return nullptr;
    }

private:
    void handle(wxThreadEvent& event)
    {
        // Events without a ConnectionEvent payload are not recorded. Skip lets other handlers of
        // the same event still run.
        if (auto* e = EventBus::payload<ConnectionEvent>(event))
            events.push_back(*e);
        event.Skip();
    }
};

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/taz_hub_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        // If mkdtemp fails the path falls back to /tmp, which the destructor then leaves alone.
        path = made ? made : "/tmp";
    }
    ~TempDir()
    {
        if (path != "/tmp") {
            // Errors from the removal are swallowed so that the destructor does not throw.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    std::string path;
};

inline std::unique_ptr<Configuration> makeConfiguration(const std::string& dir)
{
    const wxString file = wxString::FromUTF8((dir + "/tazclient.ini").c_str());
    // The configuration file is tazclient.ini inside the given directory.
    return std::make_unique<Configuration>(
        std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, file, wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
}

// Delivers events and buffered log records until done() holds or time runs out.
inline bool pumpUntil(TestBus& bus, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Draining comes before each check, so a condition already met by queued events succeeds
        // without sleeping. The deadline is tested only after a drain and a check.
        bus.drain();
        wxLog::FlushActive();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
