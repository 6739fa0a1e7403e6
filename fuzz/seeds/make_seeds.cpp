// Writes the seed inputs of hub_connection_fuzz, pipe_request_fuzz and
// manual_hubs_fuzz, and their regression inputs, from the fake hub's byte-exact
// message builders (the ones the hub tests use):
//   fuzz_seeds <fuzz folder>
// Seeds go to <fuzz folder>/corpus/<target>/, regressions to
// <fuzz folder>/regressions/<target>/.

#include "fakehub/HubWire.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace fakehub;

namespace {

std::string root;

void write(const std::string& folder, const std::string& target, const std::string& name, const Bytes& bytes)
{
    const std::string dir = root + "/" + folder + "/" + target;
    mkdir((root + "/" + folder).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        std::perror(name.c_str());
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes framed(const Message& m, Compression c = Compression::Never) { return encodeFrame(encodeMessage(m), c); }

Bytes hello(const ServerHelloConfig& config = ServerHelloConfig()) { return framed(buildServerHello(config)); }

// A ServerConfigChanged: 128-byte name, 37-byte identity, 4 unused bytes.
Message configChanged(const std::string& name, const std::string& identity)
{
    Bytes payload(169, 0);
    putText(payload.data(), 128, name);
    putText(payload.data() + 128, 37, identity);
    return makeMessage(msg::ServerConfigChanged, 0, payload);
}

void hubSeeds()
{
    const std::string t = "hub_connection";
    write("corpus", t, "hello-only", hello());
    ServerHelloConfig shortHello;
    shortHello.payloadLength = 187;
    write("corpus", t, "hello-without-host", hello(shortHello));
    ServerHelloConfig oldProtocol;
    oldProtocol.protocolVersion = 7;
    write("corpus", t, "hello-wrong-protocol", hello(oldProtocol));

    // Every DeviceUpdate length the client reads, then a device going away.
    Bytes devices = hello();
    for (uint32_t length : {226u, 290u, 306u, 434u, 498u}) {
        Device d;
        d.address = length;
        d.nickname = "nick";
        d.inUseByUser = "someone";
        d.inUseByHost = "pc.local";
        d.inUseByClientId.fill(0x42);
        d.inUseByIpv4 = {10, 1, 2, 3};
        d.updatePayloadLength = length;
        append(devices, framed(buildDeviceUpdate(d)));
    }
    Device gone;
    gone.flags = 0;
    append(devices, framed(buildDeviceUpdate(gone)));
    write("corpus", t, "device-updates", devices);

    // Device use, texts for the user and hub administration.
    Bytes use = hello();
    Device granted;
    append(use, framed(buildDeviceUpdate(granted)));
    append(use, framed(buildBindAck(1, bind::Success, &granted), Compression::Always));
    append(use, framed(buildBindAck(1, bind::Deferred, nullptr)));
    append(use, framed(buildBindAck(1, bind::PasswordRequired, nullptr)));
    append(use, framed(buildBindAck(1, bind::Error, nullptr)));
    append(use, framed(buildDeviceUnbindAck(1, 1)));
    append(use, framed(buildDeviceUnbindAck(1, -1)));
    append(use, framed(buildUseDeviceRequest(1)));
    append(use, framed(buildServerMessage("Hub going down")));
    append(use, framed(buildClientNotice({}, {}, "hello from another client")));
    write("corpus", t, "device-use", use);

    Bytes admin = hello();
    append(admin, framed(configChanged("Renamed", "0f4a6b10-5c2e-4d7a-9b3e-000000000002")));
    append(admin, framed(makeMessage(65, 0, text(std::string("10.0.0.1:7573\n10.0.0.2:7573", 27) + '\0'))));
    append(admin, framed(makeMessage(49, 3, Bytes{1, 0, 0, 0})));
    append(admin, framed(makeMessage(55, 0, text("admin"))));
    append(admin, framed(makeMessage(57, 0, text("exec output"))));
    append(admin, framed(makeMessage(2, 0, {})));
    write("corpus", t, "admin", admin);

    // Pings in both directions, device replies for the bridge, compression.
    Bytes road = hello();
    append(road, framed(buildServerPing()));
    append(road, framed(buildPingReply()));
    for (uint8_t type : {14, 19, 21, 23, 27, 29, 31, 32, 34, 37, 60})
        append(road, framed(makeMessage(type, 1, Bytes(40, type))));
    append(road, framed(buildServerMessage(std::string(600, 'z')), Compression::Always));
    append(road, framed(buildDeviceUpdate(granted), Compression::Always));
    write("corpus", t, "pings-bridge-compressed", road);

    // Frames that cannot be read.
    const std::pair<Malformed, const char*> broken[] = {
        {Malformed::OversizeUncompressed, "oversize-uncompressed"},
        {Malformed::OversizeCompressed, "oversize-compressed"},
        {Malformed::DecompressedSizeLarger, "decompressed-larger"},
        {Malformed::DecompressedSizeSmaller, "decompressed-smaller"},
        {Malformed::GarbageLz4, "garbage-lz4"},
        {Malformed::PayloadLengthBeyondFrame, "payload-beyond-frame"},
        {Malformed::ShorterThanHeader, "shorter-than-header"},
        {Malformed::TruncatedFrameThenClose, "truncated-frame"},
    };
    for (const auto& b : broken) {
        Bytes bytes = hello();
        append(bytes, buildMalformed(b.first));
        write("corpus", t, b.second, bytes);
    }

    // The faults of hostile hubs.
    ServerHelloConfig above;
    above.serverName = "Bad\xF4\x90\x80\x80";
    Bytes aboveBytes = hello(above);
    Device hostile;
    hostile.nickname = "\xF4\x90\x80\x80";
    hostile.serial = "\xF4\x90\x80\x80";
    append(aboveBytes, framed(buildDeviceUpdate(hostile)));
    append(aboveBytes, framed(configChanged("R\xF4\x90\x80\x80", "id")));
    write("regressions", t, "name-above-10ffff.bin", aboveBytes);
    ServerHelloConfig overlong;
    overlong.serverIdentity = std::string("id\xE0\x80\x80" "x", 6);
    overlong.serverHost = std::string("h\xF0\x80\x80\x80", 5);
    write("regressions", t, "identity-overlong-nul.bin", hello(overlong));
    Bytes corrupt = hello();
    append(corrupt, buildMalformed(Malformed::GarbageLz4));
    append(corrupt, framed(buildServerPing()));
    write("regressions", t, "corrupt-frame-then-ping.bin", corrupt);
}

void pipeSeeds()
{
    const std::string t = "pipe_request";
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"list", "LIST\n"},
        {"list-no-feed", "LIST"},
        {"device-info", "DEVICE INFO,QNAP.114\n"},
        {"use", "USE,3.114\n"},
        {"use-password", "USE,QNAP.114,secret\n"},
        {"stop-using", "STOP USING,12884902002\n"},
        {"manual-add", "MANUAL HUB ADD,hub.example:7575\n"},
        {"manual-list", "MANUAL HUB LIST\n"},
        {"auto-use-hub", "AUTO USE HUB,[fe80::1]:7575\n"},
        {"reverse-add", "ADD REVERSE,QNAP,10.0.0.9:7573\n"},
        {"help", "HELP\n"},
        {"two-lines", "LIST\nEXIT\n"},
        {"utf8", "MANUAL HUB ADD,h\xC3\xBC" "b:1\n"},
    };
    for (const auto& l : lines)
        write("corpus", t, l.first, text(l.second));
    write("regressions", t, "codepoint-above-10ffff.bin", text("USE,\xF4\x90\x80\x80\n"));
    write("regressions", t, "overlong-nul.bin", text(std::string("LIST\xE0\x80\x80" "x\n", 9)));
    write("regressions", t, "embedded-nul.bin", text(std::string("LIST\0EXIT\n", 10)));
}

// Steps of manual_hubs_fuzz: an operation byte, a length byte, the text.
Bytes step(uint8_t op, const std::string& s)
{
    Bytes b{op, static_cast<uint8_t>(s.size())};
    append(b, text(s));
    return b;
}

void manualSeeds()
{
    const std::string t = "manual_hubs";
    Bytes addRemove = step(0, "hub.example:7575");
    append(addRemove, step(0, "10.0.0.9"));
    append(addRemove, step(1, "HUB.example:7575"));
    append(addRemove, step(0, "[fe80::1]:7000"));
    append(addRemove, step(2, ""));
    write("corpus", t, "add-remove", addRemove);
    Bytes stored = step(3, "a:1,,b:2,c,d:99999,e:-1,[::1]:7575");
    append(stored, step(1, "a:1"));
    append(stored, step(2, ""));
    write("corpus", t, "stored-list", stored);
    Bytes hostile = step(0, "h\xF4\x90\x80\x80:1");
    append(hostile, step(3, std::string("x\xE0\x80\x80:1,y:2", 10)));
    append(hostile, step(0, "a,b:5"));
    write("regressions", t, "not-utf8.bin", hostile);
    // ADD of "\$" (the length byte is cut to what is left): read back unexpanded.
    write("regressions", t, "backslash-dollar.bin", text("\\\\\\$"));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    hubSeeds();
    pipeSeeds();
    manualSeeds();
    return 0;
}
