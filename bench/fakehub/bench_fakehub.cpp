// Drives the RAM disk of a running fake hub (`fakehub --disk MIB --quiet
// --compress never`) over loopback as the kernel's usb-storage does through
// the client: a CBW, the data, the CSW, one request at a time. Prints MB/s,
// the 512 B read latency and, with --hub-pid, the hub's CPU per GiB and per
// 512 B read (the run time of all its threads from /proc/PID/task/*/schedstat).
//
//   bench_fakehub [--port P] [--hub-pid PID] [--mib M] [--chunk KIB] [--small N] [--verify]
//
// Defaults: port 7575, 64 MiB per read and write run in commands of 120 KiB
// (usb-storage's 240 sectors), 5000 small reads. --verify writes random data
// and checks every byte read back. Under `perf record -g -p PID` it shows
// where the hub spends its time.

#include "fakehub/FrameDecoder.h"
#include "fakehub/HubWire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

using namespace fakehub;
using Clock = std::chrono::steady_clock;

namespace {

// The one device number the benchmark binds with UseDevice during the handshake and addresses in
// every BulkInterruptTransfer; the hub must serve its RAM disk under this number.
constexpr uint32_t kDevice = 1;

// A blocking client on one connection: handshake() must run after connect() and before any
// command(). Each command() waits for the reply to each of its three requests before it sends the
// next, so at most one request is ever outstanding.
class Driver {
public:
    bool connect(uint16_t port)
    {
        // A failed socket() leaves m_fd at -1; the connect below then fails, and main reports that
        // no hub was found.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Nagle is turned off before connecting, so the small CBW and CSW requests go out at once
        // instead of waiting for the ACK of the previous reply. The setsockopt result is not
        // checked.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    bool send(const Message& m)
    {
        // Each message is framed uncompressed. The loop resends the rest after a partial send.
        // MSG_NOSIGNAL makes a closed connection fail the send instead of raising SIGPIPE.
        Bytes frame = encodeFrame(encodeMessage(m), Compression::Never);
        size_t done = 0;
        while (done < frame.size()) {
            ssize_t n = ::send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool receive(Message& out)
    {
        // The decoder is drained before the socket is read, because one recv can carry several
        // frames; recv runs only when the decoder holds no whole message. A close (0), a socket
        // error or a malformed frame ends the call with false.
        for (;;) {
            std::string error;
            auto r = m_decoder.next(out, error);
            if (r == FrameDecoder::Result::Message)
                return true;
            if (r == FrameDecoder::Result::Error) {
                std::fprintf(stderr, "bad frame: %s\n", error.c_str());
                return false;
            }
            // m_chunk is a 256 KiB member buffer. A 120 KiB read reply therefore arrives in a few
            // calls without a large array on the stack.
            ssize_t n = ::recv(m_fd, m_chunk, sizeof m_chunk, 0);
            if (n <= 0)
                return false;
            m_decoder.feed(m_chunk, static_cast<size_t>(n));
        }
    }

    // Messages of other types that arrive first are read and dropped; the call returns false only
    // when receive() fails.
    bool receiveType(uint8_t type, Message& out)
    {
        while (receive(out))
            if (out.type == type)
                return true;
        return false;
    }

    // One bulk request; the reply's result and IN data.
    bool bulk(uint8_t endpoint, uint32_t length, const uint8_t* outData, size_t outSize, Message& reply)
    {
        // Payload layout: the endpoint in bytes 0-3, byte 4 left zero, a fixed 3 in bytes 5-8, the
        // requested length in bytes 9-12, then any OUT data.
        Bytes p(13, 0);
        putU32(&p[0], endpoint);
        putU32(&p[5], 3);
        putU32(&p[9], length);
        p.insert(p.end(), outData, outData + outSize);
        Message m = makeMessage(msg::BulkInterruptTransfer, kDevice, std::move(p));
        // Each request gets a fresh tag. A reply with another tag, or with a payload too short to
        // hold the 4-byte result word, fails the call, so callers may read payload[0..3]
        // afterwards.
        m.tag = ++m_tag;
        if (!send(m) || !receiveType(msg::BulkInterruptTransferReply, reply))
            return false;
        return reply.tag == m.tag && reply.payload.size() >= 4;
    }

    // READ(10) or WRITE(10) of whole blocks; false on any transport or SCSI failure.
    bool command(bool write, uint32_t lba, uint32_t blocks, uint8_t* data)
    {
        // A 31-byte Bulk-Only CBW: its signature, a tag from m_cbwTag, the transfer length, the
        // direction flag (0x80 for IN), LUN 0 and a 10-byte CDB. For 240 blocks the length is
        // 122880 bytes.
        const uint32_t bytes = blocks * 512;
        uint8_t cbw[31] = {};
        putU32(cbw, 0x43425355);
        putU32(cbw + 4, ++m_cbwTag);
        putU32(cbw + 8, bytes);
        cbw[12] = write ? 0x00 : 0x80;
        cbw[14] = 10;
        cbw[15] = write ? 0x2a : 0x28;
        // The CDB starts at byte 15. The LBA goes big-endian into CDB bytes 2-5 and the block
        // count into CDB bytes 7-8, so only the low 16 bits of the count are sent.
        cbw[17] = static_cast<uint8_t>(lba >> 24);
        cbw[18] = static_cast<uint8_t>(lba >> 16);
        cbw[19] = static_cast<uint8_t>(lba >> 8);
        cbw[20] = static_cast<uint8_t>(lba);
        cbw[22] = static_cast<uint8_t>(blocks >> 8);
        cbw[23] = static_cast<uint8_t>(blocks);
        Message reply;
        // Three exchanges in the order the Bulk-Only protocol needs: the CBW on endpoint 0x02, the
        // data phase, then the CSW from 0x81. Each result word must equal the number of bytes
        // asked for.
        if (!bulk(0x02, 31, cbw, sizeof cbw, reply) || getU32(&reply.payload[0]) != 31)
            return false;
        if (write) {
            if (!bulk(0x02, bytes, data, bytes, reply) || getU32(&reply.payload[0]) != bytes)
                return false;
        } else {
            // A read reply holds the 4-byte result word and then exactly `bytes` of data. A short
            // reply fails the command; a partial block is never copied.
            if (!bulk(0x81, bytes, nullptr, 0, reply) || reply.payload.size() != 4 + bytes)
                return false;
            std::memcpy(data, &reply.payload[4], bytes);
        }
        // The 13-byte CSW follows the 4-byte result word: its signature at payload offset 4, its
        // tag at 8 and its status byte at 16. Success needs status 0 and a tag equal to this
        // command's CBW tag.
        if (!bulk(0x81, 13, nullptr, 0, reply) || reply.payload.size() != 4 + 13)
            return false;
        return getU32(&reply.payload[4]) == 0x53425355 && getU32(&reply.payload[8]) == m_cbwTag &&
               reply.payload[16] == 0;
    }

    bool handshake()
    {
        Message reply;
        // The order is fixed: ClientHello with a zero-filled payload of kClientHelloPayload bytes,
        // wait for ServerHello, send ClientReady, send UseDevice for kDevice, then wait for
        // BindAck, whose first word must be 1.
        if (!send(makeMessage(msg::ClientHello, 0, Bytes(kClientHelloPayload, 0))) ||
            !receiveType(msg::ServerHello, reply) || !send(makeMessage(msg::ClientReady)) ||
            !send(makeMessage(msg::UseDevice, kDevice)) || !receiveType(msg::BindAck, reply))
            return false;
        return getU32(&reply.payload[0]) == 1;
    }

private:
    int m_fd = -1;
    FrameDecoder m_decoder;
    uint8_t m_chunk[262144];
    uint64_t m_tag = 0;
    uint32_t m_cbwTag = 0;
};

// Nanoseconds of CPU of every thread of the process (0 when unknown).
double cpuSeconds(int pid)
{
    // Sums the first field of each thread's schedstat (its time on the CPU, in nanoseconds) and
    // returns seconds. A pid of 0 or an unreadable task directory gives 0, which is why CPU
    // figures are printed only with --hub-pid.
    if (pid <= 0)
        return 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    double total = 0;
    while (dirent* e = readdir(d)) {
        // Skips the . and .. entries. A thread that exits between readdir and the open adds
        // nothing.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns;
    }
    closedir(d);
    return total / 1e9;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t port = 7575;
    int hubPid = 0;
    uint32_t mib = 64;
    uint32_t chunkKib = 120;
    uint32_t small = 5000;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--port")
            port = static_cast<uint16_t>(next());
        else if (a == "--hub-pid")
            hubPid = next();
        else if (a == "--mib")
            mib = static_cast<uint32_t>(next());
        else if (a == "--chunk")
            chunkKib = static_cast<uint32_t>(next());
        else if (a == "--small")
            small = static_cast<uint32_t>(next());
        else if (a == "--verify")
            verify = true;
        else {
            std::fprintf(stderr, "usage: bench_fakehub [--port P] [--hub-pid PID] [--mib M] [--chunk KIB] "
                                 "[--small N] [--verify]\n");
            return 2;
        }
    }
    Driver driver;
    if (!driver.connect(port) || !driver.handshake()) {
        std::fprintf(stderr, "bench_fakehub: no fake hub with a disk at 127.0.0.1:%u\n", port);
        return 1;
    }
    // Worked defaults: 120 KiB gives 240 blocks per command, and 64 * 1024 / 120 = 546 commands
    // after integer division. So 546 * 240 * 512 = 67092480 bytes move, slightly under 64 MiB;
    // `moved` uses this figure, not mib.
    const uint32_t blocksPerCommand = chunkKib * 2;
    const uint32_t commands = mib * 1024 / chunkKib;
    const double moved = double(commands) * blocksPerCommand * 512;
    // The pattern covers every byte written, so each read can be compared with its own slice. The
    // fixed seed 7 gives the same data on every run.
    Bytes pattern(size_t{blocksPerCommand} * 512 * commands);
    std::mt19937 random(7);
    for (auto& b : pattern)
        b = static_cast<uint8_t>(random());
    Bytes buffer(size_t{blocksPerCommand} * 512);

    // Each phase takes a CPU reading before and after itself, so the hub's idle time between
    // phases is not counted.
    double cpu = cpuSeconds(hubPid);
    auto start = Clock::now();
    for (uint32_t c = 0; c < commands; ++c)
        if (!driver.command(true, c * blocksPerCommand, blocksPerCommand, &pattern[size_t{c} * buffer.size()])) {
            std::fprintf(stderr, "bench_fakehub: write %u failed\n", c);
            return 1;
        }
    double writeSeconds = since(start);
    double writeCpu = cpuSeconds(hubPid) - cpu;

    cpu = cpuSeconds(hubPid);
    start = Clock::now();
    size_t wrong = 0;
    for (uint32_t c = 0; c < commands; ++c) {
        if (!driver.command(false, c * blocksPerCommand, blocksPerCommand, buffer.data())) {
            std::fprintf(stderr, "bench_fakehub: read %u failed\n", c);
            return 1;
        }
        // Without --verify the data read is discarded. With it, a command counts as wrong when any
        // byte of its 120 KiB differs.
        if (verify && std::memcmp(buffer.data(), &pattern[size_t{c} * buffer.size()], buffer.size()) != 0)
            ++wrong;
    }
    double readSeconds = since(start);
    double readCpu = cpuSeconds(hubPid) - cpu;

    cpu = cpuSeconds(hubPid);
    start = Clock::now();
    for (uint32_t i = 0; i < small; ++i)
        if (!driver.command(false, i % (commands * blocksPerCommand), 1, buffer.data())) {
            std::fprintf(stderr, "bench_fakehub: small read %u failed\n", i);
            return 1;
        }
    double smallSeconds = since(start);
    double smallCpu = cpuSeconds(hubPid) - cpu;

    // MB/s divides by 1e6, while the CPU figure is per GiB (2^30 bytes): a figure of 0.50 means
    // half a second of hub CPU for each GiB moved.
    const double gib = moved / 1073741824.0;
    std::printf("%u MiB in commands of %u KiB, %u reads of 512 B\n", mib, chunkKib, small);
    std::printf("read   %8.1f MB/s", moved / readSeconds / 1e6);
    if (hubPid)
        std::printf("   hub %6.2f s CPU/GiB", readCpu / gib);
    std::printf("\nwrite  %8.1f MB/s", moved / writeSeconds / 1e6);
    if (hubPid)
        std::printf("   hub %6.2f s CPU/GiB", writeCpu / gib);
    std::printf("\n512 B  %8.3f ms/read", smallSeconds * 1e3 / small);
    if (hubPid)
        std::printf("   hub %6.3f ms CPU/read", smallCpu * 1e3 / small);
    std::printf("\n");
    if (verify) {
        std::printf("verify: %zu of %u commands read back wrong\n", wrong, commands);
        return wrong ? 1 : 0;
    }
    return 0;
}
