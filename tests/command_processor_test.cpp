/*
 * Drives CommandProcessor directly: each request text yields a reply string and events posted on a
 * TestBus, which Posted turns into one line per event so a case can compare them exactly. The
 * fixture fills a Mirror with two bound hubs and three devices that addresses are resolved
 * against, and holds a TempConfig the processor reads and writes. run clears the recorded lines,
 * calls processRequest, then drains the bus so posted events reach Posted before it returns. One
 * test gives the processor an EventBus::Budget and a second thread to show requests blocking until
 * the main thread drains.
 */
#include "app/CommandProcessor.h"
#include "app/Mirror.h"
#include "mirror_fixtures.h"
#include "support/TestBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits for a condition with a generous bound.
bool waitUntil(const std::function<bool()>& done)
{
    // Polls the condition every millisecond and returns false once 20 seconds have passed, so a
    // hang fails the assertion instead of stalling the run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using namespace mirrortest;

// Renders every posted event as one line, so a case can state exactly what a
// command posts.
struct Posted {
    std::vector<std::string> lines;
    void record(wxThreadEvent& e)
    {
        // Each line starts with the numeric event id; fields follow only for ids whose payload
        // type is known here, and square brackets make empty values and leading or trailing spaces
        // visible, as in pw=[ sec ret ].
        std::string line = std::to_string(e.GetId());
        const auto id = static_cast<ThreadEventId>(e.GetId());
        switch (id) {
        case ThreadEventId::UseDevice:
        case ThreadEventId::StopUsingDevice:
        case ThreadEventId::AutoUsePort:
        case ThreadEventId::AutoUseDevice:
        case ThreadEventId::AutoUseDevicePort: {
            // EventBus::payload reads the payload as the type named, so each group of cases must
            // name the type the processor attaches to those ids.
            auto* p = EventBus::payload<QualifiedAddressEvent>(e);
            line += " slot=" + std::to_string(p->hubSlot) + " dev=" + std::to_string(p->deviceAddress);
            break;
        }
        case ThreadEventId::UseDeviceWithPassword: {
            auto* p = EventBus::payload<DevicePasswordPayload>(e);
            line += " slot=" + std::to_string(p->hubSlot) + " dev=" + std::to_string(p->deviceAddress) + " pw=[" +
                    p->password.utf8_string() + "]";
            break;
        }
        case ThreadEventId::ManualHubAdd:
        case ThreadEventId::ManualHubRemove:
        case ThreadEventId::AutoUseHub: {
            auto* p = EventBus::payload<HostPortEvent>(e);
            line += " host=[" + p->host.utf8_string() + "] port=" + std::to_string(p->port);
            break;
        }
        case ThreadEventId::AddReverseClient:
        case ThreadEventId::RemoveReverseClient: {
            auto* p = EventBus::payload<ReverseAddRemovePayload>(e);
            line += " hub=[" + p->hubHost.utf8_string() + "]:" + std::to_string(p->hubPort) + " client=[" +
                    p->clientHost.utf8_string() + "]:" + std::to_string(p->clientPort);
            break;
        }
        case ThreadEventId::AppExitRequest:
            line += EventBus::payload<AppExitRequestPayload>(e)->askUser ? " ask" : " noask";
            break;
        default:
            break;
        }
        lines.push_back(line);
    }
};

class CommandProcessorTest : public ::testing::Test {
protected:
    CommandProcessorTest()
    {
        // Bound before anything is posted, so every wxEVT_THREAD event of the bus reaches
        // posted.record.
        bus.Bind(wxEVT_THREAD, &Posted::record, &posted);
        // Slots 3 and 5 are bound; addresses name a hub by the last string given to hubEvent, so
        // "QNAP.114" and "lab.hub.local.7" resolve to these slots.
        mirror.handleConnectionStateChange(hubEvent(3, ConnectionStateBound, "Office", "QNAP"));
        mirror.handleConnectionStateChange(hubEvent(5, ConnectionStateBound, "Lab", "lab.hub.local"));
        // Devices 3.114, 3.2 and 5.7 exist; using any other device on a listed hub is rejected, as
        // the rejection cases check.
        mirror.handleDeviceChange(deviceEvent(3, 114));
        mirror.handleDeviceChange(deviceEvent(3, 2));
        mirror.handleDeviceChange(deviceEvent(5, 7));
    }

    std::vector<std::string> run(const std::string& request, std::string* reply = nullptr)
    {
        posted.lines.clear();
        // processRequest returns the reply at once; the events it posted stay queued until the
        // drain below.
        const wxString text = processor.processRequest(wxString::FromUTF8(request));
        if (reply)
            *reply = text.utf8_string();
        // Without draining, posted.lines would still be empty here, since the bus delivers events
        // only when they are processed.
        bus.drain();
        return posted.lines;
    }

    // Members are built in declaration order: wx is initialised first, and processor comes last
    // because it takes temp's config and the mirror.
    wxInitializer init;
    TestBus bus;
    Posted posted;
    TempConfig temp;
    Mirror mirror;
    // The third argument is the service flag (true makes IS SERVICE answer TRUE below); the last
    // is the program name shown in the help examples.
    CommandProcessor processor{temp.config.get(), mirror, false, true, "tazclient"};
};

// Only the UseDevice id is computed; the other cases write ids as literal numbers, so they depend
// on ThreadEventId's values.
const std::string useId = std::to_string(toInt(ThreadEventId::UseDevice));

TEST_F(CommandProcessorTest, RequestsPostTheirEventsAndReplyEmpty)
{
    // A numeric address packs the hub slot in the high 32 bits and the device in the low ones: (3
    // << 32) + 2 = 12884901890 names slot 3, device 2.
    const std::string s3d2 = std::to_string((3ull << 32) + 2);
    struct Case {
        std::string request;
        std::vector<std::string> events;
    } cases[] = {
        {"USE,QNAP.114", {useId + " slot=3 dev=114"}},
        {"use,qnap.114", {useId + " slot=3 dev=114"}},
        {"  USE , " + s3d2, {useId + " slot=3 dev=2"}},
        {"USE,lab.hub.local.7", {useId + " slot=5 dev=7"}},
        {"USE,QNAP.114,", {useId + " slot=3 dev=114"}},
        {"USE,QNAP.114, sec ret ,extra", {"69 slot=3 dev=114 pw=[ sec ret ]"}},
        {"STOP USING,QNAP.9", {"51 slot=3 dev=9"}},
        {"AUTO USE PORT,QNAP.1", {"49 slot=3 dev=1"}},
        {"AUTO USE DEVICE,QNAP.1", {"47 slot=3 dev=1"}},
        {"AUTO USE DEVICE PORT,QNAP.1", {"46 slot=3 dev=1"}},
        {"AUTO USE ALL", {"41"}},
        {"AUTO USE HUB,hub.example", {"48 host=[hub.example] port=17575"}},
        {"AUTO USE HUB,fe80::1", {"48 host=[fe80:] port=1"}},
        {"AUTO USE HUB,", {"48 host=[] port=17575"}},
        {"MANUAL HUB ADD, myhub:80 ", {"20 host=[myhub] port=80"}},
        {"MANUAL HUB ADD,[fe80::1]:80", {"20 host=[[fe80::1]] port=80"}},
        {"MANUAL HUB ADD,[fe80::1]", {"20 host=[[fe80::1]] port=17575"}},
        {"MANUAL HUB ADD,fe80::1", {"20 host=[fe80::1] port=17575"}},
        {"MANUAL HUB REMOVE,MyHub", {"21 host=[MyHub] port=17575"}},
        {"ADD REVERSE,hub,client", {"63 hub=[hub]:17575 client=[client]:17573"}},
        {"REMOVE REVERSE,hub:1,client:2", {"64 hub=[hub]:1 client=[client]:2"}},
        {"ADD REVERSE, , ,", {"63 hub=[ ]:17575 client=[ ]:17573"}},
        {"CLEAR LOG", {"36"}},
        {"AUTOFIND", {"40"}},
        {"REVERSE", {"52"}},
        {"EXIT", {"24 noask"}},
        {"SHOW", {"31"}},
    };
    // Each case must post exactly its events and reply empty; the reply starts as "unset" so a
    // missing assignment shows. The cases show command words matched case-insensitively and
    // trimmed, a trailing empty password ignored and a field after the password dropped, port
    // 17575 filled in for hubs and 17573 for reverse clients, and "AUTO USE HUB,fe80::1" split at
    // its last colon while MANUAL HUB ADD keeps an unbracketed fe80::1 whole.
    for (const auto& c : cases) {
        std::string reply = "unset";
        EXPECT_EQ(run(c.request, &reply), c.events) << c.request;
        EXPECT_EQ(reply, "") << c.request;
    }
}

TEST_F(CommandProcessorTest, RejectedRequestsPostNothing)
{
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"USE", "Error, invalid address"},
        {"USE,hub.", "Error, invalid address"},
        {"USE,12 ", "Error, invalid address"},
        {"USE,nohub.3", "Error, invalid address"},
        {"USE,3", "Error, invalid address"},   // slot 0
        {"USE,-5", "Error, invalid address"},
        // A device the hub does not list cannot be used, with or without a password.
        {"USE,QNAP.115", "Error, invalid address"},
        {"USE,QNAP.115,secret", "Error, invalid address"},
        {"USE," + std::to_string((5ull << 32) + 8), "Error, invalid address"},
        {"DEVICE INFO,x", "Error, invalid address"},
        {"STOP USING,QNAP.", "Error, invalid address"},
        {"AUTO USE PORT,", "Error, invalid address"},
        {"MANUAL HUB ADD,myhub:x", "Error, invalid address"},
        {"ADD REVERSE,hub", "Please specify the server:port,client:port"},
        {"REMOVE REVERSE,,client", "Please specify the server:port,client:port"},
        {"LISTS", "Unknown IPC request \"LISTS\""},
        {"", "Unknown IPC request \"\""},
        {"   ", "Unknown IPC request \"   \""},
        {"%s%n", "Unknown IPC request \"%s%n\""},
    };
    // Each rejected request must post nothing and give its error text. "USE,3" packs slot 0 and (5
    // << 32) + 8 names slot 5, device 8, which the Lab hub does not list; empty, blank and
    // format-directive requests are echoed verbatim as unknown.
    for (const auto& c : cases) {
        std::string reply;
        EXPECT_TRUE(run(c.request, &reply).empty()) << c.request;
        EXPECT_EQ(reply, c.reply) << c.request;
    }
}

TEST_F(CommandProcessorTest, DevicesPastTheHubsBoundCannotBeUsedOrDescribed)
{
    // maxDevicesPerHub is the highest device number a hub may expose here; the expected dev=256
    // below ties this test to that bound being 256.
    const uint32_t bound = static_cast<uint32_t>(Mirror::maxDevicesPerHub);
    mirror.handleConnectionStateChange(hubEvent(7, ConnectionStateBound, "Big", "big"));
    // Hub 7 is told of 44 devices beyond the bound, so the rejections below concern devices the
    // mirror has been offered.
    for (uint32_t a = 1; a <= bound + 44; ++a)
        mirror.handleDeviceChange(deviceEvent(7, a));
    const std::string last = "big." + std::to_string(bound);
    const std::string past = "big." + std::to_string(bound + 1);
    std::string reply;
    EXPECT_EQ(run("USE," + last, &reply), (std::vector<std::string>{useId + " slot=7 dev=256"}));
    EXPECT_EQ(reply, "");
    run("DEVICE INFO," + last, &reply);
    // DEVICE INFO for the last allowed device begins with its ADDRESS line.
    EXPECT_EQ(reply.rfind("ADDRESS: " + last + "\n", 0), 0u) << reply;

    // Past the bound: the answer for a device the hub does not have.
    const std::string unknown = "big.99999";
    for (const std::string& request : {"USE," + past, "USE," + past + ",pw", "USE," + unknown, "USE," + unknown + ",pw"}) {
        EXPECT_TRUE(run(request, &reply).empty()) << request;
        EXPECT_EQ(reply, "Error, invalid address") << request;
    }
    // For a device past the bound and one the hub never reported, DEVICE INFO gives the same empty
    // reply and posts nothing.
    std::string pastInfo = "unset", unknownInfo = "unset";
    EXPECT_TRUE(run("DEVICE INFO," + past, &pastInfo).empty());
    EXPECT_TRUE(run("DEVICE INFO," + unknown, &unknownInfo).empty());
    EXPECT_EQ(pastInfo, unknownInfo);
    EXPECT_EQ(pastInfo, "");
}

TEST_F(CommandProcessorTest, ListFormsAndServiceFlag)
{
    // LIST is matched case-insensitively, with spaces trimmed and anything after a comma ignored,
    // so all three replies are equal.
    std::string plain, spaced, withArgs;
    run("LIST", &plain);
    run(" list ", &spaced);
    run("List,whatever", &withArgs);
    EXPECT_EQ(plain, spaced);
    EXPECT_EQ(plain, withArgs);
    EXPECT_EQ(plain.rfind("Morvalent Connector IPC, below are the available devices:\n"
                          "(Value in brackets = address, * = Auto-Use)\n\n",
                          0),
              0u);
    EXPECT_NE(plain.find("(QNAP.114)"), std::string::npos) << plain;
    EXPECT_NE(plain.find("\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
                         "Morvalent Connector not running as a service"),
              std::string::npos);

    std::string reply;
    run("IS SERVICE", &reply);
    EXPECT_EQ(reply, "FALSE");
    // A separate processor over an empty Mirror with the service flag set shows the other answers;
    // it shares temp's config.
    Mirror empty;
    CommandProcessor service(temp.config.get(), empty, true, true, "tazclient");
    EXPECT_EQ(service.processRequest("IS SERVICE"), "TRUE");
    EXPECT_TRUE(service.processRequest("LIST").EndsWith("Morvalent Connector is running as a service"));
}

TEST_F(CommandProcessorTest, ManualHubListAndRemoveAll)
{
    // With no ManualHubs setting, the list is empty and REMOVE ALL posts nothing.
    std::string reply = "unset";
    EXPECT_TRUE(run("MANUAL HUB LIST", &reply).empty());
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(run("MANUAL HUB REMOVE ALL", &reply).empty());

    // ManualHubs is one comma-separated value; LIST shows each entry on its own line, the empty
    // one included, while REMOVE ALL posts a removal for each non-empty entry, with 17575 where no
    // port is given, and then leaves the list empty.
    temp.config->write("/Settings/ManualHubs", wxString("a:1,b:2,,[::1]:9,nocolon,"));
    run("MANUAL HUB LIST", &reply);
    EXPECT_EQ(reply, "a:1\nb:2\n\n[::1]:9\nnocolon\n");
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL", &reply),
              (std::vector<std::string>{"21 host=[a] port=1", "21 host=[b] port=2", "21 host=[[::1]] port=9",
                                        "21 host=[nocolon] port=17575"}));
    EXPECT_EQ(reply, "");
    run("MANUAL HUB LIST", &reply);
    EXPECT_EQ(reply, "");
}

// With a budget, the events of the requests that wait for the main thread are
// bounded: a request past it waits until the main thread has worked off half of
// them, and every event arrives, in order. stopWaiting lets a waiting request
// go on when the main thread handles no more events.
TEST_F(CommandProcessorTest, EventBudgetBoundsTheEventsWaitingForTheMainThread)
{
    // The budget allows 4 events queued for the main thread, so 24 requests from the caller thread
    // must block at least once.
    const size_t limit = 4;
    const int requests = 24;
    const auto budget = std::make_shared<EventBus::Budget>(limit);
    CommandProcessor bounded(temp.config.get(), mirror, false, true, "tazclient", budget);
    std::atomic<int> served{0};
    std::thread caller([&] {
        for (int i = 0; i < requests; ++i) {
            bounded.processRequest("AUTOFIND");
            ++served;
        }
    });
    // The caller stops at the budget until this thread, the main one, drains.
    ASSERT_TRUE(waitUntil([&] { return bus.pendingCount() == limit; }));
    EXPECT_EQ(bus.pendingCount(), limit);
    EXPECT_LT(served.load(), requests);
    size_t most = 0;
    // Drains until every request is served and the queue is empty, noting the most events ever
    // pending, which the budget must keep at 4 or fewer.
    while (served.load() < requests || bus.hasPending()) {
        most = std::max(most, bus.pendingCount());
        if (bus.hasPending())
            bus.ProcessPendingEvents();
        else
            std::this_thread::yield();
    }
    caller.join();
    bus.drain();
    EXPECT_LE(most, limit);
    // All 24 events arrive, in order, none lost while the caller waited.
    EXPECT_EQ(posted.lines, std::vector<std::string>(requests, "40"));

    // Spent again, and nobody drains: stopWaiting releases the caller.
    posted.lines.clear();
    // Four more requests spend the budget again and nothing drains them, so EXIT on another thread
    // has to wait.
    for (size_t i = 0; i < limit; ++i)
        bounded.processRequest("AUTOFIND");
    std::thread exit([&] { bounded.processRequest("EXIT"); });
    // The two threads run without order, so stopWaiting must release EXIT whether it waits already
    // or reaches the budget later; its event is still posted, making five after the drain.
    bounded.stopWaiting();
    exit.join();
    bus.drain();
    EXPECT_EQ(posted.lines.size(), limit + 1);
    EXPECT_EQ(posted.lines.back(), "24 noask");
}

TEST_F(CommandProcessorTest, HelpOffersTheOppositeOfEachSetting)
{
    std::string help;
    run("HELP", &help);
    // With default settings the help offers the opposite of each: auto-use all on, auto-find off,
    // reverse lookup on.
    EXPECT_EQ(help.rfind("\nMorvalent Connector client (v3.3.3) IPC commands (<> = required, [] = optional):\n\n"
                         "List devices:\n    \"LIST\"\nUse a device:\n    \"USE,<address>[,password]\"\n",
                         0),
              0u);
    EXPECT_NE(help.find("Turn auto-use all devices on:\n    \"AUTO USE ALL\"\n"), std::string::npos);
    EXPECT_NE(help.find("Turn auto-find off:\n    \"AUTOFIND\"\n"), std::string::npos);
    EXPECT_NE(help.find("Turn reverse lookup on:\n    \"REVERSE\"\n"), std::string::npos);
    // The help ends with two usage examples built from the program name given to the processor.
    const std::string tail = "Help:\n    \"HELP\"\n\nE.g: To get a list of devices, tazclient -t \"LIST\"\nE.g: Use a device, "
              "tazclient -t \"USE,deskhub.114\"";
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
    // IS SERVICE is answered but not listed in the help.
    EXPECT_EQ(help.find("IS SERVICE"), std::string::npos);

    // Changing the three settings in the config is enough: the help reads them afresh on each
    // request.
    temp.config->write("/AutoShare/All", wxString("1"));
    temp.config->write("/General/AutoFind", false);
    temp.config->write("/General/ReverseLookup", true);
    run("HELP", &help);
    EXPECT_NE(help.find("Turn auto-use all devices off:\n"), std::string::npos);
    EXPECT_NE(help.find("Turn auto-find on:\n"), std::string::npos);
    EXPECT_NE(help.find("Turn reverse lookup off:\n"), std::string::npos);
}

} // namespace
