// Checks the fake hub against the wire layout with hand-built bytes and a
// small raw-socket client, so that the test peer itself is known to be right.

#include "fakehub/FakeHub.h"
#include "fakehub/FrameDecoder.h"
#include "fakehub/HidKeyboard.h"
#include "fakehub/HubWire.h"
#include "fakehub/MassStorageDevice.h"
#include "fakehub/TestCertificate.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace fakehub;
using namespace std::chrono_literals;

namespace {

// Writes v little-endian into the four bytes b[at..at+3], which must already exist, because this
// never grows b. Example: le32(b, 29, 444) stores 0xbc, 0x01, 0, 0, since 444 is 0x1bc.
void le32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the little-endian 32-bit value at b[at..at+3], the inverse of le32. Each byte is widened
// to uint32_t before shifting, so the top byte's shift by 24 stays within an unsigned type.
uint32_t rd32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A message laid out by hand: type at 0, length at 29, payload from 33.
Bytes handMessage(uint8_t type, Bytes payload, uint32_t device = 0)
{
    // All 33 header bytes start as zeros, so the timeout at 1, the reserved bytes and the tag at
    // 17 stay zero unless a caller patches them afterwards. The tagged and request lambdas below
    // patch the tag that way.
    Bytes b(33, 0);
    b[0] = type;
    le32(b, 25, device);
    // The length field is the payload size as given. Callers that want a length that disagrees
    // with the payload overwrite it afterwards with le32, as the wrong-length cases do.
    le32(b, 29, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes handFrame(const Bytes& message)
{
    // Wraps a message in an uncompressed frame. The compressed size at 0 stays zero, which readers
    // take to mean the body is the raw message, and the uncompressed size at 4 is the message
    // length. Example: a 33-byte ping becomes 41 bytes, 0,0,0,0,33,0,0,0 followed by the message.
    Bytes f(8 + message.size(), 0);
    le32(f, 4, static_cast<uint32_t>(message.size()));
    std::copy(message.begin(), message.end(), f.begin() + 8);
    return f;
}

Bytes handClientHello(const std::string& user, const std::string& host)
{
    // The ClientHello payload is 128 bytes: user text in the first 64 and host name in the second
    // 64. Each copy is capped at 63 bytes, so the last byte of each field stays zero as a
    // terminator. The framed message is 33 + 128 = 161 bytes, which HandshakeIsByteExact checks.
    Bytes p(128, 0);
    std::memcpy(&p[0], user.data(), std::min<size_t>(user.size(), 63));
    std::memcpy(&p[64], host.data(), std::min<size_t>(host.size(), 63));
    return handMessage(0, p);
}

// Raw client over plain TCP or TLS; every read waits at most the time it is given.
class RawClient {
public:
    // Frees in dependency order: the SSL object before the context it was made from, and the
    // socket last. The socket is closed the same way when it came in through adopt().
    ~RawClient()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connect(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // TCP_NODELAY turns off Nagle's algorithm. Small frames, such as an 8-byte header or a
        // 41-byte ping, then go out at once instead of waiting behind unacknowledged data, which
        // keeps the short time-outs in these tests meaningful.
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    // Takes ownership of a descriptor that is already connected, such as one from accept() or an
    // IPv6 connect made by the test. The destructor closes it.
    void adopt(int fd) { m_fd = fd; }

    // Runs a client TLS handshake on the existing socket, so connect() or adopt() must come first.
    // From then on send and the reads go through m_ssl. The destructor frees the context and the
    // object even when the handshake fails.
    bool startTls()
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        return SSL_connect(m_ssl) == 1;
    }

    // Success means one call wrote the whole buffer. A partial write is reported as failure and is
    // not retried.
    bool send(const Bytes& b)
    {
        if (m_ssl)
            return SSL_write(m_ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
        // MSG_NOSIGNAL makes a write to a socket the hub has closed fail with an error instead of
        // raising SIGPIPE, which would end the test process.
        return ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // 1: all read; 0: stream ended; -1: error (errno kept); -2: time-out.
    int readExact(Bytes& out, size_t n, std::chrono::milliseconds timeout)
    {
        // out is resized to n up front. On success it holds exactly n received bytes; on any other
        // result its contents are partial.
        out.assign(n, 0);
        size_t got = 0;
        // One deadline covers the whole read. Each poll waits only for the time left, so a series
        // of small arrivals cannot stretch the wait past timeout.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got < n) {
            // Bytes that OpenSSL has already decrypted and buffered do not make the socket
            // readable, so polling would wait for data that is already here. When SSL_pending
            // reports such bytes, the poll is skipped and SSL_read takes them directly.
            if (!m_ssl || SSL_pending(m_ssl) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return -2;
                pollfd p{m_fd, POLLIN, 0};
                // poll returning 0 means the time ran out with nothing to read. A poll error (-1)
                // falls through to the read, and that read's own result then decides what is
                // returned.
                if (::poll(&p, 1, static_cast<int>(left.count())) == 0)
                    return -2;
            }
            ssize_t r;
            if (m_ssl) {
                r = SSL_read(m_ssl, &out[got], static_cast<int>(n - got));
                if (r <= 0)
                    return SSL_get_error(m_ssl, static_cast<int>(r)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            } else {
                r = ::recv(m_fd, &out[got], n - got, 0);
                if (r <= 0)
                    return r == 0 ? 0 : -1;
            }
            got += static_cast<size_t>(r);
        }
        return 1;
    }

    // One frame as read: the two header sizes, the body exactly as it arrived, and the message
    // after decompression. When compressed is zero, body and message hold the same bytes.
    struct Frame {
        uint32_t compressed = 0;
        uint32_t uncompressed = 0;
        Bytes body;    // as on the wire
        Bytes message; // decompressed
    };

    // Next frame, decompressed by hand; false on time-out or end.
    bool readFrame(Frame& f, std::chrono::milliseconds timeout = 3000ms)
    {
        Bytes head;
        if (readExact(head, 8, timeout) != 1)
            return false;
        // The 8-byte header holds the compressed size at 0 and the uncompressed size at 4, both
        // little-endian.
        f.compressed = rd32(head, 0);
        f.uncompressed = rd32(head, 4);
        // Sizes above kMaxFrameSize are refused before the body is read. A bad header therefore
        // cannot make the client allocate, or wait for, up to 4 GiB.
        if (f.compressed > kMaxFrameSize || f.uncompressed > kMaxFrameSize)
            return false;
        // A zero compressed size means the body is the raw message of uncompressed bytes.
        // Otherwise the body is an LZ4 block of compressed bytes that must be inflated.
        if (readExact(f.body, f.compressed ? f.compressed : f.uncompressed, timeout) != 1)
            return false;
        if (!f.compressed) {
            f.message = f.body;
            return true;
        }
        f.message.assign(f.uncompressed, 0);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(f.body.data()),
                                    reinterpret_cast<char*>(f.message.data()),
                                    static_cast<int>(f.compressed), static_cast<int>(f.uncompressed));
        // LZ4_decompress_safe returns the number of bytes it wrote, or a negative value on bad
        // input. Anything other than exactly the announced size counts as a failed frame.
        return n == static_cast<int>(f.uncompressed);
    }

    // Next frame whose message has the type, skipping hub pings.
    bool readType(uint8_t type, Frame& f, std::chrono::milliseconds timeout = 3000ms)
    {
        // Skips every frame whose type differs, empty ones included, not only pings. All the reads
        // share one deadline. A read failure or time-out ends the search with false, and f then
        // holds whatever was read last.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readFrame(f, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())))
                return false;
            if (!f.message.empty() && f.message[0] == type)
                return true;
        }
        return false;
    }

    // Reads until the stream ends: 0 for an orderly end, errno for a failure, -2 on time-out.
    int waitForEnd(std::chrono::milliseconds timeout)
    {
        // Any byte that still arrives is read and dropped. Data queued before the close therefore
        // does not hide how the stream ended.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes b;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -2;
            // errno is cleared first, so the value returned after a -1 comes from the failed read,
            // for instance ECONNRESET after an abrupt close.
            errno = 0;
            int r = readExact(b, 1, left);
            if (r == 0)
                return 0;
            if (r == -1)
                return errno;
            if (r == -2)
                return -2;
        }
    }

    // Exposes the descriptor so tests can set socket options on it or run their own TLS handshake.
    // The client keeps ownership and still closes it.
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

FakeHub::Options quietOptions()
{
    FakeHub::Options o;
    // SilentHubRecordsButAnswersNothing and ManualHelloAndRawMessages rely on no frame arriving
    // within 300 ms under these options. PingsBothWays sets a 50 ms interval over them to get
    // unprompted pings.
    o.pingIntervalMs = 0;
    return o;
}

// Connects, greets by hand and reads the ServerHello.
void handshake(RawClient& client, FakeHub& hub, RawClient::Frame& hello)
{
    // An ASSERT in a void helper returns only from the helper. Callers that must stop on failure
    // wrap the call in ASSERT_NO_FATAL_FAILURE, as the TLS tests do with tlsHandshake.
    ASSERT_TRUE(client.connect(hub.port()));
    ASSERT_TRUE(client.send(handFrame(handClientHello("Tester (tester)", "testhost"))));
    // Type 1 is the ServerHello type, as expected[0] = 1 in the layout test shows. readType skips
    // frames of other types, so a ping arriving ahead of the hello would not break the handshake.
    ASSERT_TRUE(client.readType(1, hello));
}

// Options for a hub whose one device is `model` at `address`; the device list
// is not sent on its own.
FakeHub::Options oneDevice(FakeHub::Options o, std::shared_ptr<UsbDeviceModel> model, uint32_t address)
{
    // describe fills the device's identity fields from the model. Address and model are set after
    // it, so they override anything describe wrote to them.
    Device d;
    model->describe(d);
    d.address = address;
    d.model = std::move(model);
    o.devices = {d};
    o.sendDevicesOnReady = false;
    return o;
}

// A certificate made in the folder `dir`, set in `o` for a TLS hub.
void useTestCertificate(const std::string& dir, TestCertificate& cert, FakeHub::Options& o)
{
    // An empty path means mkdtemp failed in TempDir. Generating into "" would put files in the
    // working folder instead, so the helper stops here.
    ASSERT_FALSE(dir.empty());
    std::string error;
    // On failure, the generator's error text is streamed into the assertion message.
    ASSERT_TRUE(TestCertificate::generate(dir, cert, "fakehub", &error)) << error;
    // Only the separate certificate and key files go into the options. combinedFile is checked on
    // its own in TlsHandshakeThenHubProtocol.
    o.tlsCertFile = cert.certFile;
    o.tlsKeyFile = cert.keyFile;
}

// Connects over TLS, greets by hand as "tlshost" and reads the ServerHello.
void tlsHandshake(RawClient& client, FakeHub& hub, RawClient::Frame& hello)
{
    ASSERT_TRUE(client.connect(hub.port()));
    // TLS starts before any hub bytes are sent, so the ClientHello travels encrypted.
    ASSERT_TRUE(client.startTls());
    ASSERT_TRUE(client.send(handFrame(handClientHello("Tls (tls)", "tlshost"))));
    ASSERT_TRUE(client.readType(msg::ServerHello, hello));
}

} // namespace

// ---------------------------------------------------------------------------
// Pure encoders and decoders

TEST(FakeHubWire, HeaderOnlyMessageIsFrameZeroThirtyThreeAndThirtyThreeBytes)
{
    // Checks the exact 41 bytes of a message with no payload. The frame header is 0 compressed and
    // 33 uncompressed. The message is type 11 at 0, the 3000 timeout as 0xb8 0x0b at 1, zero bytes
    // up to 16, the tag little-endian at 17, device 0x01020304 at 25 and a zero payload length at
    // 29.
    Message m = makeMessage(msg::PingReply, 0x01020304);
    m.tag = 0x1122334455667788ull;
    m.timeout = 3000;
    // 33 bytes are below the automatic compression limit, so Auto leaves the frame raw and its
    // first word is 0.
    Bytes f = encodeFrame(encodeMessage(m), Compression::Auto);
    Bytes expected = {0, 0, 0, 0, 33, 0, 0, 0,
                      11, 0xb8, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                      0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(f, expected);
}

TEST(FakeHubWire, CompressionChoices)
{
    // 384 and 385 straddle the automatic limit. A 384-byte message goes out raw however well it
    // compresses, while 385 repetitive bytes are compressed. 385 random bytes stay raw under Auto
    // because LZ4 does not shrink them, but Always compresses them anyway.
    Bytes compressible384(384, 'x'), compressible385(385, 'x');
    Bytes random385(385);
    // The fixed seed makes the random bytes, and so every case outcome, the same on each run.
    std::mt19937 rng(7);
    for (auto& b : random385)
        b = static_cast<uint8_t>(rng());
    struct Case {
        const char* name;
        const Bytes* message;
        Compression compression;
        bool compressed;
    } cases[] = {
        {"auto, 384 bytes: never compressed", &compressible384, Compression::Auto, false},
        {"auto, 385 compressible bytes", &compressible385, Compression::Auto, true},
        {"auto, 385 random bytes do not fit", &random385, Compression::Auto, false},
        {"always, even random bytes", &random385, Compression::Always, true},
        {"never", &compressible385, Compression::Never, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = encodeFrame(*c.message, c.compression);
        uint32_t compressed = rd32(f, 0);
        // Whatever the choice, the header's second word is the message length, which a reader
        // needs to size its output buffer.
        EXPECT_EQ(rd32(f, 4), c.message->size());
        EXPECT_EQ(compressed != 0, c.compressed);
        if (compressed) {
            // A compressed frame holds exactly the compressed bytes after its 8-byte header, with
            // no padding.
            ASSERT_EQ(f.size(), 8 + compressed);
            Bytes out(c.message->size());
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&f[8]), reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(compressed), static_cast<int>(out.size()));
            EXPECT_EQ(n, static_cast<int>(out.size()));
            EXPECT_EQ(out, *c.message);
        } else {
            EXPECT_EQ(Bytes(f.begin() + 8, f.end()), *c.message);
        }
    }
}

TEST(FakeHubWire, ServerHelloBytesFollowTheLayout)
{
    ServerHelloConfig c;
    c.protocolVersion = 8;
    c.serverName = "Hub One";
    c.serverIdentity = "12345678-1234-1234-1234-123456789abc";
    c.versionMajor = 6;
    c.versionMinor = 1;
    c.versionPatch = 9;
    c.serverHost = "hub.example";
    Bytes b = encodeMessage(buildServerHello(c));

    // The full hello has a 444-byte payload with these fields: protocol version at 33, server name
    // at 34 (128 bytes), identity at 162 (a 37-byte field), 16-byte client id at 201, major, minor
    // and patch at 217..219, and host at 221. Every other byte is zero.
    Bytes expected(33 + 444, 0);
    expected[0] = 1;
    le32(expected, 29, 444);
    expected[33] = 8;
    std::memcpy(&expected[34], "Hub One", 7);
    std::memcpy(&expected[162], "12345678-1234-1234-1234-123456789abc", 36);
    // The client id is copied from the config itself, so this check holds for whatever id the
    // config carries by default.
    std::memcpy(&expected[201], c.clientId.data(), 16);
    expected[217] = 6;
    expected[218] = 1;
    expected[219] = 9;
    std::memcpy(&expected[221], "hub.example", 11);
    EXPECT_EQ(b, expected);

    struct LengthCase {
        uint32_t payloadLength;
    } lengths[] = {{187}, {188}, {443}, {100}, {0}};
    for (auto l : lengths) {
        SCOPED_TRACE(l.payloadLength);
        c.payloadLength = l.payloadLength;
        Bytes cut = encodeMessage(buildServerHello(c));
        ASSERT_EQ(cut.size(), 33u + l.payloadLength);
        EXPECT_EQ(rd32(cut, 29), l.payloadLength);
        // Bytes 29..32 carry the shortened length, so both comparisons leave them out.
        EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + 29, expected.begin()));
        EXPECT_TRUE(std::equal(cut.begin() + 33, cut.end(), expected.begin() + 33));
    }
}

TEST(FakeHubWire, LongTextsAreCutToTheirFields)
{
    ServerHelloConfig c;
    // A 300-character name is cut to 127 bytes, so the 128-byte field at 34..161 ends in a zero at
    // 161. The 50-character identity is cut to 36, with a zero at 198 closing the 37-byte field at
    // 162..198.
    c.serverName = std::string(300, 'n');
    c.serverIdentity = std::string(50, 'i');
    Bytes b = encodeMessage(buildServerHello(c));
    EXPECT_EQ(getText(&b[34], 128), std::string(127, 'n'));
    EXPECT_EQ(b[161], 0);
    EXPECT_EQ(getText(&b[162], 37), std::string(36, 'i'));
    EXPECT_EQ(b[198], 0);
}

TEST(FakeHubWire, DeviceUpdateFieldPositions)
{
    Device d;
    d.vendorId = 0xabcd;
    d.productId = 0x0102;
    d.vendorName = "V";
    d.productName = "P";
    d.address = 0x11223344;
    d.flags = 3;
    d.inUseByClientId.fill(0xcc);
    d.inUseByIpv4 = {127, 0, 0, 1};
    d.nickname = "nick";
    d.extraBytes = {1, 2, 3, 4, 5};
    d.inUseByUser = "user";
    d.inUseByIpv6.fill(0x66);
    d.serial = "SER";
    d.inUseByHost = "host";
    Bytes b = encodeMessage(buildDeviceUpdate(d));
    // The payload is 498 bytes and every field has a fixed place: vendor and product IDs
    // little-endian at 33 and 35, names at 37 and 101 (64 bytes each), address 165, flags 169,
    // client id 170..185, IPv4 186..189, nickname 190, five extra bytes 254..258, user 259, IPv6
    // 323..338, serial 339 (128 bytes) and host 467..530.
    ASSERT_EQ(b.size(), 33u + 498);
    EXPECT_EQ(b[0], 16);
    EXPECT_EQ(rd32(b, 29), 498u);
    EXPECT_EQ(b[33], 0xcd);
    EXPECT_EQ(b[34], 0xab);
    EXPECT_EQ(b[35], 0x02);
    EXPECT_EQ(b[36], 0x01);
    EXPECT_EQ(getText(&b[37], 64), "V");
    EXPECT_EQ(getText(&b[101], 64), "P");
    EXPECT_EQ(rd32(b, 165), 0x11223344u);
    EXPECT_EQ(b[169], 3);
    EXPECT_EQ(b[170], 0xcc);
    EXPECT_EQ(b[185], 0xcc);
    EXPECT_EQ(b[186], 127);
    EXPECT_EQ(b[189], 1);
    EXPECT_EQ(getText(&b[190], 64), "nick");
    EXPECT_EQ(Bytes(b.begin() + 254, b.begin() + 259), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(getText(&b[259], 64), "user");
    EXPECT_EQ(b[323], 0x66);
    EXPECT_EQ(b[338], 0x66);
    EXPECT_EQ(getText(&b[339], 128), "SER");
    EXPECT_EQ(getText(&b[467], 64), "host");

    // Each shortened update must be a prefix of the full one. In payload offsets, 226 ends just
    // before the user field. 289 and 290 straddle the user field's last byte, 305 and 306 the last
    // IPv6 byte, and 433 and 434 the last serial byte. 497 drops only the last host byte.
    for (uint32_t length : {226u, 289u, 290u, 305u, 306u, 433u, 434u, 497u}) {
        SCOPED_TRACE(length);
        d.updatePayloadLength = length;
        Bytes cut = encodeMessage(buildDeviceUpdate(d));
        ASSERT_EQ(cut.size(), 33u + length);
        // Only the payload is compared, since the header's length field differs.
        EXPECT_TRUE(std::equal(cut.begin() + 33, cut.end(), b.begin() + 33));
    }
}

TEST(FakeHubWire, BindAckGrantCarriesSpeedDescriptorsAndName)
{
    Device d;
    d.vendorId = 0x1111;
    d.productId = 0x2222;
    d.speed = 1;
    d.deviceName = "Widget";
    Bytes b = encodeMessage(buildBindAck(7, bind::Success, &d));
    // A grant holds the result word at 33, a speed byte at 37, a 65553-byte descriptor block from
    // 38, and the device name with its terminator. For "Widget" that is 33 + 4 + 1 + 65553 + 7
    // bytes, and the name starts at 65591.
    ASSERT_EQ(b.size(), 33u + 4 + 1 + 65553 + 7);
    EXPECT_EQ(b[0], 39);
    EXPECT_EQ(rd32(b, 25), 7u);
    EXPECT_EQ(rd32(b, 33), 1u);
    EXPECT_EQ(b[37], 1);
    EXPECT_EQ(b[38], 18); // device descriptor length
    EXPECT_EQ(b[39], 1);  // device descriptor type
    // Inside the device descriptor, byte 8 is vendorId's low byte and byte 11 productId's high
    // byte. Each ID repeats one byte value, so these two checks do not depend on byte order.
    EXPECT_EQ(b[38 + 8], 0x11);
    EXPECT_EQ(b[38 + 11], 0x22);
    // The configuration descriptor follows the 18-byte device descriptor directly: type 2 at its
    // second byte and a total length of 32 at its third.
    EXPECT_EQ(b[38 + 18 + 1], 2); // configuration descriptor
    EXPECT_EQ(b[38 + 18 + 2], 32); // its total length
    EXPECT_EQ(getText(&b[65591], b.size() - 65591), "Widget");
    EXPECT_EQ(b.back(), 0);

    // Any result other than a grant, including an arbitrary code such as 5, gives a bare 37-byte
    // answer. That is the header plus the result word, read back as a signed value.
    for (int32_t result : {bind::Error, bind::Deferred, bind::PasswordRequired, 5}) {
        Bytes r = encodeMessage(buildBindAck(7, result, &d));
        ASSERT_EQ(r.size(), 37u);
        EXPECT_EQ(static_cast<int32_t>(rd32(r, 33)), result);
    }
}

TEST(FakeHubWire, NoticesAndRequests)
{
    std::array<uint8_t, 16> to{}, from{};
    to.fill(0xaa);
    from.fill(0xbb);
    // The notice payload is 35 bytes: the 16-byte recipient id, the 16-byte sender id, then "hi"
    // with a zero terminator at 67 left from the zero fill.
    Bytes notice(33 + 32 + 3, 0);
    notice[0] = 45;
    le32(notice, 29, 35);
    std::fill(notice.begin() + 33, notice.begin() + 49, 0xaa);
    std::fill(notice.begin() + 49, notice.begin() + 65, 0xbb);
    notice[65] = 'h';
    notice[66] = 'i';
    Bytes serverText = handMessage(24, {'o', 'k', 0});
    // A request with no payload carries only its device address, here 12, in the header at 25.
    Bytes request = handMessage(67, {}, 12);
    // The unbind answer's result of -1 travels as four 0xff bytes, two's complement little-endian,
    // with device 3 in the header.
    struct Case {
        const char* name;
        Message built;
        Bytes expected;
    } cases[] = {
        {"client notice", buildClientNotice(to, from, "hi"), notice},
        {"server message", buildServerMessage("ok"), serverText},
        {"use device request", buildUseDeviceRequest(12), request},
        {"device unbind ack", buildDeviceUnbindAck(3, -1), handMessage(7, {0xff, 0xff, 0xff, 0xff}, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeMessage(c.built), c.expected);
    }
}

TEST(FakeHubWire, Md5HexOfPasswords)
{
    // These are the well-known MD5 values for the empty string and "abc", in lowercase hex. That
    // is the form passwordPayload sends for UseDeviceWithPassword.
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FakeHubWire, FrameDecoderChecksEveryLength)
{
    Bytes ping = handFrame(handMessage(10, {}));
    Bytes big = handMessage(24, Bytes(1000, 'z'));
    Bytes compressedFrame = encodeFrame(big, Compression::Always);
    // A header announcing exactly kMaxFrameSize uncompressed bytes is within the limit, so the
    // decoder waits for the body instead of failing. The case name gives the value, 9,437,184. One
    // byte more is refused in BadClientFrameIsReportedAndClosed.
    Bytes hugeHeaderOk(8, 0);
    le32(hugeHeaderOk, 4, kMaxFrameSize);
    struct Case {
        const char* name;
        Bytes stream;
        FrameDecoder::Result result;
    } cases[] = {
        {"header-only ping", ping, FrameDecoder::Result::Message},
        {"compressed message", compressedFrame, FrameDecoder::Result::Message},
        {"9,437,184 bytes announced: waits for them", hugeHeaderOk, FrameDecoder::Result::NeedMore},
        {"half a frame header", Bytes(ping.begin(), ping.begin() + 4), FrameDecoder::Result::NeedMore},
        {"oversize message size", buildMalformed(Malformed::OversizeUncompressed), FrameDecoder::Result::Error},
        {"oversize compressed size", buildMalformed(Malformed::OversizeCompressed), FrameDecoder::Result::Error},
        {"decompresses to fewer bytes", buildMalformed(Malformed::DecompressedSizeLarger), FrameDecoder::Result::Error},
        {"decompresses to more bytes", buildMalformed(Malformed::DecompressedSizeSmaller), FrameDecoder::Result::Error},
        {"garbage LZ4", buildMalformed(Malformed::GarbageLz4), FrameDecoder::Result::Error},
        {"payload length beyond frame", buildMalformed(Malformed::PayloadLengthBeyondFrame), FrameDecoder::Result::Error},
        {"shorter than a header", buildMalformed(Malformed::ShorterThanHeader), FrameDecoder::Result::Error},
        {"truncated frame", buildMalformed(Malformed::TruncatedFrameThenClose), FrameDecoder::Result::NeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh decoder fed its whole stream at once. NeedMore therefore means
        // the bytes stop mid-frame, as they do for the half header and the truncated frame.
        FrameDecoder d;
        d.feed(c.stream.data(), c.stream.size());
        Message m;
        std::string error;
        EXPECT_EQ(d.next(m, error), c.result) << error;
    }
}

TEST(FakeHubWire, MalformedFramesOnTheWire)
{
    Bytes oversize = buildMalformed(Malformed::OversizeUncompressed);
    // 0x00900001 is 9,437,185, one more than kMaxFrameSize, placed in the uncompressed word with a
    // zero compressed word.
    EXPECT_EQ(oversize, (Bytes{0, 0, 0, 0, 0x01, 0x00, 0x90, 0x00}));
    Bytes garbage = buildMalformed(Malformed::GarbageLz4);
    Bytes out(rd32(garbage, 4));
    EXPECT_LT(LZ4_decompress_safe(reinterpret_cast<const char*>(&garbage[8]), reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(rd32(garbage, 0)), static_cast<int>(out.size())),
              0);
    Bytes larger = buildMalformed(Malformed::DecompressedSizeLarger);
    Bytes inflated(rd32(larger, 4));
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(&larger[8]), reinterpret_cast<char*>(inflated.data()),
                                static_cast<int>(rd32(larger, 0)), static_cast<int>(inflated.size()));
    // The LZ4 block holds 16 bytes fewer than the header announces, and the decoder must reject
    // such a frame.
    EXPECT_EQ(n + 16, static_cast<int>(inflated.size()));
    Bytes beyond = buildMalformed(Malformed::PayloadLengthBeyondFrame);
    // The 43 bytes are a 33-byte header plus 10 payload bytes, while the message's own length
    // field at 8 + 29 claims 1000.
    EXPECT_EQ(rd32(beyond, 4), 43u);
    EXPECT_EQ(beyond.size(), 8u + 43);
    EXPECT_EQ(rd32(beyond, 8 + 29), 1000u);
    Bytes truncated = buildMalformed(Malformed::TruncatedFrameThenClose);
    // The truncated frame announces 200 bytes, but only 50 follow its header.
    EXPECT_EQ(rd32(truncated, 4), 200u);
    EXPECT_EQ(truncated.size(), 8u + 50);
}

TEST(FakeHubWire, FrameDecoderTakesAStreamByteByByte)
{
    // The stream is a 41-byte ping followed by a compressed 533-byte message for device 9. Fed one
    // byte at a time, the decoder must keep partial headers and bodies across calls and hand out
    // each message exactly once.
    Bytes stream = handFrame(handMessage(10, {}));
    Bytes second = encodeFrame(handMessage(25, Bytes(500, 'q'), 9), Compression::Always);
    stream.insert(stream.end(), second.begin(), second.end());
    FrameDecoder d;
    std::vector<Message> got;
    for (uint8_t byte : stream) {
        d.feed(&byte, 1);
        Message m;
        std::string error;
        // The inner loop drains every message a byte completes. With one-byte feeds at most one
        // can be ready, but the loop does not depend on that.
        while (d.next(m, error) == FrameDecoder::Result::Message)
            got.push_back(m);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 10);
    EXPECT_EQ(got[0].frameUncompressedSize, 33u);
    EXPECT_EQ(got[1].type, 25);
    EXPECT_EQ(got[1].deviceAddress, 9u);
    EXPECT_EQ(got[1].payload, Bytes(500, 'q'));
    // The frame sizes show how each message arrived: 33 uncompressed bytes for the bare ping, and
    // a nonzero compressed size for the second message.
    EXPECT_NE(got[1].frameCompressedSize, 0u);
}

// A frame built in one piece (payload and tail copied once) has the very bytes
// of the frame of the whole encoded message, with every compression choice,
// on both sides of the automatic limit.
TEST(FakeHubWire, MessageFrameIsTheFrameOfTheEncodedMessage)
{
    std::mt19937 random(5);
    auto bytes = [&](size_t n, bool noise) {
        Bytes b(n, 'a');
        if (noise)
            for (auto& x : b)
                x = static_cast<uint8_t>(random());
        return b;
    };
    for (Compression compression : {Compression::Never, Compression::Auto, Compression::Always}) {
        // With no tail, payloads of 351 and 352 make messages of 384 and 385 bytes, either side of
        // the 384 limit given to both encoders. 0, 4, 300 and 5000 cover empty, tiny, below and
        // far above. Tails of 13 and 4096 push some of them over the limit, and both sides must
        // then choose alike.
        for (size_t payload : {size_t{0}, size_t{4}, size_t{300}, size_t{351}, size_t{352}, size_t{5000}}) {
            for (size_t tail : {size_t{0}, size_t{13}, size_t{4096}}) {
                for (bool noise : {false, true}) {
                    SCOPED_TRACE("compression " + std::to_string(static_cast<int>(compression)) + ", payload " +
                                 std::to_string(payload) + ", tail " + std::to_string(tail) +
                                 (noise ? ", random" : ", repetitive"));
                    Message m = makeMessage(msg::BulkInterruptTransferReply, 3, bytes(payload, noise));
                    m.tag = 0x0102030405060708u;
                    m.timeout = 77;
                    // A nonzero reserved byte and a tag with eight distinct bytes make any
                    // misplaced header byte show up in the comparison.
                    m.reserved[4] = 9;
                    const Bytes extra = bytes(tail, noise);
                    Message whole = m;
                    whole.payload.insert(whole.payload.end(), extra.begin(), extra.end());
                    // A null tail pointer is passed when the tail is empty. whole carries the
                    // payload and tail joined, so both sides describe the same message.
                    EXPECT_EQ(encodeMessageFrame(m, compression, 384, tail ? extra.data() : nullptr, tail),
                              encodeFrame(encodeMessage(whole), compression, 384));
                }
            }
        }
    }
}

// Large messages are read straight into their payload once their headers are
// in (into a recycled payload when there is one): whatever the split of the
// stream and whether the bytes come by feed() or by reads into the decoder's
// areas, every message comes out whole, in order, and lengths that disagree
// still fail as they do for any frame.
TEST(FakeHubWire, FrameDecoderKeepsLargeMessagesWholeInEverySplit)
{
    std::mt19937 random(11);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(random());
        return b;
    };
    // Writes the tag little-endian at 17. Each message gets its index plus one as tag, so the
    // output order can be checked.
    auto tagged = [](uint8_t type, uint64_t tag, Bytes payload) {
        Bytes m = handMessage(type, std::move(payload), 1);
        for (int i = 0; i < 8; ++i)
            m[17 + i] = static_cast<uint8_t>(tag >> (8 * i));
        return m;
    };
    // Payload sizes cover empty, 13 bytes, one either side of 4096, and 70000 and 200000 bytes
    // that need many reads. Only the 5000-byte message is sent compressed.
    const std::vector<Bytes> messages = {
        tagged(10, 1, {}),
        tagged(18, 2, noise(200000)),
        tagged(18, 3, Bytes(5000, 'x')), // sent compressed
        tagged(18, 4, noise(4096)),
        tagged(18, 5, noise(4095)),
        tagged(18, 6, noise(70000)),
        tagged(18, 7, noise(13)),
    };
    Bytes stream;
    for (const Bytes& m : messages) {
        // The compressed message is picked by its size, 33 + 5000, which no other message shares.
        const Bytes f = m.size() == 33 + 5000 ? encodeFrame(m, Compression::Always) : handFrame(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }

    // Hands `size` bytes to the decoder the way a read would: into its areas in order.
    auto readInto = [](FrameDecoder& d, const uint8_t* data, size_t size) {
        while (size > 0) {
            iovec areas[2];
            // readAreas fills up to two iovecs with where the decoder wants its next bytes. The
            // loop copies into them in order, and commit(taken) tells the decoder how many landed,
            // as after a readv. The outer loop repeats because one round's areas may hold fewer
            // than size bytes.
            const size_t count = d.readAreas(areas, 1000);
            size_t taken = 0;
            for (size_t i = 0; i < count && taken < size; ++i) {
                const size_t n = std::min(areas[i].iov_len, size - taken);
                std::memcpy(areas[i].iov_base, data + taken, n);
                taken += n;
            }
            d.commit(taken);
            data += taken;
            size -= taken;
        }
    };

    for (bool byReads : {false, true}) {
        // Splits range from single bytes through buffer-like sizes to the whole stream at once, so
        // in some run every header and body boundary falls inside a piece.
        for (size_t split : {size_t{1}, size_t{7}, size_t{41}, size_t{4096}, size_t{65536}, stream.size()}) {
            SCOPED_TRACE(std::string(byReads ? "reads" : "feed") + " in pieces of " + std::to_string(split));
            FrameDecoder d;
            std::vector<Message> got;
            for (size_t at = 0; at < stream.size(); at += split) {
                const size_t n = std::min(split, stream.size() - at);
                if (byReads)
                    readInto(d, &stream[at], n);
                else
                    d.feed(&stream[at], n);
                Message m;
                std::string error;
                FrameDecoder::Result r;
                while ((r = d.next(m, error)) == FrameDecoder::Result::Message) {
                    // push_back copies m, so moving its payload into recycle afterwards leaves the
                    // recorded message intact.
                    got.push_back(m);
                    // As the session does: later payloads are read into this one's bytes.
                    if (byReads)
                        d.recycle(std::move(m.payload));
                }
                // After each piece the only outcome allowed besides messages is NeedMore. An Error
                // fails the split at once and shows the decoder's text.
                ASSERT_EQ(r, FrameDecoder::Result::NeedMore) << error;
            }
            ASSERT_EQ(got.size(), messages.size());
            for (size_t i = 0; i < messages.size(); ++i) {
                EXPECT_EQ(got[i].tag, i + 1);
                EXPECT_EQ(got[i].type, messages[i][0]);
                EXPECT_EQ(got[i].payloadLength, messages[i].size() - 33);
                EXPECT_TRUE(got[i].payload == Bytes(messages[i].begin() + 33, messages[i].end())) << "message " << i;
                EXPECT_EQ(got[i].frameUncompressedSize, messages[i].size());
                // Only message index 2, the 5000-byte one, arrived compressed.
                EXPECT_EQ(got[i].frameCompressedSize != 0, i == 2);
            }
            // Nothing may stay buffered once the last message is out.
            EXPECT_EQ(d.buffered(), 0u);
        }
    }

    // A large frame whose message claims another length is refused once it is whole.
    struct Wrong {
        uint32_t claimed;
        const char* error;
    } wrongs[] = {
        {6000, "message claims 6000 payload bytes, frame holds 5000"},
        {4500, "message of 4533 bytes in a frame of 5033"},
    };
    for (const Wrong& w : wrongs) {
        for (bool byReads : {false, true}) {
            SCOPED_TRACE(std::string(w.error) + (byReads ? " (reads)" : " (feed)"));
            Bytes m = handMessage(18, noise(5000), 1);
            le32(m, 29, w.claimed);
            const Bytes f = handFrame(m);
            FrameDecoder d;
            Message out;
            std::string error;
            // Traced through: the frame is 8 + 33 + 5000 = 5041 bytes. The loop feeds 41-byte
            // pieces up to offset 5002, and each leaves NeedMore. rest is then 5041 % 41 = 39
            // bytes, and only after that piece does the decoder see the whole frame and refuse it
            // with the expected text.
            for (size_t at = 0; at + 41 < f.size(); at += 41) {
                byReads ? readInto(d, &f[at], 41) : d.feed(&f[at], 41);
                ASSERT_EQ(d.next(out, error), FrameDecoder::Result::NeedMore);
            }
            // When the size divides by 41, the last piece is a full 41 bytes rather than zero.
            const size_t rest = f.size() % 41 ? f.size() % 41 : 41;
            byReads ? readInto(d, &f[f.size() - rest], rest) : d.feed(&f[f.size() - rest], rest);
            EXPECT_EQ(d.next(out, error), FrameDecoder::Result::Error);
            EXPECT_EQ(error, w.error);
        }
    }
}

// ---------------------------------------------------------------------------
// The hub on a socket

TEST(FakeHubSocket, HandshakeIsByteExact)
{
    FakeHub hub(quietOptions());
    ASSERT_TRUE(hub.start());
    ASSERT_NE(hub.port(), 0);
    RawClient client;
    RawClient::Frame hello;
    handshake(client, hub, hello);

    // 477 bytes, above the default limit of 384 and mostly zeros: sent compressed.
    EXPECT_NE(hello.compressed, 0u);
    EXPECT_EQ(hello.uncompressed, 477u);
    auto received = hub.waitForMessage(msg::ClientHello, 3s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payloadLength, 128u);
    // 161 bytes are the 33-byte header plus the 128-byte payload built by handClientHello.
    EXPECT_EQ(received->frameUncompressedSize, 161u);
    auto parsed = hub.clientHello();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->userText, "Tester (tester)");
    EXPECT_EQ(parsed->hostName, "testhost");

    // The expected hello is rebuilt from a default ServerHelloConfig at the offsets used in
    // ServerHelloBytesFollowTheLayout, so the check follows whatever defaults the config holds.
    Bytes expected(33 + 444, 0);
    expected[0] = 1;
    le32(expected, 29, 444);
    expected[33] = 8;
    ServerHelloConfig defaults;
    std::memcpy(&expected[34], defaults.serverName.data(), defaults.serverName.size());
    std::memcpy(&expected[162], defaults.serverIdentity.data(), 36);
    std::memcpy(&expected[201], defaults.clientId.data(), 16);
    expected[217] = defaults.versionMajor;
    expected[218] = defaults.versionMinor;
    expected[219] = defaults.versionPatch;
    std::memcpy(&expected[221], defaults.serverHost.data(), defaults.serverHost.size());
    EXPECT_EQ(hello.message, expected);
    EXPECT_TRUE(hub.errors().empty());
}

TEST(FakeHubSocket, ConfiguredAndTruncatedHellos)
{
    FakeHub hub(quietOptions());
    ServerHelloConfig c;
    c.protocolVersion = 7;
    // Cutting the payload to 120 bytes makes the frame 33 + 120 = 153 bytes, and with compression
    // off it arrives raw.
    c.payloadLength = 120;
    hub.setHello(c);
    hub.setCompression(Compression::Never);
    ASSERT_TRUE(hub.start());
    RawClient client;
    RawClient::Frame hello;
    handshake(client, hub, hello);
    EXPECT_EQ(hello.uncompressed, 153u);
    EXPECT_EQ(rd32(hello.message, 29), 120u);
    EXPECT_EQ(hello.message[33], 7);
}

TEST(FakeHubSocket, CompressedFramesDecodeBothWays)
{
    FakeHub hub(quietOptions());
    ASSERT_TRUE(hub.start());
    RawClient client;
    RawClient::Frame hello;
    handshake(client, hub, hello);

    // Compression is switched on a running hub, and it applies to the next send.
    hub.setCompression(Compression::Always);
    Message text = makeMessage(msg::ServerMessage, 0, Bytes(600, 'm'));
    ASSERT_TRUE(hub.sendMessage(text));
    RawClient::Frame f;
    ASSERT_TRUE(client.readType(msg::ServerMessage, f));
    EXPECT_NE(f.compressed, 0u);
    // 600 repeated bytes compress to far less than 600, while the message itself is 633 bytes.
    EXPECT_LT(f.compressed, 600u);
    EXPECT_EQ(f.uncompressed, 633u);
    EXPECT_EQ(f.message, encodeMessage(text));

    // The hub must also inflate compressed client frames: 733 = 33 + 700, and the device address 3
    // in the header survives.
    Bytes fromClient = handMessage(msg::UseDevice, Bytes(700, 'u'), 3);
    ASSERT_TRUE(client.send(encodeFrame(fromClient, Compression::Always)));
    auto got = hub.waitForMessage(msg::UseDevice, 3s);
    ASSERT_TRUE(got);
    EXPECT_NE(got->frameCompressedSize, 0u);
    EXPECT_EQ(got->frameUncompressedSize, 733u);
    EXPECT_EQ(got->payload, Bytes(700, 'u'));
    EXPECT_EQ(got->deviceAddress, 3u);
}

TEST(FakeHubSocket, PingsBothWays)
{
    FakeHub::Options o = quietOptions();
    o.pingIntervalMs = 50;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    RawClient::Frame f;
    // With a 50 ms interval the hub sends ServerPing unprompted, even though no ClientHello was
    // sent. Reading a second one shows that it repeats.
    ASSERT_TRUE(client.readType(msg::ServerPing, f));
    // A hub ping is a bare header of type ServerPing with zero tag, timeout, device and length.
    EXPECT_EQ(f.message, handMessage(msg::ServerPing, {}));
    ASSERT_TRUE(client.readType(msg::ServerPing, f)); // and again

    ASSERT_TRUE(client.send(handFrame(handMessage(msg::Ping, {}))));
    ASSERT_TRUE(client.readType(msg::PingReply, f));
    EXPECT_EQ(f.message, handMessage(msg::PingReply, {}));

    Bytes reply(4, 0);
    le32(reply, 0, 123456);
    // The client's ServerPingReply carries 123456 as four little-endian bytes, and the hub records
    // that payload as sent.
    ASSERT_TRUE(client.send(handFrame(handMessage(msg::ServerPingReply, reply))));
    auto got = hub.waitForMessage(msg::ServerPingReply, 3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, reply);
}

TEST(FakeHubSocket, SilentHubRecordsButAnswersNothing)
{
    FakeHub hub(quietOptions());
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    ASSERT_TRUE(hub.waitForConnection(3s));
    hub.setSilent(true);
    ASSERT_TRUE(client.send(handFrame(handClientHello("a", "b"))));
    ASSERT_TRUE(client.send(handFrame(handMessage(msg::Ping, {}))));
    ASSERT_TRUE(hub.waitForMessage(msg::Ping, 3s));
    // The ClientHello came before the Ping on the same stream. Once the Ping is recorded the hello
    // is there too, so a zero wait finds it.
    EXPECT_TRUE(hub.waitForMessage(msg::ClientHello, 0ms));
    Bytes b;
    EXPECT_EQ(client.readExact(b, 1, 300ms), -2); // nothing arrives, the socket stays open
    EXPECT_EQ(hub.openConnectionCount(), 1u);
}

TEST(FakeHubSocket, ClosesPlainlyOrWithAReset)
{
    struct Case {
        const char* name;
        bool abrupt;
        int expected;
    } cases[] = {{"plain close", false, 0}, {"reset", true, ECONNRESET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHub hub(quietOptions());
        ASSERT_TRUE(hub.start());
        RawClient client;
        ASSERT_TRUE(client.connect(hub.port()));
        ASSERT_TRUE(hub.waitForConnection(3s));
        ASSERT_TRUE(hub.closeConnection(c.abrupt));
        EXPECT_EQ(client.waitForEnd(3s), c.expected);
        EXPECT_TRUE(hub.waitForDisconnect(3s));
    }
}

TEST(FakeHubSocket, SendsEachMalformedFrameAsBuilt)
{
    const Malformed kinds[] = {
        Malformed::OversizeUncompressed,    Malformed::OversizeCompressed,
        Malformed::DecompressedSizeLarger,  Malformed::DecompressedSizeSmaller,
        Malformed::GarbageLz4,              Malformed::PayloadLengthBeyondFrame,
        Malformed::ShorterThanHeader,       Malformed::TruncatedFrameThenClose,
    };
    for (Malformed kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Each kind gets a fresh hub and client, so no frame can affect how the next one is read.
        FakeHub hub(quietOptions());
        ASSERT_TRUE(hub.start());
        RawClient client;
        ASSERT_TRUE(client.connect(hub.port()));
        ASSERT_TRUE(hub.waitForConnection(3s));
        ASSERT_TRUE(hub.sendMalformed(kind));
        Bytes expected = buildMalformed(kind);
        Bytes got;
        // The client reads raw bytes, not frames, so it can take headers that readFrame would
        // refuse, such as the oversize ones.
        ASSERT_EQ(client.readExact(got, expected.size(), 3s), 1);
        EXPECT_EQ(got, expected);
        if (kind == Malformed::TruncatedFrameThenClose) {
            // After the truncated frame the hub ends the stream in an orderly way.
            EXPECT_EQ(client.waitForEnd(3s), 0);
        }
    }
}

TEST(FakeHubSocket, BadClientFrameIsReportedAndClosed)
{
    FakeHub hub(quietOptions());
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    Bytes head(8, 0);
    // kMaxFrameSize + 1, that is 9,437,185, is announced uncompressed. The hub must refuse the
    // header alone, report one error naming the size, and close without recording a message.
    le32(head, 4, kMaxFrameSize + 1);
    ASSERT_TRUE(client.send(head));
    EXPECT_TRUE(hub.waitForDisconnect(3s));
    auto errors = hub.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("9437185"), std::string::npos) << errors[0];
    EXPECT_EQ(hub.messageCount(), 0u);
}

TEST(FakeHubSocket, StopEndsEverythingWithClientsConnected)
{
    auto hub = std::make_unique<FakeHub>();
    ASSERT_TRUE(hub->start());
    RawClient a, b;
    ASSERT_TRUE(a.connect(hub->port()));
    ASSERT_TRUE(b.connect(hub->port()));
    ASSERT_TRUE(hub->waitForConnection(3s, 2));
    hub->stop();
    // A second stop must be harmless.
    hub->stop();
    EXPECT_EQ(a.waitForEnd(3s), 0);
    EXPECT_EQ(hub->openConnectionCount(), 0u);
    // Destroying the hub after stop must not fail. Both clients see an orderly end, and no
    // connection stays open.
    hub.reset(); // destructor after stop
    EXPECT_EQ(b.waitForEnd(3s), 0);
}

namespace {

// A temporary folder of its own, removed at the end.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the six X characters in the writable array in place. On failure path
        // stays empty, and useTestCertificate refuses that.
        char name[] = "/tmp/fakehub_test_XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~TempDir()
    {
        // Removes cert.pem, key.pem and combined.pem, then the folder. rmdir removes only an empty
        // folder, so any other file left there keeps it.
        for (const char* f : {"/cert.pem", "/key.pem", "/combined.pem"})
            ::unlink((path + f).c_str());
        ::rmdir(path.c_str());
    }
};

// A framed message with zero tag and timeout, for requests that need only a type, a device address
// and perhaps a payload.
Bytes use(uint8_t type, uint32_t device, Bytes payload = {})
{
    return handFrame(handMessage(type, std::move(payload), device));
}

// The password travels as the 32 characters of its MD5 hex digest, with no terminator.
Bytes passwordPayload(const std::string& password)
{
    std::string hex = md5Hex(password);
    return Bytes(hex.begin(), hex.end());
}

} // namespace

TEST(FakeHubSocket, TlsHandshakeThenHubProtocol)
{
    TempDir dir;
    TestCertificate cert;
    FakeHub::Options o = quietOptions();
    ASSERT_NO_FATAL_FAILURE(useTestCertificate(dir.path, cert, o));
    FakeHub hub(o);
    ASSERT_TRUE(hub.start()) << (hub.errors().empty() ? "" : hub.errors()[0]);

    RawClient client;
    RawClient::Frame f;
    ASSERT_NO_FATAL_FAILURE(tlsHandshake(client, hub, f));
    // 477 = 33 + 444, the full default hello, with protocol version 8 at 33.
    EXPECT_EQ(f.message.size(), 477u);
    EXPECT_EQ(f.message[33], 8);
    ASSERT_TRUE(client.send(handFrame(handMessage(msg::Ping, {}))));
    ASSERT_TRUE(client.readType(msg::PingReply, f));
    // The PingReply shows that frames pass over TLS. connectionReady and the recorded host name
    // show the hub parsed the encrypted hello.
    EXPECT_TRUE(hub.connectionReady());
    ASSERT_TRUE(hub.clientHello());
    EXPECT_EQ(hub.clientHello()->hostName, "tlshost");

    // The combined file holds the certificate and then the key.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Loading both the chain and the key from the one combined file checks that it holds a
    // certificate and a PEM key that OpenSSL can find.
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.combinedFile.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, cert.combinedFile.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_free(ctx);
    // Clears OpenSSL's per-thread error queue, so a leftover entry cannot surface in a later TLS
    // call on this thread.
    ERR_clear_error();
}

TEST(FakeHubSocket, StalledHubNeverAnswers)
{
    TempDir dir;
    TestCertificate cert;
    FakeHub::Options o = quietOptions();
    ASSERT_NO_FATAL_FAILURE(useTestCertificate(dir.path, cert, o));
    o.stallAfterAccept = true;
    o.pingIntervalMs = 20;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    ASSERT_TRUE(hub.waitForConnection(3s));
    // The client sends a plain hello without starting TLS. With the stall, the hub neither answers
    // nor records it, and even the 20 ms pings do not come within 300 ms.
    ASSERT_TRUE(client.send(handFrame(handClientHello("a", "b"))));
    Bytes b;
    EXPECT_EQ(client.readExact(b, 1, 300ms), -2);
    EXPECT_EQ(hub.messageCount(), 0u);
    EXPECT_FALSE(hub.connectionReady());
    hub.stop();
    // Closed with our hello unread: the kernel answers with a reset.
    int end = client.waitForEnd(3s);
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
}

TEST(FakeHubSocket, ListensOnIpv6Loopback)
{
    FakeHub::Options o = quietOptions();
    o.bindAddress = "::1";
    FakeHub hub(o);
    // A failed start is taken to mean the host has no IPv6 loopback, and the test is skipped, not
    // failed.
    if (!hub.start())
        GTEST_SKIP() << "no IPv6 loopback here";
    // RawClient::connect only does IPv4, so the IPv6 socket is made here and handed over with
    // adopt.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(hub.port());
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    RawClient client;
    client.adopt(fd);
    ASSERT_TRUE(client.send(handFrame(handClientHello("six", "six"))));
    RawClient::Frame f;
    EXPECT_TRUE(client.readType(msg::ServerHello, f));
}

TEST(FakeHubSocket, ReverseConnectionServesLikeAnAcceptedOne)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // a.sin_port is 0 from value-initialization, so bind picks a free port, which getsockname then
    // reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    FakeHub::Options o = quietOptions();
    // With listen off the hub has no port of its own. It only makes outgoing connections, and it
    // must serve them like accepted ones, answering the hello.
    o.listen = false;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    EXPECT_EQ(hub.port(), 0);
    // connectTo returns a positive connection id, which newestConnection then reports.
    int id = hub.connectTo("127.0.0.1", ntohs(a.sin_port));
    ASSERT_GT(id, 0);
    EXPECT_EQ(hub.newestConnection(), id);
    RawClient client;
    // The hub's outgoing connection waits in the listener's queue, and accept takes it before the
    // listener is closed.
    client.adopt(::accept(listener, nullptr, nullptr));
    ::close(listener);
    ASSERT_GE(client.fd(), 0);
    ASSERT_TRUE(client.send(handFrame(handClientHello("rev", "rev"))));
    RawClient::Frame f;
    ASSERT_TRUE(client.readType(msg::ServerHello, f));
    EXPECT_TRUE(hub.waitForMessage(msg::ClientHello, 3s));

    // Nobody listens on a closed port: the connect fails and is reported.
    EXPECT_EQ(hub.connectTo("127.0.0.1", ntohs(a.sin_port)), -1);
    EXPECT_FALSE(hub.errors().empty());
}

// A reverse connection from an address of the hub's own; one that is no
// address fails before connecting.
TEST(FakeHubSocket, ReverseConnectionFromAGivenAddress)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 2), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    FakeHub::Options o = quietOptions();
    o.listen = false;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    ASSERT_GT(hub.connectTo("127.0.0.1", ntohs(a.sin_port), 3s, "127.0.0.9"), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(fd, 0);
    char text[INET_ADDRSTRLEN] = "";
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.9");
    ::close(fd);

    // A source that does not parse fails with -1 before any connection is made, so connectionCount
    // stays at the one from before.
    EXPECT_EQ(hub.connectTo("127.0.0.1", ntohs(a.sin_port), 3s, "not-an-address"), -1);
    EXPECT_EQ(hub.connectionCount(), 1u);
    ::close(listener);
}

TEST(FakeHubSocket, DeviceListAndBindAnswers)
{
    FakeHub::Options o = quietOptions();
    Device plain;
    plain.address = 1;
    plain.deviceName = "Plain";
    Device locked;
    locked.address = 2;
    locked.password = "secret";
    o.devices = {plain, locked};
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    RawClient client;
    RawClient::Frame f;
    handshake(client, hub, f);
    // Without sendDevicesOnReady turned off, ClientReady makes the hub send one DeviceUpdate per
    // device, in list order. The first must equal the encoder's own output for plain.
    ASSERT_TRUE(client.send(use(msg::ClientReady, 0)));
    ASSERT_TRUE(client.readType(msg::DeviceUpdate, f));
    EXPECT_EQ(f.message, encodeMessage(buildDeviceUpdate(plain)));
    ASSERT_TRUE(client.readType(msg::DeviceUpdate, f));
    // The second update is for device 2, whose address sits at 165.
    EXPECT_EQ(rd32(f.message, 165), 2u);

    struct Case {
        const char* name;
        BindMode mode;
        uint8_t type;
        uint32_t device;
        std::string password;
        int32_t result;
    } cases[] = {
        {"grant", BindMode::Grant, msg::UseDevice, 1, "", bind::Success},
        {"unknown device", BindMode::Grant, msg::UseDevice, 99, "", bind::Error},
        {"password needed", BindMode::Grant, msg::UseDevice, 2, "", bind::PasswordRequired},
        {"right password", BindMode::Grant, msg::UseDeviceWithPassword, 2, "secret", bind::Success},
        {"wrong password", BindMode::Grant, msg::UseDeviceWithPassword, 2, "guess", bind::PasswordRequired},
        {"refuse", BindMode::Refuse, msg::UseDevice, 1, "", bind::Error},
        {"defer", BindMode::Defer, msg::UseDevice, 1, "", bind::Deferred},
        {"password mode", BindMode::RequirePassword, msg::UseDevice, 1, "", bind::PasswordRequired},
    };
    // The policy changes between requests on the same connection. Each request gets one BindAck
    // with the device address at 25 and the signed result at 33.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindPolicy policy;
        policy.mode = c.mode;
        hub.setBindPolicy(policy);
        // Only UseDeviceWithPassword carries the digest. A wrong digest gets PasswordRequired,
        // just as no digest does.
        Bytes payload = c.type == msg::UseDeviceWithPassword ? passwordPayload(c.password) : Bytes{};
        ASSERT_TRUE(client.send(use(c.type, c.device, payload)));
        ASSERT_TRUE(client.readType(msg::BindAck, f));
        EXPECT_EQ(rd32(f.message, 25), c.device);
        EXPECT_EQ(static_cast<int32_t>(rd32(f.message, 33)), c.result);
        // A grant's size is the header, result word, speed byte, 65553-byte descriptor block and
        // the name with its terminator. For device 1 that name part is "Plain" plus one byte, 6;
        // for device 2 it is 12 bytes. Every other result is just 37 bytes.
        size_t expectedSize = c.result == bind::Success ? 33 + 4 + 1 + 65553 + 1 + (c.device == 1 ? 5 : 11) : 37;
        EXPECT_EQ(f.message.size(), expectedSize);
    }

    BindPolicy refuseFive;
    refuseFive.mode = BindMode::Refuse;
    // refuseCode replaces the result sent on a refusal, here 5, and unbindResult sets the result
    // of the later DeviceUnbindAck, here -1.
    refuseFive.refuseCode = 5;
    refuseFive.unbindResult = -1;
    hub.setBindPolicy(refuseFive);
    ASSERT_TRUE(client.send(use(msg::UseDevice, 1)));
    ASSERT_TRUE(client.readType(msg::BindAck, f));
    EXPECT_EQ(rd32(f.message, 33), 5u);
    ASSERT_TRUE(client.send(use(msg::StopUsingDevice, 1)));
    ASSERT_TRUE(client.readType(msg::DeviceUnbindAck, f));
    EXPECT_EQ(rd32(f.message, 25), 1u);
    EXPECT_EQ(static_cast<int32_t>(rd32(f.message, 33)), -1);

    // Removing a device sends a DeviceUpdate for its address with flags 0 at 169, and the hub's
    // list shrinks to one device.
    hub.removeDevice(1);
    ASSERT_TRUE(client.readType(msg::DeviceUpdate, f));
    EXPECT_EQ(rd32(f.message, 165), 1u);
    EXPECT_EQ(f.message[169], 0);
    EXPECT_EQ(hub.devices().size(), 1u);
}

TEST(FakeHubSocket, GrantCanMarkTheDeviceInUse)
{
    FakeHub::Options o = quietOptions();
    o.devices = {Device()};
    // announceInUse makes the hub follow the grant with a DeviceUpdate whose client-id field at
    // 170..185 holds the clientId from the hub's hello options.
    o.bindPolicy.announceInUse = true;
    o.sendDevicesOnReady = false;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    RawClient client;
    RawClient::Frame f;
    handshake(client, hub, f);
    ASSERT_TRUE(client.send(use(msg::UseDevice, 1)));
    ASSERT_TRUE(client.readType(msg::BindAck, f));
    ASSERT_TRUE(client.readType(msg::DeviceUpdate, f));
    EXPECT_TRUE(std::equal(f.message.begin() + 170, f.message.begin() + 186, o.hello.clientId.begin()));

    // Released: the unbind answer, then the device shown free again.
    ASSERT_TRUE(client.send(handFrame(handMessage(msg::StopUsingDevice, {}, 1))));
    ASSERT_TRUE(client.readType(msg::DeviceUnbindAck, f));
    ASSERT_TRUE(client.readType(msg::DeviceUpdate, f));
    EXPECT_EQ(rd32(f.message, 165), 1u);
    // After the release, the client-id bytes are zero and the user field at 259 is empty.
    EXPECT_TRUE(std::all_of(f.message.begin() + 170, f.message.begin() + 186, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(f.message[259], 0); // no user
}

TEST(FakeHubSocket, DeviceModelServesTransfersAndHeldRequests)
{
    auto keyboard = std::make_shared<HidKeyboard>("KBD000000002");
    FakeHub hub(oneDevice(quietOptions(), keyboard, 2));
    ASSERT_TRUE(hub.start());
    RawClient client;
    RawClient::Frame f;
    handshake(client, hub, f);
    // A transfer request laid out by hand, with its tag at 17.
    auto request = [](uint8_t type, uint64_t tag, Bytes payload) {
        // The request goes to address 2, where oneDevice put the keyboard, and its tag is written
        // little-endian at 17.
        Bytes m = handMessage(type, std::move(payload), 2);
        for (int i = 0; i < 8; ++i)
            m[17 + i] = static_cast<uint8_t>(tag >> (8 * i));
        return handFrame(m);
    };
    auto interruptIn = [&](uint64_t tag) {
        // The fixed part of a transfer payload is 13 bytes: endpoint word at 0, transfer kind at
        // 5, requested length at 9, with bytes 4 and 12 left zero. The abort below names the same
        // 0x81 endpoint.
        Bytes p(13, 0);
        le32(p, 0, 0x81);
        le32(p, 5, 1); // interrupt
        le32(p, 9, 8);
        return request(msg::BulkInterruptTransfer, tag, p);
    };
    // Reads the 8-byte tag back, little-endian, from 17..24.
    auto tagOf = [](const Bytes& m) {
        uint64_t t = 0;
        for (int i = 7; i >= 0; --i)
            t = (t << 8) | m[17 + i];
        return t;
    };

    // The grant carries the model's speed and descriptors.
    ASSERT_TRUE(client.send(use(msg::UseDevice, 2)));
    ASSERT_TRUE(client.readType(msg::BindAck, f));
    // The speed byte at 37 comes from the model, here 2, and the descriptor block from 38 is the
    // model's own.
    EXPECT_EQ(f.message[37], 2);
    const Bytes block = keyboard->descriptorBlock();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), f.message.begin() + 38));

    // A control request is answered at once: status at 41, length at 45, data at 49.
    Bytes setup(16, 0);
    // The eight setup bytes sit at payload offset 8, after eight zero bytes. They form a standard
    // USB GET_DESCRIPTOR request for the 18-byte device descriptor, so the 18 bytes returned must
    // be the model's.
    const uint8_t getDevice[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    std::copy(getDevice, getDevice + 8, setup.begin() + 8);
    ASSERT_TRUE(client.send(request(msg::ControlTransfer, 3, setup)));
    ASSERT_TRUE(client.readType(msg::ControlTransferReply, f));
    EXPECT_EQ(tagOf(f.message), 3u);
    EXPECT_EQ(rd32(f.message, 41), 0u);
    EXPECT_EQ(rd32(f.message, 45), 18u);
    EXPECT_EQ(Bytes(f.message.begin() + 49, f.message.end()), keyboard->deviceDescriptor());

    // The interrupt request is held, also through a repeated grant, until a key.
    ASSERT_TRUE(client.send(interruptIn(5)));
    // readFrame accepts any type, so the absence of any frame within 200 ms shows the request is
    // held, not answered.
    EXPECT_FALSE(client.readFrame(f, 200ms));
    ASSERT_TRUE(client.send(use(msg::UseDevice, 2)));
    ASSERT_TRUE(client.readType(msg::BindAck, f));
    // A second grant of the same device must not drop the held request.
    EXPECT_EQ(keyboard->heldCount(), 1u);
    keyboard->type("a");
    ASSERT_TRUE(client.readType(msg::BulkInterruptTransferReply, f));
    EXPECT_EQ(tagOf(f.message), 5u);
    // The first word is 8, the report length, followed by the model's 8-byte report for the key.
    EXPECT_EQ(rd32(f.message, 33), 8u);
    EXPECT_EQ(Bytes(f.message.begin() + 37, f.message.end()), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
    // A new interrupt request is now answered at once with an all-zero report, without another
    // key.
    ASSERT_TRUE(client.send(interruptIn(6)));
    ASSERT_TRUE(client.readType(msg::BulkInterruptTransferReply, f));
    EXPECT_EQ(tagOf(f.message), 6u);
    EXPECT_EQ(Bytes(f.message.begin() + 37, f.message.end()), Bytes(8, 0));

    // An abort: the held request's end first, then the abort's reply.
    ASSERT_TRUE(client.send(interruptIn(7)));
    Bytes endpoint(4, 0);
    le32(endpoint, 0, 0x81);
    // The abort's tag, 1 << 32, has its only set bit in byte 21, which checks that all eight tag
    // bytes travel, not just the low four.
    ASSERT_TRUE(client.send(request(msg::AbortEndpoint, uint64_t{1} << 32, endpoint)));
    // readFrame, not readType, so the order of the two replies is checked. The held request ends
    // first, with -104 and no data (37 bytes), and then comes the abort's own reply.
    ASSERT_TRUE(client.readFrame(f));
    EXPECT_EQ(f.message[0], msg::BulkInterruptTransferReply);
    EXPECT_EQ(tagOf(f.message), 7u);
    EXPECT_EQ(static_cast<int32_t>(rd32(f.message, 33)), -104);
    EXPECT_EQ(f.message.size(), 37u);
    ASSERT_TRUE(client.readFrame(f));
    EXPECT_EQ(f.message[0], msg::AbortEndpointReply);
    EXPECT_EQ(tagOf(f.message), uint64_t{1} << 32);

    // Clear-halt answered with its status; a release drops what is held.
    ASSERT_TRUE(client.send(request(msg::ClearHalt, 8, endpoint)));
    ASSERT_TRUE(client.readType(msg::ClearHaltReply, f));
    EXPECT_EQ(tagOf(f.message), 8u);
    EXPECT_EQ(rd32(f.message, 33), 0u);
    // Request 9 is held when the device is released, and the unbind leaves the model holding
    // nothing.
    ASSERT_TRUE(client.send(interruptIn(9)));
    ASSERT_TRUE(client.send(use(msg::StopUsingDevice, 2)));
    ASSERT_TRUE(client.readType(msg::DeviceUnbindAck, f));
    EXPECT_EQ(keyboard->heldCount(), 0u);

    // A transfer message shorter than its fixed part is reported, not answered.
    ASSERT_TRUE(client.send(request(msg::BulkInterruptTransfer, 10, Bytes(5, 0))));
    EXPECT_FALSE(client.readFrame(f, 200ms));
    const auto errors = hub.errors();
    ASSERT_EQ(errors.size(), 1u);
    // Exactly one error is recorded, its text contains "too short", and no reply arrived within
    // 200 ms.
    EXPECT_NE(errors[0].find("too short"), std::string::npos) << errors[0];
}

TEST(FakeHubSocket, HandlersReplaceOrPrecedeTheDefault)
{
    FakeHub hub(quietOptions());
    std::atomic<int> pings{0};
    // A handler returning true replaces the default answer. This one echoes the tag and device in
    // a ControlTransferReply with 8 bytes of 0x42, sent on the message's own connection.
    hub.setHandler(msg::ControlTransfer, [](FakeHub& h, const Message& m) {
        Message reply = makeMessage(msg::ControlTransferReply, m.deviceAddress, Bytes(8, 0x42));
        reply.tag = m.tag;
        h.sendMessage(reply, m.connectionId);
        return true;
    });
    hub.setHandler(msg::Ping, [&](FakeHub&, const Message&) {
        ++pings;
        return false; // the default answer follows
    });
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    // No ClientHello is sent first, and the handler still runs on the fresh connection.
    Message request = makeMessage(msg::ControlTransfer, 4, Bytes(8, 0));
    request.tag = 77;
    request.timeout = 3000;
    ASSERT_TRUE(client.send(handFrame(encodeMessage(request))));
    RawClient::Frame f;
    ASSERT_TRUE(client.readType(msg::ControlTransferReply, f));
    // Tag 77 fits in the low byte at 17, and device 4 is at 25.
    EXPECT_EQ(f.message[17], 77);
    EXPECT_EQ(rd32(f.message, 25), 4u);
    ASSERT_TRUE(client.send(use(msg::Ping, 0)));
    ASSERT_TRUE(client.readType(msg::PingReply, f));
    EXPECT_EQ(pings.load(), 1);
    // The recorded request keeps its timeout of 3000 and tag of 77 even though a handler took it.
    auto got = hub.waitForMessage(msg::ControlTransfer, 0ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->timeout, 3000u);
    EXPECT_EQ(got->tag, 77u);
}

TEST(FakeHubSocket, ManualHelloAndRawMessages)
{
    FakeHub::Options o = quietOptions();
    o.autoServerHello = false;
    o.compression = Compression::Never;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    ASSERT_TRUE(client.send(handFrame(handClientHello("m", "m"))));
    ASSERT_TRUE(hub.waitForMessage(msg::ClientHello, 3s));
    Bytes b;
    EXPECT_EQ(client.readExact(b, 1, 200ms), -2); // no hello by itself

    // Type 200 with a length field of 9 over only 4 payload bytes. sendRawMessage sends it as
    // given, so the frame is 37 bytes with 9 at 29.
    Message raw = makeMessage(200, 5, Bytes(4, 1));
    raw.payloadLength = 9;
    ASSERT_TRUE(hub.sendRawMessage(raw));
    // These bytes go out outside any frame, so the client reads them as exactly 3 bytes between
    // the two frames.
    ASSERT_TRUE(hub.sendRawBytes({1, 2, 3}));
    ServerHelloConfig c;
    c.payloadLength = 187;
    // A 187-byte hello payload gives a message of 33 + 187 = 220 bytes.
    ASSERT_TRUE(hub.sendServerHello(c));
    RawClient::Frame f;
    ASSERT_TRUE(client.readFrame(f));
    EXPECT_EQ(f.uncompressed, 37u);
    EXPECT_EQ(rd32(f.message, 29), 9u);
    ASSERT_EQ(client.readExact(b, 3, 3s), 1);
    EXPECT_EQ(b, (Bytes{1, 2, 3}));
    ASSERT_TRUE(client.readFrame(f));
    EXPECT_EQ(f.uncompressed, 220u);
    // 42 is no connection id of this hub, so sendMessage returns false.
    EXPECT_FALSE(hub.sendMessage(raw, 42)); // no such connection
}

// A TLS client that reads while the hub keeps queueing large messages (the
// socket full, the hub's own buffer written in part) gets each whole and in order.
TEST(FakeHubSocket, TlsLargeMessagesQueuedWhileWritingArriveWholeInOrder)
{
    TempDir dir;
    TestCertificate cert;
    FakeHub::Options o = quietOptions();
    ASSERT_NO_FATAL_FAILURE(useTestCertificate(dir.path, cert, o));
    o.compression = Compression::Never;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start()) << (hub.errors().empty() ? "" : hub.errors()[0]);
    RawClient client;
    RawClient::Frame f;
    ASSERT_NO_FATAL_FAILURE(tlsHandshake(client, hub, f));

    // 1024 messages of 64 KiB each, 64 MiB in all.
    constexpr size_t kCount = 1024;
    constexpr size_t kPayload = 65536;
    // Each payload byte depends on both the message index i and the position j. A message that
    // arrives shifted, mixed with another or out of place therefore fails the comparison.
    auto payloadOf = [](size_t i) {
        Bytes p(kPayload);
        for (size_t j = 0; j < p.size(); ++j)
            p[j] = static_cast<uint8_t>((i * 131 + j * 7) ^ (j >> 9));
        return p;
    };
    // The sender stays a window ahead of the reader: more than the sockets
    // hold, so that the hub has output of its own left while more comes.
    constexpr size_t kWindow = 512;
    std::atomic<size_t> intact{0};
    std::atomic<bool> readerDone{false};
    std::thread sender([&] {
        for (size_t i = 0; i < kCount; ++i) {
            // The sender waits while it is kWindow messages ahead of those the reader has
            // confirmed. readerDone lets it stop when the reader gives up, so join cannot hang.
            while (i >= intact + kWindow && !readerDone)
                std::this_thread::sleep_for(200us);
            if (readerDone)
                return;
            Message m = makeMessage(msg::BulkInterruptTransferReply, 1, payloadOf(i));
            m.tag = i;
            hub.sendMessage(m);
        }
    });
    for (size_t i = 0; i < kCount; ++i) {
        if (!client.readType(msg::BulkInterruptTransferReply, f, 5000ms))
            break;
        // A reader slower than the sender keeps the socket full.
        std::this_thread::sleep_for(50us);
        const Bytes expected = payloadOf(i);
        // Each message must be kHeaderSize + kPayload bytes with its index as the tag at 17, and
        // its payload must match payloadOf(i).
        if (f.message.size() != kHeaderSize + kPayload || getU64(&f.message[17]) != i
            || !std::equal(expected.begin(), expected.end(), f.message.begin() + kHeaderSize)) {
            ADD_FAILURE() << "message " << i << " differs";
            break;
        }
        ++intact;
    }
    readerDone = true;
    sender.join();
    EXPECT_EQ(intact, kCount);
    EXPECT_TRUE(hub.errors().empty()) << hub.errors()[0];
}

TEST(FakeHubSocket, TlsVersionMismatchFailsTheHandshake)
{
    TempDir dir;
    TestCertificate cert;
    FakeHub::Options o = quietOptions();
    ASSERT_NO_FATAL_FAILURE(useTestCertificate(dir.path, cert, o));
    // The hub offers at most TLS 1.2 and the client demands at least 1.3, so no version is shared
    // and the handshake fails. The hub must record an error, drop the connection and record no
    // message.
    o.tlsMaxVersion = TLS1_2_VERSION;
    FakeHub hub(o);
    ASSERT_TRUE(hub.start());

    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd());
    EXPECT_NE(SSL_connect(ssl), 1);
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(hub.waitForDisconnect(3s));
    EXPECT_FALSE(hub.errors().empty());
    EXPECT_EQ(hub.messageCount(), 0u);
}

TEST(FakeHubSocket, RecordsWithoutPayloadsButHandlersSeeThemAndCountsFollowClear)
{
    FakeHub::Options o = quietOptions();
    // With recordPayloads off, recorded messages keep their header fields, payloadLength included,
    // but no payload bytes. Handlers still see the full 600 bytes each.
    o.recordPayloads = false;
    FakeHub hub(o);
    std::atomic<size_t> seenBytes{0};
    hub.setHandler(msg::ControlTransfer, [&](FakeHub&, const Message& m) {
        seenBytes += m.payload.size();
        return true;
    });
    ASSERT_TRUE(hub.start());
    RawClient client;
    ASSERT_TRUE(client.connect(hub.port()));
    Message request = makeMessage(msg::ControlTransfer, 4, Bytes(600, 0x5a));
    request.tag = 9;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.send(handFrame(encodeMessage(request))));
    ASSERT_TRUE(hub.waitForCount(msg::ControlTransfer, 3, 3s));
    // A message is counted before its handler runs: the last handler may still be on its way.
    const auto handled = std::chrono::steady_clock::now() + 3s;
    while (seenBytes.load() < 3u * 600u && std::chrono::steady_clock::now() < handled)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seenBytes.load(), 3u * 600u);
    EXPECT_EQ(hub.count(msg::ControlTransfer), 3u);
    auto got = hub.waitForMessage(msg::ControlTransfer, 0ms, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tag, 9u);
    EXPECT_EQ(got->payloadLength, 600u);
    EXPECT_TRUE(got->payload.empty());

    // clearMessages resets the counts, so a zero wait for one message finds none, and the next
    // message is counted from one again.
    hub.clearMessages();
    EXPECT_EQ(hub.count(msg::ControlTransfer), 0u);
    EXPECT_FALSE(hub.waitForCount(msg::ControlTransfer, 1, 0ms));
    ASSERT_TRUE(client.send(handFrame(encodeMessage(request))));
    EXPECT_TRUE(hub.waitForCount(msg::ControlTransfer, 1, 3s));
    EXPECT_EQ(hub.count(msg::ControlTransfer), 1u);
}

// The RAM disk through the socket with every request sent ahead of the
// replies (in pieces of random size): each write is read back at once and the
// whole disk again at the end, every reply in order and byte-exact, with
// uncompressed, automatic and forced LZ4 replies.
TEST(FakeHubSocket, DiskDataStaysByteExactThroughPipelinedRequests)
{
    for (Compression compression : {Compression::Never, Compression::Auto, Compression::Always}) {
        SCOPED_TRACE("compression " + std::to_string(static_cast<int>(compression)));
        // The disk sits at address 1. image is the 4 MiB it must hold once every write has landed.
        auto disk = std::make_shared<MassStorageDevice>(4, "D15C00000002");
        FakeHub::Options o = quietOptions();
        o.compression = compression;
        o.recordTransfers = false;
        FakeHub hub(oneDevice(o, disk, 1));
        ASSERT_TRUE(hub.start());
        RawClient client;
        RawClient::Frame f;
        handshake(client, hub, f);
        ASSERT_TRUE(client.send(use(msg::UseDevice, 1)));
        ASSERT_TRUE(client.readType(msg::BindAck, f));
        // A small receive buffer: the hub's writes end part-way through its replies.
        int small = 16384;
        ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

        std::mt19937 random(static_cast<unsigned>(compression) + 21);
        Bytes image(4u << 20, 0); // what the disk must hold
        Bytes requests;
        uint64_t tag = 0;
        struct Expected {
            uint64_t tag;
            uint32_t result;
            Bytes in; // IN data, or the CSW
        };
        std::vector<Expected> expected;
        // Appends one framed bulk request and records what its reply must be. The payload holds
        // endpoint at 0, kind 3 at 5 and length at 9, followed by OUT data. Tags count up from 1
        // at 17. result is the first reply word, and in is the data the reply must carry.
        auto bulk = [&](uint8_t endpoint, uint32_t length, const Bytes& out, uint32_t result, Bytes in) {
            Bytes p(13, 0);
            le32(p, 0, endpoint);
            le32(p, 5, 3);
            le32(p, 9, length);
            p.insert(p.end(), out.begin(), out.end());
            Bytes m = handMessage(msg::BulkInterruptTransfer, p, 1);
            ++tag;
            for (int i = 0; i < 8; ++i)
                m[17 + i] = static_cast<uint8_t>(tag >> (8 * i));
            const Bytes frameBytes = handFrame(m);
            requests.insert(requests.end(), frameBytes.begin(), frameBytes.end());
            expected.push_back({tag, result, std::move(in)});
        };
        uint32_t cbwTag = 0;
        // A command is three transfers: the 31-byte CBW out, the data out or in, and a 13-byte CSW
        // in. The CSW must repeat the CBW's tag, and its status stays zero.
        auto command = [&](bool write, uint32_t lba, uint32_t blocks) {
            const uint32_t bytes = blocks * 512;
            Bytes cbw(31, 0);
            // CBW fields as set here: signature, a tag counting from 1, byte count, direction flag
            // 0x80 for reads at 12, command length 10 at 14, opcode at 15, block address most
            // significant byte first at 17..20, and block count at 22..23. Example: lba 956 goes
            // out as 0, 0, 3, 0xbc.
            le32(cbw, 0, MassStorageDevice::cbwSignature);
            le32(cbw, 4, ++cbwTag);
            le32(cbw, 8, bytes);
            cbw[12] = write ? 0x00 : 0x80;
            cbw[14] = 10;
            cbw[15] = write ? 0x2a : 0x28;
            cbw[17] = static_cast<uint8_t>(lba >> 24);
            cbw[18] = static_cast<uint8_t>(lba >> 16);
            cbw[19] = static_cast<uint8_t>(lba >> 8);
            cbw[20] = static_cast<uint8_t>(lba);
            cbw[22] = static_cast<uint8_t>(blocks >> 8);
            cbw[23] = static_cast<uint8_t>(blocks);
            bulk(MassStorageDevice::bulkOut, 31, cbw, 31, {});
            const auto at = image.begin() + static_cast<std::ptrdiff_t>(lba) * 512;
            if (write) {
                Bytes data(bytes);
                for (auto& b : data)
                    b = static_cast<uint8_t>(random());
                // The image is updated at the same offset as each write, so later reads can be
                // predicted.
                std::copy(data.begin(), data.end(), at);
                bulk(MassStorageDevice::bulkOut, bytes, data, bytes, {});
            } else {
                // The expected read data is taken from the image as it stands at this point, since
                // replies come back in request order.
                bulk(MassStorageDevice::bulkIn, bytes, {}, bytes, Bytes(at, at + bytes));
            }
            Bytes csw(13, 0);
            le32(csw, 0, MassStorageDevice::cswSignature);
            le32(csw, 4, cbwTag);
            bulk(MassStorageDevice::bulkIn, 13, {}, 13, csw);
        };
        // The sizes add up to 956 blocks per round. Three rounds write and read back 2868 blocks
        // from block 0, all inside the 8192 blocks the final reads cover.
        const uint32_t sizes[] = {1, 8, 240, 3, 64, 128, 240, 17, 255};
        uint32_t lba = 0;
        for (int round = 0; round < 3; ++round) {
            for (uint32_t blocks : sizes) {
                command(true, lba, blocks);
                command(false, lba, blocks);
                lba += blocks;
            }
        }
        // Each pass reads the whole 4 MiB in four 2048-block commands: 8192 blocks of 512 bytes.
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t at = 0; at < 8192; at += 2048)
                command(false, at, 2048);

        // Send everything first, in pieces the hub has to join.
        for (size_t at = 0; at < requests.size();) {
            // Pieces of 1 to 70000 bytes from the seeded generator cut frames at arbitrary places,
            // so the hub must join them.
            const size_t n = std::min<size_t>(requests.size() - at, 1 + random() % 70000);
            ASSERT_TRUE(client.send(Bytes(requests.begin() + at, requests.begin() + at + n)));
            at += n;
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            const Expected& e = expected[i];
            ASSERT_TRUE(client.readType(msg::BulkInterruptTransferReply, f, 10s)) << "reply " << i;
            uint64_t gotTag = 0;
            for (int b = 7; b >= 0; --b)
                gotTag = (gotTag << 8) | f.message[17 + b];
            ASSERT_EQ(gotTag, e.tag) << "reply " << i;
            ASSERT_EQ(rd32(f.message, 33), e.result) << "reply " << i;
            // The reply's length field is the 4-byte result word plus its data.
            ASSERT_EQ(rd32(f.message, 29), 4 + e.in.size()) << "reply " << i;
            ASSERT_TRUE(Bytes(f.message.begin() + 37, f.message.end()) == e.in) << "reply " << i;
        }
        // After all replies the disk itself must equal the image byte for byte.
        EXPECT_TRUE(disk->read(0, image.size()) == image);
        EXPECT_TRUE(hub.errors().empty());
    }
}
