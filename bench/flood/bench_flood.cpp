// bench_flood [case ...]: the running client against hubs that send more than it
// handles, each hub case beside a well-behaved fake hub that stays listed. Cases:
//   one     a hub that updates one device as fast as TCP takes it
//   new     a hub that announces a new device with every update
//   frames  hubs at the reverse listener that announce compressed frames of
//           9 MiB and then trickle their bodies a few bytes at a time
//   churn   connections at the reverse listener that greet and leave
//   noread  a hub that lists a device and never reads again while it sends,
//           with auto-use on for the device and USE requests for it
//   texts   hubs that send ServerMessages whose text fills the frame limit,
//           LZ4-compressed (texts-raw: more hubs, uncompressed frames)
//   manytexts  a hundred hubs that each send 1 MiB ServerMessages (LZ4) for a
//           minute, as fast as the client takes them
//   pipes   an unprivileged caller that floods MANUAL HUB ADD through the
//           command pipes, then EXIT (and again with SIGTERM)
//   fds     510 manual hubs that never answer a connect, refreshed every
//           second, under the open-file limit of a systemd service (soft 1024)
//           and under a low one (128); a 511th hub added later; EXIT
//   bound-churn  300 hubs that end each session after 0.5-10 s, refreshed
//           every 5 s, at the client's 256 places (open-file limit 1024):
//           each hub's share of the sessions
//   bound-tls  300 TLS hubs that stay, at 256 places: connects to the hubs
//           past the bound
//   reverse a hundred hubs that connect to the reverse listener at once, each
//           from its own address, in a network namespace of the bench's own;
//           again under an open-file limit of 128 (places for 16 hubs)
// (default: all). Durations and counts come from the environment (see
// README.md); TAZ_FLOOD_QUICK=1 shortens them.
//
// TAZ_FLOOD_CLIENT names another client binary to run (the code before a change).
//
// `bench_flood --pipe-writer SECONDS PORT...` is the pipes case's caller, which
// the case starts as nobody in the client's mount namespace.
//
// Each client runs under a memory cap (a cgroup of its own below this process's
// memory cgroup, else RLIMIT_AS), as PID 1 of a PID namespace of its own and in
// a private mount namespace (its own /tmp and pipes); it is started, signalled
// and ended only through the tests' child-process owner. "LIST" goes through
// `tazclient -t`. Every wait is bounded. Needs root. Prints a table of each
// figure against its target.

#include "fakehub/FakeHub.h"
#include "fakehub/FrameDecoder.h"
#include "fakehub/HubWire.h"
#include "fakehub/TestCertificate.h"
#include "support/ClientRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using fakehub::Bytes;
using fakehub::Message;

// Bytes in a MiB; it turns Settings::capMiB into the byte count that MemoryCap writes as the
// limit, so 3072 MiB becomes 3221225472.
constexpr double kMiB = 1024.0 * 1024.0;

// Elapsed seconds on the steady clock, so changes to the wall clock do not disturb the bench's
// timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Reads a whole file, usually under /proc or /sys. A file that cannot be opened gives an empty
// string, which callers treat as absent: no cgroup line, no status field.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    // There is no O_CREAT, so only files that already exist can be written, such as cgroup control
    // files and /proc/PID/clear_refs. The write must take every byte in one call; a short write
    // counts as a failure.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Output longer than 511 characters is cut off by vsnprintf.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

double envNumber(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    // An unset or empty variable gives the fallback. Text that is not a number gives 0 through
    // atof, so TAZ_FLOOD_QUICK=yes counts as off.
    return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// The client to run: TAZ_FLOOD_CLIENT, else the one built beside this bench.
const char* clientBinary()
{
    const char* other = std::getenv("TAZ_FLOOD_CLIENT");
    return other != nullptr && *other != '\0' ? other : TAZ_CLIENT_BINARY;
}

// --- settings -----------------------------------------------------------------

struct Settings {
    // Seconds of flooding in the one/new cases, then the seconds watched after it. sigtermAt and
    // lateAt are offsets from the start of the flood.
    double floodSeconds = 60;
    double afterSeconds = 60;
    double sigtermAt = 10;
    double lateAt = 30;
    // The frames case: the peers that connect to the reverse listener, how long the case runs, and
    // whether each peer greets before it announces.
    int frameHubs = 400;
    double frameSeconds = 60;
    bool frameGreet = true;
    // The churn case: the connections in all, its time bound, and the size of the first batch,
    // after which the reference RSS is read.
    int connections = 20000;
    double churnSeconds = 600;
    int firstConnections = 1000;
    // The memory limit of every client run, in MiB, and the pause after each reply before the
    // Lister's next LIST.
    double capMiB = 3072;
    double listIntervalMs = 200;
    // The noread case: its time bound, the PingTimeout written into the client's config, and how
    // many USE calls are made.
    double noreadSeconds = 90;
    double pingTimeout = 10;
    int noreadUses = 300;
    // The texts cases: hubs for the LZ4 and raw variants, messages per hub, the time bound, the
    // watch after it, and when the SIGTERM variant signals.
    int textHubs = 4;
    int textRawHubs = 20;
    int textMessages = 30;
    double textSeconds = 60;
    double textAfter = 10;
    double textSigtermAt = 2;
    // The pipes case: how long the writer floods, then the bounds for the listing of accepted
    // entries and for the client's end.
    double pipesSeconds = 30;
    double pipesListWait = 60;
    double pipesExitWait = 60;
    // The manytexts case: hubs, seconds of sending, and the size of each ServerMessage including
    // its header.
    int manyTextHubs = 100;
    double manyTextSeconds = 60;
    double manyTextBytes = 1024 * 1024;
    int fdsHubs = 510; // and the one added halfway: the list's 511
    double fdsSeconds = 60;
    // The reverse case: hubs that connect, the watch for the unlimited run, and the shorter watch
    // of the runs under a file limit.
    int reverseHubs = 100;
    double reverseSeconds = 90;
    double reverseShortSeconds = 30;

    static Settings fromEnvironment()
    {
        Settings s;
        // Quick values are applied first, so every TAZ_FLOOD_* variable read below still overrides
        // them. frameHubs, firstConnections, capMiB and the text hub counts keep their full values
        // even in quick mode.
        if (envNumber("TAZ_FLOOD_QUICK", 0) != 0) {
            s.floodSeconds = 6;
            s.afterSeconds = 6;
            s.sigtermAt = 3;
            s.frameSeconds = 6;
            s.connections = 2000;
            s.noreadSeconds = 30;
            s.textSeconds = 20;
            s.textAfter = 5;
            s.pipesSeconds = 5;
            s.pipesListWait = 15;
            s.pipesExitWait = 30;
            s.manyTextSeconds = 20;
            s.fdsSeconds = 20;
            s.reverseShortSeconds = 15;
        }
        s.floodSeconds = envNumber("TAZ_FLOOD_SECONDS", s.floodSeconds);
        s.afterSeconds = envNumber("TAZ_FLOOD_AFTER_SECONDS", s.afterSeconds);
        // By default sigtermAt is the smaller of 10 s and the flood's length, so SIGTERM falls
        // within the flood unless the variable sets it: 4 with TAZ_FLOOD_SECONDS=4, and 3 in quick
        // mode.
        s.sigtermAt = envNumber("TAZ_FLOOD_SIGTERM_AT", std::min(s.sigtermAt, s.floodSeconds));
        // lateAt defaults to half the flood's length, taken after that length's own override: 30
        // for 60 s, 3 in quick mode.
        s.lateAt = envNumber("TAZ_FLOOD_LATE_AT", s.floodSeconds / 2);
        s.frameHubs = static_cast<int>(envNumber("TAZ_FLOOD_FRAME_HUBS", s.frameHubs));
        s.frameSeconds = envNumber("TAZ_FLOOD_FRAME_SECONDS", s.frameSeconds);
        // frameGreet stays on unless TAZ_FLOOD_FRAME_GREET is 0; with 0 the frame peers announce
        // before any greeting.
        s.frameGreet = envNumber("TAZ_FLOOD_FRAME_GREET", 1) != 0;
        s.connections = static_cast<int>(envNumber("TAZ_FLOOD_CONNECTIONS", s.connections));
        s.churnSeconds = envNumber("TAZ_FLOOD_CHURN_SECONDS", s.churnSeconds);
        s.firstConnections = static_cast<int>(envNumber("TAZ_FLOOD_FIRST_CONNECTIONS", s.firstConnections));
        s.capMiB = envNumber("TAZ_FLOOD_CAP_MIB", s.capMiB);
        s.listIntervalMs = envNumber("TAZ_FLOOD_LIST_MS", s.listIntervalMs);
        s.noreadSeconds = envNumber("TAZ_FLOOD_NOREAD_SECONDS", s.noreadSeconds);
        s.pingTimeout = envNumber("TAZ_FLOOD_PING_TIMEOUT", s.pingTimeout);
        s.noreadUses = static_cast<int>(envNumber("TAZ_FLOOD_NOREAD_USES", s.noreadUses));
        s.textHubs = static_cast<int>(envNumber("TAZ_FLOOD_TEXT_HUBS", s.textHubs));
        s.textRawHubs = static_cast<int>(envNumber("TAZ_FLOOD_TEXT_RAW_HUBS", s.textRawHubs));
        s.textMessages = static_cast<int>(envNumber("TAZ_FLOOD_TEXT_MESSAGES", s.textMessages));
        s.textSeconds = envNumber("TAZ_FLOOD_TEXT_SECONDS", s.textSeconds);
        s.textAfter = envNumber("TAZ_FLOOD_TEXT_AFTER_SECONDS", s.textAfter);
        s.textSigtermAt = envNumber("TAZ_FLOOD_TEXT_SIGTERM_AT", s.textSigtermAt);
        s.pipesSeconds = envNumber("TAZ_FLOOD_PIPES_SECONDS", s.pipesSeconds);
        s.pipesListWait = envNumber("TAZ_FLOOD_PIPES_LIST_WAIT", s.pipesListWait);
        s.pipesExitWait = envNumber("TAZ_FLOOD_PIPES_EXIT_WAIT", s.pipesExitWait);
        s.manyTextHubs = static_cast<int>(envNumber("TAZ_FLOOD_MANY_TEXT_HUBS", s.manyTextHubs));
        s.manyTextSeconds = envNumber("TAZ_FLOOD_MANY_TEXT_SECONDS", s.manyTextSeconds);
        s.manyTextBytes = envNumber("TAZ_FLOOD_MANY_TEXT_BYTES", s.manyTextBytes);
        s.fdsHubs = static_cast<int>(envNumber("TAZ_FLOOD_FDS_HUBS", s.fdsHubs));
        s.fdsSeconds = envNumber("TAZ_FLOOD_FDS_SECONDS", s.fdsSeconds);
        s.reverseHubs = static_cast<int>(envNumber("TAZ_FLOOD_REVERSE_HUBS", s.reverseHubs));
        s.reverseSeconds = envNumber("TAZ_FLOOD_REVERSE_SECONDS", s.reverseSeconds);
        s.reverseShortSeconds = envNumber("TAZ_FLOOD_REVERSE_SHORT_SECONDS", s.reverseShortSeconds);
        return s;
    }
};

// --- results ------------------------------------------------------------------

struct Row {
    // One row of the final table. `scenario` groups the rows of a case, `value` is what was
    // measured and `target` is the bound it is judged against.
    std::string scenario;
    std::string figure;
    std::string value;
    std::string target;
    std::optional<bool> met; // nothing: not measured
};

// Every row of the run, in the order measured; printTable reads them after the last case.
std::vector<Row> g_rows;

void addRow(const std::string& scenario, const std::string& figure, const std::string& value,
            const std::string& target, std::optional<bool> met)
{
    // Each row is also printed at once under its case's heading, so a case that later hangs still
    // leaves its figures on screen. The flush keeps this true when stdout is a pipe or a file.
    g_rows.push_back({scenario, figure, value, target, met});
    std::printf("  %-34s %s\n", figure.c_str(), value.c_str());
    std::fflush(stdout);
}

void addNote(const std::string& scenario, const std::string& figure, const std::string& value)
{
    // A note has no target and no verdict, so printTable leaves it out; it appears only in the
    // running output.
    addRow(scenario, figure, value, "", std::nullopt);
}

// --- memory cap -----------------------------------------------------------------

// What the clone child reads between clone and exec (no allocation there).
char g_capProcs[512];
// RLIM_INFINITY means the next clone gets no address-space limit. MemoryCap sets it to the cap's
// size only when it could make no cgroup.
rlim_t g_addressLimit = RLIM_INFINITY;
rlimit g_fileLimit{0, 0}; // the client's RLIMIT_NOFILE; 0: the bench's own

// A memory cgroup for one client run, made below this process's own memory
// cgroup (v2, else v1), or RLIMIT_AS on the client when neither can be made.
class MemoryCap {
public:
    // /proc/self/cgroup lines read "id:controllers:path". The v2 line has id 0 and an empty
    // controller list; a v1 memory line names memory among its controllers. The cgroup is made
    // below the bench's own, v2 first, then v1; failing both, the RLIMIT_AS fallback is armed.
    MemoryCap(const std::string& name, uint64_t bytes)
    {
        std::istringstream lines(readFile("/proc/self/cgroup"));
        std::string line;
        std::string v2Path;
        std::string v1Path;
        while (std::getline(lines, line)) {
            // Only the first two colons split the line, and everything after the second is the
            // path, colons included.
            const size_t a = line.find(':');
            const size_t b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos)
                continue;
            const std::string controllers = line.substr(a + 1, b - a - 1);
            const std::string path = line.substr(b + 1);
            if (line.compare(0, a, "0") == 0 && controllers.empty())
                v2Path = path;
            else if (("," + controllers + ",").find(",memory,") != std::string::npos)
                v1Path = path;
        }
        const std::string v = std::to_string(bytes);
        // Both places where a v2 hierarchy can be mounted are tried; once one succeeds, m_dir is
        // set and the other is skipped.
        for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string parent = base + v2Path;
            if (m_dir.empty() && !v2Path.empty() &&
                readFile(parent + "/cgroup.controllers").find("memory") != std::string::npos) {
                // Memory must be enabled for the children before memory.max exists in a child. The
                // result is not checked; a failure shows up as the memory.max write failing below.
                writeFile(parent + "/cgroup.subtree_control", "+memory");
                const std::string dir = parent + "/" + name;
                // mkdir fails when the directory already exists. The name carries the bench's PID
                // and the run's name, so each case gets its own cgroup.
                if (mkdir(dir.c_str(), 0755) == 0) {
                    if (writeFile(dir + "/memory.max", v)) {
                        // Swap is set to 0 so the client cannot get past memory.max by swapping;
                        // the result is not checked.
                        writeFile(dir + "/memory.swap.max", "0");
                        m_dir = dir;
                        m_v2 = true;
                        kind = "cgroup v2 " + dir;
                    } else {
                        // A directory without a limit is removed, and the next choice is tried.
                        rmdir(dir.c_str());
                    }
                }
            }
        }
        if (m_dir.empty() && !v1Path.empty()) {
            const std::string dir = "/sys/fs/cgroup/memory" + v1Path + "/" + name;
            if (mkdir(dir.c_str(), 0755) == 0) {
                if (writeFile(dir + "/memory.limit_in_bytes", v)) {
                    // memsw caps memory plus swap at the same figure. The file exists only with
                    // swap accounting, so its result is not checked.
                    writeFile(dir + "/memory.memsw.limit_in_bytes", v);
                    m_dir = dir;
                    kind = "cgroup v1 " + dir;
                } else {
                    rmdir(dir.c_str());
                }
            }
        }
        if (!m_dir.empty()) {
            // The choice goes into globals because cloneIntoCap's child must not allocate: the
            // path of cgroup.procs for a cgroup, otherwise the byte count for RLIMIT_AS. An empty
            // g_capProcs tells the child to join no cgroup.
            std::snprintf(g_capProcs, sizeof(g_capProcs), "%s/cgroup.procs", m_dir.c_str());
            g_addressLimit = RLIM_INFINITY;
        } else {
            g_capProcs[0] = '\0';
            // RLIMIT_AS bounds the client's address space rather than its resident memory.
            g_addressLimit = bytes;
            kind = "RLIMIT_AS (no memory cgroup could be made)";
        }
    }

    ~MemoryCap()
    {
        // Cleared first, so a client started after this cap is gone does not try to join a removed
        // cgroup.
        g_capProcs[0] = '\0';
        // The client has been reaped; its cgroup empties a moment later.
        for (int i = 0; i < 250 && !m_dir.empty() && rmdir(m_dir.c_str()) != 0; ++i)
            usleep(20000);
        // rmdir is retried up to 250 times, 20 ms apart, 5 s in all. A directory that still exists
        // after that is reported and left behind.
        if (!m_dir.empty() && access(m_dir.c_str(), F_OK) == 0)
            std::printf("  the memory cgroup %s could not be removed\n", m_dir.c_str());
    }

    MemoryCap(const MemoryCap&) = delete;
    MemoryCap& operator=(const MemoryCap&) = delete;

    // Times the kernel killed a process of the cgroup for the cap.
    uint64_t oomKills() const
    {
        // With no cgroup (the RLIMIT_AS fallback) there is no counter and the result is 0, so
        // describe() never blames the cap there.
        if (m_dir.empty())
            return 0;
        // v2's memory.events and v1's memory.oom_control both hold an "oom_kill N" line; the 9
        // skips "oom_kill " to reach N.
        const std::string text = readFile(m_dir + (m_v2 ? "/memory.events" : "/memory.oom_control"));
        const size_t at = text.find("oom_kill ");
        return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 9, nullptr, 10);
    }

    // True when a cgroup holds the client, false under the RLIMIT_AS fallback.
    bool isCgroup() const { return !m_dir.empty(); }
    // How the cap was made, for the run's "cap:" line.
    std::string kind;

private:
    // The cgroup's directory; empty under the RLIMIT_AS fallback.
    std::string m_dir;
    bool m_v2 = false;
};

// fork(2) for ClientLaunch::forkCall: the child is PID 1 of a new PID namespace
// and joins the cap before anything else runs in it.
pid_t cloneIntoCap()
{
    // A raw clone with no new stack and only SIGCHLD besides CLONE_NEWPID behaves like fork: both
    // processes go on from here, and the child gets 0. The child runs only open, write, close,
    // setrlimit and _exit, so nothing in it allocates or takes a lock that another thread might
    // hold.
    const long pid = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (g_capProcs[0] != '\0') {
            // Writing "0" to cgroup.procs moves the writing process itself, so the child is inside
            // the cgroup before it execs the client. A failure ends the child with 126 rather than
            // letting the client run uncapped.
            const int fd = open(g_capProcs, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "0", 1) != 1)
                _exit(126);
            close(fd);
        }
        if (g_addressLimit != RLIM_INFINITY) {
            const rlimit limit{g_addressLimit, g_addressLimit};
            // The result of this setrlimit is not checked.
            setrlimit(RLIMIT_AS, &limit);
        }
        // The open-file limit applies only while fdsRun, startBoundClient or reverseHubsRun has
        // set g_fileLimit. If it cannot be set, the child ends with 126.
        if (g_fileLimit.rlim_cur != 0 && setrlimit(RLIMIT_NOFILE, &g_fileLimit) != 0)
            _exit(126);
    }
    // The child returns 0 here and its caller goes on to exec; in the parent, -1 means the clone
    // failed.
    return static_cast<pid_t>(pid);
}

// --- sockets and the hub side of the wire ------------------------------------

uint16_t freePort()
{
    // Binds port 0 on loopback so the kernel picks a free port, then closes the socket; returns 0
    // when the bind fails. The reverse cases put this port into the client's config as
    // ReverseLookupPort.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A TCP connection from the loopback source address `from` (host order) to 127.0.0.1:port; -1 on failure.
int connectFrom(uint32_t from, uint16_t port)
{
    // Binding its own address in 127/8 before connecting gives each peer a distinct source
    // address, which the reverse cases need. SO_REUSEADDR is set before the bind, and Nagle is
    // turned off after the connect so small frames leave at once.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        close(fd);
        return -1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Address 127.<net>.x.y for the nth peer (n from 0), never ending in 0 or 255.
uint32_t loopbackAddress(uint8_t net, int n) { return (127u << 24) | (uint32_t{net} << 16) | (uint32_t(n / 250) << 8) | uint32_t(n % 250 + 1); }

// Uncompressed, so every frame of the same message has the same bytes and length; Flooder relies
// on this when it rewrites fields at fixed offsets.
Bytes frameOf(const Message& m) { return fakehub::encodeFrame(fakehub::encodeMessage(m), fakehub::Compression::Never); }

// One hub-side connection: reads the client's frames, writes whole buffers.
class WirePeer {
public:
    // Takes ownership of the descriptor and closes it when destroyed. -1 is allowed and makes
    // every read and send fail.
    explicit WirePeer(int fd) : m_fd(fd) {}
    ~WirePeer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    int fd() const { return m_fd; }

    // The next message of the client, or nothing at the deadline, the close or a framing fault.
    std::optional<Message> read(Clock::time_point deadline)
    {
        // Messages already decoded are returned before the socket is read again, so one recv that
        // carries several frames serves several calls. The wait is cut into polls of at most 200
        // ms, all measured against one deadline.
        for (;;) {
            Message m;
            std::string error;
            const auto r = m_decoder.next(m, error);
            if (r == fakehub::FrameDecoder::Result::Message)
                return m;
            if (r == fakehub::FrameDecoder::Result::Error)
                return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) < 0)
                return std::nullopt;
            // No event in this slice: the time left is worked out again and the poll repeated.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buffer[16384];
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            // A close (0) or an error ends the read just like a time-out; the result does not tell
            // them apart.
            if (n <= 0)
                return std::nullopt;
            m_decoder.feed(buffer, static_cast<size_t>(n));
        }
    }

    // Sends all bytes unless `stop` turns true meanwhile or the connection fails.
    bool sendAll(const uint8_t* data, size_t size, const std::atomic<bool>* stop = nullptr)
    {
        // Polls for writability in 100 ms slices, so `stop` is checked at least that often even
        // when the client never reads. Without `stop`, the call returns only once every byte is
        // sent or a send fails.
        while (size > 0) {
            if (stop != nullptr && stop->load())
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            // MSG_DONTWAIT keeps a single send from blocking past the poll; MSG_NOSIGNAL turns a
            // closed connection into an error.
            const ssize_t n = send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool sendAll(const Bytes& bytes, const std::atomic<bool>* stop = nullptr)
    {
        return sendAll(bytes.data(), bytes.size(), stop);
    }

    // The hub's side of the greeting: the client's hello, our hello, the client's ready.
    bool greet(const fakehub::ServerHelloConfig& hello, std::chrono::milliseconds limit)
    {
        // One deadline covers both waits. Messages that come before ClientHello, or between the
        // ServerHello and ClientReady, are read and dropped.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto m = read(deadline);
            if (!m)
                return false;
            if (m->type == fakehub::msg::ClientHello)
                break;
        }
        if (!sendAll(frameOf(fakehub::buildServerHello(hello))))
            return false;
        for (;;) {
            const auto m = read(deadline);
            if (!m)
                return false;
            if (m->type == fakehub::msg::ClientReady)
                return true;
        }
    }

private:
    int m_fd;
    fakehub::FrameDecoder m_decoder;
};

fakehub::ServerHelloConfig helloOf(const std::string& name)
{
    // The host, the name plus .local, is the text the cases look for in LIST replies. The
    // identity, "bench-flood-" plus the name, is the key noreadRun puts under [AutoShare].
    fakehub::ServerHelloConfig hello;
    hello.serverName = name;
    hello.serverHost = name + ".local";
    hello.serverIdentity = "bench-flood-" + name;
    return hello;
}

// A listening socket on 127.0.0.1 at a port of the kernel's choice; -1 on failure.
int listenOnLoopback(uint16_t* port)
{
    // Backlog 8. The kernel picks the port, which is returned through `port`.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A manual hub that greets and then sends DeviceUpdates as fast as TCP takes
// them while flooding is on; it answers the client's pings meanwhile.
class Flooder {
public:
    // One DeviceUpdate frame is copied 128 times into a batch, so each sendAll pushes 128 updates.
    // m_frameSize holds one frame's length for the offset arithmetic of the new-devices mode.
    explicit Flooder(bool newDevices) : m_newDevices(newDevices)
    {
        fakehub::Device device;
        device.address = 1000;
        device.serial = "FLOOD";
        device.productName = "Flood Device";
        const Bytes one = frameOf(fakehub::buildDeviceUpdate(device));
        m_frameSize = one.size();
        for (int i = 0; i < 128; ++i)
            m_batch.insert(m_batch.end(), one.begin(), one.end());
    }
    ~Flooder() { stop(); }

    // The listener exists before the accept thread starts, so port() is valid as soon as start()
    // returns true.
    bool start()
    {
        m_listenFd = listenOnLoopback(&m_port);
        if (m_listenFd < 0)
            return false;
        m_thread = std::thread([this] { acceptLoop(); });
        return true;
    }
    void stop()
    {
        // The accept loop sees m_stop within 100 ms, and serve's loops see it within their 200 ms
        // reads or 100 ms send polls. The listener is closed only after the thread has been
        // joined.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listenFd >= 0)
            close(m_listenFd);
        m_listenFd = -1;
    }
    uint16_t port() const { return m_port; }
    // With flooding off, the serving loop sleeps in 20 ms steps but keeps the connection and goes
    // on answering pings.
    void setFlooding(bool on) { m_flooding = on; }
    // DeviceUpdates fully sent, counted in steps of 128.
    uint64_t sent() const { return m_sent; }
    int connections() const { return m_connections; }

private:
    void acceptLoop()
    {
        // Polls the listener every 100 ms so that stop() is noticed; a failed accept is skipped.
        while (!m_stop) {
            pollfd p{m_listenFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            serve(fd); // one connection at a time; the next is accepted after it ends
        }
    }

    void serve(int fd)
    {
        // A greeting that fails within 10 s closes the connection, and the next one is accepted.
        WirePeer peer(fd);
        if (!peer.greet(helloOf("floodhub"), std::chrono::seconds(10)))
            return;
        // Two threads write to the one socket: the reader sends pongs and this thread sends
        // batches. `sending` keeps a pong from being written into the middle of a batch, where it
        // would split a frame.
        std::mutex sending;
        std::atomic<bool> ended{false};
        // The reader captures these locals by reference and is joined before they go out of scope.
        std::thread reader([&] {
            const Bytes pong = frameOf(fakehub::buildPingReply());
            while (!m_stop && !ended) {
                const auto m = peer.read(Clock::now() + std::chrono::milliseconds(200));
                // No message within 200 ms: a zero-byte MSG_PEEK means the client closed the
                // connection in an orderly way, which ends the session. Anything else means
                // another read.
                if (!m) {
                    pollfd p{fd, POLLIN, 0};
                    char byte;
                    if (poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                        ended = true;
                    continue;
                }
                if (m->type == fakehub::msg::Ping) {
                    std::lock_guard<std::mutex> lock(sending);
                    if (!peer.sendAll(pong, &m_stop))
                        ended = true;
                }
            }
        });
        while (!m_stop && !ended) {
            if (!m_flooding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // In new-devices mode, before each batch, every frame gets the next address written at
            // two fixed 32-bit offsets, so each batch carries 128 distinct devices: 2000 to 2127
            // first, then 2128 onward. The offsets hold only for uncompressed frames, as frameOf
            // makes them.
            if (m_newDevices)
                for (size_t i = 0; i < 128; ++i) {
                    uint8_t* frame = m_batch.data() + i * m_frameSize;
                    fakehub::putU32(frame + fakehub::kFrameHeaderSize + 25, m_nextAddress);
                    fakehub::putU32(frame + fakehub::kFrameHeaderSize + fakehub::kHeaderSize + 132, m_nextAddress);
                    ++m_nextAddress;
                }
            std::lock_guard<std::mutex> lock(sending);
            // A batch that could not be sent in full is not counted and ends the session.
            if (!peer.sendAll(m_batch, &m_stop))
                ended = true;
            else
                m_sent += 128;
        }
        // Set before the join, so the reader leaves its loop within one 200 ms read. The reader
        // must be joined before `peer` and `sending` are destroyed.
        ended = true;
        reader.join();
    }

    const bool m_newDevices;
    Bytes m_batch;
    size_t m_frameSize = 0;
    // New addresses start at 2000, apart from the base device's 1000, and keep rising across
    // connections.
    uint32_t m_nextAddress = 2000;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flooding{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<int> m_connections{0};
};

// A manual hub that greets and then runs a script on each connection, one
// connection at a time. With `answerPings` a reader answers the client's pings
// meanwhile (under `sending`); without it nothing is read after the greeting.
class ScriptedHub {
public:
    // References into serve()'s locals, valid only while the script runs.
    struct Connection {
        WirePeer& peer;
        std::mutex& sending;
        const std::atomic<bool>& stop;
        std::atomic<bool>& ended; // the reader saw the close, or the script gives up
        // Pongs waiting for `sending`: a script that sends without a pause
        // lets them go first, as a hub that answers at once would.
        const std::atomic<int>& pongsWaiting;
    };
    using Script = std::function<void(Connection&)>;

    ScriptedHub(std::string name, bool answerPings, Script script)
        : m_name(std::move(name)), m_answerPings(answerPings), m_script(std::move(script))
    {
    }
    ~ScriptedHub() { stop(); }
    ScriptedHub(const ScriptedHub&) = delete;
    ScriptedHub& operator=(const ScriptedHub&) = delete;

    bool start()
    {
        m_listenFd = listenOnLoopback(&m_port);
        if (m_listenFd < 0)
            return false;
        m_thread = std::thread([this] { acceptLoop(); });
        return true;
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listenFd >= 0)
            close(m_listenFd);
        m_listenFd = -1;
    }
    uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }
    int greeted() const { return m_greeted; }

private:
    void acceptLoop()
    {
        // Polls every 100 ms so that stop() is noticed; a failed accept is skipped.
        while (!m_stop) {
            pollfd p{m_listenFd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            serve(fd);
        }
    }

    void serve(int fd)
    {
        // Only connections that complete the greeting count in greeted() and run the script.
        WirePeer peer(fd);
        if (!peer.greet(helloOf(m_name), std::chrono::seconds(10)))
            return;
        ++m_greeted;
        std::mutex sending;
        std::atomic<bool> ended{false};
        std::atomic<int> pongsWaiting{0};
        std::thread reader;
        // Without this reader nothing reads the client's pings, so they go unanswered and pile up
        // in the socket's receive buffer.
        if (m_answerPings)
            reader = std::thread([&] {
                const Bytes pong = frameOf(fakehub::buildPingReply());
                while (!m_stop && !ended) {
                    const auto m = peer.read(Clock::now() + std::chrono::milliseconds(200));
                    if (!m) {
                        pollfd p{fd, POLLIN, 0};
                        char byte;
                        // Unlike Flooder's reader, this one ends the session on a peek error (< 0)
                        // as well as on a close.
                        if (poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                            ended = true;
                        continue;
                    }
                    if (m->type == fakehub::msg::Ping) {
                        // Counted before waiting for the lock and uncounted once it is held. A
                        // script that spins while pongsWaiting is non-zero therefore lets the pong
                        // take `sending` before its next frame.
                        ++pongsWaiting;
                        std::lock_guard<std::mutex> lock(sending);
                        --pongsWaiting;
                        if (!peer.sendAll(pong, &m_stop))
                            ended = true;
                    }
                }
            });
        Connection c{peer, sending, m_stop, ended, pongsWaiting};
        // The script runs on the accept thread, so the next connection is not accepted until it
        // returns.
        m_script(c);
        // Tells the reader to stop; the reader is joined before peer, sending and the counters
        // leave scope.
        ended = true;
        if (reader.joinable())
            reader.join();
    }

    const std::string m_name;
    const bool m_answerPings;
    const Script m_script;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_greeted{0};
};

// --- the client ---------------------------------------------------------------

struct Ask {
    // Standard error followed by standard output of the `-t` call.
    std::string reply;
    double seconds = 0;
    bool answered = false; // a LIST reply came back
};

// One capped client in its own namespaces, its resident memory watched.
class ClientRun {
public:
    // The cap's name carries the bench's PID and the run's name, and the cap is made before
    // anything starts. A failed mkdtemp leaves m_dir empty, and start() then refuses to run.
    ClientRun(const Settings& settings, const std::string& name)
        : m_settings(settings), m_cap("taz-flood-" + std::to_string(getpid()) + "-" + name,
                                      static_cast<uint64_t>(settings.capMiB * kMiB))
    {
        mkdir("/var/tmp/taz-bench", 0755);
        std::string pattern = "/var/tmp/taz-bench/flood-" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
    }

    ~ClientRun()
    {
        // Sampling stops before the kill because the sampler reads m_client; the holder is killed
        // last.
        stopSampling();
        m_client.kill();
        m_holder.kill();
        // The directory is kept when the run ended badly (keepLog, a non-zero status, a signal, a
        // time-out) or when TAZ_FLOOD_KEEP is set.
        if (m_keepDir || envNumber("TAZ_FLOOD_KEEP", 0) != 0)
            std::printf("  client log kept in %s\n", m_dir.c_str());
        else if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // The cap's description, for the case's "cap:" line.
    const std::string& capKind() const { return m_cap.kind; }

    bool start(const std::string& config)
    {
        if (m_dir.empty())
            return false;
        // vhci_hcd reaches the client through TAZ_VHCI_DRIVER_DIR in launch(); client and holder
        // serve as output directories.
        for (const char* sub : {"/vhci_hcd", "/client", "/holder"})
            mkdir((m_dir + sub).c_str(), 0755);
        std::ofstream(m_dir + "/client.ini") << config;
        // The holder starts first because launch() sets joinMountsOf to its PID: the client and
        // every later `-t` call enter its mount namespace and share one /tmp, and so one set of
        // pipes. With no holder, nothing else starts.
        m_holder = ClientRunner::spawnTmpHolder(m_dir + "/holder", 3600, {clientBinary()});
        if (!m_holder)
            return false;
        m_launch = launch({"-c", m_dir + "/client.ini", "-l", m_dir + "/client.log"}, m_dir + "/client");
        // cloneIntoCap takes the place of fork, so the client is PID 1 of its own PID namespace
        // and is inside the cap before it execs.
        m_launch.forkCall = cloneIntoCap;
        // Taken just before the spawn; age(), death() and the sampler's m_diedAt all count from
        // it.
        m_started = Clock::now();
        m_client = ClientRunner::spawn(m_launch);
        if (!m_client)
            return false;
        // The sampler starts before the wait for the log line, so the peak includes the client's
        // start-up until resetPeak().
        m_sampler = std::thread([this] { sample(); });
        std::istringstream status(readFile("/proc/" + std::to_string(m_client.pid()) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 6, "NSpid:") == 0)
                std::printf("  client NSpid:%s\n", line.substr(6).c_str());
        // The client counts as ready only once its log reports the IPC as available, within 30 s.
        return ClientRunner::waitForText(m_dir + "/client.log", "IPC available at", std::chrono::seconds(30));
    }

    bool waitForLog(const std::string& text, double seconds)
    {
        return ClientRunner::waitForText(m_dir + "/client.log", text,
                                         std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }

    // Asks LIST until every text is in the reply; false after the limit.
    bool waitListed(const std::vector<std::string>& texts, double seconds)
    {
        // Each LIST is given up to 10 s, and the next follows 0.1 s after the reply. The loop
        // gives up early when the client dies.
        const auto start = Clock::now();
        while (secondsSince(start) < seconds && alive()) {
            const Ask a = ask("LIST", 10);
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return a.reply.find(t) != std::string::npos; }))
                return true;
            sleepSeconds(0.1);
        }
        return false;
    }

    Ask ask(const std::string& command, double limitSeconds)
    {
        // Each asking thread has its own folder for the output of its `-t`.
        const std::string out =
            m_dir + "/ask-" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()) % 1000003);
        // The folder's name comes from a hash of the thread id, so the Lister, a USE thread and
        // the main thread can ask at the same moment without writing into one another's output
        // files.
        mkdir(out.c_str(), 0755);
        ClientLaunch l = launch({"-t", command}, out);
        l.joinMountsOf = m_holder.pid();
        const auto start = Clock::now();
        // The `-t` call is a process of its own, bounded by limitSeconds; the reply and the time
        // are filled in even when it times out.
        const ClientResult r =
            ClientRunner::run(l, std::chrono::milliseconds(static_cast<long>(limitSeconds * 1000)));
        Ask a;
        a.seconds = secondsSince(start);
        a.reply = r.err + r.out;
        // answered needs the call to have exited and its reply to contain the LIST header, so it
        // marks a LIST reply; callers of other commands read `reply` instead.
        a.answered = r.exited && a.reply.find("below are the available devices") != std::string::npos;
        return a;
    }

    bool alive() { return m_client.running(); }
    pid_t pid() const { return m_client.pid(); }
    double age() const { return secondsSince(m_started); }

    // Resident memory now, in KiB (0 once the client has gone).
    uint64_t rssKiB() const { return statusKiB("VmRSS"); }
    // Largest resident size since resetPeak() (the kernel's high-water mark and our samples).
    uint64_t peakKiB() const { return std::max<uint64_t>(m_sampledPeak, statusKiB("VmHWM")); }
    void resetPeak()
    {
        // Writing 5 to clear_refs resets the kernel's peak RSS (VmHWM) to the current RSS, so
        // peakKiB() covers only what follows; the sampled peak is reset to match.
        writeFile("/proc/" + std::to_string(m_client.pid()) + "/clear_refs", "5");
        m_sampledPeak = rssKiB();
    }

    // Waits for the client's end (reaping it); describes how it ended.
    std::string ended(double limitSeconds, double* took = nullptr)
    {
        // Waits up to limitSeconds. On time-out the client is killed and its log kept. Sampling
        // stops either way, so m_diedAt keeps whatever it held by then.
        const auto start = Clock::now();
        const std::optional<int> status =
            m_client.wait(std::chrono::milliseconds(static_cast<long>(limitSeconds * 1000)));
        if (took != nullptr)
            *took = secondsSince(start);
        stopSampling();
        if (!status) {
            m_client.kill();
            m_keepDir = true;
            return format("still running after %.0f s, killed", limitSeconds);
        }
        return describe(*status);
    }

    std::string describe(int status)
    {
        // Any exit reads "exited", and callers that test for that prefix take every exit status as
        // a clean end; a non-zero status still keeps the log.
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) != 0)
                m_keepDir = true;
            return format("exited with status %d", WEXITSTATUS(status));
        }
        m_keepDir = true;
        // SIGKILL is put down to the cap only when the cgroup counted an OOM kill. Under RLIMIT_AS
        // that counter is 0, so the signal number is given instead.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && m_cap.oomKills() > 0)
            return "killed by the memory cap";
        return format("killed by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    }

    // The client has gone by itself: how, and when (seconds since `since`).
    std::string death(Clock::time_point since, const char* sinceWhat)
    {
        // The time of death is the sampler's age at the first poll that found the client gone,
        // within about 20 ms; if it was not seen, the current age is used. Example: started at t0,
        // flood at t0+12 s, gone at age 20 s gives "8.0 s after the flood began". ended(1) then
        // reaps it.
        const double died = m_diedAt;
        const double at = (died > 0 ? died : age()) - std::chrono::duration<double>(since - m_started).count();
        return ended(1) + format(" %.1f s after %s", at, sinceWhat);
    }
    double diedAt() const { return m_diedAt; }

    bool sigterm() { return m_client.signal(SIGTERM); }
    void keepLog() { m_keepDir = true; }
    const std::string& dir() const { return m_dir; }
    pid_t holderPid() const { return m_holder.pid(); }
    // Cuts the client's log file to its first `bytes` (a flood's log of
    // gigabytes is not kept whole).
    void trimLog(uint64_t bytes) const
    {
        // truncate keeps the first `bytes` bytes; a log already shorter is left alone.
        if (logBytes() > bytes && truncate((m_dir + "/client.log").c_str(), static_cast<off_t>(bytes)) == 0)
            std::printf("  client log cut to its first %.0f bytes\n", double(bytes));
    }
    // Bytes in the client's log file so far.
    uint64_t logBytes() const
    {
        struct stat st;
        // 0 while the log does not exist.
        return stat((m_dir + "/client.log").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

private:
    ClientLaunch launch(std::vector<std::string> args, const std::string& outputDir) const
    {
        ClientLaunch l;
        l.binary = clientBinary();
        l.args = std::move(args);
        // Every launch, the client's or a `-t` call's, gets the run's vhci_hcd directory through
        // the environment and enters the holder's mount namespace.
        l.env = {"TAZ_VHCI_DRIVER_DIR=" + m_dir + "/vhci_hcd"};
        l.outputDir = outputDir;
        l.joinMountsOf = m_holder.pid();
        return l;
    }

    uint64_t statusKiB(const std::string& field) const
    {
        const pid_t pid = m_client.pid();
        if (pid <= 0)
            return 0;
        // Matches "Field:" at the start of a line; strtoull then skips the spaces and stops at "
        // kB". The result is 0 when the client has no PID or its status file is gone.
        std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
        return 0;
    }

    void sample()
    {
        // Runs every 20 ms. Once the client is gone, the age at that moment is kept in m_diedAt,
        // and the loop only idles until stopSampling().
        while (!m_stopSampling) {
            if (!m_client.running()) {
                if (m_diedAt == 0)
                    m_diedAt = age();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const uint64_t rss = rssKiB();
            uint64_t peak = m_sampledPeak;
            // A lock-free maximum: a failed compare_exchange reloads `peak`, and the loop ends
            // once rss is no longer above it or the store succeeds.
            while (rss > peak && !m_sampledPeak.compare_exchange_weak(peak, rss)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stopSampling()
    {
        m_stopSampling = true;
        if (m_sampler.joinable())
            m_sampler.join();
    }

    const Settings& m_settings;
    // Declared before the child processes, so it is destroyed after them, once the destructor's
    // body has killed the client; its own destructor then removes the cgroup.
    MemoryCap m_cap;
    std::string m_dir;
    bool m_keepDir = false;
    ChildProcess m_holder;
    ChildProcess m_client;
    ClientLaunch m_launch;
    Clock::time_point m_started;
    std::thread m_sampler;
    std::atomic<bool> m_stopSampling{false};
    std::atomic<uint64_t> m_sampledPeak{0};
    // 0 until the sampler has seen that the client is gone.
    std::atomic<double> m_diedAt{0};
};

// Asks LIST one after another while on, timing every reply; notes when a text
// first shows up in one.
class Lister {
public:
    // The interval is a pause after each reply, not a period: with 200 ms and replies taking 50
    // ms, a LIST goes out about every 250 ms.
    Lister(ClientRun& client, double intervalMs) : m_client(client), m_intervalMs(intervalMs) {}
    ~Lister() { stop(); }

    void start()
    {
        // One asking thread. Every figure is updated under m_mutex, which the accessors also take.
        m_thread = std::thread([this] {
            while (!m_stop) {
                const auto sent = Clock::now();
                Ask a = m_client.ask("LIST", 10);
                const auto done = Clock::now();
                std::lock_guard<std::mutex> lock(m_mutex);
                // An ask that finishes after stop() is not recorded.
                if (m_stop)
                    break;
                // Answered latencies are stored as positive numbers and unanswered ones negated,
                // so an ask that gave up after 10 s is stored as -10.
                m_asks.push_back(a.answered ? a.seconds : -a.seconds);
                if (!a.answered && m_firstUnanswered.empty())
                    m_firstUnanswered = a.reply.empty() ? "(nothing)" : a.reply.substr(0, a.reply.find('\n'));
                // The time runs from watchFor() to the end of the first reply that contains the
                // text, so it includes that LIST's own duration.
                if (!m_watch.empty() && !m_seen && a.answered && a.reply.find(m_watch) != std::string::npos) {
                    m_seen = true;
                    m_seenAfter = std::chrono::duration<double>(done - m_watchSince).count();
                }
                if (!m_gone.empty() && !m_goneSeen && a.answered && a.reply.find(m_gone) == std::string::npos) {
                    m_goneSeen = true;
                    m_goneAfter = std::chrono::duration<double>(done - m_goneSince).count();
                }
                if (!m_required.empty() && a.answered) {
                    ++m_requiredAsks;
                    if (a.reply.find(m_required) == std::string::npos)
                        ++m_requiredMissing;
                }
                m_lastReply = std::move(a.reply);
                (void)sent;
                // The pause runs with m_mutex held, so take() and the other accessors can wait up
                // to one interval.
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(m_intervalMs));
            }
        });
    }
    void stop()
    {
        // Set before the join; an ask already running finishes first, within its 10 s limit.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void watchFor(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_seen is never reset, so only the first watched text that shows up is timed.
        m_watch = text;
        m_watchSince = Clock::now();
    }
    // Latencies so far (negative: no LIST reply, the time until the asker gave up
    // or ended) and clears them.
    std::vector<double> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands over the latencies gathered so far and starts an empty list, so each phase of a
        // case reads only its own.
        return std::exchange(m_asks, {});
    }
    // Notes the first answered LIST without the text, from now on.
    void watchGone(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = text;
        m_goneSince = Clock::now();
    }
    std::optional<double> goneAfter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_goneSeen ? std::optional<double>(m_goneAfter) : std::nullopt;
    }
    // Counts the answered LISTs, and those without the text, from now on.
    void require(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_required = text;
        // Both counts restart at zero.
        m_requiredAsks = 0;
        m_requiredMissing = 0;
    }
    std::pair<size_t, size_t> requiredMissing()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_requiredMissing, m_requiredAsks};
    }
    std::optional<double> seenAfter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen ? std::optional<double>(m_seenAfter) : std::nullopt;
    }
    double watchingFor()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Seconds since watchFor(), used to say how long a text was looked for without success.
        return std::chrono::duration<double>(Clock::now() - m_watchSince).count();
    }
    // The first line of the first reply that was no LIST (empty: none so far).
    std::string firstUnanswered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstUnanswered;
    }
    std::string lastReply()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastReply;
    }

private:
    ClientRun& m_client;
    const double m_intervalMs;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<double> m_asks;
    std::string m_watch;
    Clock::time_point m_watchSince;
    bool m_seen = false;
    double m_seenAfter = 0;
    std::string m_gone;
    Clock::time_point m_goneSince;
    bool m_goneSeen = false;
    double m_goneAfter = 0;
    std::string m_required;
    size_t m_requiredAsks = 0;
    size_t m_requiredMissing = 0;
    std::string m_lastReply;
    std::string m_firstUnanswered;
};

// count includes unanswered asks, and worst is the longest wait, answered or not.
struct ListFigures {
    size_t count = 0;
    size_t unanswered = 0;
    size_t slow = 0; // answered, but after more than 0.5 s
    double worst = 0;
    std::string text() const
    {
        if (count == 0)
            return "no LIST completed";
        return format("worst %.2f s of %zu; %zu over 0.5 s, %zu unanswered", worst, count, slow, unanswered);
    }
    // Met only when at least one LIST was asked and every one was answered within 0.5 s.
    bool met() const { return count > 0 && slow == 0 && unanswered == 0; }
};

ListFigures listFigures(const std::vector<double>& asks)
{
    ListFigures f;
    for (double s : asks) {
        ++f.count;
        // Example: {0.12, 0.7, -10} gives count 3, worst 10, slow 1 and unanswered 1, so the
        // target is not met.
        f.worst = std::max(f.worst, std::abs(s));
        if (s < 0)
            ++f.unanswered;
        else if (s > 0.5)
            ++f.slow;
    }
    return f;
}

// KiB printed as MiB: 20480 gives "20.0 MiB".
std::string mib(uint64_t kib) { return format("%.1f MiB", static_cast<double>(kib) / 1024.0); }

// --- the well-behaved hub ---------------------------------------------------------

std::unique_ptr<fakehub::FakeHub> startGoodHub()
{
    // One device, at address 1 and named Steady Device. Each case checks that this hub still shows
    // in LIST under load. Returns null when the hub could not start.
    fakehub::FakeHub::Options options;
    options.hello = helloOf("goodhub");
    options.recordTransfers = false;
    options.recordPayloads = false;
    fakehub::Device device;
    device.address = 1;
    device.serial = "GOOD-1";
    device.productName = "Steady Device";
    options.devices.push_back(device);
    auto hub = std::make_unique<fakehub::FakeHub>(options);
    if (!hub->start())
        return nullptr;
    return hub;
}

// Address 2; floodRun adds it during the flood to time how soon a new device shows in LIST.
fakehub::Device lateDevice()
{
    fakehub::Device device;
    device.address = 2;
    device.serial = "GOOD-2";
    device.productName = "Late Arrival";
    return device;
}

std::string manualConfig(const std::vector<uint16_t>& ports, uint16_t reversePort)
{
    std::string hubs;
    for (uint16_t port : ports)
        hubs += (hubs.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    std::string config = "[General]\nAutoFind=0\n";
    if (reversePort != 0)
        config += "ReverseLookup=1\nReverseLookupPort=" + std::to_string(reversePort) + "\n";
    return config + "[Settings]\nManualHubs=" + hubs + "\n";
}

// --- cases -----------------------------------------------------------------------

// The flood, then the time after it; figures in the table under `scenario`.
void floodRun(const Settings& s, bool newDevices)
{
    const std::string scenario = newDevices ? "new devices" : "one device";
    std::printf("\n== %s: flood %.1f s, then %.1f s after ==\n", scenario.c_str(), s.floodSeconds, s.afterSeconds);
    // Both hubs must be up before the client starts, because its config lists their ports.
    auto good = startGoodHub();
    Flooder flooder(newDevices);
    if (!good || !flooder.start()) {
        std::printf("  the hubs did not start\n");
        return;
    }
    ClientRun client(s, newDevices ? "new" : "one");
    std::printf("  cap: %s\n", client.capKind().c_str());
    // Both hubs and the good hub's device must be listed within 30 s before anything is measured.
    if (!client.start(manualConfig({good->port(), flooder.port()}, 0)) ||
        !client.waitListed({"goodhub.local", "floodhub.local", "Steady Device"}, 30)) {
        std::printf("  the client did not list both hubs\n");
        client.keepLog();
        return;
    }
    // One quiet second after the listing before the baseline RSS is read.
    sleepSeconds(1);
    const uint64_t baseline = client.rssKiB();
    addNote(scenario, "baseline RSS", mib(baseline));
    Lister lister(client, s.listIntervalMs);
    lister.start();
    // One second of LIST calls without the flood gives a reference for the latencies during it.
    sleepSeconds(1);
    addNote(scenario, "LIST before the flood", listFigures(lister.take()).text());

    // The peak is reset at the start of the flood, so start-up memory does not count.
    client.resetPeak();
    flooder.setFlooding(true);
    const auto floodStart = Clock::now();
    bool lateAdded = false;
    while (secondsSince(floodStart) < s.floodSeconds && client.alive()) {
        // The watch starts before the device is added, so the time measured includes the add
        // itself.
        if (!lateAdded && secondsSince(floodStart) >= s.lateAt) {
            lister.watchFor("Late Arrival");
            good->addDevice(lateDevice());
            lateAdded = true;
        }
        sleepSeconds(0.05);
    }
    const double flooded = secondsSince(floodStart);
    // The flood stops here, whether it ran its full length or the client died.
    flooder.setFlooding(false);
    const uint64_t floodPeak = client.peakKiB();
    std::vector<double> asks = lister.take();
    const ListFigures during = listFigures(asks);
    const bool survived = client.alive();
    addNote(scenario, "updates sent", format("%.0f in %.1f s (%.0f a second)", double(flooder.sent()), flooded,
                                             double(flooder.sent()) / std::max(flooded, 0.001)));
    addNote(scenario, "peak RSS by the flood's end", mib(floodPeak));
    addNote(scenario, "LIST during the flood", during.text());

    // After the flood (while the client lives): RSS back near the baseline,
    // LIST answered, the late device listed.
    const auto afterStart = Clock::now();
    // The after-phase runs only for a client that survived the flood, and lasts afterSeconds
    // unless the client dies.
    while (survived && secondsSince(afterStart) < s.afterSeconds && client.alive())
        sleepSeconds(0.1);
    const bool aliveAfter = client.alive();
    const uint64_t rssAfter = client.rssKiB();
    const uint64_t peak = client.peakKiB();
    const std::vector<double> later = lister.take();
    lister.stop();
    if (survived)
        addNote(scenario, "LIST after the flood", listFigures(later).text());
    // The latencies of the flood and of the after-phase are judged together for the main LIST row.
    asks.insert(asks.end(), later.begin(), later.end());
    const ListFigures all = listFigures(asks);
    if (!lister.firstUnanswered().empty())
        addNote(scenario, "first reply that was no LIST", "\"" + lister.firstUnanswered() + "\"");
    const std::string diedText = aliveAfter ? "" : " (until it died)";
    // The peak since resetPeak() covers both the flood and the after-phase; a client that died
    // fails the row whatever its peak.
    addRow(scenario, "peak RSS (flood and after)", mib(peak) + diedText, "<= 100 MiB",
           aliveAfter && peak <= 100 * 1024);
    addRow(scenario, "every LIST (flood and after)", all.text() + diedText, "each <= 0.5 s", aliveAfter && all.met());
    if (lateAdded) {
        const auto seen = lister.seenAfter();
        addRow(scenario, "late device listed after",
               seen ? format("%.2f s", *seen)
                    : format("not listed in %.1f s%s", lister.watchingFor(), aliveAfter ? "" : " (until it died)"),
               "<= 2 s", seen && *seen <= 2.0);
    } else {
        addRow(scenario, "late device listed after", "not measured (client died first)", "<= 2 s", false);
    }
    // A dead client ends the case: the remaining rows are recorded as failed without being
    // measured.
    if (!aliveAfter) {
        addRow(scenario, "client", client.death(floodStart, "the flood began"), "stays up", false);
        addRow(scenario, "RSS after the flood", "not measured (client died)", "<= baseline + 20 MiB", false);
        return;
    }
    // Example: a baseline of 20480 KiB and 30720 KiB afterwards give +10.0 MiB, within the 20 MiB
    // allowed.
    const double growth = (double(rssAfter) - double(baseline)) / 1024.0;
    addRow(scenario, format("RSS %.0f s after the flood", s.afterSeconds),
           mib(rssAfter) + format(" (%+.1f MiB)", growth), "<= baseline + 20 MiB", growth <= 20.0);
    // The final LIST tells apart three outcomes: the good hub listed with its late device, listed
    // without it, or not listed at all.
    const Ask last = client.ask("LIST", 10);
    addRow(scenario, "good hub listed at the end",
           last.answered ? (last.reply.find("Late Arrival") != std::string::npos ? "yes, with both devices"
                            : last.reply.find("goodhub.local") != std::string::npos ? "yes, without the late device"
                                                                                     : "no")
                         : "no LIST reply",
           "listed", last.answered && last.reply.find("goodhub.local") != std::string::npos);
    const auto exitAsked = Clock::now();
    // EXIT's reply is not checked; the client then has 30 s to end.
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, "EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
}

// SIGTERM while the flood runs.
void sigtermRun(const Settings& s, bool newDevices)
{
    const std::string scenario = newDevices ? "new devices" : "one device";
    std::printf("\n== %s: SIGTERM %.1f s into the flood ==\n", scenario.c_str(), s.sigtermAt);
    auto good = startGoodHub();
    Flooder flooder(newDevices);
    if (!good || !flooder.start()) {
        std::printf("  the hubs did not start\n");
        return;
    }
    ClientRun client(s, newDevices ? "new-term" : "one-term");
    if (!client.start(manualConfig({good->port(), flooder.port()}, 0)) ||
        !client.waitListed({"goodhub.local", "floodhub.local"}, 30)) {
        std::printf("  the client did not list both hubs\n");
        client.keepLog();
        return;
    }
    flooder.setFlooding(true);
    const auto floodStart = Clock::now();
    // SIGTERM goes out sigtermAt seconds into the flood; a client that died before then is
    // recorded as a failed row.
    while (secondsSince(floodStart) < s.sigtermAt && client.alive())
        sleepSeconds(0.05);
    if (!client.alive()) {
        addRow(scenario, "SIGTERM during the flood to end",
               "not measured: " + client.death(floodStart, "the flood began"),
               "<= 2 s", false);
        return;
    }
    client.sigterm();
    double took = 0;
    // Waits up to 20 s for the end; `took` runs from the signal to the reaping.
    const std::string how = client.ended(20, &took);
    flooder.setFlooding(false);
    // Any exit counts as clean. A kill after the 20 s, or a death by signal, does not.
    const bool cleanly = how.rfind("exited", 0) == 0;
    addRow(scenario, "SIGTERM during the flood to end",
           cleanly ? format("%.2f s (%s)", took, how.c_str()) : format("not ended by it: %s %.1f s after it", how.c_str(), took),
           "<= 2 s", cleanly && took <= 2.0);
}

// Reverse peers that announce a compressed 9 MiB frame and then trickle its body.
// Starts the client with the good hub and its reverse listener on reversePort;
// false (said) when the hub, the client or its listener did not come up.
bool startWithReverseListener(ClientRun& client, fakehub::FakeHub* good, uint16_t reversePort)
{
    // The config has one hub and the reverse listener on reversePort. The log line proves the
    // listener is open before any peer connects.
    if (good == nullptr || reversePort == 0) {
        std::printf("  the hub did not start\n");
        return false;
    }
    std::printf("  cap: %s\n", client.capKind().c_str());
    if (!client.start(manualConfig({good->port()}, reversePort)) ||
        !client.waitForLog("ReverseLookupService listening on port", 30) ||
        !client.waitListed({"goodhub.local", "Steady Device"}, 30)) {
        std::printf("  the client did not list the hub or open its reverse listener\n");
        client.keepLog();
        return false;
    }
    return true;
}

void framesRun(const Settings& s)
{
    const std::string scenario = "9 MiB frames";
    std::printf("\n== %s: %d hubs at the reverse listener%s, %.0f s ==\n", scenario.c_str(), s.frameHubs,
                s.frameGreet ? " (greeted first)" : " (before any greeting)", s.frameSeconds);
    auto good = startGoodHub();
    const uint16_t reversePort = freePort();
    ClientRun client(s, "frames");
    if (!startWithReverseListener(client, good.get(), reversePort))
        return;
    sleepSeconds(1);
    const uint64_t baseline = client.rssKiB();
    addNote(scenario, "baseline RSS", mib(baseline));
    client.resetPeak();

    // The header announces a frame of kMaxFrameSize, and the peer sends only 16 body bytes after
    // it. The rest of the body never comes, only 16 more bytes every half second.
    Bytes announce = fakehub::encodeFrameHeader(fakehub::kMaxFrameSize, fakehub::kMaxFrameSize);
    const Bytes trickle(16, 0x11);
    announce.insert(announce.end(), trickle.begin(), trickle.end());

    // One slot per hub. An empty slot is a peer that is not connected, and open() fills it again.
    std::vector<std::unique_ptr<WirePeer>> peers(static_cast<size_t>(s.frameHubs));
    std::atomic<int> connects{0};
    std::atomic<int> refused{0};
    // open() first drops any old peer, closing its connection, then connects from 127.1.x.y for
    // hub i. A failure at any step (connect, greeting, announcement) counts as refused; `connects`
    // counts only connects that succeeded.
    const auto open = [&](int i) {
        peers[size_t(i)].reset();
        const int fd = connectFrom(loopbackAddress(1, i), reversePort);
        if (fd < 0) {
            ++refused;
            return;
        }
        auto peer = std::make_unique<WirePeer>(fd);
        ++connects;
        if (s.frameGreet && !peer->greet(helloOf("framehub" + std::to_string(i)), std::chrono::seconds(5))) {
            ++refused;
            return;
        }
        if (!peer->sendAll(announce)) {
            ++refused;
            return;
        }
        peers[size_t(i)] = std::move(peer);
    };
    const auto start = Clock::now();
    {
        // Eight threads open the peers, thread t taking hubs t, t+8, t+16 and so on. Each slot is
        // written by one thread only, so `peers` needs no lock.
        std::vector<std::thread> openers;
        const int threads = 8;
        for (int t = 0; t < threads; ++t)
            openers.emplace_back([&, t] {
                for (int i = t; i < s.frameHubs && client.alive() && secondsSince(start) < s.frameSeconds;
                     i += threads)
                    open(i);
            });
        for (auto& t : openers)
            t.join();
    }
    // Time taken until every peer was opened, or until the time or the client ran out.
    addNote(scenario, "all announced after", format("%.1f s", secondsSince(start)));
    // Trickle until the time is up; a peer the client dropped comes back and announces again.
    while (secondsSince(start) < s.frameSeconds && client.alive()) {
        // Every half second each peer is checked and sent 16 more bytes. A peer whose connection
        // the client closed or reset is reopened at once and announces again.
        for (int i = 0; i < s.frameHubs && client.alive(); ++i) {
            WirePeer* peer = peers[size_t(i)].get();
            bool gone = peer == nullptr;
            if (peer != nullptr) {
                uint8_t drain[4096];
                ssize_t n;
                // Whatever the client sent is read and discarded, so a close shows as recv
                // returning 0 and a reset as an error other than EAGAIN.
                while ((n = recv(peer->fd(), drain, sizeof(drain), MSG_DONTWAIT)) > 0) {
                }
                // The trickle is sent only to a peer still open, and a failed send also marks it
                // gone.
                gone = n == 0 || (n < 0 && errno != EAGAIN) ||
                       send(peer->fd(), trickle.data(), trickle.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
            }
            if (gone)
                open(i);
        }
        sleepSeconds(0.5);
    }
    const bool survived = client.alive();
    const uint64_t peak = client.peakKiB();
    addNote(scenario, "connections made",
            format("%d (%d refused or cut before the announcement)", connects.load(), refused.load()));
    // The peak target here is 200 MiB, twice that of the flood cases.
    addRow(scenario, "peak RSS", mib(peak) + (survived ? "" : " (then died)"), "<= 200 MiB",
           survived && peak <= 200 * 1024);
    if (!survived) {
        addRow(scenario, "client", client.death(start, "the first connection"), "stays up", false);
        return;
    }
    const Ask last = client.ask("LIST", 10);
    addRow(scenario, "good hub listed at the end",
           last.answered ? format("%s (LIST %.2f s)",
                                  last.reply.find("goodhub.local") != std::string::npos ? "yes" : "no", last.seconds)
                         : "no LIST reply",
           "listed", last.answered && last.reply.find("goodhub.local") != std::string::npos);
    // Every peer is closed before EXIT is asked.
    peers.clear();
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, "EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
}

// Connections at the reverse listener that greet and leave, a few at a time.
void churnRun(const Settings& s)
{
    const std::string scenario = "greet and leave";
    std::printf("\n== %s: %d connections at the reverse listener ==\n", scenario.c_str(), s.connections);
    auto good = startGoodHub();
    const uint16_t reversePort = freePort();
    ClientRun client(s, "churn");
    if (!startWithReverseListener(client, good.get(), reversePort))
        return;
    sleepSeconds(1);
    addNote(scenario, "baseline RSS", mib(client.rssKiB()));

    // A failed attempt gives its slot back, so started never exceeds limit.
    std::atomic<int> started{0}; // greetings begun or done
    std::atomic<int> greeted{0};
    std::atomic<int> failed{0};
    // The limit starts at firstConnections, or at all connections if that is fewer, and is raised
    // to all once the first batch has settled.
    std::atomic<int> limit{std::min(s.firstConnections, s.connections)};
    const auto start = Clock::now();
    const auto inTime = [&] { return secondsSince(start) < s.churnSeconds && client.alive(); };
    const int workers = 4;
    // Each worker turns through 250 source addresses of its own: the client
    // knows a reverse hub by its address until it has handled its close. A
    // connection the client turns away (its hub table full of hubs whose close
    // it has not handled yet) does not count; the worker waits a little then.
    const auto churn = [&](int w) {
        for (int own = 0; inTime(); ++own) {
            int n = started.load();
            // At the limit: during the first batch the worker waits for the raise; at the final
            // limit it is done.
            if (n >= limit.load()) {
                if (limit.load() >= s.connections)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Claims one slot; if another worker took it first, the count is read again.
            if (!started.compare_exchange_weak(n, n + 1))
                continue;
            const int fd = connectFrom(loopbackAddress(2, w * 250 + own % 250), reversePort);
            // The peer is destroyed at the end of each turn, so a greeted connection closes right
            // after its greeting; an fd of -1 makes greet() fail.
            WirePeer peer(fd);
            if (fd >= 0 && peer.greet(helloOf("churnhub" + std::to_string(w)), std::chrono::seconds(5))) {
                ++greeted;
                continue;
            }
            // A refused or failed attempt gives its slot back and pauses 50 ms.
            ++failed;
            --started;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back(churn, w);
    const auto waitFor = [&](int count) {
        while (greeted < count && inTime())
            sleepSeconds(0.05);
    };
    // RSS is read once the client lists none of the hubs that have left.
    const auto settle = [&] {
        // Asks LIST for up to 30 s until no churnhub is listed, then waits one second more, so RSS
        // is read after the client has let go of every hub.
        const auto since = Clock::now();
        while (secondsSince(since) < 30 && client.alive()) {
            const Ask a = client.ask("LIST", 10);
            if (a.answered && a.reply.find("churnhub") == std::string::npos)
                break;
            sleepSeconds(0.2);
        }
        sleepSeconds(1);
    };
    // First phase: wait for the first batch, let it settle, and take the RSS that later growth is
    // measured from.
    waitFor(limit);
    settle();
    const uint64_t atFirst = client.rssKiB();
    const int first = greeted;
    addNote(scenario, format("RSS after the first %d", first), mib(atFirst));
    limit = s.connections;
    waitFor(s.connections);
    // The workers return when started reaches the raised limit or the time runs out; the join
    // waits for greetings still in progress.
    for (auto& t : threads)
        t.join();
    const double took = secondsSince(start);
    settle();
    const bool survived = client.alive();
    const uint64_t atEnd = client.rssKiB();
    addNote(scenario, "connections", format("%d greeted and left in %.1f s; %d turned away", greeted.load(), took,
                                            failed.load()));
    if (!survived) {
        addRow(scenario, "RSS growth after the first", "client died: " + client.death(start, "the first connection"),
               "<= 2 MiB", false);
        return;
    }
    // Example: +1.50 MiB over 19000 later connections is 1.50 * 1024 / 19000 = 0.08 KiB per
    // connection, within the 2 MiB bound.
    const double growth = (double(atEnd) - double(atFirst)) / 1024.0;
    const int later = greeted - first;
    addRow(scenario, format("RSS growth over the last %d", later),
           format("%+.2f MiB (%s at the end, %.2f KiB a connection)", growth, mib(atEnd).c_str(),
                  later > 0 ? growth * 1024.0 / later : 0.0),
           "<= 2 MiB", growth <= 2.0);
    const Ask last = client.ask("LIST", 10);
    addRow(scenario, "good hub listed at the end",
           last.answered && last.reply.find("goodhub.local") != std::string::npos ? "yes" : "no", "listed",
           last.answered && last.reply.find("goodhub.local") != std::string::npos);
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, "EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
}

// Nanoseconds on the steady clock (shared by every process of the machine).
int64_t steadyNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }
// Seconds between two steadyNs stamps, which may come from different processes, such as the pipe
// writer's lines and the bench.
double secondsBetween(int64_t fromNs, int64_t toNs) { return double(toNs - fromNs) / 1e9; }

std::string trimmed(const std::string& text)
{
    // Removes leading and trailing spaces, tabs and line ends; text that is all blank gives "".
    const size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    return text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
}

std::string firstLine(const std::string& text)
{
    const std::string t = trimmed(text);
    // The first line of the trimmed text, at most 100 characters long.
    return t.substr(0, std::min(t.find('\n'), size_t{100}));
}

// What a hub that never reads after the greeting saw of its first connection.
struct NoReadFigures {
    // 0 until the first connection has sent its device. Only that first connection's figures are
    // recorded.
    std::atomic<int64_t> stoppedReadingNs{0};
    // When the first connection ended for a reason other than the bench's stop; 0 while it lasts.
    std::atomic<int64_t> droppedNs{0};
    std::atomic<uint64_t> updates{0};
    std::atomic<uint64_t> pings{0};
    // noreadRun clears it at the end of the case, after which the script sends only pings and
    // watches for the close.
    std::atomic<bool> flooding{true};
    std::mutex mutex;
    std::string how; // how the connection ended, seen from the hub
};

// The hub's script: one device listed, then updates of it (bit 0 set) as fast
// as TCP takes them and a ServerPing every second, never reading again. The
// connection is watched for the client's close without reading from it.
void noReadScript(ScriptedHub::Connection& c, NoReadFigures& f)
{
    fakehub::Device device;
    device.address = 1000;
    device.serial = "NOREAD";
    device.productName = "Unread Device";
    // A batch of 128 copies of one update frame, as in Flooder.
    const Bytes update = frameOf(fakehub::buildDeviceUpdate(device));
    Bytes batch;
    for (int i = 0; i < 128; ++i)
        batch.insert(batch.end(), update.begin(), update.end());
    const Bytes ping = frameOf(fakehub::buildServerPing());
    const int fd = c.peer.fd();
    // A reconnection after the first finds stoppedReadingNs already set and leaves every figure
    // alone.
    const bool first = f.stoppedReadingNs == 0;
    // This one update lists the device. The hub runs no ping reader, and nothing reads the
    // connection after this point.
    if (!c.peer.sendAll(update, &c.stop))
        return;
    if (first)
        f.stoppedReadingNs = steadyNs();
    // Sends all bytes; false when the client closed or reset the connection
    // (how set) or the bench stops.
    std::string how;
    // Unlike WirePeer::sendAll, it watches for POLLRDHUP, so the client's close or reset is seen
    // without reading a byte; SO_ERROR then tells a reset from an orderly close.
    const auto sendAll = [&](const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            if (c.stop)
                return false;
            pollfd p{fd, POLLOUT | POLLRDHUP, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) {
                int error = 0;
                socklen_t length = sizeof(error);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                how = error != 0 ? std::string("connection ") + (error == ECONNRESET ? "reset" : std::strerror(error))
                                 : std::string("connection closed");
                return false;
            }
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                how = std::string("send failed: ") + (errno == ECONNRESET ? "connection reset" : std::strerror(errno));
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    };
    // Set one second in the past, so the first ServerPing goes out at once.
    auto lastPing = Clock::now() - std::chrono::seconds(1);
    for (;;) {
        if (secondsSince(lastPing) >= 1.0) {
            // A ServerPing goes out every second, flooding or not; a ping that fails ends the loop
            // with `how` set.
            if (!sendAll(ping))
                break;
            lastPing = Clock::now();
            if (first)
                ++f.pings;
        }
        if (!f.flooding) {
            // Still watched for the close.
            pollfd p{fd, POLLRDHUP, 0};
            if (c.stop)
                return;
            // With the flood off, the loop polls for 50 ms at a time, so pings still go out every
            // second while the close is watched.
            if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) {
                how = "connection closed";
                break;
            }
            continue;
        }
        if (!sendAll(batch))
            break;
        if (first)
            f.updates += 128;
    }
    // Recorded only for the first connection, and only when the client ended it rather than the
    // bench's stop.
    if (first && !c.stop) {
        f.droppedNs = steadyNs();
        std::lock_guard<std::mutex> lock(f.mutex);
        f.how = how;
    }
}

std::string withTransport(std::string config, double pingTimeout)
{
    // Appends a [Transport] section: a PingTimeout of 10 gives "PingTimeout=10".
    return config + format("[Transport]\nPingTimeout=%.0f\n", pingTimeout);
}

// A manual hub that stops reading once it has listed its device and keeps
// sending; auto-use is on for it and USE requests go to its device.
void noreadRun(const Settings& s)
{
    const std::string scenario = "not reading";
    std::printf("\n== %s: a hub that never reads after listing its device, up to %.0f s (PingTimeout %.0f s), "
                "%d USE ==\n", scenario.c_str(), s.noreadSeconds, s.pingTimeout, s.noreadUses);
    auto good = startGoodHub();
    NoReadFigures f;
    // answerPings is false, and the script reads nothing after the greeting.
    ScriptedHub hub("noreadhub", false, [&f](ScriptedHub::Connection& c) { noReadScript(c, f); });
    if (!good || !hub.start()) {
        std::printf("  the hubs did not start\n");
        return;
    }
    ClientRun client(s, "noread");
    std::printf("  cap: %s\n", client.capKind().c_str());
    // The [AutoShare] key is this hub's identity as helloOf makes it; it turns auto-use on for the
    // hub's device.
    const std::string config = withTransport(manualConfig({good->port(), hub.port()}, 0), s.pingTimeout) +
                               "[AutoShare]\nbench-flood-noreadhub=1\n";
    if (!client.start(config) ||
        !client.waitListed({"goodhub.local", "Steady Device", "noreadhub.local", "Unread Device"}, 30)) {
        std::printf("  the client did not list both hubs and their devices\n");
        client.keepLog();
        return;
    }
    // By the time both hubs are listed, the script has sent its device, so this stamp is set;
    // every duration in the case counts from it.
    const int64_t stopped = f.stoppedReadingNs;
    const uint64_t baseline = client.rssKiB();
    // Log bytes are counted from here, so the lines written during start-up do not count.
    const uint64_t logAtStart = client.logBytes();
    addNote(scenario, "RSS when both were listed", mib(baseline));
    client.resetPeak();
    Lister lister(client, s.listIntervalMs);
    lister.require("goodhub.local");
    lister.watchGone("noreadhub.local");
    // The Lister counts "gone" from watchGone(); this offset turns that into time since the hub
    // stopped reading. Example: watchGone at 1.2 s after, gone 11.0 s later, gives 12.2 s.
    const double goneOffset = secondsBetween(stopped, steadyNs());
    lister.start();

    // USE of the hub's device, one after another.
    std::atomic<int> usesEmpty{0};
    std::atomic<int> usesError{0};
    std::atomic<int> usesOther{0};
    std::atomic<double> usesTook{0};
    std::string firstOtherUse;
    std::atomic<bool> caseOver{false};
    // Up to noreadUses USE calls, one after another, each bounded by 10 s. Each reply is sorted as
    // empty, starting with "Error", or other, and the first other reply is kept. firstOtherUse is
    // read only after the join.
    std::thread user([&] {
        const auto start = Clock::now();
        for (int i = 0; i < s.noreadUses && client.alive() && !caseOver; ++i) {
            const Ask a = client.ask("USE,noreadhub.local.1000", 10);
            const std::string reply = trimmed(a.reply);
            if (reply.empty())
                ++usesEmpty;
            else if (reply.rfind("Error", 0) == 0)
                ++usesError;
            else if (usesOther++ == 0)
                firstOtherUse = firstLine(reply);
        }
        usesTook = secondsSince(start);
    });

    // Until the hub is dropped (and a few seconds more), the time is up or the client dies.
    const auto since = [&] { return secondsBetween(stopped, steadyNs()); };
    // The wait ends 3 s after the drop once LIST no longer shows the hub, 10 s after the drop in
    // any case, at noreadSeconds, or when the client dies.
    while (since() < s.noreadSeconds && client.alive()) {
        const int64_t dropped = f.droppedNs;
        if (dropped != 0 && secondsBetween(dropped, steadyNs()) >= 3 && lister.goneAfter())
            break;
        if (dropped != 0 && secondsBetween(dropped, steadyNs()) >= 10)
            break;
        sleepSeconds(0.05);
    }
    // The script's flood, the USE thread (after its current call) and the lister all stop before
    // any figure is read.
    f.flooding = false;
    caseOver = true;
    user.join();
    lister.stop();
    const double ran = since();
    const bool alive = client.alive();
    const uint64_t peak = client.peakKiB();
    const uint64_t rssEnd = client.rssKiB();
    // min() keeps the figure at 0 if the log shrank, instead of wrapping around.
    const uint64_t logWritten = client.logBytes() - std::min(logAtStart, client.logBytes());
    const ListFigures lists = listFigures(lister.take());
    const auto [goodMissing, goodAsks] = lister.requiredMissing();
    const int64_t dropped = f.droppedNs;
    addNote(scenario, "updates and pings sent",
            format("%.0f updates (%.0f a second), %llu pings, over %.1f s", double(f.updates.load()),
                   double(f.updates.load()) / std::max(ran, 0.001), static_cast<unsigned long long>(f.pings.load()),
                   dropped != 0 ? secondsBetween(stopped, dropped) : ran));
    const int usesMade = usesEmpty + usesError + usesOther;
    std::string uses = format("%d answered \"\", %d \"Error...\", %d other, in %.1f s%s", usesEmpty.load(),
                              usesError.load(), usesOther.load(), usesTook.load(),
                              usesMade < s.noreadUses ? format(" (%d not sent: the case ended)",
                                                               s.noreadUses - usesMade).c_str()
                                                      : "");
    if (!firstOtherUse.empty())
        uses += " (first other: \"" + firstOtherUse + "\")";
    addNote(scenario, format("%d USE of its device", s.noreadUses), uses);
    const std::string diedText = alive ? "" : " (until it died)";
    std::string how;
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        how = f.how;
    }
    // The drop is expected within PingTimeout plus 5 s, which is 15 s for the default of 10.
    const double dropTarget = s.pingTimeout + 5;
    if (dropped != 0)
        addRow(scenario, "dropped after it stopped reading", format("%.1f s (%s)", secondsBetween(stopped, dropped),
                                                                    how.c_str()),
               format("<= %.0f s", dropTarget), secondsBetween(stopped, dropped) <= dropTarget);
    else
        addRow(scenario, "dropped after it stopped reading",
               alive ? format("not dropped within %.0f s", ran) : "not dropped: " + client.death(Clock::now(), "now"),
               format("<= %.0f s", dropTarget), false);
    const auto gone = lister.goneAfter();
    addNote(scenario, "gone from LIST after", gone ? format("%.1f s", *gone + goneOffset) : "not gone");
    addNote(scenario, "hub connections", format("%d (%d greeted)", hub.connections(), hub.greeted()));
    addRow(scenario, "peak RSS", mib(peak) + format(" (baseline %s, %s at the end)", mib(baseline).c_str(),
                                                    mib(rssEnd).c_str()) + diedText,
           "<= 100 MiB", alive && peak <= 100 * 1024);
    addRow(scenario, "log bytes written", format("%.0f bytes (%.1f s)", double(logWritten), ran), "<= 1 MiB",
           logWritten <= 1024 * 1024);
    addRow(scenario, "every LIST", lists.text() + diedText, "each <= 0.5 s", alive && lists.met());
    addRow(scenario, "good hub in every LIST",
           goodAsks == 0 ? "no LIST answered" : format("missing from %zu of %zu", goodMissing, goodAsks), "in every one",
           goodAsks > 0 && goodMissing == 0);
    if (!alive) {
        // The death is reported relative to the moment the hub stopped reading, `ran` seconds ago.
        addRow(scenario, "client", client.death(Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                                  std::chrono::duration<double>(ran)),
                                                "it stopped reading"),
               "stays up", false);
        return;
    }
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string ended = client.ended(30);
    addNote(scenario, "EXIT", ended + format(" after %.2f s", secondsSince(exitAsked)));
}

// The good hub and `count` manual hubs named `prefix`0, 1, ..., each running
// the script that `scriptFor` gives for its number, and a client started with
// all of them that lists every one. False (said why) when one of them fails.
struct ScriptedHubs {
    // Owns the hubs so that they outlive startListedHubs; they are destroyed at the end of the
    // case.
    std::unique_ptr<fakehub::FakeHub> good;
    std::vector<std::unique_ptr<ScriptedHub>> hubs;
};

bool startListedHubs(ScriptedHubs& all, ClientRun& client, const std::string& prefix, int count,
                     const std::function<ScriptedHub::Script(int)>& scriptFor, double listWait)
{
    // The good hub goes first in the config; the hubs prefix0, prefix1 and so on answer pings. The
    // call returns false at the first failure, and whatever was started stops when `all` is
    // destroyed.
    all.good = startGoodHub();
    if (!all.good) {
        std::printf("  the good hub did not start\n");
        return false;
    }
    std::vector<uint16_t> ports = {all.good->port()};
    std::vector<std::string> names = {"goodhub.local"};
    for (int i = 0; i < count; ++i) {
        all.hubs.push_back(std::make_unique<ScriptedHub>(prefix + std::to_string(i), true, scriptFor(i)));
        if (!all.hubs.back()->start()) {
            std::printf("  a hub of the case did not start\n");
            return false;
        }
        ports.push_back(all.hubs.back()->port());
        names.push_back(prefix + std::to_string(i) + ".local");
    }
    if (!client.start(manualConfig(ports, 0)) || !client.waitListed(names, listWait)) {
        std::printf("  the client did not list every hub\n");
        client.keepLog();
        return false;
    }
    return true;
}

// The frame of a ServerMessage whose text fills the frame limit.
Bytes longTextFrame(bool raw)
{
    const std::string line = "A notice from the hub that goes on and on. ";
    // The text's length is kMaxFrameSize less kHeaderSize and one more byte, so the message fills
    // the frame limit; the repeated sentence is padded with dots to exactly that length.
    const size_t length = fakehub::kMaxFrameSize - fakehub::kHeaderSize - 1;
    std::string text;
    text.reserve(length);
    while (text.size() + line.size() < length)
        text += line;
    text.append(length - text.size(), '.');
    // A raw frame is sent uncompressed, otherwise it is always compressed; the "frame" note
    // reports the size on the wire.
    return fakehub::encodeFrame(fakehub::encodeMessage(fakehub::buildServerMessage(text)),
                                raw ? fakehub::Compression::Never : fakehub::Compression::Always);
}

// Manual hubs that each send ServerMessages whose text fills the frame limit.
// Without sigtermAt: until they have sent them all and textAfter more, then
// SIGTERM; with it: SIGTERM that long after the first text.
void textsRun(const Settings& s, bool raw, std::optional<double> sigtermAt)
{
    const int hubs = raw ? s.textRawHubs : s.textHubs;
    const std::string scenario = raw ? "texts, raw" : "texts, LZ4";
    std::printf("\n== %s: %d hubs, each %d ServerMessages of 9 MiB (%s frames), %s ==\n", scenario.c_str(), hubs,
                s.textMessages, raw ? "uncompressed" : "LZ4",
                sigtermAt ? format("SIGTERM %.1f s after the first", *sigtermAt).c_str()
                          : format("up to %.0f s, then %.0f s after", s.textSeconds, s.textAfter).c_str());
    // One frame, built once and sent by every hub as every message.
    const Bytes frame = longTextFrame(raw);
    if (!sigtermAt)
        addNote(scenario, "frame",
                format("%zu bytes on the wire for a message of %u", frame.size(), fakehub::kMaxFrameSize));

    std::atomic<bool> go{false};
    std::atomic<int> sent{0};
    std::atomic<int> hubsDone{0}; // hubs whose first connection sent all or ended
    std::atomic<int> cut{0};      // connections that ended before all was sent
    // One flag per hub, so a hub counts once in hubsDone even if it reconnects and finishes again.
    std::vector<std::atomic<bool>> done(static_cast<size_t>(hubs));
    ClientRun client(s, std::string(raw ? "texts-raw" : "texts") + (sigtermAt ? "-term" : ""));
    if (!sigtermAt)
        std::printf("  cap: %s\n", client.capKind().c_str());
    ScriptedHubs all;
    const auto scriptFor = [&](int i) -> ScriptedHub::Script {
        // Each script waits for `go`, then sends up to textMessages frames, each under `sending`
        // so the pong reader can answer between frames. An early stop not caused by the bench
        // counts as a cut. The connection then stays open until the client closes it or the bench
        // stops.
        return [&, i](ScriptedHub::Connection& c) {
            while (!go && !c.stop && !c.ended)
                sleepSeconds(0.02);
            int mine = 0;
            for (; mine < s.textMessages && !c.stop && !c.ended; ++mine) {
                std::lock_guard<std::mutex> lock(c.sending);
                if (!c.peer.sendAll(frame, &c.stop))
                    break;
                ++sent;
            }
            if (mine < s.textMessages && !c.stop)
                ++cut;
            if (!done[size_t(i)].exchange(true))
                ++hubsDone;
            while (!c.stop && !c.ended)
                sleepSeconds(0.05);
        };
    };
    // Every hub, texthub0 and on, must be listed within 30 s.
    if (!startListedHubs(all, client, "texthub", hubs, scriptFor, 30))
        return;
    sleepSeconds(1);
    const uint64_t baseline = client.rssKiB();
    Lister lister(client, s.listIntervalMs);
    lister.require("goodhub.local");
    lister.start();
    client.resetPeak();
    const uint64_t logAtStart = client.logBytes();
    const auto logWritten = [&] {
        const uint64_t now = client.logBytes();
        return now - std::min(logAtStart, now);
    };
    // go is set only after the baseline, the lister and the peak reset, so all the texts start
    // together.
    go = true;
    const auto start = Clock::now();
    // The SIGTERM variant judges only the time the client takes to end after the signal.
    if (sigtermAt) {
        while (secondsSince(start) < *sigtermAt && client.alive())
            sleepSeconds(0.02);
        lister.stop();
        if (!client.alive()) {
            addRow(scenario, format("SIGTERM %.0f s into the texts", *sigtermAt),
                   "not measured: " + client.death(start, "the first text"), "<= 2 s", false);
        } else {
            const int sentThen = sent;
            client.sigterm();
            double took = 0;
            const std::string how = client.ended(20, &took);
            const bool cleanly = how.rfind("exited", 0) == 0;
            addRow(scenario, format("SIGTERM %.0f s into the texts", *sigtermAt),
                   (cleanly ? format("%.2f s (%s)", took, how.c_str()) : format("not ended by it: %s", how.c_str())) +
                       format("; %d texts sent by then", sentThen),
                   "<= 2 s", cleanly && took <= 2.0);
        }
        // The log is cut to its first MiB whichever way the variant ended.
        client.trimLog(1024 * 1024);
        return;
    }
    addNote(scenario, "baseline RSS", mib(baseline));
    // Waits until every hub has sent all or ended, up to textSeconds, then textAfter more.
    while (hubsDone < hubs && secondsSince(start) < s.textSeconds && client.alive())
        sleepSeconds(0.05);
    const double took = secondsSince(start);
    const int sentInTime = sent;
    const auto afterStart = Clock::now();
    while (secondsSince(afterStart) < s.textAfter && client.alive())
        sleepSeconds(0.05);
    const bool alive = client.alive();
    const uint64_t peak = client.peakKiB();
    const uint64_t rssEnd = client.rssKiB();
    lister.stop();
    const ListFigures lists = listFigures(lister.take());
    const auto [goodMissing, goodAsks] = lister.requiredMissing();
    addNote(scenario, "messages sent", format("%d of %d in %.1f s (%.1f MB on the wire); %d connections ended first",
                                              sentInTime, hubs * s.textMessages, took,
                                              double(sentInTime) * double(frame.size()) / 1e6, cut.load()));
    // Uncompressed 9 MiB bodies are read whole: the frame budget (64 MiB for
    // every connection) bounds them, as in the frames case.
    const int peakTargetMiB = raw ? 200 : 100;
    const std::string diedText = alive ? "" : " (until it died)";
    addRow(scenario, "peak RSS", mib(peak) + (alive ? format(" (%s at the end)", mib(rssEnd).c_str()) : diedText),
           format("<= %d MiB", peakTargetMiB), alive && peak <= uint64_t(peakTargetMiB) * 1024);
    addRow(scenario, "every LIST", lists.text() + diedText, "each <= 0.5 s", alive && lists.met());
    addRow(scenario, "good hub in every LIST",
           goodAsks == 0 ? "no LIST answered" : format("missing from %zu of %zu", goodMissing, goodAsks), "in every one",
           goodAsks > 0 && goodMissing == 0);
    if (!alive) {
        addRow(scenario, "log bytes written", format("%.0f bytes (until it died)", double(logWritten())),
               "<= 8 KiB a text", false);
        addRow(scenario, "client", client.death(start, "the first text"), "stays up", false);
        client.trimLog(1024 * 1024);
        return;
    }
    const uint64_t logAfter = logWritten();
    client.sigterm();
    double termTook = 0;
    const std::string how = client.ended(20, &termTook);
    // Measured after the client has ended, so lines logged during shutdown count too. Example: 120
    // texts allow 120 * 8192 = 983040 bytes.
    const uint64_t logAll = logWritten();
    // Each text is logged at most once, cut to 4 KiB; a record is at most 8 KiB.
    addRow(scenario, "log bytes written",
           format("%.0f bytes (%.0f by the SIGTERM) for %d texts", double(logAll), double(logAfter), sentInTime),
           "<= 8 KiB a text", logAll <= uint64_t(sentInTime) * 8192);
    addNote(scenario, "SIGTERM at the end", how.rfind("exited", 0) == 0 ? format("%.2f s (%s)", termTook, how.c_str())
                                                                         : "not ended by it: " + how);
    client.trimLog(1024 * 1024);
}

// The LZ4 frame of a ServerMessage of `total` bytes (header included).
Bytes textFrameOf(size_t total)
{
    const std::string line = "A notice from one of many hubs. ";
    // A total below kHeaderSize + 1 gives an empty text rather than a length that wraps around.
    // The default 1 MiB gives a text of 1048576 bytes less kHeaderSize + 1.
    const size_t length = total - std::min(total, size_t(fakehub::kHeaderSize + 1));
    std::string text;
    text.reserve(length);
    while (text.size() + line.size() < length)
        text += line;
    text.append(length - text.size(), '.');
    return fakehub::encodeFrame(fakehub::encodeMessage(fakehub::buildServerMessage(text)),
                                fakehub::Compression::Always);
}

// Many manual hubs that each send ServerMessages of manyTextBytes as fast as
// the client takes them, for manyTextSeconds, beside the good hub; then EXIT.
void manyTextsRun(const Settings& s)
{
    const std::string scenario = "many hubs' texts";
    const int hubs = s.manyTextHubs;
    std::printf("\n== %s: %d hubs, each sending ServerMessages of %.0f bytes (LZ4) for %.0f s ==\n",
                scenario.c_str(), hubs, s.manyTextBytes, s.manyTextSeconds);
    const Bytes frame = textFrameOf(static_cast<size_t>(s.manyTextBytes));
    addNote(scenario, "frame", format("%zu bytes on the wire for a message of %.0f", frame.size(), s.manyTextBytes));

    std::atomic<bool> go{false};
    std::atomic<bool> halt{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<int> cut{0}; // connections that ended while the hubs were sending
    ClientRun client(s, "manytexts");
    std::printf("  cap: %s\n", client.capKind().c_str());
    ScriptedHubs all;
    const auto scriptFor = [&](int) -> ScriptedHub::Script {
        return [&](ScriptedHub::Connection& c) {
            // Each hub waits for `go`, then sends frames back to back until `halt`, the bench's
            // stop or the end of the connection.
            while (!go && !halt && !c.stop && !c.ended)
                sleepSeconds(0.02);
            while (!halt && !c.stop && !c.ended) {
                // Waits while a pong is queued for `sending`, so the client's pings are answered
                // between frames instead of after a long run of them.
                while (c.pongsWaiting != 0 && !halt && !c.stop)
                    std::this_thread::yield();
                std::lock_guard<std::mutex> lock(c.sending);
                // halt also stops the send, so a frame half sent at the end is abandoned; only
                // ends that came before halt count as cuts.
                if (!c.peer.sendAll(frame, &halt)) {
                    if (!halt)
                        ++cut;
                    break;
                }
                ++sent;
            }
            // After sending stops, the connection stays open until the client or the bench ends
            // it.
            while (!c.stop && !c.ended)
                sleepSeconds(0.05);
        };
    };
    // Every hub must be listed within 60 s.
    if (!startListedHubs(all, client, "manytext", hubs, scriptFor, 60))
        return;
    sleepSeconds(1);
    addNote(scenario, "baseline RSS", mib(client.rssKiB()));
    Lister lister(client, s.listIntervalMs);
    lister.require("goodhub.local");
    lister.start();
    client.resetPeak();
    const uint64_t logAtStart = client.logBytes();
    go = true;
    const auto start = Clock::now();
    // Runs for manyTextSeconds, or until the client dies.
    while (secondsSince(start) < s.manyTextSeconds && client.alive())
        sleepSeconds(0.05);
    const double took = secondsSince(start);
    const bool alive = client.alive();
    const uint64_t peak = client.peakKiB();
    const uint64_t rssEnd = client.rssKiB();
    const uint64_t logNow = client.logBytes();
    const uint64_t logged = logNow - std::min(logAtStart, logNow);
    // halt comes only after the memory and log figures are read, so the hubs keep sending until
    // the measurement is taken.
    halt = true;
    lister.stop();
    const ListFigures lists = listFigures(lister.take());
    const auto [goodMissing, goodAsks] = lister.requiredMissing();
    const std::string diedText = alive ? "" : " (until it died)";
    addNote(scenario, "messages sent",
            format("%.0f in %.1f s (%.1f MB of text; %.1f MB on the wire); %d connections ended", double(sent.load()),
                   took, double(sent.load()) * s.manyTextBytes / 1e6,
                   double(sent.load()) * double(frame.size()) / 1e6, cut.load()));
    addRow(scenario, "peak RSS", mib(peak) + (alive ? format(" (%s at the end)", mib(rssEnd).c_str()) : diedText),
           "<= 100 MiB", alive && peak <= 100 * 1024);
    // Example: 300000 bytes logged in 20 s are 900000 a minute, over the 524288 allowed.
    const double perMinute = took > 0 ? double(logged) * 60.0 / took : 0;
    addRow(scenario, "log bytes a minute",
           format("%.0f (%.0f bytes in %.1f s)", perMinute, double(logged), took) + diedText, "<= 512 KiB",
           alive && perMinute <= 512 * 1024);
    addRow(scenario, "calls not answered", format("%zu of %zu LIST", lists.unanswered, lists.count) + diedText,
           "none", alive && lists.count > 0 && lists.unanswered == 0);
    addRow(scenario, "every LIST", lists.text() + diedText, "each <= 0.5 s", alive && lists.met());
    addRow(scenario, "good hub in every LIST",
           goodAsks == 0 ? "no LIST answered" : format("missing from %zu of %zu", goodMissing, goodAsks), "in every one",
           goodAsks > 0 && goodMissing == 0);
    if (!alive) {
        addRow(scenario, "client", client.death(start, "the first text"), "stays up", false);
        client.trimLog(1024 * 1024);
        return;
    }
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, "EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
    client.trimLog(1024 * 1024);
}

// --- the command pipes ------------------------------------------------------------

// The client's pipes and its callers' lock, as the client makes them in its /tmp.
const char* const kRequestPipe = "/tmp/tazclient";
// The pipe the reply comes back on, read up to a NUL byte.
const char* const kReplyPipe = "/tmp/tazclient_response";
// The lock file whose flock gives one caller at a time its turn on the pipes.
const char* const kCallerLock = "/tmp/tazclient.caller";

// One request over the pipes as `tazclient -t` makes it: the caller's turn
// (flock), the request written and closed, the reply read up to its NUL. False
// with why set when there was no turn, no pipe or no reply within its limits.
bool pipeExchange(const std::string& request, std::string& reply, std::string& why)
{
    // One 2 s deadline covers getting the turn and opening the request pipe. The reply gets 2 s of
    // its own, counted from the moment the request is written.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // A missing lock file is no error: the exchange then goes on without a turn. A read-only
    // descriptor is enough for flock.
    int lock = open(kCallerLock, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (lock < 0 && errno != ENOENT) {
        why = std::string("caller lock: ") + std::strerror(errno);
        return false;
    }
    // From here on, every return goes through done(), which closes the lock and so releases the
    // flock.
    const auto done = [&](bool ok, const char* text) {
        if (lock >= 0)
            close(lock);
        if (!ok)
            why = text;
        return ok;
    };
    // EWOULDBLOCK means another caller has the turn; it is retried every 200 µs until the
    // deadline. EINTR is retried regardless of the deadline.
    while (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR && (errno != EWOULDBLOCK || Clock::now() >= deadline))
            return done(false, "no turn on the pipes");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int fd;
    // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking, so
    // a client not yet reading is retried until the deadline.
    while ((fd = open(kRequestPipe, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || Clock::now() >= deadline)
            return done(false, errno == ENOENT ? "no request pipe" : "request pipe without a reader");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Stale bytes of an earlier reply go first.
    char buffer[65536];
    int replyFd = open(kReplyPipe, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (replyFd >= 0) {
        while (read(replyFd, buffer, sizeof(buffer)) > 0 && Clock::now() < deadline) {
        }
        close(replyFd);
    }
    const bool written = write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    close(fd);
    if (!written)
        return done(false, "request not written");
    replyFd = open(kReplyPipe, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (replyFd < 0)
        return done(false, "no reply pipe");
    const auto replyDeadline = Clock::now() + std::chrono::seconds(2);
    reply.clear();
    bool complete = false;
    while (!complete) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(replyDeadline - Clock::now()).count();
        pollfd p{replyFd, POLLIN, 0};
        // If no data comes in the time left, or a read returns 0 because no writer is there, the
        // loop ends without a complete reply.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = read(replyFd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        // The reply ends at the first NUL; any bytes after it in the same read are dropped.
        const char* nul = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<size_t>(n)));
        reply.append(buffer, nul != nullptr ? static_cast<size_t>(nul - buffer) : static_cast<size_t>(n));
        complete = nul != nullptr;
    }
    close(replyFd);
    return done(complete, "no reply");
}

// The nth distinct manual hub entry: 127.77.x.y at one of the ports.
std::string pipeEntry(long n, const std::vector<uint16_t>& ports)
{
    const long perPort = 256 * 254;
    return format("127.77.%ld.%ld:%u", (n / 254) % 256, n % 254 + 1,
                  unsigned(ports[static_cast<size_t>(n / perPort) % ports.size()]));
}

// `bench_flood --pipe-writer SECONDS PORT...`, started as nobody in the client's
// mount namespace: distinct MANUAL HUB ADDs for the time given, one line on
// standard output for each: "A|R|F <steady ns> <entry> <reply or why>"
// (A: answered "", R: another reply, F: none).
int pipeWriterMain(int argc, char** argv)
{
    // Needs a duration and at least one port; argv[1] is the --pipe-writer flag itself.
    if (argc < 4)
        return 2;
    // A pipe the client closes mid-write then fails the write instead of killing the writer.
    signal(SIGPIPE, SIG_IGN);
    const double seconds = std::atof(argv[2]);
    std::vector<uint16_t> ports;
    for (int i = 3; i < argc; ++i)
        ports.push_back(static_cast<uint16_t>(std::atoi(argv[i])));
    // Line buffering puts each line into the output file as soon as it is printed, so WriterTail
    // sees the requests as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The first line reports the user and group ids the writer runs as.
    std::printf("U %u %u\n", unsigned(getuid()), unsigned(getgid()));
    const auto start = Clock::now();
    std::string reply;
    std::string why;
    for (long n = 0; secondsSince(start) < seconds; ++n) {
        const std::string entry = pipeEntry(n, ports);
        const bool answered = pipeExchange("MANUAL HUB ADD," + entry, reply, why);
        const int64_t at = steadyNs();
        if (!answered) {
            std::printf("F %lld %s %s\n", static_cast<long long>(at), entry.c_str(), why.c_str());
            // A failed exchange pauses 1 ms before the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (reply.empty()) {
            std::printf("A %lld %s\n", static_cast<long long>(at), entry.c_str());
        } else {
            std::replace(reply.begin(), reply.end(), '\n', ' ');
            std::printf("R %lld %s %s\n", static_cast<long long>(at), entry.c_str(), reply.substr(0, 200).c_str());
        }
    }
    return 0;
}

// What the writer reported, read from its output as it grows.
class WriterTail {
public:
    explicit WriterTail(std::string path) : m_path(std::move(path)) {}

    // Reads the lines added since the last call.
    void poll()
    {
        // The file is reopened on each call and read from the saved offset. A last line that lacks
        // its newline is left for the next call, and the offset moves past whole lines only.
        std::ifstream in(m_path);
        if (!in)
            return;
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) // a line not yet ended: read again next time
                break;
            m_offset += line.size() + 1;
            std::istringstream words(line);
            std::string kind;
            long long at = 0;
            std::string entry;
            // Each line holds a kind, a steady-clock stamp in ns, an entry and the rest; the U
            // line uses its second and third words for the uid and gid.
            words >> kind >> at >> entry;
            std::string rest;
            std::getline(words, rest);
            rest = trimmed(rest);
            std::lock_guard<std::mutex> lock(mutex);
            if (kind == "U") {
                caller = format("uid %lld, gid %s", at, entry.c_str());
                continue;
            }
            if (kind == "A") {
                // emplace keeps the first stamp of an entry, so a repeated entry is counted once.
                accepted.emplace(entry, at);
                lastAccepted = entry;
                lastAcceptedNs = at;
            } else if (kind == "R") {
                ++refused;
                if (firstRefusal.empty())
                    firstRefusal = rest;
            } else if (kind == "F") {
                ++failed;
                if (firstFailure.empty())
                    firstFailure = rest;
            }
            // firstNs and lastNs span every request line, answered or not, and give the request
            // rate.
            if (firstNs == 0)
                firstNs = at;
            lastNs = at;
        }
    }

    // Guards every public field below; poll() takes it for each line.
    std::mutex mutex;
    std::unordered_map<std::string, int64_t> accepted; // entry, when its "" came
    std::string caller; // the writer's ids
    std::string lastAccepted;
    int64_t lastAcceptedNs = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
    long refused = 0;
    long failed = 0;
    std::string firstRefusal;
    std::string firstFailure;

private:
    std::string m_path;
    size_t m_offset = 0;
};

// The entries of the configuration file's ManualHubs line.
std::unordered_set<std::string> storedManualHubs(const std::string& path)
{
    std::unordered_set<std::string> entries;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Any line starting with "ManualHubs=" counts, whatever its section. Its items are split
        // at commas and trimmed, and empty ones are skipped.
        if (line.compare(0, 11, "ManualHubs=") != 0)
            continue;
        std::istringstream items(line.substr(11));
        std::string item;
        while (std::getline(items, item, ','))
            if (!trimmed(item).empty())
                entries.insert(trimmed(item));
    }
    return entries;
}

// An unprivileged caller floods MANUAL HUB ADD for a bounded time; then the
// listing of what was accepted, EXIT (or SIGTERM) and the file are measured.
void pipesRun(const Settings& s, bool bySigterm)
{
    const std::string scenario = bySigterm ? "pipes, SIGTERM" : "pipes, EXIT";
    std::printf("\n== %s: MANUAL HUB ADD from nobody for %.0f s, then %s ==\n", scenario.c_str(), s.pipesSeconds,
                bySigterm ? "SIGTERM" : "EXIT");
    // Ports bound on every address and never listened on: the client's
    // connections to the entries are refused at once, and nothing else can
    // take these ports meanwhile.
    std::vector<int> held;
    std::vector<std::string> portArgs;
    std::vector<uint16_t> ports;
    // Four sockets, bound to port 0 on every address and never listening.
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t length = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            std::printf("  no port could be held\n");
            if (fd >= 0)
                close(fd);
            for (int h : held)
                close(h);
            return;
        }
        held.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
        portArgs.push_back(std::to_string(ports.back()));
    }
    // Closes the held ports on every return from here on.
    struct Holder {
        std::vector<int>& fds;
        ~Holder()
        {
            for (int fd : fds)
                close(fd);
        }
    } holdPorts{held};

    // The caller may command the client as a member of the group that the
    // client shares its channel with.
    const struct group* users = getgrnam("users");
    if (users == nullptr) {
        std::printf("  no group users on this system\n");
        return;
    }
    const gid_t commandGroup = users->gr_gid;
    ClientRun client(s, bySigterm ? "pipes-term" : "pipes");
    std::printf("  cap: %s\n", client.capKind().c_str());
    // No manual hubs at the start, so every entry listed later came from the writer.
    if (!client.start("[General]\nAutoFind=0\n[Settings]\nCommandGroup=users\n")) {
        std::printf("  the client did not start\n");
        client.keepLog();
        return;
    }
    sleepSeconds(0.5);
    addNote(scenario, "baseline RSS", mib(client.rssKiB()));
    client.resetPeak();

    char self[4096];
    // readlink does not NUL-terminate, hence the room left for one byte and the terminator set by
    // hand.
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (selfLength <= 0) {
        std::printf("  /proc/self/exe unreadable\n");
        return;
    }
    self[selfLength] = '\0';
    ClientLaunch writerLaunch;
    writerLaunch.binary = self;
    writerLaunch.args = {"--pipe-writer", format("%g", s.pipesSeconds)};
    writerLaunch.args.insert(writerLaunch.args.end(), portArgs.begin(), portArgs.end());
    // The writer enters the holder's mount namespace, so it sees the client's /tmp and pipes.
    writerLaunch.joinMountsOf = client.holderPid();
    // It runs as nobody with the users group added: an unprivileged member of the command group.
    writerLaunch.asNobody = true;
    writerLaunch.nobodyGroups = {commandGroup};
    writerLaunch.outputDir = client.dir() + "/writer";
    mkdir(writerLaunch.outputDir.c_str(), 0755);
    // WriterTail follows the file stdout in the writer's output directory.
    WriterTail tail(writerLaunch.outputDir + "/stdout");

    // Root's MANUAL HUB LIST, one after another: when each entry was first listed.
    std::unordered_map<std::string, int64_t> firstListed;
    std::mutex listedMutex;
    std::atomic<bool> stopWatching{false};
    std::atomic<int> lists{0};
    std::atomic<int> listsAnswered{0};
    std::atomic<size_t> listedNow{0};
    // Asks root's MANUAL HUB LIST 0.25 s after each reply and keeps the first time each 127.77.
    // entry was seen. A reply with any other non-empty line does not count as answered and leaves
    // listedNow unchanged.
    std::thread watcher([&] {
        while (!stopWatching && client.alive()) {
            const Ask a = client.ask("MANUAL HUB LIST", 10);
            const int64_t at = steadyNs();
            ++lists;
            std::istringstream lines(a.reply);
            std::string line;
            size_t entries = 0;
            bool other = false;
            {
                std::lock_guard<std::mutex> lock(listedMutex);
                while (std::getline(lines, line)) {
                    line = trimmed(line);
                    if (line.rfind("127.77.", 0) == 0) {
                        ++entries;
                        firstListed.emplace(line, at);
                    } else if (!line.empty()) {
                        other = true;
                    }
                }
            }
            if (!other) {
                ++listsAnswered;
                listedNow = entries;
            }
            sleepSeconds(0.25);
        }
    });

    ChildProcess writer = ClientRunner::spawn(writerLaunch);
    const auto floodStart = Clock::now();
    // Waits for the writer up to 15 s past its own duration, reading its lines every 0.1 s.
    while (writer.running() && secondsSince(floodStart) < s.pipesSeconds + 15) {
        tail.poll();
        sleepSeconds(0.1);
    }
    // A writer still running after that is killed.
    const bool writerEnded = writer.wait(std::chrono::milliseconds(100)).has_value();
    if (!writerEnded)
        writer.kill();
    tail.poll();
    const int64_t floodEndNs = steadyNs();
    const int listsDuring = lists;
    const int listsAnsweredDuring = listsAnswered;
    const double flooded = secondsSince(floodStart);

    // Until every accepted entry is listed (bounded).
    const auto allListed = [&] {
        // Takes tail's mutex before listedMutex, the same order as the block below, so the two
        // locks are always taken in one order.
        std::lock_guard<std::mutex> l1(tail.mutex);
        std::lock_guard<std::mutex> l2(listedMutex);
        for (const auto& [entry, at] : tail.accepted)
            if (firstListed.count(entry) == 0)
                return false;
        return true;
    };
    const auto waitStart = Clock::now();
    // Gives every accepted entry up to pipesListWait to be listed.
    while (secondsSince(waitStart) < s.pipesListWait && client.alive() && !allListed())
        sleepSeconds(0.25);
    stopWatching = true;
    watcher.join();
    const bool alive = client.alive();
    const uint64_t peak = client.peakKiB();

    long accepted;
    std::string last;
    int64_t lastNs;
    {
        std::lock_guard<std::mutex> lock(tail.mutex);
        accepted = static_cast<long>(tail.accepted.size());
        last = tail.lastAccepted;
        lastNs = tail.lastAcceptedNs;
        const double writing = tail.lastNs > tail.firstNs ? secondsBetween(tail.firstNs, tail.lastNs) : 0;
        addNote(scenario, "requests", format("%ld in %.1f s (%.0f a second)%s", accepted + tail.refused + tail.failed,
                                             writing, double(accepted + tail.refused + tail.failed) / std::max(writing, 0.001),
                                             writerEnded ? "" : "; the writer did not end, killed"));
        addNote(scenario, "caller", tail.caller.empty() ? "(did not report)" : tail.caller);
        // The target is at most 511 accepted adds.
        addRow(scenario, "adds accepted (\"\")", format("%ld", accepted), "<= 511", accepted <= 511);
        addNote(scenario, "adds refused",
                format("%ld", tail.refused) + (tail.firstRefusal.empty() ? "" : " (first: \"" + tail.firstRefusal + "\")"));
        addNote(scenario, "requests without a reply",
                format("%ld", tail.failed) + (tail.firstFailure.empty() ? "" : " (first: " + tail.firstFailure + ")"));
    }
    addRow(scenario, "peak RSS", mib(peak) + (alive ? "" : " (then died)"), "<= 100 MiB", alive && peak <= 100 * 1024);
    size_t listedAtEnd = 0;
    size_t listedInTheEnd = 0;
    double worstLag = 0;
    std::optional<double> lastLag;
    {
        std::lock_guard<std::mutex> l1(tail.mutex);
        std::lock_guard<std::mutex> l2(listedMutex);
        // An entry first listed by the end of the flood counts in listedAtEnd; worstLag is the
        // longest time from an add's "" to its first listing.
        for (const auto& [entry, at] : tail.accepted) {
            const auto seen = firstListed.find(entry);
            if (seen == firstListed.end())
                continue;
            ++listedInTheEnd;
            if (seen->second <= floodEndNs)
                ++listedAtEnd;
            worstLag = std::max(worstLag, secondsBetween(at, seen->second));
        }
        // Clamped at 0, because a LIST running while the writer read its reply can show the entry
        // before the writer stamped it.
        if (!last.empty() && firstListed.count(last) != 0)
            lastLag = std::max(0.0, secondsBetween(lastNs, firstListed[last]));
    }
    addNote(scenario, "root's MANUAL HUB LIST during the flood",
            format("%d answered of %d asked in %.1f s", listsAnsweredDuring, listsDuring, flooded));
    if (last.empty())
        addRow(scenario, "last accepted add listed after", "no add accepted", "<= 2 s", false);
    else
        addRow(scenario, "last accepted add listed after",
               lastLag ? format("%.2f s", *lastLag)
                       : format("not listed %.1f s after the flood", secondsBetween(floodEndNs, steadyNs())),
               "<= 2 s", lastLag && *lastLag <= 2.0);
    addNote(scenario, "accepted adds listed",
            format("%zu of %ld when the flood ended, %zu after %.1f s more; slowest %.1f s after its \"\"",
                   listedAtEnd, accepted, listedInTheEnd, secondsSince(waitStart), worstLag));
    addNote(scenario, "log file by then", format("%.0f bytes", double(client.logBytes())));

    std::string how;
    double took = 0;
    if (!alive) {
        how = "not measured: " + client.death(floodStart, "the flood began");
    } else if (bySigterm) {
        client.sigterm();
        how = client.ended(s.pipesExitWait, &took);
    } else {
        const auto asked = Clock::now();
        const Ask a = client.ask("EXIT", 10);
        // The time the EXIT call itself took comes off pipesExitWait, leaving at least 1 s for the
        // end.
        const double left = std::max(1.0, s.pipesExitWait - secondsSince(asked));
        how = client.ended(left);
        took = secondsSince(asked);
        if (!trimmed(a.reply).empty())
            how += " (EXIT replied \"" + firstLine(a.reply) + "\")";
    }
    // A client that had already died never counts as having ended cleanly.
    const bool cleanly = alive && how.rfind("exited", 0) == 0;
    addRow(scenario, bySigterm ? "SIGTERM to the end" : "EXIT to the end",
           cleanly ? format("%.2f s (%s)", took, how.c_str()) : how, "<= 5 s", cleanly && took <= 5.0);
    // After the client has ended, every accepted entry must appear in the ManualHubs line of the
    // saved config.
    const auto stored = storedManualHubs(client.dir() + "/client.ini");
    long missing = 0;
    {
        std::lock_guard<std::mutex> lock(tail.mutex);
        for (const auto& [entry, at] : tail.accepted)
            missing += stored.count(entry) == 0 ? 1 : 0;
    }
    struct stat st{};
    stat((client.dir() + "/client.ini").c_str(), &st);
    addRow(scenario, "accepted adds missing from the file",
           format("%ld of %ld (the file: %zu entries, %lld bytes)", missing, accepted, stored.size(),
                  static_cast<long long>(st.st_size)),
           "none", missing == 0);
}

// --- descriptors ---------------------------------------------------------------

// Listeners on 127.0.0.1 whose backlog one connection of ours fills: a connect
// to one gets no answer and waits for its time-out, as to a hub that is off.
// Their descriptors are kept above 4096, so that a client started under a low
// open-file limit finds the numbers below it free until its exec.
class Blackholes {
public:
    // The bench's soft open-file limit is first raised to its hard one: each hole takes two
    // descriptors, 1020 for 510 holes, and moveHigh needs numbers from 4096 up.
    explicit Blackholes(int count)
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < count; ++i) {
            int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(a);
            // Any failure stops making holes; the caller then sees fewer ports than it asked for
            // and gives up.
            if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
                listen(listener, 0) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
                if (listener >= 0)
                    close(listener);
                return;
            }
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The filler's connect completes into the backlog and is never accepted.
            const bool filled = filler >= 0 && connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            // Both descriptors are moved above 4096 before they are kept.
            if (!moveHigh(listener) || !filled || !moveHigh(filler)) {
                close(listener);
                if (filler >= 0)
                    close(filler);
                return;
            }
            m_fds.push_back(listener);
            m_fds.push_back(filler);
            ports.push_back(ntohs(a.sin_port));
        }
    }
    ~Blackholes()
    {
        for (int fd : m_fds)
            close(fd);
    }
    Blackholes(const Blackholes&) = delete;
    Blackholes& operator=(const Blackholes&) = delete;

    std::vector<uint16_t> ports;

private:
    // F_DUPFD_CLOEXEC gives the lowest free number from 4096 up, marked close-on-exec. The old
    // number is closed and `fd` updated; on false, `fd` is left as it was.
    static bool moveHigh(int& fd)
    {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, 4096);
        if (high < 0)
            return false;
        close(fd);
        fd = high;
        return true;
    }
    std::vector<int> m_fds;
};

// Counts the entries of /proc/PID/fd; 0 when they cannot be read, as after the client is gone.
int countFds(pid_t pid)
{
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// 510 hubs that never answer a connect, announced again every second, under
// the open-file limit `soft`/`hard`; a good hub added halfway; then EXIT.
void fdsRun(const Settings& s, rlim_t soft, rlim_t hard)
{
    // Without CAP_SYS_RESOURCE (a container) no hard limit above this process's own.
    rlimit own{};
    // Example: on a bench whose hard limit is 65536, the 1024/524288 case runs as 1024/65536, and
    // the scenario's name shows this.
    if (getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_max < hard)
        hard = own.rlim_max;
    const std::string scenario = format("fds %llu/%llu", static_cast<unsigned long long>(soft),
                                        static_cast<unsigned long long>(hard));
    std::printf("\n== %s: %d hubs that never answer, refreshed every second, for %.0f s ==\n", scenario.c_str(),
                s.fdsHubs, s.fdsSeconds);
    Blackholes holes(s.fdsHubs);
    // Every hole must exist, since the hubs in the config are their ports.
    if (static_cast<int>(holes.ports.size()) != s.fdsHubs) {
        std::printf("  only %zu listeners could be made\n", holes.ports.size());
        return;
    }
    std::string config = manualConfig(holes.ports, 0);
    // A refresh period of 1 s makes the client retry every hole each second.
    config.replace(config.find("AutoFind=0\n"), 11, "AutoFind=0\nAutoRefreshLookupPeriod=1\n");

    ClientRun client(s, format("fds-%llu", static_cast<unsigned long long>(soft)));
    std::printf("  cap: %s\n", client.capKind().c_str());
    // Set only around start(), so only this client's clone gets the limit.
    g_fileLimit = rlimit{soft, hard};
    const bool started = client.start(config);
    g_fileLimit = rlimit{0, 0};
    if (!started) {
        std::printf("  the client did not start\n");
        client.keepLog();
        return;
    }
    const pid_t pid = client.pid();
    // The limit the client actually got, taken from its /proc limits line.
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string limitLine;
    while (std::getline(limits, limitLine))
        if (limitLine.rfind("Max open files", 0) == 0)
            addNote(scenario, "open-file limit of the client", trimmed(limitLine.substr(14)));
    client.resetPeak();

    std::atomic<bool> stopCounting{false};
    std::atomic<int> mostFds{0};
    // Counts the client's open descriptors every 50 ms and keeps the largest count.
    std::thread counter([&] {
        while (!stopCounting) {
            const int n = countFds(pid);
            int seen = mostFds.load();
            while (n > seen && !mostFds.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // LIST once a second.
    Lister lister(client, 1000);
    const uint64_t logAtStart = client.logBytes();
    const auto start = Clock::now();
    lister.start();

    std::unique_ptr<fakehub::FakeHub> good;
    bool added = false;
    uint64_t logAtHalf = 0;
    double half = 0;
    while (secondsSince(start) < s.fdsSeconds && client.alive()) {
        // Halfway through, the good hub is started and added with MANUAL HUB ADD; the watch starts
        // before the add. logAtHalf lets the second half's log rate be reported on its own.
        if (!added && secondsSince(start) >= s.fdsSeconds / 2) {
            added = true;
            logAtHalf = client.logBytes();
            half = secondsSince(start);
            good = startGoodHub();
            if (good) {
                lister.watchFor("goodhub.local");
                const Ask a = client.ask("MANUAL HUB ADD,127.0.0.1:" + std::to_string(good->port()), 10);
                if (!trimmed(a.reply).empty())
                    std::printf("  MANUAL HUB ADD replied \"%s\"\n", firstLine(a.reply).c_str());
            }
        }
        sleepSeconds(0.25);
    }
    const double ran = secondsSince(start);
    lister.stop();
    stopCounting = true;
    counter.join();
    const bool alive = client.alive();
    const uint64_t logBytes = client.logBytes() - logAtStart;
    const uint64_t peak = client.peakKiB();
    const ListFigures calls = listFigures(lister.take());
    const std::string log = readFile(client.dir() + "/client.log");
    size_t failures = 0;
    // Counts every "error 24" in the whole log. errno 24 is EMFILE: the process has run out of
    // descriptors.
    for (size_t at = log.find("error 24"); at != std::string::npos; at = log.find("error 24", at + 1))
        ++failures;

    addRow(scenario, "peak RSS", mib(peak) + (alive ? "" : " (then died)"), "<= 100 MiB", alive && peak <= 100 * 1024);
    // Example: 20000 bytes in 60 s make 20000 a minute, within the 65536 allowed.
    addRow(scenario, "log bytes a minute", format("%.0f (%llu in %.0f s)", double(logBytes) * 60.0 / ran,
                                                 static_cast<unsigned long long>(logBytes), ran),
           "<= 64 KiB", double(logBytes) * 60.0 / ran <= 64 * 1024);
    if (added)
        addNote(scenario, "log bytes a minute, second half",
                format("%.0f", double(client.logBytes() - logAtHalf) * 60.0 / std::max(ran - half, 1.0)));
    addRow(scenario, "\"error 24\" in the log", format("%zu", failures), "none", failures == 0);
    addNote(scenario, "most descriptors open", format("%d", mostFds.load()));
    addRow(scenario, "LIST calls not answered", format("%zu of %zu", calls.unanswered, calls.count), "none",
           calls.count > 0 && calls.unanswered == 0);
    const std::optional<double> seen = lister.seenAfter();
    addRow(scenario, "hub added halfway listed after",
           !good ? std::string("the hub did not start")
                 : seen ? format("%.1f s", *seen) : format("not listed in %.0f s", lister.watchingFor()),
           "<= 10 s", seen && *seen <= 10.0);

    std::string how;
    double took = 0;
    if (!alive) {
        how = "not measured: " + client.death(start, "the run began");
    } else {
        const auto asked = Clock::now();
        const Ask a = client.ask("EXIT", 10);
        how = client.ended(30);
        took = secondsSince(asked);
        if (!trimmed(a.reply).empty())
            how += " (EXIT replied \"" + firstLine(a.reply) + "\")";
    }
    const bool cleanly = alive && how.rfind("exited", 0) == 0;
    addRow(scenario, "EXIT to the end", cleanly ? format("%.2f s (%s)", took, how.c_str()) : how, "<= 5 s",
           cleanly && took <= 5.0);
}

// --- hubs at the bound of connected hubs ----------------------------------------

// The bound cases' settings, from the environment (TAZ_FLOOD_QUICK shortens them).
struct BoundSettings {
    // More hubs than the client has places.
    int hubs = 300;
    double churnSeconds = 240;
    double staySeconds = 180;
    double refresh = 5;       // AutoRefreshLookupPeriod
    double sessionMin = 0.5;  // a churning hub ends its session after this
    double sessionMax = 10;   // to this many seconds
    rlim_t fileLimit = 1024;  // the client's soft and hard open-file limit: 256 places

    static BoundSettings fromEnvironment()
    {
        BoundSettings b;
        // Quick mode shortens only the two durations.
        if (envNumber("TAZ_FLOOD_QUICK", 0) != 0) {
            b.churnSeconds = 60;
            b.staySeconds = 60;
        }
        b.hubs = static_cast<int>(envNumber("TAZ_FLOOD_BOUND_HUBS", b.hubs));
        b.churnSeconds = envNumber("TAZ_FLOOD_BOUND_CHURN_SECONDS", b.churnSeconds);
        b.staySeconds = envNumber("TAZ_FLOOD_BOUND_STAY_SECONDS", b.staySeconds);
        b.refresh = envNumber("TAZ_FLOOD_BOUND_REFRESH", b.refresh);
        b.fileLimit = static_cast<rlim_t>(envNumber("TAZ_FLOOD_BOUND_FILE_LIMIT", double(b.fileLimit)));
        return b;
    }
};

// Sorts a copy: {1, 5, 3, 9} gives (3 + 5) / 2 = 4, {1, 5, 3} gives 3, and an empty list gives 0.
double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `count` fake hubs on 127.0.0.1 (TLS with `cert`), none with devices; null
// when one did not start. The bench's own open-file limit is raised first.
std::vector<std::unique_ptr<fakehub::FakeHub>> startBoundHubs(int count, const fakehub::TestCertificate* cert)
{
    // Raised so the bench can hold 300 listening hubs and their connections.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::unique_ptr<fakehub::FakeHub>> hubs;
    for (int i = 0; i < count; ++i) {
        fakehub::FakeHub::Options options;
        // Named bound000, bound001 and so on, so each hub has an identity of its own in the
        // client.
        options.hello = helloOf(format("bound%03d", i));
        options.recordTransfers = false;
        options.recordPayloads = false;
        if (cert != nullptr) {
            options.tlsCertFile = cert->certFile;
            options.tlsKeyFile = cert->keyFile;
        }
        auto hub = std::make_unique<fakehub::FakeHub>(options);
        if (!hub->start()) {
            std::printf("  hub %d did not start\n", i);
            // At a failure, the hubs already started are destroyed with the vector, and the empty
            // result tells the caller.
            return {};
        }
        hubs.push_back(std::move(hub));
    }
    return hubs;
}

// The client under the bound cases' open-file limit; false when it did not start.
bool startBoundClient(ClientRun& client, const BoundSettings& b, const std::string& scenario, std::string config)
{
    // The refresh period goes into [General], beside AutoFind.
    config.replace(config.find("AutoFind=0\n"), 11,
                   format("AutoFind=0\nAutoRefreshLookupPeriod=%.0f\n", b.refresh));
    std::printf("  cap: %s\n", client.capKind().c_str());
    // Soft and hard limits are both set to fileLimit, for this start only.
    g_fileLimit = rlimit{b.fileLimit, b.fileLimit};
    const bool started = client.start(config);
    g_fileLimit = rlimit{0, 0};
    if (!started) {
        std::printf("  the client did not start\n");
        client.keepLog();
        return false;
    }
    std::istringstream limits(readFile("/proc/" + std::to_string(client.pid()) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0)
            addNote(scenario, "open-file limit of the client", trimmed(line.substr(14)));
    const std::string log = readFile(client.dir() + "/client.log");
    // The first log line containing "holds " is quoted as the client's own account of its places.
    const size_t at = log.find("holds ");
    if (at != std::string::npos)
        addNote(scenario, "places (from the log)", log.substr(at, log.find('\n', at) - at));
    return true;
}

// Counts of "Maximum number of server connections exceeded" lines and log bytes.
void boundLogFigures(ClientRun& client, const std::string& scenario, double ran)
{
    // Counts the lines in the whole log. The byte rate is the whole log over the run's time,
    // start-up included.
    const std::string log = readFile(client.dir() + "/client.log");
    size_t lines = 0;
    for (size_t at = log.find("Maximum number of server connections exceeded"); at != std::string::npos;
         at = log.find("Maximum number of server connections exceeded", at + 1))
        ++lines;
    addNote(scenario, "\"Maximum number ... exceeded\" lines", format("%zu", lines));
    addNote(scenario, "log bytes a minute", format("%.0f", double(client.logBytes()) * 60.0 / ran));
}

// Hubs that each end their session 0.5-10 s after the client's ClientReady,
// more of them than the client's places, refreshed every 5 s: each hub's
// share of the sessions.
void boundChurnRun()
{
    const BoundSettings b = BoundSettings::fromEnvironment();
    const std::string scenario = "bound churn";
    std::printf("\n== %s: %d hubs ending their sessions after %.1f-%.0f s, open-file limit %llu, refresh %.0f s, "
                "for %.0f s ==\n",
                scenario.c_str(), b.hubs, b.sessionMin, b.sessionMax, static_cast<unsigned long long>(b.fileLimit),
                b.refresh, b.churnSeconds);
    auto hubs = startBoundHubs(b.hubs, nullptr);
    if (hubs.empty())
        return;

    // Every session's end, as the hub's ClientReady handler schedules it.
    struct Ending {
        size_t hub;
        int connection;
        Clock::time_point at;
    };
    std::mutex endingsMutex;
    std::vector<Ending> endings;
    std::vector<std::atomic<int>> sessions(hubs.size());
    // The fixed seed gives the same sequence of session lengths on every run; which hub draws
    // which length depends on the order in which sessions start.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> length(b.sessionMin, b.sessionMax);
    for (size_t i = 0; i < hubs.size(); ++i) {
        // Each ClientReady counts a session for the hub and schedules its end at a random time
        // 0.5-10 s later. random and length are used only under endingsMutex, which every hub's
        // handler shares.
        hubs[i]->setHandler(fakehub::msg::ClientReady, [&, i](fakehub::FakeHub&, const Message& m) {
            ++sessions[i];
            std::lock_guard<std::mutex> lock(endingsMutex);
            const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(length(random)));
            endings.push_back({i, m.connectionId, at});
            return false; // the default reaction goes on
        });
    }
    std::atomic<bool> stopEnding{false};
    // Every 20 ms the endings now due are taken out under the lock and closed after it is
    // released, so no close runs while the lock is held.
    std::thread ender([&] {
        while (!stopEnding) {
            std::vector<Ending> due;
            {
                std::lock_guard<std::mutex> lock(endingsMutex);
                const auto now = Clock::now();
                for (auto it = endings.begin(); it != endings.end();) {
                    if (it->at <= now) {
                        due.push_back(*it);
                        it = endings.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (const Ending& e : due)
                hubs[e.hub]->closeConnection(false, e.connection);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::vector<uint16_t> ports;
    for (const auto& hub : hubs)
        ports.push_back(hub->port());
    ClientRun client(Settings::fromEnvironment(), "bound-churn");
    if (!startBoundClient(client, b, scenario, manualConfig(ports, 0))) {
        stopEnding = true;
        ender.join();
        return;
    }
    client.resetPeak();
    const auto start = Clock::now();
    double half = 0;
    // Sessions per hub at the halfway mark, for the figures of the second half.
    std::vector<int> atHalf(hubs.size(), 0);
    while (secondsSince(start) < b.churnSeconds && client.alive()) {
        if (half == 0 && secondsSince(start) >= b.churnSeconds / 2) {
            half = secondsSince(start);
            for (size_t i = 0; i < hubs.size(); ++i)
                atHalf[i] = sessions[i].load();
        }
        sleepSeconds(0.25);
    }
    const double ran = secondsSince(start);
    const bool alive = client.alive();
    // The ender stops once the time is up, and sessions started after that are not ended by it.
    stopEnding = true;
    ender.join();

    std::vector<double> perHub, secondHalf, connects, refused;
    for (size_t i = 0; i < hubs.size(); ++i) {
        const int n = sessions[i].load();
        perHub.push_back(n);
        secondHalf.push_back(n - atHalf[i]);
        connects.push_back(static_cast<double>(hubs[i]->connectionCount()));
        // Connects that never reached ClientReady: turned away, or closed before the greeting
        // finished.
        refused.push_back(static_cast<double>(hubs[i]->connectionCount()) - n);
    }
    const auto fewest = *std::min_element(perHub.begin(), perHub.end());
    const double median = medianOf(perHub);
    const auto none = std::count(perHub.begin(), perHub.end(), 0.0);
    // Hubs under a quarter of the median; with a median of 12, such a hub had fewer than 3
    // sessions.
    const auto underQuarter =
        std::count_if(perHub.begin(), perHub.end(), [&](double n) { return n < median / 4; });
    addRow(scenario, "sessions per hub: fewest / median",
           format("%.0f / %.1f (most %.0f; %ld hubs under a quarter of the median, %ld with none)%s", fewest, median,
                  *std::max_element(perHub.begin(), perHub.end()), long(underQuarter), long(none),
                  alive ? "" : ", the client died"),
           ">= a quarter", alive && median > 0 && fewest >= median / 4);
    const double halfMedian = medianOf(secondHalf);
    addNote(scenario, "second half: fewest / median",
            format("%.0f / %.1f", *std::min_element(secondHalf.begin(), secondHalf.end()), halfMedian));
    addNote(scenario, "sessions in all", format("%.0f in %.0f s", std::accumulate(perHub.begin(), perHub.end(), 0.0), ran));
    addNote(scenario, "connects per hub: fewest / median / most",
            format("%.0f / %.1f / %.0f", *std::min_element(connects.begin(), connects.end()), medianOf(connects),
                   *std::max_element(connects.begin(), connects.end())));
    addNote(scenario, "connects without a session: all / most to one hub",
            format("%.0f / %.0f", std::accumulate(refused.begin(), refused.end(), 0.0),
                   *std::max_element(refused.begin(), refused.end())));
    addNote(scenario, "peak RSS", mib(client.peakKiB()));
    boundLogFigures(client, scenario, ran);
    if (alive) {
        client.ask("EXIT", 10);
        addNote(scenario, "EXIT", client.ended(30));
    }
}

// TLS hubs that keep their sessions, more of them than the client's places:
// how often the client connects to a hub past the bound.
void boundStayRun()
{
    const BoundSettings b = BoundSettings::fromEnvironment();
    const std::string scenario = "bound tls";
    std::printf("\n== %s: %d TLS hubs that stay, open-file limit %llu, refresh %.0f s, for %.0f s ==\n",
                scenario.c_str(), b.hubs, static_cast<unsigned long long>(b.fileLimit), b.refresh, b.staySeconds);
    // The certificate goes into a fresh directory, which is removed at the end.
    char pattern[] = "/var/tmp/taz-bench/bound-cert-XXXXXX";
    mkdir("/var/tmp/taz-bench", 0755);
    const char* certDir = mkdtemp(pattern);
    fakehub::TestCertificate cert;
    std::string error;
    if (certDir == nullptr || !fakehub::TestCertificate::generate(certDir, cert, "fakehub", &error)) {
        std::printf("  no certificate: %s\n", error.c_str());
        return;
    }
    auto hubs = startBoundHubs(b.hubs, &cert);
    std::vector<uint16_t> ports;
    std::string sslPorts;
    for (const auto& hub : hubs) {
        ports.push_back(hub->port());
        // Every hub's port goes into SSLPort, so the client speaks TLS to each.
        sslPorts += (sslPorts.empty() ? "" : ",") + std::to_string(hub->port());
    }
    std::string config = manualConfig(ports, 0);
    config.replace(config.find("AutoFind=0\n"), 11, "AutoFind=0\nSSLPort=" + sslPorts + "\n");
    ClientRun client(Settings::fromEnvironment(), "bound-tls");
    // An empty hubs list means a hub did not start.
    if (hubs.empty() || !startBoundClient(client, b, scenario, config)) {
        std::filesystem::remove_all(certDir);
        return;
    }
    const auto start = Clock::now();
    while (secondsSince(start) < b.staySeconds && client.alive())
        sleepSeconds(0.25);
    const double ran = secondsSince(start);
    const bool alive = client.alive();

    size_t withSession = 0;
    double mostConnects = 0, mostHandshakes = 0, pastConnects = 0, pastHandshakes = 0;
    size_t past = 0;
    for (const auto& hub : hubs) {
        // A hub with an open connection that has seen ClientReady holds a place; every other hub
        // counts as past the bound.
        if (hub->openConnectionCount() > 0 && hub->count(fakehub::msg::ClientReady) > 0) {
            ++withSession;
            continue;
        }
        ++past;
        const double c = static_cast<double>(hub->connectionCount());
        const double h = static_cast<double>(hub->handshakeCount());
        mostConnects = std::max(mostConnects, c);
        mostHandshakes = std::max(mostHandshakes, h);
        pastConnects += c;
        pastHandshakes += h;
    }
    const double minutes = ran / 60.0;
    addNote(scenario, "hubs in session at the end / past the bound", format("%zu / %zu", withSession, past));
    // Example: over 180 s, the busiest hub past the bound had 2 connects, 2 / 3 = 0.67 a minute,
    // which is met. At least one hub must also hold a session.
    addRow(scenario, "connects a minute to a hub past it",
           format("most %.2f (%.0f in %.0f s); all %zu: %.0f connects, %.0f TLS handshakes%s", mostConnects / minutes,
                  mostConnects, ran, past, pastConnects, pastHandshakes, alive ? "" : ", the client died"),
           "<= 1", alive && withSession > 0 && mostConnects / minutes <= 1.0);
    addNote(scenario, "TLS handshakes a minute, most to one such hub", format("%.2f", mostHandshakes / minutes));
    addNote(scenario, "peak RSS", mib(client.peakKiB()));
    boundLogFigures(client, scenario, ran);
    if (alive) {
        client.ask("EXIT", 10);
        addNote(scenario, "EXIT", client.ended(30));
    }
    hubs.clear();
    std::filesystem::remove_all(certDir);
}

// --- reverse: hubs that connect to the client at once ------------------------

// Brings loopback up in this thread's network namespace.
bool loopbackUp()
{
    // A new network namespace starts with its loopback down; this reads lo's flags and adds
    // IFF_UP.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// A TcpExt counter of this thread's network namespace; -1 when absent.
long long tcpExtCounter(const std::string& name)
{
    // /proc/thread-self/net shows the calling thread's namespace, which after unshare is the run's
    // own. The file holds pairs of lines, names then values, and the TcpExt pair is searched for
    // `name`.
    std::istringstream netstat(readFile("/proc/thread-self/net/netstat"));
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string key;
        std::string value;
        while (n >> key && v >> value)
            if (key == name)
                return std::atoll(value.c_str());
    }
    return -1;
}

// The backlog of the listener on `port` as `ss` shows it (Send-Q of a listener).
std::string listenerBacklog(uint16_t port)
{
    // -H drops the header, -l keeps listeners, -t keeps TCP and -n gives numbers. For a listener,
    // the third field (Send-Q) is its backlog. The shell popen starts is forked from this thread
    // and so sees its namespace. "?" when nothing could be read.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return "?";
    char line[512] = "";
    const bool read = std::fgets(line, sizeof(line), out) != nullptr;
    pclose(out);
    std::istringstream fields(read ? line : "");
    std::string state;
    std::string recvQ;
    std::string sendQ;
    fields >> state >> recvQ >> sendQ;
    return sendQ.empty() ? "?" : sendQ;
}

// One hub that connects to the client from an address of its own, and comes
// back a second after the client has dropped it. It waits for the client's
// greeting as long as its connection stays open. A mute one answers the pings
// and never greets.
class ReverseHub {
public:
    // Mute hubs are named mutehubNNN and connect from 127.4.x.y; the others are revhubNNN from
    // 127.3.x.y, so the two kinds never share an address. The hub only connects out (listen
    // false), and a mute one sends no ServerHello.
    ReverseHub(int n, uint16_t clientPort, bool mute = false)
        : m_name(format(mute ? "mutehub%03d" : "revhub%03d", n)),
          m_from(addressText(loopbackAddress(mute ? 4 : 3, n))), m_clientPort(clientPort)
    {
        fakehub::FakeHub::Options options;
        options.listen = false;
        options.hello = helloOf(m_name);
        options.autoServerHello = !mute;
        options.recordTransfers = false;
        options.recordPayloads = false;
        m_hub = std::make_unique<fakehub::FakeHub>(options);
    }
    ~ReverseHub() { stop(); }

    // Connects once `go` is set, and again after each drop, until stop().
    void start(const std::atomic<bool>& go)
    {
        // The thread waits for `go` in 1 ms steps. After that, whenever the hub has no open
        // connection it connects again, one second after the last connection ended (the first
        // connect goes at once), checking every 50 ms.
        m_thread = std::thread([this, &go] {
            while (!go && !m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!m_stop) {
                if (m_hub->openConnectionCount() == 0) {
                    if (m_connects > 0)
                        sleepFor(1.0);
                    if (m_stop)
                        break;
                    ++m_connects;
                    m_hub->connectTo("127.0.0.1", m_clientPort, std::chrono::seconds(30), m_from);
                }
                sleepFor(0.05);
            }
        });
    }
    void stop()
    {
        // Stops the thread first, then the hub it drives.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_hub->stop();
    }

    const std::string& name() const { return m_name; }
    int connects() const { return m_connects; }
    // Connected, and still waiting for the client's greeting.
    bool waitingForGreeting() const { return m_hub->openConnectionCount() > 0 && !m_hub->clientHello(-1); }

private:
    static std::string addressText(uint32_t address)
    {
        in_addr a{};
        a.s_addr = htonl(address);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, text, sizeof(text));
        return text;
    }
    void sleepFor(double seconds) const
    {
        // Waits in 10 ms steps, so stop() is not held up by the one-second pause.
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (!m_stop && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const std::string m_name;
    const std::string m_from;
    const uint16_t m_clientPort;
    std::unique_ptr<fakehub::FakeHub> m_hub;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connects{0};
};

// Places for hubs under an open-file limit of 128 (16) less goodhub's.
constexpr int kShortPlaces = 15;

size_t countLines(const std::string& text, const std::string& what)
{
    // Counts non-overlapping occurrences; the "ERROR :Maximum ..." lines also match the shorter
    // text.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// `hubs` hubs connect at once; LIST is asked every half second until all are
// listed or `seconds` have passed. fileLimit 0: the bench's own. `mute` hubs
// that never greet connect half a second before the others.
void reverseHubsRun(const Settings& s, rlim_t fileLimit, double seconds, int mute = 0)
{
    // A file limit marks the short runs, which keep watching after every hub is listed.
    const bool short_ = fileLimit != 0;
    std::string scenario = short_ ? format("reverse, limit %llu", static_cast<unsigned long long>(fileLimit))
                                  : std::string("reverse");
    if (mute != 0)
        scenario += format(", %d mute", mute);
    std::printf("\n== %s: %d hubs connect to the reverse listener at once, watched for %.0f s ==\n", scenario.c_str(),
                s.reverseHubs, seconds);
    // The listen counters are the namespace's: this run has one of its own.
    if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
        std::printf("  no network namespace of its own: %s\n", strerror(errno));
        return;
    }
    auto good = startGoodHub();
    const uint16_t reversePort = freePort();
    ClientRun client(s, short_ ? "reverse-short" : "reverse");
    if (short_)
        g_fileLimit = rlimit{fileLimit, fileLimit};
    const bool started = startWithReverseListener(client, good.get(), reversePort);
    g_fileLimit = rlimit{0, 0};
    if (!started)
        return;
    // The backlog the client's listener got, as ss reports it.
    addNote(scenario, "listener backlog (ss Send-Q)", listenerBacklog(reversePort));
    std::vector<std::unique_ptr<ReverseHub>> muteHubs;
    std::atomic<bool> muteGo{false};
    // Mute hubs start at once, on their own flag; the others wait for `go`.
    for (int i = 0; i < mute; ++i) {
        muteHubs.push_back(std::make_unique<ReverseHub>(i, reversePort, true));
        muteHubs.back()->start(muteGo);
    }
    muteGo = true;
    std::vector<std::unique_ptr<ReverseHub>> hubs;
    for (int i = 0; i < s.reverseHubs; ++i)
        hubs.push_back(std::make_unique<ReverseHub>(i, reversePort));
    std::atomic<bool> go{false};
    for (auto& hub : hubs)
        hub->start(go);
    // With mute hubs, they get an extra half second; then every hub has half a second to reach its
    // wait.
    if (mute != 0)
        sleepSeconds(0.5);
    sleepSeconds(0.5); // every hub waits for the word
    // Counters read before the hubs connect; the figures reported are the differences.
    const long long overflowsBefore = tcpExtCounter("ListenOverflows");
    const long long dropsBefore = tcpExtCounter("ListenDrops");
    const uint64_t logBefore = client.logBytes();
    const auto start = Clock::now();
    go = true;

    // Counts only the greeting hubs, by name; mute hubs are not counted.
    const auto listedIn = [&](const std::string& reply) {
        int n = 0;
        for (const auto& hub : hubs)
            n += reply.find(hub->name() + ".local") != std::string::npos ? 1 : 0;
        return n;
    };
    std::optional<double> allListed;
    std::optional<double> placesFull; // in the short cases: every place to a hub that greets
    int listedAt60 = -1;
    int mostListed = 0;
    int lastListed = 0;
    size_t unanswered = 0;
    while (secondsSince(start) < seconds && client.alive()) {
        const Ask a = client.ask("LIST", 10);
        // An unanswered LIST is retried without the half-second pause.
        if (!a.answered) {
            ++unanswered;
            continue;
        }
        lastListed = listedIn(a.reply);
        mostListed = std::max(mostListed, lastListed);
        const double at = secondsSince(start);
        // The first answered LIST at or after 60 s.
        if (listedAt60 < 0 && at >= 60)
            listedAt60 = lastListed;
        // The first time every place (15, or the number of hubs if fewer) is held by hubs that
        // greet.
        if (lastListed == std::min(s.reverseHubs, kShortPlaces) && !placesFull)
            placesFull = at;
        // The full run stops at the first LIST that shows every hub; the short runs keep watching.
        if (lastListed == s.reverseHubs && !allListed) {
            allListed = at;
            if (!short_)
                break;
        }
        sleepSeconds(0.5);
    }
    const double watched = secondsSince(start);
    int waiting = 0;
    int connects = 0;
    for (const auto& hub : hubs) {
        waiting += hub->waitingForGreeting() ? 1 : 0;
        connects += hub->connects();
    }
    const long long overflows = tcpExtCounter("ListenOverflows") - overflowsBefore;
    const long long drops = tcpExtCounter("ListenDrops") - dropsBefore;
    const std::string whole = readFile(client.dir() + "/client.log");
    // Only what the client logged during this run's watch.
    const std::string log = logBefore < whole.size() ? whole.substr(logBefore) : std::string();
    const size_t refusals = countLines(log, "Maximum number of server connections exceeded");
    const size_t refusalErrors = countLines(log, "ERROR :Maximum number of server connections exceeded");
    const size_t greetingCloses = countLines(log, "has not greeted it within");
    if (!short_) {
        addRow(scenario, "all listed after",
               allListed ? format("%.1f s", *allListed)
                         : format("not within %.0f s: %d listed at the end%s", watched, lastListed,
                                  listedAt60 >= 0 ? format(", %d at 60 s", listedAt60).c_str() : ""),
               "<= 60 s", allListed && *allListed <= 60);
    } else if (mute != 0) {
        // Each place that a mute hub does not hold goes to a hub that greets.
        const int places = std::min(s.reverseHubs, kShortPlaces);
        // Example: with 100 hubs there are 15 places, and the row is met only when the last LIST
        // shows all 15 held by hubs that greet.
        addRow(scenario, "places held by hubs that greet",
               format("%d of %d at the end of %.0f s (%d at most; %s)", lastListed, places, watched, mostListed,
                      placesFull ? format("all after %.1f s", *placesFull).c_str() : "never all"),
               format("%d of %d", places, places), lastListed == places);
    } else {
        addNote(scenario, "listed", format("%d at most, %d at the end of %.0f s (places: see the log's limit line)",
                                           mostListed, lastListed, watched));
        // At most one refusal line per hub: 100 for 100 hubs.
        addRow(scenario, "refusal lines", format("%zu (%zu at ERROR) in %.0f s", refusals, refusalErrors, watched),
               format("<= %d (one a hub)", s.reverseHubs), refusals <= static_cast<size_t>(s.reverseHubs));
    }
    addNote(scenario, "listen overflows / drops", format("%lld / %lld", overflows, drops));
    addNote(scenario, "hubs connected, waiting for the greeting", format("%d at the end", waiting));
    addNote(scenario, "connections made by the hubs", format("%d", connects));
    if (!short_)
        addNote(scenario, "refusal lines", format("%zu", refusals));
    addNote(scenario, "closed for want of a greeting", format("%zu", greetingCloses));
    addNote(scenario, "log bytes", format("%llu", static_cast<unsigned long long>(client.logBytes() - logBefore)));
    if (unanswered != 0)
        addNote(scenario, "LIST not answered", format("%zu", unanswered));
    // Every hub stops before EXIT, so none keeps reconnecting.
    for (auto& hub : hubs)
        hub->stop();
    for (auto& hub : muteHubs)
        hub->stop();
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, "EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
}

// In a thread of its own: its network namespace goes with it.
void reverseRun(const Settings& s)
{
    // Each run gets a thread of its own: the namespace it unshares goes with the thread, and the
    // main thread stays in the bench's original namespace. The three runs: no limit, a limit of
    // 128, and 128 with 15 mute hubs.
    std::thread([&] { reverseHubsRun(s, 0, s.reverseSeconds); }).join();
    std::thread([&] { reverseHubsRun(s, 128, s.reverseShortSeconds); }).join();
    std::thread([&] { reverseHubsRun(s, 128, s.reverseShortSeconds, kShortPlaces); }).join();
}

// --- idle TLS hubs against idle plain ones ---------------------------------------

// What the client has done so far: its threads' voluntary context switches
// (its wake-ups) and its CPU time (user and system).
struct ClientActivity {
    // Voluntary context switches, summed over every thread.
    uint64_t wakeups = 0;
    double cpuSeconds = 0;
    int threads = 0;
};

ClientActivity clientActivity(pid_t pid)
{
    ClientActivity a;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (std::filesystem::directory_iterator it(base + "/task", error), end; !error && it != end;
         it.increment(error)) {
        // Reads each thread's status. "voluntary_ctxt_switches:" is 24 characters long, and the
        // nonvoluntary line does not start with it.
        std::istringstream status(readFile(it->path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                a.wakeups += std::strtoull(line.c_str() + 24, nullptr, 10);
        ++a.threads;
    }
    // utime and stime, the 14th and 15th fields, count every thread of the process.
    const std::string stat = readFile(base + "/stat");
    // The command name in parentheses can hold spaces or ')', so fields are read from after the
    // last ')'; the first field there is the 3rd.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd != std::string::npos) {
        std::istringstream fields(stat.substr(nameEnd + 1));
        std::string field;
        uint64_t ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::strtoull(field.c_str(), nullptr, 10);
        // Example: 250 ticks at 100 ticks a second are 2.5 s.
        a.cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    }
    return a;
}

struct IdleFigures {
    bool measured = false;
    double wakeupsPerHubSecond = 0;
    double cpuMsPerHubMinute = 0;
};

// `hubs` fake hubs (TLS with `cert`, else plain) that greet and then only
// answer pings and ping, all listed; the client's wake-ups and CPU over
// `seconds` once they have settled; then EXIT.
IdleFigures idleHubsRun(const Settings& s, const std::string& scenario, bool tls, int hubs, double seconds,
                        const fakehub::TestCertificate& cert)
{
    const std::string kind = tls ? "TLS" : "plain";
    const std::string prefix = tls ? "idletls" : "idleplain";
    IdleFigures figures;
    std::vector<std::unique_ptr<fakehub::FakeHub>> all;
    std::string manualHubs;
    std::string sslPorts;
    std::vector<std::string> names;
    // The hubs are named idletlsN or idleplainN; any hub that fails to start ends the run with the
    // figures unmeasured.
    for (int i = 0; i < hubs; ++i) {
        fakehub::FakeHub::Options options;
        options.hello = helloOf(prefix + std::to_string(i));
        options.recordTransfers = false;
        options.recordPayloads = false;
        if (tls) {
            options.tlsCertFile = cert.certFile;
            options.tlsKeyFile = cert.keyFile;
        }
        all.push_back(std::make_unique<fakehub::FakeHub>(options));
        if (!all.back()->start()) {
            std::printf("  a %s hub did not start\n", kind.c_str());
            return figures;
        }
        const std::string port = std::to_string(all.back()->port());
        manualHubs += (manualHubs.empty() ? "" : ",") + std::string("127.0.0.1:") + port;
        if (tls)
            sslPorts += (sslPorts.empty() ? "" : ",") + port;
        names.push_back(prefix + std::to_string(i) + ".local");
    }
    // Port 0 is no hub's: no plain hub is taken for TLS.
    const std::string config = "[General]\nAutoFind=0\nSSLPort=" + (tls ? sslPorts : std::string("0")) +
                               "\n[Settings]\nManualHubs=" + manualHubs + "\n";
    // One client run here for the plain hubs and another for TLS, each with its own cap and
    // directory.
    ClientRun client(s, "idle" + kind);
    std::printf("  %s: cap: %s\n", kind.c_str(), client.capKind().c_str());
    if (!client.start(config) || !client.waitListed(names, 120)) {
        std::printf("  the client did not list every %s hub\n", kind.c_str());
        client.keepLog();
        return figures;
    }
    sleepSeconds(5); // past the handshakes and the first pings
    const ClientActivity before = clientActivity(client.pid());
    const auto start = Clock::now();
    while (secondsSince(start) < seconds && client.alive())
        sleepSeconds(0.2);
    const ClientActivity after = clientActivity(client.pid());
    const double took = secondsSince(start);
    if (!client.alive()) {
        addRow(scenario, kind + ": client", client.death(start, "the measurement's start"), "stays up", false);
        return figures;
    }
    // Every hub must still be listed after the quiet period, within 10 s.
    const bool listed = client.waitListed(names, 10);
    addRow(scenario, kind + ": every hub still listed", listed ? "yes" : "no", "yes", listed);
    figures.measured = true;
    // Example: 12000 wake-ups in 60 s with 100 hubs give 2.0 a second per hub; 0.6 s of CPU gives
    // 0.6 * 1000 * 60 / 60 / 100 = 6 ms a minute per hub.
    figures.wakeupsPerHubSecond = double(after.wakeups - before.wakeups) / took / hubs;
    figures.cpuMsPerHubMinute = (after.cpuSeconds - before.cpuSeconds) * 1000.0 * 60.0 / took / hubs;
    addNote(scenario, kind + ": client in all",
            format("%.0f wake-ups, %.2f s CPU in %.1f s; %d threads (%d before)", double(after.wakeups - before.wakeups),
                   after.cpuSeconds - before.cpuSeconds, took, after.threads, before.threads));
    addNote(scenario, kind + ": wake-ups a second per hub", format("%.2f", figures.wakeupsPerHubSecond));
    addNote(scenario, kind + ": CPU a minute per hub", format("%.2f ms", figures.cpuMsPerHubMinute));
    const auto exitAsked = Clock::now();
    client.ask("EXIT", 10);
    const std::string how = client.ended(30);
    addNote(scenario, kind + ": EXIT", how + format(" after %.2f s", secondsSince(exitAsked)));
    return figures;
}

// Idle TLS hubs against as many idle plain ones, one client run each: what
// a hub costs the client while nothing but the keep-alive passes.
void idleTlsRun(const Settings& s)
{
    const std::string scenario = "idle TLS hubs";
    const bool quick = envNumber("TAZ_FLOOD_QUICK", 0) != 0;
    // Hub count and duration come from TAZ_FLOOD_IDLE_HUBS and TAZ_FLOOD_IDLE_SECONDS; quick mode
    // shortens the default duration to 15 s.
    const int hubs = static_cast<int>(envNumber("TAZ_FLOOD_IDLE_HUBS", 100));
    const double seconds = envNumber("TAZ_FLOOD_IDLE_SECONDS", quick ? 15 : 60);
    std::printf("\n== %s: %d idle TLS hubs against %d idle plain ones, %.0f s each ==\n", scenario.c_str(), hubs,
                hubs, seconds);
    char dir[] = "/var/tmp/taz-bench/idle-cert-XXXXXX";
    mkdir("/var/tmp/taz-bench", 0755);
    fakehub::TestCertificate cert;
    std::string error;
    if (mkdtemp(dir) == nullptr || !fakehub::TestCertificate::generate(dir, cert, "fakehub", &error)) {
        std::printf("  no certificate: %s\n", error.c_str());
        return;
    }
    // Plain first, then TLS, with the same count and time; only the TLS run uses the certificate.
    const IdleFigures plain = idleHubsRun(s, scenario, false, hubs, seconds, cert);
    const IdleFigures tls = idleHubsRun(s, scenario, true, hubs, seconds, cert);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // A plain rate of 0 leaves no ratio to take, so the row counts as not measured.
    if (!plain.measured || !tls.measured || plain.wakeupsPerHubSecond <= 0) {
        addRow(scenario, "TLS wake-ups per hub vs plain", "not measured", "<= 1.5x", false);
        return;
    }
    // Example: 3.0 against 2.0 wake-ups a second is 1.50x, just within the target.
    const double ratio = tls.wakeupsPerHubSecond / plain.wakeupsPerHubSecond;
    addRow(scenario, "TLS wake-ups per hub vs plain",
           format("%.2fx (%.2f against %.2f a second)", ratio, tls.wakeupsPerHubSecond, plain.wakeupsPerHubSecond),
           "<= 1.5x", ratio <= 1.5);
    addNote(scenario, "TLS CPU per hub vs plain",
            format("%.2fx (%.2f against %.2f ms a minute)", tls.cpuMsPerHubMinute / plain.cpuMsPerHubMinute,
                   tls.cpuMsPerHubMinute, plain.cpuMsPerHubMinute));
}

void printTable()
{
    // The last column holds the verdict; notes, which have none, are left out.
    std::printf("\n%-16s %-34s %-58s %-22s %s\n", "case", "figure", "value", "target", "");
    for (const Row& r : g_rows) {
        if (!r.met)
            continue;
        std::printf("%-16s %-34s %-58s %-22s %s\n", r.scenario.c_str(), r.figure.c_str(), r.value.c_str(),
                    r.target.c_str(), *r.met ? "met" : "NOT MET");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before the root test, because the writer runs as nobody and would otherwise be
    // turned away.
    if (argc > 1 && std::strcmp(argv[1], "--pipe-writer") == 0)
        return pipeWriterMain(argc, argv);
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i)
        cases.push_back(argv[i]);
    // Every name is checked before any case runs, so a mistyped case ends the bench before any
    // case starts.
    const std::vector<std::string> known = {"one", "new", "frames", "churn", "noread", "texts", "texts-raw", "pipes",
                                           "manytexts", "fds", "bound-churn", "bound-tls", "reverse", "idletls"};
    if (cases.empty())
        cases = known;
    for (const std::string& c : cases)
        if (std::find(known.begin(), known.end(), c) == known.end()) {
            std::fprintf(stderr, "usage: bench_flood [one|new|frames|churn|noread|texts|texts-raw|pipes|manytexts|fds|"
                                 "bound-churn|bound-tls|reverse|idletls ...]\n");
            return 2;
        }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_flood needs root (namespaces and a memory cgroup)\n");
        return 2;
    }
    // A client that closes a connection mid-send then makes the sending thread's send fail with
    // EPIPE instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    const Settings s = Settings::fromEnvironment();
    std::printf("flood %.1f s, after %.1f s, SIGTERM at %.1f s, late device at %.1f s; %d frame hubs for %.1f s; "
                "%d connections; cap %.0f MiB\n",
                s.floodSeconds, s.afterSeconds, s.sigtermAt, s.lateAt, s.frameHubs, s.frameSeconds, s.connections,
                s.capMiB);
    for (const std::string& c : cases) {
        // one and new each run the flood case, then the SIGTERM case.
        if (c == "one" || c == "new") {
            floodRun(s, c == "new");
            sigtermRun(s, c == "new");
        } else if (c == "frames") {
            framesRun(s);
        } else if (c == "churn") {
            churnRun(s);
        } else if (c == "noread") {
            noreadRun(s);
        } else if (c == "texts" || c == "texts-raw") {
            textsRun(s, c == "texts-raw", std::nullopt);
            textsRun(s, c == "texts-raw", s.textSigtermAt);
        } else if (c == "manytexts") {
            manyTextsRun(s);
        } else if (c == "fds") {
            // First a soft limit of 1024 with hard 524288, as a systemd service gets, then a low
            // 128.
            fdsRun(s, 1024, 524288);
            fdsRun(s, 128, 128);
        } else if (c == "bound-churn") {
            boundChurnRun();
        } else if (c == "bound-tls") {
            boundStayRun();
        } else if (c == "reverse") {
            reverseRun(s);
        } else if (c == "idletls") {
            idleTlsRun(s);
        } else {
            // The one known case left, pipes: first with EXIT, then with SIGTERM.
            pipesRun(s, false);
            pipesRun(s, true);
        }
    }
    // Prints every row with a verdict, after the last case.
    printTable();
    return 0;
}
