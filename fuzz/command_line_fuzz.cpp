// Request lines from the command pipe: decoded from UTF-8 as the pipe server
// does, then handed to the command processor (with two hubs and a device in
// the mirror) and to the address and host:port parsers it uses.

#include "FuzzInput.h"
#include "app/CommandProcessor.h"
#include "app/IPCServer.h"
#include "app/Mirror.h"
#include "app/QualifiedAddress.h"
#include "core/Utf8Text.h"
#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

struct World {
    World()
    {
        wxLog::EnableLogging(false);
        mirror.handleConnectionStateChange(mirrortest::hubEvent(3, ConnectionStateBound, "Office", "QNAP"));
        mirror.handleConnectionStateChange(mirrortest::hubEvent(5, ConnectionStateBound, "Lab", "lab.hub.local"));
        mirror.handleDeviceChange(mirrortest::deviceEvent(3, 114));
    }
    // The configuration's folder goes with the run.
    void atExit() { temp.reset(); }

    wxInitializer init;
    TestBus bus;
    std::optional<mirrortest::TempConfig> temp{std::in_place};
    Mirror mirror;
    CommandProcessor processor{temp->config.get(), mirror, false, true, "tazclient"};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World* const world = &worldOfRun<World>();
    const ExactCopy input(data, size);
    const wxString line = IPCServer::decodeUtf8(reinterpret_cast<const char*>(input.bytes), input.size);
    FUZZ_CHECK(encodesToUtf8(line));

    const auto parsed = QualifiedAddress::parse(line, world->mirror);
    if (parsed)
        FUZZ_CHECK(parsed->hubSlot >= 1 && parsed->hubSlot <= 511);
    if (const auto number = QualifiedAddress::readDecimal(line, UINT64_MAX)) {
        // A number that parses reads back from its own decimal form.
        const auto again = QualifiedAddress::readDecimal(wxString::Format("%llu", static_cast<unsigned long long>(*number)),
                                                         UINT64_MAX);
        FUZZ_CHECK(again && *again == *number);
    }
    (void)CommandProcessor::parseHostPort(line, CommandProcessor::defaultHubPort);
    (void)CommandProcessor::parseHostPortLastColon(line, CommandProcessor::defaultHubPort);
    (void)CommandProcessor::parseStoredEntry(line);

    // The processor only posts events; the bus drops them unread.
    FUZZ_CHECK(encodesToUtf8(world->processor.processRequest(line)));
    world->bus.drain();
    return 0;
}
