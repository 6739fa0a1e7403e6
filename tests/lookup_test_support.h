#pragma once

// Helpers shared by the lookup tests: a configuration over a temporary file, a log
// capture, a recorder of announcements and a private network namespace.

#include "app/Configuration.h"
#include "app/EventBus.h"
#include "app/EventPayloads.h"
#include "support/ChildProcess.h"
#include "support/PrivateNetwork.h"

#include <wx/fileconf.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <sched.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

class TempConfig {
public:
    explicit TempConfig(const std::string& content = std::string())
    {
        char name[] = "/tmp/lookup_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
        std::ofstream(path) << content;
        config = std::make_unique<Configuration>(std::make_unique<wxFileConfig>(
            wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
    }
    ~TempConfig()
    {
        config.reset();
        std::remove(path.c_str());
    }
    // What a fresh reader of the file sees for the key.
    std::string fileValue(const std::string& key) const
    {
        wxFileConfig file(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
        return file.Read(key, "<absent>").utf8_string();
    }
    Configuration* get() { return config.get(); }

    std::string path;
    std::unique_ptr<Configuration> config;
};

// Collects log lines of every thread (other threads' lines arrive at flushes).
class CaptureLog : public wxLog {
public:
    CaptureLog() { previous = wxLog::SetActiveTarget(this); }
    ~CaptureLog() override { wxLog::SetActiveTarget(previous); }

    std::vector<std::string> lines()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> guard(lock);
        return captured;
    }
    bool contains(const std::string& text)
    {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : lines())
            n += line == text ? 1 : 0;
        return n;
    }

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> guard(lock);
        captured.push_back(msg.utf8_string());
    }

private:
    wxLog* previous = nullptr;
    std::mutex lock;
    std::vector<std::string> captured;
};

struct Announcement {
    int socketFd = -1;
    std::string host;
    int port = 0;
    std::string lookupName;
    std::string identity;
};

// Records every LookupStateChange; takes the socket of each (closing it is the
// test's business). Bind it before the lookups so that it runs after them.
class AnnouncementRecorder {
public:
    AnnouncementRecorder() { EventBus::bind(this, ThreadEventId::LookupStateChange, &AnnouncementRecorder::handle); }
    ~AnnouncementRecorder()
    {
        EventBus::unbind(this, ThreadEventId::LookupStateChange, &AnnouncementRecorder::handle);
        for (const Announcement& a : seen)
            if (a.socketFd >= 0)
                close(a.socketFd);
    }
    void handle(wxThreadEvent& event)
    {
        event.Skip();
        auto* p = EventBus::payload<LookupStateChangeEvent>(event);
        if (p == nullptr)
            return;
        Announcement a;
        a.socketFd = keepSockets ? p->takeSocket() : -1;
        a.host = p->host.utf8_string();
        a.port = p->port;
        a.lookupName = p->lookupName.utf8_string();
        a.identity = p->serverIdentity.utf8_string();
        seen.push_back(a);
    }
    bool keepSockets = true;
    std::vector<Announcement> seen;
};

// The hand-built mDNS responder (tools/mdnspublisher), started in the calling
// test's network namespace; it answers until it is destroyed.
class Publisher {
public:
    explicit Publisher(std::vector<std::string> args)
    {
        const std::string path = std::string(TAZ_TOOLS_DIR) + "/mdnspublisher/mdnspublisher";
        args.insert(args.begin(), path);
        args.push_back("--lifetime");
        args.push_back("120");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        process = ChildProcess::fork([&] {
            dup2(out[1], 1); // dup2 clears close-on-exec on the copy
            execv(path.c_str(), argv.data());
            _exit(127);
        });
        close(out[1]);
        char ready[6] = {};
        ok = process && read(out[0], ready, 5) == 5 && std::string(ready) == "ready";
        close(out[0]);
    }
    ~Publisher()
    {
        if (process.signal(SIGTERM))
            process.wait(std::chrono::seconds(5));
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    ChildProcess process; // killed and reaped at the latest when this ends
    bool ok = false;
};
