#pragma once

// Shared by the policy tests: a bus that records every posted event with its
// payload, and a configuration over a private temporary file that counts its
// flushes.

#include "core/Configuration.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"

#include "support/TestBus.h"

#include <wx/fileconf.h>

#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace policytest {

struct Posted {
    ThreadEventId id;
    wxString text;
    std::shared_ptr<wxObject> payload;

    template <class T>
    const T* as() const
    {
        return dynamic_cast<const T*>(payload.get());
    }
};

// Ids that the policy posts without a payload (bare or with a text only).
inline bool carriesPayload(ThreadEventId id)
{
    switch (id) {
    case ThreadEventId::CollectDriverLog:
    case ThreadEventId::ToggleAutoUseHub:
    case ThreadEventId::DriverCommand:
    case ThreadEventId::UserCommand:
    case ThreadEventId::ToggleAutoUseAll:
    case ThreadEventId::ToggleAutoFind:
    case ThreadEventId::ToggleReverseLookup:
    case ThreadEventId::AutoFindOff:
    case ThreadEventId::ToggleDebugMode:
    case ThreadEventId::RoutedCommand:
        return false;
    default:
        return true;
    }
}

// A TestBus that keeps every event delivered to it.
class RecordingBus : public TestBus {
public:
    RecordingBus() { Bind(wxEVT_THREAD, &RecordingBus::record, this); }
    ~RecordingBus() override { drain(); }

    // Everything posted since the last call, in posting order.
    std::vector<Posted> take()
    {
        drain();
        return std::exchange(events_, {});
    }

    // The address and slot of every event of one id carrying a QualifiedAddressEvent.
    static std::vector<std::pair<uint32_t, uint16_t>> addresses(const std::vector<Posted>& events, ThreadEventId id)
    {
        std::vector<std::pair<uint32_t, uint16_t>> result;
        for (const Posted& p : events) {
            if (p.id != id)
                continue;
            const auto* address = p.as<QualifiedAddressEvent>();
            result.emplace_back(address ? address->deviceAddress : 0xffffffffu, address ? address->hubSlot : 0xffff);
        }
        return result;
    }

private:
    void record(wxThreadEvent& event)
    {
        const auto id = static_cast<ThreadEventId>(event.GetId());
        Posted posted{id, event.GetString(), nullptr};
        if (carriesPayload(id))
            posted.payload = event.GetPayload<std::shared_ptr<wxObject>>();
        events_.push_back(std::move(posted));
    }

    std::vector<Posted> events_;
};

class CountingFileConfig : public wxFileConfig {
public:
    explicit CountingFileConfig(const wxString& path)
        : wxFileConfig(wxString(), wxString(), path, wxString(), wxCONFIG_USE_LOCAL_FILE)
    {
    }
    bool Flush(bool currentOnly = false) override
    {
        ++flushes;
        return wxFileConfig::Flush(currentOnly);
    }
    int flushes = 0;
};

// A configuration over its own file in a fresh temporary folder.
class CountingConfig {
public:
    CountingConfig()
    {
        char dir[] = "/tmp/policy_test_XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        path_ = dir_ + "/client.ini";
        auto file = std::make_unique<CountingFileConfig>(wxString(path_));
        file_ = file.get();
        config = std::make_unique<Configuration>(std::move(file));
    }
    ~CountingConfig()
    {
        config.reset();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    std::optional<wxString> value(const wxString& key)
    {
        wxString text;
        if (!config->readString(key, &text))
            return std::nullopt;
        return text;
    }
    void set(const wxString& key, const wxString& text) { config->write(key, text); }
    // Flushes since the last call.
    int takeFlushes()
    {
        int count = 0;
        config->withLock([&](wxFileConfig&) { count = std::exchange(file_->flushes, 0); });
        return count;
    }
    // The value as a fresh reader of the file sees it.
    std::optional<wxString> onDisk(const wxString& key) const
    {
        wxFileConfig reader(wxString(), wxString(), wxString(path_), wxString(), wxCONFIG_USE_LOCAL_FILE);
        wxString text;
        if (!reader.Read(key, &text))
            return std::nullopt;
        return text;
    }
    const std::string& dir() const { return dir_; }

    std::unique_ptr<Configuration> config;

private:
    CountingFileConfig* file_ = nullptr;
    std::string dir_;
    std::string path_;
};

} // namespace policytest
