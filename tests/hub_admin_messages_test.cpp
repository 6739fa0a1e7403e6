// Hub administration messages: byte-exact requests, the hub's answers, which
// connection acts on which event, and the path against the fake hub.

#include "wire/MessageFormat.h"
#include "hub/ProtocolHandler.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "hub_fixtures.h"
#include "hub_handler_doubles.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using namespace hubtest;

// Appends `bytes` to a message built by `header` and rewrites its payload length to match. For
// example, `header(40, 0, 0)` plus the six bytes of "Hub Ä" is 39 bytes long, so 6 is written.
Bytes withPayload(Bytes m, const std::string& bytes)
{
    m.insert(m.end(), bytes.begin(), bytes.end());
    // The payload length is the four bytes at offset 29, and the header ends at 33. That is why
    // every length here is the size minus 33.
    putU32(&m[29], static_cast<uint32_t>(m.size() - 33));
    return m;
}

// A null message becomes an empty byte vector. A builder that returns nothing then fails against
// any expected message, since each one holds at least a header.
Bytes takeMessage(const HubMessage& m) { return m ? bytesOf(m.get()) : Bytes(); }

// ---- building ----------------------------------------------------------------

TEST(AdminMessageBuild, Requests)
{
    // Holds zero and 0xFF bytes, so the remote exec payload must be copied byte for byte, with no
    // text handling or terminator.
    const uint8_t execBytes[] = {0x00, 0x01, 0xFF, 0x00, 0x7F};
    // The port power request carries the address it is given in the header. Its payload is 4
    // bytes, of which the first holds the power flag: all zero for off, byte 33 set to 1 for on.
    Bytes power = header(48, 0x0102, 4);
    power.resize(37, 0);
    Bytes powerOn = power;
    powerOn[33] = 1;
    // The vendor id 0x0781 and product id 0x5581 each go into the payload low byte first.
    Bytes ignore = header(61, 0, 4);
    ignore.insert(ignore.end(), {0x81, 0x07, 0x81, 0x55});
    // Rename text has no terminator, and an empty name gives a header-only message. The custom
    // handler and reverse client texts end in one NUL, so even an empty handler text carries one
    // byte. Reverse client text is "host:port".
    const struct {
        const char* name;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"rename", takeMessage(ProtocolHandler::buildRenameServerMsg(wxString::FromUTF8("Hub \xC3\x84"))),
         withPayload(header(40, 0, 0), "Hub \xC3\x84")}, // no terminator
        {"rename to empty", takeMessage(ProtocolHandler::buildRenameServerMsg("")), header(40, 0, 0)},
        {"custom handler", takeMessage(ProtocolHandler::buildSetCustomDeviceEventHandlerMsg("run %s")),
         withPayload(header(47, 0, 0), std::string("run %s\0", 7))},
        {"custom handler empty", takeMessage(ProtocolHandler::buildSetCustomDeviceEventHandlerMsg("")),
         withPayload(header(47, 0, 0), std::string(1, '\0'))},
        {"power off", takeMessage(ProtocolHandler::buildPortPowerControlMsg(0x0102, 0)), power},
        {"power on", takeMessage(ProtocolHandler::buildPortPowerControlMsg(0x0102, 1)), powerOn},
        {"ignore", takeMessage(ProtocolHandler::buildIgnoreDeviceMsg(0x0781, 0x5581)), ignore},
        {"add reverse", takeMessage(ProtocolHandler::buildReverseClientMsg(true, "client.lan", 20005)),
         withPayload(header(62, 0, 0), std::string("client.lan:20005\0", 17))},
        {"remove reverse", takeMessage(ProtocolHandler::buildReverseClientMsg(false, "10.1.2.3", 1)),
         withPayload(header(63, 0, 0), std::string("10.1.2.3:1\0", 11))},
        {"list reverse", takeMessage(ProtocolHandler::buildListReverseClientsMsg()), header(64, 0, 0)},
        {"server admin", takeMessage(ProtocolHandler::buildStartServerAdminRequestMsg()), header(54, 0, 0)},
        {"remote exec", takeMessage(ProtocolHandler::buildRemoteExecRequestMsg(execBytes, sizeof execBytes)),
         withPayload(header(56, 0, 0), std::string(reinterpret_cast<const char*>(execBytes), sizeof execBytes))},
        {"remote exec empty", takeMessage(ProtocolHandler::buildRemoteExecRequestMsg(nullptr, 0)), header(56, 0, 0)},
    };
    // The case name is printed with each mismatch, so one failing builder does not hide the
    // others.
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.name;
}

// The length counts bytes, not characters: three characters take 2 + 3 + 4 = 9 UTF-8 bytes, plus
// the NUL makes 10.
TEST(AdminMessageBuild, CustomHandlerLengthCountsUtf8Bytes)
{
    const wxString text = wxString::FromUTF8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C"); // 2 + 3 + 4 bytes
    const Bytes m = takeMessage(ProtocolHandler::buildSetCustomDeviceEventHandlerMsg(text));
    // 33 header bytes, 9 text bytes and the terminator give 43.
    ASSERT_EQ(m.size(), 9u + 34);
    EXPECT_EQ(getU32(&m[29]), 10u);
    EXPECT_EQ(std::string(m.begin() + 33, m.end()), std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C\0", 10));
}

// The nickname request has a fixed 200-byte payload: vendor at payload offset 0, product at 2,
// address at 4, a 64-byte nickname at 8 and a 128-byte serial at 72. Text is cut to one byte less
// than its field, so a NUL always remains.
TEST(AdminMessageBuild, DeviceNicknameFieldsAreCutAndTerminated)
{
    const std::string nick70(70, 'n');
    const std::string serial130(130, 's');
    struct Case {
        const char* name;
        wxString serial, nickname;
        std::string serialField, nicknameField; // bytes before the field's zero fill
    } cases[] = {
        {"long nickname, no serial", "", nick70, "", nick70.substr(0, 63)},
        {"both short", "SER1", "stick", "SER1", "stick"},
        {"long serial", serial130, "", serial130.substr(0, 127), ""},
    };
    for (const auto& c : cases) {
        const Bytes m = takeMessage(ProtocolHandler::buildSetDeviceNicknameMsg(0x1234, 0x5678, 0x0A0B0C0D, c.serial,
                                                                              c.nickname));
        // Builds the whole expected message in zeros first, so the bytes after each text are
        // checked to be zero too.
        Bytes expected = header(42, 0, 200);
        expected.resize(233, 0);
        putU16(&expected[33], 0x1234);
        putU16(&expected[35], 0x5678);
        putU32(&expected[37], 0x0A0B0C0D);
        std::memcpy(&expected[41], c.nicknameField.data(), c.nicknameField.size());
        std::memcpy(&expected[105], c.serialField.data(), c.serialField.size());
        EXPECT_EQ(m, expected) << c.name;
    }
}

// ---- parsing -------------------------------------------------------------------

Bytes configChanged(const std::string& nameField, const std::string& identityField, uint32_t payload = 169)
{
    // The name field is 128 bytes at offset 33, and the identity field 37 bytes at 161. The
    // default payload of 169 leaves four unused bytes after the identity.
    Bytes m = header(41, 0, payload);
    m.resize(33 + payload, 0);
    std::memcpy(&m[33], nameField.data(), std::min<size_t>(nameField.size(), 128));
    // The identity is only written when the payload reaches its end (128 + 37 = 165). A shorter
    // payload has no room for it, and writing there would run past the buffer.
    if (payload >= 165)
        std::memcpy(&m[161], identityField.data(), std::min<size_t>(identityField.size(), 37));
    return m;
}

// Text ends at the first NUL or at the end of its field. A 128-byte name without a NUL keeps 127
// bytes, and a 37-byte identity keeps 36. A payload of 165 is enough, and 164 cuts the identity
// and fails the parse.
TEST(AdminMessageParse, ServerConfigChanged)
{
    const std::string id36 = "0f4a6b10-5c2e-4d7a-9b3e-000000000001";
    const struct {
        const char* name;
        Bytes message;
        bool parses;
        std::string serverName, identity;
    } cases[] = {
        {"plain", configChanged("New Hub", id36), true, "New Hub", id36},
        {"name starts with NUL", configChanged(std::string("\0junk", 5), id36), true, "", id36},
        {"fields without NUL", configChanged(std::string(128, 'N'), std::string(37, 'I')), true,
         std::string(127, 'N'), std::string(36, 'I')},
        {"without the unused tail", configChanged("Hub", id36, 165), true, "Hub", id36},
        {"identity cut", configChanged("Hub", id36, 164), false, "", ""},
    };
    for (const auto& c : cases) {
        const HubMessage heap = heapMessage(c.message);
        ServerConfigChanged out;
        // The parser is given the byte count separately from the message. An unexpected result
        // ends the test, since the fields of a failed parse are not checked.
        ASSERT_EQ(parseServerConfigChanged(heap.get(), c.message.size(), &out), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(out.serverName, c.serverName) << c.name;
            EXPECT_EQ(out.serverIdentity, c.identity) << c.name;
        }
    }
}

// The list text runs up to the first NUL or the payload's end. A single NUL gives empty text, but
// a header with no payload at all fails.
TEST(AdminMessageParse, ReverseClientListAndRawPayloads)
{
    const struct {
        const char* name;
        Bytes message;
        bool parses;
        std::string text;
    } cases[] = {
        {"with NUL", withPayload(header(65, 0, 0), std::string("a:1\nb:2\0", 8)), true, "a:1\nb:2"},
        {"without NUL", withPayload(header(65, 0, 0), "a:1"), true, "a:1"},
        {"empty text", withPayload(header(65, 0, 0), std::string(1, '\0')), true, ""},
        {"no payload", header(65, 0, 0), false, ""},
    };
    for (const auto& c : cases) {
        const HubMessage heap = heapMessage(c.message);
        std::string text;
        ASSERT_EQ(parseReverseClientList(heap.get(), c.message.size(), &text), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }

    const Bytes raw = withPayload(header(57, 0, 0), std::string("\0\1\2\0", 4));
    std::vector<uint8_t> bytes;
    // Raw payloads keep their zero bytes, both leading and trailing.
    ASSERT_TRUE(parsePayloadBytes(raw.data(), raw.size(), &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 0}));
    // A header-only message parses, and gives an empty payload rather than failing.
    ASSERT_TRUE(parsePayloadBytes(header(55, 0, 0).data(), 33, &bytes));
    EXPECT_TRUE(bytes.empty());
    // The message says 4 payload bytes but only 3 are given, so the parse fails.
    EXPECT_FALSE(parsePayloadBytes(raw.data(), raw.size() - 1, &bytes));
}

// ---- the protocol handler, with a recording connection ---------------------------

// Copies of what the administration handlers post.
class AdminEventRecorder {
public:
    // Binding in the constructor means the recorder sees events from the start of each test,
    // before any handler posts.
    AdminEventRecorder() { subscriptions.bind(); }

    std::vector<ServerConfigChangedEvent> configChanges;
    std::vector<std::pair<std::vector<uint8_t>, uint16_t>> serverAdmins;
    std::vector<std::vector<uint8_t>> execResponses;
    std::vector<wxString> reverseLists;
    std::vector<std::pair<wxString, int>> boxes;
    // Sums every kind of record; tests expect 0 where no administration event may be posted.
    size_t count() const
    {
        return configChanges.size() + serverAdmins.size() + execResponses.size() + reverseLists.size() + boxes.size();
    }

private:
    // One handler serves all five event ids and sorts them by id. An event whose payload is
    // missing or of another type is ignored. The reverse client list arrives as the event's
    // string, not as a payload.
    void handle(wxThreadEvent& event)
    {
        switch (static_cast<ThreadEventId>(event.GetId())) {
        case ThreadEventId::ServerConfigChanged:
            if (auto* p = EventBus::payload<ServerConfigChangedEvent>(event))
                configChanges.push_back(*p);
            break;
        case ThreadEventId::StartServerAdmin:
            if (auto* p = EventBus::payload<StartServerAdminPayload>(event))
                serverAdmins.emplace_back(p->data, p->hubSlot);
            break;
        case ThreadEventId::RemoteExecResponse:
            if (auto* p = EventBus::payload<RemoteExecResponse>(event))
                execResponses.push_back(p->data);
            break;
        case ThreadEventId::ReverseClientList:
            reverseLists.push_back(event.GetString());
            break;
        case ThreadEventId::DisplayMessageBox:
            if (auto* p = EventBus::payload<MessageBoxEvent>(event))
                boxes.emplace_back(p->text, p->style);
            break;
        default:
            break;
        }
        // Skip lets other handlers bound to the same event still receive it.
        event.Skip();
    }

    // Declared last: unbound before the records go.
    EventBus::Subscriptions<AdminEventRecorder> subscriptions{this, {
        {ThreadEventId::ServerConfigChanged, &AdminEventRecorder::handle},
        {ThreadEventId::StartServerAdmin, &AdminEventRecorder::handle},
        {ThreadEventId::RemoteExecResponse, &AdminEventRecorder::handle},
        {ThreadEventId::ReverseClientList, &AdminEventRecorder::handle},
        {ThreadEventId::DisplayMessageBox, &AdminEventRecorder::handle},
    }};
};

// Slot 4 is the one every record and log line in these tests names ("hub slot 4").
class AdminHandlerTest : public HandlerFixture {
protected:
    AdminHandlerTest() : HandlerFixture(4) {}

    // Posts the events to a bound handler and returns what it sent.
    std::vector<Bytes> requestsFor(const std::function<void()>& post)
    {
        // The recording connection keeps every request across calls, so only those sent after this
        // point are returned.
        const size_t before = connection.requests().size();
        // A new handler per call keeps one case's requests apart from the next.
        auto handler = std::make_unique<ProtocolHandler>(&connection, &bridgeRef);
        // Events posted before this drain would find the handler not yet bound, and would be lost.
        bus.drain(); // the binding
        post();
        bus.drain();
        // The handler's receive side is ended and the handler destroyed before the requests are
        // read, so nothing is still being sent.
        handler->endRx();
        handler.reset();
        auto all = connection.requests();
        return std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end());
    }

    AdminEventRecorder events;
};

// The dispatched answers cover three cases. Three config changes carry valid UTF-8, a broken
// sequence, and a name starting with NUL. The power acknowledgement carries -5. The rest are a
// server admin payload with a leading zero byte, a remote exec reply, and two reverse lists, the
// second not valid UTF-8.
TEST_F(AdminHandlerTest, HubAnswersBecomeEventsAndRecords)
{
    Bytes ack = header(49, 0, 4);
    ack.resize(37);
    // Written as an unsigned value; the log line must read it back as the signed -5.
    putU32(&ack[33], static_cast<uint32_t>(-5));
    dispatch({configChanged("Renamed \xC3\xA4", "ident"), configChanged("Bad \xC3\x28", "ident"),
              configChanged(std::string("\0x", 2), "ident"), ack,
              withPayload(header(55, 0, 0), std::string("\0admin", 6)),
              withPayload(header(57, 0, 0), std::string("out\0", 4)),
              withPayload(header(65, 0, 0), std::string("c1:20005\0", 9)),
              withPayload(header(65, 0, 0), std::string("\xFF\xFE\0", 3))});

    ASSERT_EQ(events.configChanges.size(), 3u) << log.dump();
    EXPECT_EQ(events.configChanges[0].hubSlot, 4);
    EXPECT_EQ(events.configChanges[0].serverName, wxString::FromUTF8("Renamed \xC3\xA4"));
    EXPECT_EQ(events.configChanges[0].serverIdentity, "ident");
    // 0xC3 followed by '(' is not a UTF-8 sequence, so the byte is shown as the escape \xc3.
    EXPECT_EQ(events.configChanges[1].serverName, "Bad \\xc3("); // not valid UTF-8: shown escaped
    EXPECT_TRUE(events.configChanges[2].serverName.empty()); // starts with NUL
    EXPECT_EQ(log.count("Change port power returned -5"), 1u) << log.dump();
    ASSERT_EQ(events.serverAdmins.size(), 1u);
    EXPECT_EQ(events.serverAdmins[0].first, (std::vector<uint8_t>{0, 'a', 'd', 'm', 'i', 'n'}));
    EXPECT_EQ(events.serverAdmins[0].second, 4);
    ASSERT_EQ(events.execResponses.size(), 1u);
    EXPECT_EQ(events.execResponses[0], (std::vector<uint8_t>{'o', 'u', 't', 0}));
    EXPECT_EQ(events.reverseLists, (std::vector<wxString>{"c1:20005", "\\xff\\xfe"}));
    // These answers are used up by the handler and are never forwarded to the bridge.
    EXPECT_TRUE(bridge.snapshot().empty());
}

// Each answer is one byte or more below what its parser needs: 100 of the 165 config bytes, 3 of
// 4, and 0 of at least 1. Each is logged with its payload size and dropped without an event.
TEST_F(AdminHandlerTest, ShortAnswersAreDroppedWithARecord)
{
    Bytes ack = header(49, 0, 3);
    ack.resize(36);
    dispatch({configChanged("Hub", "", 100), ack, header(65, 0, 0)});
    EXPECT_EQ(events.count(), 0u);
    EXPECT_EQ(log.count("Message 41 from hub slot 4 too short (100 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 49 from hub slot 4 too short (3 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_EQ(log.count("Message 65 from hub slot 4 too short (0 bytes of payload), dropped"), 1u) << log.dump();
    EXPECT_FALSE(log.has("Change port power"));
}

// Rename matches the server identity exactly, including case. Device requests match the hub slot,
// and -1 does not mean every slot. Reverse client requests match the host regardless of case and
// the port exactly. In these cases the connection is slot 4, "hub-identity", at hub.example:17573.
TEST_F(AdminHandlerTest, EachRequestActsOnlyForItsConnection)
{
    auto rename = [](const wxString& identity) {
        auto p = std::make_unique<RenameServerEvent>();
        p->serverIdentity = identity;
        p->newName = "Lab";
        EventBus::post(ThreadEventId::RenameServer, std::move(p));
    };
    auto nickname = [](uint16_t slot) {
        auto p = std::make_unique<SetDeviceNicknameEvent>();
        p->hubSlot = slot;
        p->deviceAddress = 3;
        p->nickname = "n";
        EventBus::post(ThreadEventId::SetDeviceNickname, std::move(p));
    };
    auto custom = [](uint16_t slot) {
        auto p = std::make_unique<SetCustomDeviceEventHandlerEvent>();
        p->hubSlot = slot;
        p->handlerText = "h";
        EventBus::post(ThreadEventId::SetCustomDeviceEventHandler, std::move(p));
    };
    auto power = [](uint16_t slot) {
        auto p = std::make_unique<PortPowerControlEvent>();
        p->hubSlot = slot;
        p->deviceAddress = 8;
        p->powerOn = 1;
        EventBus::post(ThreadEventId::PortPowerControl, std::move(p));
    };
    auto exec = [](int32_t slot) {
        auto p = std::make_unique<RemoteExecRequest>();
        p->hubSlot = slot;
        p->data = {'l', 's'};
        EventBus::post(ThreadEventId::RemoteExecRequest, std::move(p));
    };
    auto reverse = [](ThreadEventId id, const wxString& host, int port) {
        auto p = std::make_unique<ReverseAddRemovePayload>();
        p->hubHost = host;
        p->hubPort = port;
        p->clientHost = "client";
        p->clientPort = 20005;
        EventBus::post(id, std::move(p));
    };
    auto list = [](const wxString& host, int port) {
        auto p = std::make_unique<ListReverseClientsPayload>();
        p->hubHost = host;
        p->hubPort = port;
        EventBus::post(ThreadEventId::ListReverseClients, std::move(p));
    };

    // Each case is checked only by the type bytes of what was sent, in order; the payloads are
    // checked after the table.
    const struct {
        const char* name;
        std::function<void()> post;
        std::vector<uint8_t> sentTypes;
    } cases[] = {
        {"rename, same identity", [&] { rename("hub-identity"); }, {40}},
        {"rename, identity differs in case", [&] { rename("HUB-IDENTITY"); }, {}},
        {"nickname", [&] { nickname(4); nickname(5); }, {42}},
        {"custom handler", [&] { custom(4); custom(3); }, {47}},
        {"port power", [&] { power(4); power(0); }, {48}},
        {"server admin", [&] { EventBus::postInt(ThreadEventId::RequestServerAdmin, 4);
                               EventBus::postInt(ThreadEventId::RequestServerAdmin, 5); }, {54}},
        {"remote exec", [&] { exec(4); exec(-1); }, {56}},
        {"add reverse, host differs in case", [&] { reverse(ThreadEventId::AddReverseClient, "HUB.Example", 17573); },
         {62}},
        {"add reverse, other port", [&] { reverse(ThreadEventId::AddReverseClient, "hub.example", 17574); }, {}},
        {"remove reverse", [&] { reverse(ThreadEventId::RemoveReverseClient, "hub.example", 17573);
                                 reverse(ThreadEventId::RemoveReverseClient, "other.example", 17573); }, {63}},
        {"list reverse", [&] { list("hub.example", 17573); list("hub.example", 1); }, {64}},
    };
    for (const auto& c : cases) {
        const std::vector<Bytes> sent = requestsFor(c.post);
        std::vector<uint8_t> types;
        for (const Bytes& m : sent)
            types.push_back(m[0]);
        EXPECT_EQ(types, c.sentTypes) << c.name;
    }

    // The payloads as the events gave them.
    const auto sent = requestsFor([&] {
        rename("hub-identity");
        power(4);
        exec(4);
        reverse(ThreadEventId::AddReverseClient, "hub.example", 17573);
    });
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], withPayload(header(40, 0, 0), "Lab"));
    // Device address 8 and power flag 1 come from the event, as posted by `power`.
    EXPECT_EQ(sent[1], takeMessage(ProtocolHandler::buildPortPowerControlMsg(8, 1)));
    EXPECT_EQ(sent[2], withPayload(header(56, 0, 0), "ls"));
    EXPECT_EQ(sent[3], withPayload(header(62, 0, 0), std::string("client:20005\0", 13)));
    // Requests post no events back; only the hub's answers do.
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(AdminHandlerTest, IgnoreDeviceNeedsHubVersion243)
{
    const struct {
        uint8_t major, minor, patch;
        bool sends;
    } cases[] = {{2, 4, 3, true},  {2, 4, 2, false}, {2, 5, 0, true},  {3, 0, 0, true},
                 {1, 9, 9, false}, {2, 3, 9, false}, {2, 4, 255, true}, {0, 0, 0, false}};
    for (const auto& c : cases) {
        const std::string version =
            std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch);
        SCOPED_TRACE(version);
        connection.serverVersionMajor = c.major;
        connection.serverVersionMinor = c.minor;
        connection.serverVersionPatch = c.patch;
        // The recorder lives for the whole test, so boxes from the previous version must go first.
        events.boxes.clear();
        const auto sent = requestsFor([] {
            auto p = std::make_unique<IgnoreDeviceEvent>();
            p->hubSlot = 4;
            p->vendorId = 0x0781;
            p->productId = 0x5581;
            EventBus::post(ThreadEventId::IgnoreDevice, std::move(p));
            // Slot 7 is not this connection: it adds neither a message nor a second box.
            auto other = std::make_unique<IgnoreDeviceEvent>();
            other->hubSlot = 7;
            EventBus::post(ThreadEventId::IgnoreDevice, std::move(other));
        });
        if (c.sends) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], takeMessage(ProtocolHandler::buildIgnoreDeviceMsg(0x0781, 0x5581)));
            EXPECT_TRUE(events.boxes.empty());
        } else {
            EXPECT_TRUE(sent.empty());
            ASSERT_EQ(events.boxes.size(), 1u);
            EXPECT_EQ(events.boxes[0].first,
                      "Only supported with server version 2.4.3 or later.\n\nThis server is version " + version);
            // The box style is checked as the handler passes it.
            EXPECT_EQ(events.boxes[0].second, 516);
        }
    }
}

// ---- against the fake hub over loopback ----------------------------------------------

constexpr uint16_t kSlot = 12;

class FakeHubAdminTest : public FakeHubConnectionFixture {
protected:
    FakeHubAdminTest() : FakeHubConnectionFixture(kSlot) {}

    // The fake hub gets a ping interval of 0 and sends no device list when the client is ready.
    static fakehub::FakeHub::Options options()
    {
        fakehub::FakeHub::Options o;
        o.pingIntervalMs = 0;
        o.sendDevicesOnReady = false;
        return o;
    }

    AdminEventRecorder events;
};

TEST_F(FakeHubAdminTest, RequestsReachTheHub)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);
    const fakehub::ServerHelloConfig hello;

    auto rename = std::make_unique<RenameServerEvent>();
    // The identity must equal the one the fake hub's default hello gives, which the bound
    // connection reports; the lookup identity would not match.
    rename->serverIdentity = wxString::FromUTF8(hello.serverIdentity.c_str());
    rename->newName = "Lab hub";
    EventBus::post(ThreadEventId::RenameServer, std::move(rename));
    auto nickname = std::make_unique<SetDeviceNicknameEvent>();
    nickname->hubSlot = kSlot;
    nickname->deviceAddress = 1;
    nickname->vendorId = 0x1234;
    nickname->productId = 0x5678;
    nickname->serial = "FAKE0001";
    nickname->nickname = "scanner";
    EventBus::post(ThreadEventId::SetDeviceNickname, std::move(nickname));
    auto reverse = std::make_unique<ReverseAddRemovePayload>();
    reverse->hubHost = "127.0.0.1";
    // Reverse requests match this connection's host and port, so the hub's own port is used.
    reverse->hubPort = hub.port();
    reverse->clientHost = "client.lan";
    reverse->clientPort = 20005;
    EventBus::post(ThreadEventId::AddReverseClient, std::move(reverse));
    auto ignore = std::make_unique<IgnoreDeviceEvent>(); // the fake hub is version 6.2.1
    ignore->hubSlot = kSlot;
    ignore->vendorId = 0x0781;
    ignore->productId = 0x5581;
    EventBus::post(ThreadEventId::IgnoreDevice, std::move(ignore));

    // The ignore request is posted last on the same connection. Once it has arrived, the others
    // are expected to have arrived too.
    ASSERT_TRUE(pumpUntil(bus, [&] { return hub.count(toByte(MessageType::IgnoreDevice)) == 1; })) << log.dump();
    const auto renamed = hub.messagesOfType(toByte(MessageType::RenameServer));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(std::string(renamed[0].payload.begin(), renamed[0].payload.end()), "Lab hub");
    const auto named = hub.messagesOfType(toByte(MessageType::SetDeviceNickname));
    ASSERT_EQ(named.size(), 1u);
    // The 200-byte payload holds the text at offsets 8 (64 bytes) and 72 (128 bytes), and the
    // device address at 4.
    ASSERT_EQ(named[0].payload.size(), 200u);
    EXPECT_EQ(fakehub::getText(&named[0].payload[8], 64), "scanner");
    EXPECT_EQ(fakehub::getText(&named[0].payload[72], 128), "FAKE0001");
    EXPECT_EQ(fakehub::getU32(&named[0].payload[4]), 1u);
    const auto added = hub.messagesOfType(toByte(MessageType::AddReverseClient));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(std::string(added[0].payload.begin(), added[0].payload.end()), std::string("client.lan:20005\0", 17));
    const auto ignored = hub.messagesOfType(toByte(MessageType::IgnoreDevice));
    EXPECT_EQ(ignored[0].payload, (fakehub::Bytes{0x81, 0x07, 0x81, 0x55}));
    EXPECT_TRUE(events.boxes.empty());
}

TEST_F(FakeHubAdminTest, ConfigChangeRenamesTheConnectionAndListsArrive)
{
    fakehub::FakeHub hub(options());
    ASSERT_TRUE(hub.start());
    connect(hub);

    const Bytes changed = configChanged("Renamed Hub", "0f4a6b10-5c2e-4d7a-9b3e-000000000001");
    // `makeMessage` takes only the payload, so the 33-byte header that `configChanged` built is
    // dropped.
    ASSERT_TRUE(hub.sendMessage(fakehub::makeMessage(41, 0, fakehub::Bytes(changed.begin() + 33, changed.end()))));
    ASSERT_TRUE(hub.sendMessage(fakehub::makeMessage(65, 0, fakehub::Bytes{'a', ':', '1', 0})));
    // Waits for both results: the connection's state event with the new name, and the list. Either
    // may come first, so the list is only checked once the rename has been seen.
    ASSERT_TRUE(pumpUntil(bus, [&] {
        for (const auto& e : states.events)
            if (e.hubSlot == kSlot && e.serverName == "Renamed Hub")
                return !events.reverseLists.empty();
        return false;
    })) << log.dump();
    ASSERT_EQ(events.configChanges.size(), 1u);
    EXPECT_EQ(events.configChanges[0].hubSlot, kSlot);
    EXPECT_EQ(events.reverseLists, (std::vector<wxString>{"a:1"}));
}

} // namespace
