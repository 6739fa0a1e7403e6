// Hubs entered by hand. The input is a list of steps, each a control byte and a
// text of up to 255 bytes (a length byte, then the text), decoded as the pipe
// decodes its requests:
//   0: "MANUAL HUB ADD,<text>" to the command processor;
//   1: "MANUAL HUB REMOVE,<text>";
//   2: "MANUAL HUB REMOVE ALL";
//   3: the text stored as /Settings/ManualHubs itself (a hand-edited file),
//      then the manual lookup's refresh.
// The events go to the real ManualLookupService. After each step: "MANUAL HUB
// LIST" and every announcement encode to UTF-8, an announced hub has a host
// without a comma that is not blank and a port in 1..65535, an added hub is in
// the stored list and a removed one is not.

#include "FuzzInput.h"
#include "app/CommandProcessor.h"
#include "app/Mirror.h"
#include "core/Utf8Text.h"
#include "hub/ManualLookupService.h"
#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <wx/init.h>
#include <wx/log.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

const char* const listKey = "/Settings/ManualHubs";

struct World {
    World()
    {
        wxLog::EnableLogging(false);
        // Bound first, so the lookup has handled each event when these run.
        bus.Bind(wxEVT_THREAD, &World::onEvent, this);
        lookup = std::make_unique<ManualLookupService>(temp->config.get());
    }

    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        switch (static_cast<ThreadEventId>(event.GetId())) {
        case ThreadEventId::LookupStateChange: {
            auto* found = EventBus::payload<LookupStateChangeEvent>(event);
            FUZZ_CHECK(found != nullptr);
            FUZZ_CHECK(encodesToUtf8(found->host) && encodesToUtf8(found->serverIdentity));
            FUZZ_CHECK(found->host.find(',') == wxString::npos);
            FUZZ_CHECK(!wxString(found->host).Trim(true).Trim(false).empty());
            ports.push_back(found->port);
            FUZZ_CHECK(found->lookupName == "Manual");
            break;
        }
        case ThreadEventId::ManualHubAdd:
        case ThreadEventId::ManualHubRemove: {
            auto* hub = EventBus::payload<HostPortEvent>(event);
            FUZZ_CHECK(hub != nullptr && encodesToUtf8(hub->host));
            changes.push_back({event.GetId() == toInt(ThreadEventId::ManualHubAdd), hub->host, hub->port});
            break;
        }
        default:
            break;
        }
    }

    struct Change {
        bool add;
        wxString host;
        int port;
    };

    bool listed(const wxString& entry)
    {
        for (const wxString& piece : wxSplit(temp->config->readString(listKey, wxString()), ',', '\0'))
            if (piece == entry)
                return true;
        return false;
    }

    // The configuration's folder goes with the run.
    void atExit()
    {
        lookup.reset();
        temp.reset();
    }

    wxInitializer init;
    TestBus bus;
    std::optional<mirrortest::TempConfig> temp{std::in_place};
    Mirror mirror;
    CommandProcessor processor{temp->config.get(), mirror, false, true, "tazclient"};
    std::unique_ptr<ManualLookupService> lookup;
    std::vector<Change> changes;
    std::vector<int> ports; // of the announcements
};

wxString decoded(FuzzReader& reader)
{
    size_t length = reader.byte();
    if (length > reader.restSize())
        length = reader.restSize();
    const ExactCopy text(reader.rest(), length);
    for (size_t i = 0; i < length; ++i)
        (void)reader.byte();
    return decodeCutUtf8(reinterpret_cast<const char*>(text.bytes), text.size, TextEnd::Own);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World* const world = &worldOfRun<World>();
    world->temp->config->write(listKey, wxString());
    world->bus.drain();
    FuzzReader reader(data, size);
    for (int step = 0; step < 16 && reader.restSize() != 0; ++step) {
        const uint8_t op = reader.byte() % 4;
        const wxString text = decoded(reader);
        world->changes.clear();
        world->ports.clear();
        if (op == 0) {
            const wxString reply = world->processor.processRequest("MANUAL HUB ADD," + text);
            FUZZ_CHECK(reply.empty() || reply == "Error, invalid address" || reply == "Error, address too long" ||
                       reply == "Error, the manual hub list is full (511 hubs)");
        } else if (op == 1) {
            FUZZ_CHECK(world->processor.processRequest("MANUAL HUB REMOVE," + text).empty());
        } else if (op == 2) {
            FUZZ_CHECK(world->processor.processRequest("MANUAL HUB REMOVE ALL").empty());
        } else {
            world->temp->config->write(listKey, text);
            world->lookup->refresh();
        }
        world->bus.drain();
        for (const World::Change& change : world->changes) {
            const wxString entry = wxString::Format("%s:%d", change.host, change.port).Lower();
            if (change.add && change.host.find(',') == wxString::npos)
                FUZZ_CHECK(world->listed(entry));
            if (!change.add)
                FUZZ_CHECK(!world->listed(entry));
        }
        // Whether added or stored, only a hub that can be connected is announced.
        for (const int port : world->ports)
            FUZZ_CHECK(port >= 1 && port <= 65535);
        const wxString list = world->processor.processRequest("MANUAL HUB LIST");
        FUZZ_CHECK(encodesToUtf8(list));
    }
    return 0;
}
