/*
 * Stands in for the kernel's vhci_hcd driver: a port table that attach and detach lines change,
 * status texts and a sysfs-like tree built from that table, and the kernel's end of each attached
 * port's USB/IP stream. Attach duplicates the caller's stream socket into a port. sendSubmit and
 * sendUnlink record each request in sentRequests before sending it on that socket, and readReply
 * matches each RET_SUBMIT or RET_UNLINK reply back to its record. Protocol breaches are collected
 * for takeErrors instead of thrown, and requests a detach gives back are collected for
 * takeGivenBack. failNext arms a one-shot failure that the next status read, attach or detach
 * returns instead of acting. The mutex guards the table, the records and the logs, while socket
 * I/O runs outside it on a shared copy of the port's Socket.
 */
#include "fakevhci/FakeVhci.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writes v big-endian, the USB/IP byte order, into the four bytes from at; the vector must already
// hold at + 4 bytes, as the encoders size it first.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    out[at] = static_cast<uint8_t>(v >> 24);
    out[at + 1] = static_cast<uint8_t>(v >> 16);
    out[at + 2] = static_cast<uint8_t>(v >> 8);
    out[at + 3] = static_cast<uint8_t>(v);
}

// Reads four big-endian bytes back into a host value, the inverse of put32.
uint32_t get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

// The current layout has per controller an hs hub then an ss hub of portsPerHub ports each, the
// older a single hub: 2 controllers with 8 ports per hub give 32 ports, the older layout with 8
// gives 8.
FakeVhci::FakeVhci(Layout layout)
    : shape(layout), ports(layout.current ? layout.controllers * 2 * layout.portsPerHub : layout.portsPerHub)
{
}

FakeVhci::~FakeVhci() = default;

// Each Socket owns the duplicate made at attach and closes it when the last shared copy goes, so a
// reader holding one from portSocket keeps a valid descriptor after release.
FakeVhci::Socket::~Socket() { ::close(fd); }

// With 8 ports per hub, controller 1 port 3 is 1 * 16 + 3 = 19; the older layout ignores the
// controller.
unsigned FakeVhci::hsPort(unsigned controller, unsigned i) const
{
    return shape.current ? controller * 2 * shape.portsPerHub + i : i;
}

// The ss hub follows the controller's hs hub: controller 1 port 3 with 8 ports per hub is 16 + 8 +
// 3 = 27.
unsigned FakeVhci::ssPort(unsigned controller, unsigned i) const
{
    return controller * 2 * shape.portsPerHub + shape.portsPerHub + i;
}

// Odd hub numbers are ss hubs: with 8 ports per hub port 10 is in hub 1 (ss), port 20 in hub 2
// (controller 1's hs). The older layout has no ss ports.
bool FakeVhci::isSuperSpeedPort(unsigned port) const
{
    return shape.current && (port / shape.portsPerHub) % 2 == 1;
}

uint64_t FakeVhci::requestKey(unsigned port, uint32_t seqnum) const
{
    // Each root hub numbers its requests on its own, as the kernel's vhci_hcd does.
    const uint64_t hub = shape.current ? port / shape.portsPerHub : 0;
    // Hub in the high half, seqnum in the low: port 10 seqnum 5 with 8 ports per hub is (1 << 32)
    // | 5. writeDetach gets the seqnum back by cutting a key to 32 bits.
    return hub << 32 | seqnum;
}

std::string FakeVhci::busid(unsigned port) const
{
    // Each root hub is a bus of its own: usb1, usb2 for controller 0's hs and ss hubs, ...
    const unsigned bus = shape.current ? port / shape.portsPerHub + 1 : 1;
    // Port 10 with 8 ports per hub gives bus 2, root hub port 3, so "2-3".
    return std::to_string(bus) + "-" + std::to_string(port % shape.portsPerHub + 1);
}

// Callers hold the mutex. A failure is erased when taken, so only the next call of that operation
// fails.
bool FakeVhci::takeFailure(Operation operation, Io* io)
{
    const auto it = failures.find(operation);
    if (it == failures.end())
        return false;
    *io = it->second;
    failures.erase(it);
    return true;
}

void FakeVhci::failNext(Operation operation, Io::Outcome outcome, int error)
{
    std::lock_guard<std::mutex> lock(mutex);
    Io io;
    io.outcome = outcome;
    io.error = error;
    // A second call before the failure is taken replaces the first rather than queueing behind it.
    failures[operation] = io;
}

void FakeVhci::setStatusOverride(const char* text)
{
    // Null ends the override, so texts come from the port table again.
    if (text == nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        statusOverridden = false;
        statusOverride.clear();
        return;
    }
    setStatusOverride(std::vector<std::string>{text});
}

void FakeVhci::setStatusOverride(const std::vector<std::string>& texts)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty vector is kept as an override too; readStatus then reports OpenFailed.
    statusOverridden = true;
    statusOverride = texts;
}

// Marks a port used without a socket, so waitUntilAttached never sees it and no stream can run on
// it; non-ss ports get speed 3. at() throws for a port outside the table.
void FakeVhci::occupyPort(unsigned port, uint32_t devid, uint32_t sockfd)
{
    std::lock_guard<std::mutex> lock(mutex);
    Port& p = ports.at(port);
    p.status = statusUsed;
    p.devid = devid;
    p.sockfd = sockfd;
    p.speed = isSuperSpeedPort(port) ? speedSuper : 3;
    changed.notify_all();
}

void FakeVhci::setPortState(unsigned port, uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex);
    ports.at(port).status = status;
    changed.notify_all();
}

// Callers hold the mutex. The older layout gives one text for all ports; the current one gives one
// text per controller, with each line showing the global port index. Used ports show their devid,
// speed, sockfd and busid, free ones zero fields and 0-0.
std::vector<std::string> FakeVhci::portTexts()
{
    std::vector<std::string> texts;
    char line[128];
    if (!shape.current) {
        std::string text = "prt sta spd bus dev socket           local_busid\n";
        for (size_t i = 0; i < ports.size(); ++i) {
            const Port& port = ports[i];
            if (port.status == statusUsed)
                // bus and dev in one field, and a kernel pointer for the socket
                std::snprintf(line, sizeof(line), "%03u %03u %03u %08x %016llx %s\n", static_cast<unsigned>(i),
                              port.status, port.speed, port.devid, 0xffff888000000000ull + 0x40ull * port.sockfd,
                              busid(static_cast<unsigned>(i)).c_str());
            else
                std::snprintf(line, sizeof(line), "%03u %03u 000 000 000 0000000000000000 0-0\n",
                              static_cast<unsigned>(i), port.status);
            text += line;
        }
        texts.push_back(text);
        return texts;
    }
    const unsigned perController = 2 * shape.portsPerHub;
    for (unsigned c = 0; c < shape.controllers; ++c) {
        std::string text = "hub port sta spd dev      sockfd local_busid\n";
        // Controller c covers the 2n ports from c * 2n: with n 8, controller 1 lists ports 16 to
        // 31.
        for (unsigned i = c * perController; i < (c + 1) * perController; ++i) {
            const Port& port = ports[i];
            const char* hub = isSuperSpeedPort(i) ? "ss" : "hs";
            if (port.status == statusUsed)
                std::snprintf(line, sizeof(line), "%s  %04u %03u %03u %08x %06u %s\n", hub, i, port.status,
                              port.speed, port.devid, port.sockfd, busid(i).c_str());
            else
                std::snprintf(line, sizeof(line), "%s  %04u %03u 000 00000000 000000 0-0\n", hub, i, port.status);
            text += line;
        }
        texts.push_back(text);
    }
    return texts;
}

std::vector<std::string> FakeVhci::statusTexts()
{
    std::lock_guard<std::mutex> lock(mutex);
    // When set, the override replaces the table's texts entirely.
    return statusOverridden ? statusOverride : portTexts();
}

VhciPlatform::Io FakeVhci::readStatus(std::vector<std::string>* texts)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        Io io;
        // An armed status failure is returned before any text is built, and texts stays untouched.
        if (takeFailure(Operation::Status, &io))
            return io;
    }
    // statusTexts takes the mutex itself, so the scope above must end first; locking a std::mutex
    // twice in one thread is undefined.
    std::vector<std::string> all = statusTexts();
    Io io;
    for (const std::string& text : all) {
        if (text.empty())
            io.outcome = Io::Outcome::IoFailed; // as a read that returns nothing
    }
    // No texts at all reads as a status file that could not be opened.
    if (all.empty())
        io.outcome = Io::Outcome::OpenFailed;
    // texts is only replaced when at least one text exists and none is empty.
    if (io.ok())
        *texts = std::move(all);
    return io;
}

namespace {

// Each refusal is a failed write carrying an errno value, as a rejected sysfs write would be.
VhciPlatform::Io refused(int error)
{
    VhciPlatform::Io io;
    io.outcome = VhciPlatform::Io::Outcome::IoFailed;
    io.error = error;
    return io;
}

} // namespace

VhciPlatform::Io FakeVhci::writeAttach(const std::string& line)
{
    unsigned port = 0;
    int fd = -1;
    unsigned devid = 0;
    unsigned speed = 0;
    char rest = 0;
    // The descriptor is the line's second field; a line not of exactly four numbers gets -1, which
    // writeAttachWithSocket refuses with EINVAL after logging the line.
    if (std::sscanf(line.c_str(), "%u %d %u %u%c", &port, &fd, &devid, &speed, &rest) != 4)
        fd = -1;
    return writeAttachWithSocket(line, fd);
}

VhciPlatform::Io FakeVhci::writeAttachWithSocket(const std::string& line, int socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    Io io;
    if (takeFailure(Operation::Attach, &io))
        return io;
    // The line is logged before any check, so refused lines also appear in attachLines; only an
    // armed failure keeps a line out.
    attaches.push_back(line);
    unsigned port = 0;
    unsigned sockfd = 0;
    unsigned devid = 0;
    unsigned speed = 0;
    // rest catches anything after the fourth number, even a trailing space or newline, since %c
    // skips no whitespace; sscanf then returns 5 and the line is refused.
    char rest = 0;
    // Four numbers, nothing else.
    if (std::sscanf(line.c_str(), "%u %u %u %u%c", &port, &sockfd, &devid, &speed, &rest) != 4)
        return refused(EINVAL);
    // USB_SPEED_LOW .. USB_SPEED_SUPER
    if (speed < 1 || speed > speedSuper)
        return refused(EINVAL);
    unsigned target = port;
    if (shape.current) {
        // The kernel: controller port / 2n, hub by the speed, root hub port port % n.
        const unsigned n = shape.portsPerHub;
        // With n 8, port 19 is controller 1 and root hub port 3; speed super puts it at 27, any
        // slower speed at 19.
        const unsigned controller = port / (2 * n);
        if (controller >= shape.controllers)
            return refused(EINVAL);
        target = speed == speedSuper ? ssPort(controller, port % n) : hsPort(controller, port % n);
    } else if (port >= ports.size()) {
        return refused(EINVAL);
    }
    // The kernel looks the number up in the writer's table and wants a stream socket.
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (socket < 0 || ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return refused(EINVAL);
    // A port already used, by attach or occupyPort, is refused with EBUSY.
    if (ports[target].status != statusFree)
        return refused(EBUSY);
    // It takes its own reference to the socket.
    const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return refused(errno);
    Port& p = ports[target];
    p.status = statusUsed;
    // The port keeps the duplicate, so the caller may close its own descriptor right after the
    // write; sockfd keeps the number from the line for the status text.
    p.socket = std::make_shared<Socket>(own);
    p.sockfd = sockfd;
    p.devid = devid;
    p.speed = speed;
    // Wakes waitUntilAttached, which waits for exactly this socket.
    changed.notify_all();
    return io;
}

// Callers hold the mutex.
void FakeVhci::release(Port& port)
{
    // The kernel shuts its end down and lets the socket go; a kernel-side call
    // still using it wakes up and closes it as it ends.
    if (port.socket)
        ::shutdown(port.socket->fd, SHUT_RDWR);
    // A default Port drops the table's share of the Socket; its descriptor closes once no reader
    // holds a copy.
    port = Port();
    // Wakes both waitUntilDetached and waitUntilAttached.
    changed.notify_all();
}

VhciPlatform::Io FakeVhci::writeDetach(const std::string& line)
{
    // What the bridge wrote before the detach is read as the kernel would.
    unsigned detached = 0;
    char trailing = 0;
    // Draining runs before the lock, because readReplyFrom takes it itself, and before the
    // armed-failure check, so it happens even when the detach then fails.
    if (std::sscanf(line.c_str(), "%u%c", &detached, &trailing) == 1) {
        if (const std::shared_ptr<Socket> socket = portSocket(detached)) {
            // Everything is on the socket already: only what is there now is read.
            pollfd waiting{socket->fd, POLLIN, 0};
            // Replies read here retire their requests, so only requests truly left unanswered are
            // given back below; the zero-wait poll stops as soon as nothing more is readable, and
            // a rejected reply ends the loop too.
            Reply reply;
            while (::poll(&waiting, 1, 0) > 0
                   && readReplyFrom(detached, socket->fd, &reply, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
                ;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    Io io;
    if (takeFailure(Operation::Detach, &io))
        return io;
    detaches.push_back(line);
    unsigned port = 0;
    // A free port or an index past the table is refused with EINVAL, after the line has been
    // logged.
    char rest = 0;
    // The port number names the controller, the hub and the root hub port alike.
    if (std::sscanf(line.c_str(), "%u%c", &port, &rest) != 1 || port >= ports.size()
        || ports[port].status == statusFree)
        return refused(EINVAL);
    // As the kernel does, the port's requests that wait for an answer are
    // given back with the port.
    for (auto it = sentRequests.begin(); it != sentRequests.end();) {
        if (it->second.port == port) {
            // The key's low 32 bits are the seqnum; waiting unlinks on the port are given back as
            // well as submits.
            givenBack.push_back(static_cast<uint32_t>(it->first));
            it = sentRequests.erase(it);
        } else {
            ++it;
        }
    }
    release(ports[port]);
    return io;
}

// Unlike writeDetach, nothing goes to givenBack and no line is logged; at() throws for a port
// outside the table only after the erase loop.
void FakeVhci::dropPort(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The kernel gives the port's requests back by itself: nobody owes an answer.
    for (auto it = sentRequests.begin(); it != sentRequests.end();)
        it = it->second.port == port ? sentRequests.erase(it) : std::next(it);
    release(ports.at(port));
}

// Builds a tree shaped like the driver's sysfs entries under root, which must exist: the current
// layout makes vhci_hcd.0 to vhci_hcd.(controllers - 1), the older one vhci_hcd, and only the
// first gets attach, detach, nports and the status files.
bool FakeVhci::writeSysfsTree(const std::string& root)
{
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Texts are copied under the lock; the files are written without it.
        texts = statusOverridden ? statusOverride : portTexts();
    }
    const auto writeFile = [](const std::string& path, const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // A failing fclose also fails the write, since buffered bytes may not have reached the
        // file.
        return std::fclose(file) == 0 && written;
    };
    const std::string owner = root + (shape.current ? "/vhci_hcd.0" : "/vhci_hcd");
    bool ok = true;
    for (unsigned c = 0; c < (shape.current ? shape.controllers : 1u); ++c) {
        const std::string directory = shape.current ? root + "/vhci_hcd." + std::to_string(c) : owner;
        // ok comes last in each && so every step still runs after an earlier one failed; an
        // existing directory counts as made.
        ok = (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) && ok;
    }
    ok = writeFile(owner + "/attach", "") && ok;
    ok = writeFile(owner + "/detach", "") && ok;
    if (shape.current)
        ok = writeFile(owner + "/nports", std::to_string(ports.size()) + "\n") && ok;
    for (size_t i = 0; i < texts.size(); ++i)
        ok = writeFile(owner + (i == 0 ? "/status" : "/status." + std::to_string(i)), texts[i]) && ok;
    return ok;
}

void FakeVhci::setDebugLevel(bool debugOn, const wxString& marker)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Records each call, with its marker as UTF-8, for debugCalls.
    debugs.emplace_back(debugOn, std::string(marker.utf8_str()));
}

std::vector<std::string> FakeVhci::attachLines()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so the caller can read it while other threads keep logging.
    return attaches;
}

std::vector<std::string> FakeVhci::detachLines()
{
    std::lock_guard<std::mutex> lock(mutex);
    return detaches;
}

std::vector<std::pair<bool, std::string>> FakeVhci::debugCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return debugs;
}

bool FakeVhci::portUsed(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    return ports.at(port).status == statusUsed;
}

uint32_t FakeVhci::portDevid(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    return ports.at(port).devid;
}

uint32_t FakeVhci::portSpeed(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    return ports.at(port).speed;
}

uint32_t FakeVhci::portSockfd(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    return ports.at(port).sockfd;
}

std::vector<unsigned> FakeVhci::usedPorts()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<unsigned> used;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].status == statusUsed)
            used.push_back(static_cast<unsigned>(i));
    }
    return used;
}

bool FakeVhci::waitUntilAttached(unsigned port, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Waits for a socket, not for the used status, so a port marked by occupyPort never satisfies
    // it; false means the limit passed.
    return changed.wait_for(lock, limit, [&] { return ports.at(port).socket != nullptr; });
}

bool FakeVhci::waitUntilDetached(unsigned port, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // release resets the port and notifies, which wakes this wait; false means the limit passed
    // first.
    return changed.wait_for(lock, limit, [&] { return ports.at(port).status == statusFree; });
}

std::shared_ptr<FakeVhci::Socket> FakeVhci::portSocket(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Out-of-range ports give null instead of throwing, so writeDetach may pass any parsed number.
    return port < ports.size() ? ports[port].socket : nullptr;
}

std::vector<uint8_t> FakeVhci::encodeSubmit(const Submit& submit)
{
    // Out data follows the header only for direction 0 with a non-zero buffer length, sized by
    // outData, not transferBufferLength: a 64-byte out transfer with two iso packets makes 48 + 64
    // + 32 = 144 bytes.
    const size_t out = submit.direction == 0 && submit.transferBufferLength > 0 ? submit.outData.size() : 0;
    std::vector<uint8_t> bytes(48 + out + submit.isoPackets.size() * 16, 0);
    put32(bytes, 0, 1);
    put32(bytes, 4, submit.seqnum);
    put32(bytes, 8, submit.devid);
    put32(bytes, 12, submit.direction);
    put32(bytes, 16, submit.ep);
    put32(bytes, 20, submit.transferFlags);
    put32(bytes, 24, static_cast<uint32_t>(submit.transferBufferLength));
    put32(bytes, 28, static_cast<uint32_t>(submit.startFrame));
    put32(bytes, 32, static_cast<uint32_t>(submit.numberOfPackets));
    put32(bytes, 36, static_cast<uint32_t>(submit.interval));
    // setup must hold at least 8 bytes.
    std::memcpy(&bytes[40], submit.setup.data(), 8);
    if (out != 0)
        std::memcpy(&bytes[48], submit.outData.data(), out);
    size_t at = 48 + out;
    for (const IsoPacket& packet : submit.isoPackets) {
        put32(bytes, at, packet.offset);
        put32(bytes, at + 4, packet.length);
        put32(bytes, at + 8, packet.actualLength);
        put32(bytes, at + 12, static_cast<uint32_t>(packet.status));
        at += 16;
    }
    return bytes;
}

std::vector<uint8_t> FakeVhci::encodeUnlink(uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                                            uint32_t unlinkSeqnum)
{
    // Command 2 with the seqnum to cancel at offset 20; the rest of the 48 bytes stay zero.
    std::vector<uint8_t> bytes(48, 0);
    put32(bytes, 0, 2);
    put32(bytes, 4, seqnum);
    put32(bytes, 8, devid);
    put32(bytes, 12, direction);
    put32(bytes, 16, ep);
    put32(bytes, 20, unlinkSeqnum);
    return bytes;
}

bool FakeVhci::sendRaw(unsigned port, const std::vector<uint8_t>& bytes)
{
    // Runs without the mutex on a shared copy of the Socket, so a blocked send does not hold up
    // the table.
    const std::shared_ptr<Socket> socket = portSocket(port);
    if (!socket)
        return false;
    const int fd = socket->fd;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a
        // short send loops on the rest.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FakeVhci::sendSubmit(unsigned port, const Submit& submit)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        SentRequest sent;
        sent.port = port;
        sent.direction = submit.direction;
        sent.transferBufferLength = submit.transferBufferLength;
        sent.numberOfPackets = submit.numberOfPackets;
        sent.isoPackets = submit.isoPackets;
        // Recorded before sending, so a reply arriving at once finds its request; clearing the
        // answered mark makes a reused seqnum count as new. The record stays even if the send
        // fails.
        sentRequests[requestKey(port, submit.seqnum)] = sent;
        answered.erase(requestKey(port, submit.seqnum));
    }
    return sendRaw(port, encodeSubmit(submit));
}

bool FakeVhci::sendUnlink(unsigned port, uint32_t seqnum, uint32_t devid, uint32_t direction, uint32_t ep,
                          uint32_t unlinkSeqnum)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        SentRequest sent;
        sent.port = port;
        sent.unlink = true;
        sent.unlinkSeqnum = unlinkSeqnum;
        // Flagged as an unlink, so only a RET_UNLINK may answer it.
        sentRequests[requestKey(port, seqnum)] = sent;
        answered.erase(requestKey(port, seqnum));
    }
    return sendRaw(port, encodeUnlink(seqnum, devid, direction, ep, unlinkSeqnum));
}

void FakeVhci::addError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    protocolErrors.push_back(text);
}

std::vector<std::string> FakeVhci::takeErrors()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    // Swapping empties the log, so each error is handed out once.
    out.swap(protocolErrors);
    return out;
}

std::vector<uint32_t> FakeVhci::takeGivenBack()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    out.swap(givenBack);
    return out;
}

size_t FakeVhci::unansweredCount(unsigned port)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Counts waiting unlinks as well as submits on the port.
    size_t count = 0;
    for (const auto& entry : sentRequests)
        count += entry.second.port == port ? 1 : 0;
    return count;
}

bool FakeVhci::readExactly(int fd, uint8_t* bytes, size_t size, std::chrono::steady_clock::time_point end)
{
    size_t done = 0;
    while (done < size) {
        // The wait left is recomputed each round from the fixed end; under a millisecond truncates
        // to 0 and fails.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        // Zero means the peer closed. Bytes read before a failure are lost, so a failed call
        // leaves the stream out of step.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FakeVhci::readReply(unsigned port, Reply* reply, std::chrono::milliseconds limit)
{
    const std::shared_ptr<Socket> socket = portSocket(port);
    if (!socket)
        return false;
    // The deadline covers the whole reply: header, data and iso descriptors.
    return readReplyFrom(port, socket->fd, reply, std::chrono::steady_clock::now() + limit);
}

bool FakeVhci::readReplyFrom(unsigned port, int fd, Reply* reply, std::chrono::steady_clock::time_point end)
{
    uint8_t header[48];
    if (!readExactly(fd, header, sizeof(header), end))
        return false;
    Reply out;
    out.command = get32(header);
    out.seqnum = get32(header + 4);
    out.devid = get32(header + 8);
    out.direction = get32(header + 12);
    out.ep = get32(header + 16);
    out.status = static_cast<int32_t>(get32(header + 20));
    const std::string seq = std::to_string(out.seqnum);
    // Only RET_SUBMIT (3) and RET_UNLINK (4) may come back; anything else means the framing is
    // lost, and nothing more is read.
    if (out.command != 3 && out.command != 4) {
        addError("bytes that are no reply (command " + std::to_string(out.command) + "): a reply was cut into");
        return false;
    }
    SentRequest request;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = sentRequests.find(requestKey(port, out.seqnum));
        // A reply must meet a waiting request of its own kind. Otherwise answered tells why:
        // absent means there is no record of the seqnum, true that an unlink gave it back, false
        // that it had its reply already. No payload is read, so the stream is out of step from
        // here.
        if (it == sentRequests.end() || it->second.unlink != (out.command == 4)) {
            const auto done = answered.find(requestKey(port, out.seqnum));
            if (done == answered.end())
                protocolErrors.push_back("reply for unknown seqnum " + seq);
            else if (done->second)
                protocolErrors.push_back("RET_SUBMIT " + seq + " after its RET_UNLINK");
            else
                protocolErrors.push_back("second reply for seqnum " + seq);
            return false; // the kernel resets the device: the stream is lost
        }
        request = it->second;
        sentRequests.erase(it);
        // false marks the request as answered by its own reply.
        answered[requestKey(port, out.seqnum)] = false;
        if (request.unlink) {
            // The kernel gives the request back with the unlink's status.
            const auto target = sentRequests.find(requestKey(port, request.unlinkSeqnum));
            // Only a submit still waiting is given back; if it was answered first, the unlink
            // changes nothing. A status of 0 is logged here, yet the request is still given back.
            if (target != sentRequests.end() && !target->second.unlink) {
                if (out.status == 0)
                    protocolErrors.push_back("RET_UNLINK " + seq + " of status 0 while request " +
                                             std::to_string(request.unlinkSeqnum) + " waits");
                sentRequests.erase(target);
                // true lets a late RET_SUBMIT for that request be named as coming after its
                // RET_UNLINK.
                answered[requestKey(port, request.unlinkSeqnum)] = true;
            }
        }
    }
    if (out.command == 3) {
        out.actualLength = static_cast<int32_t>(get32(header + 24));
        out.startFrame = static_cast<int32_t>(get32(header + 28));
        out.numberOfPackets = static_cast<int32_t>(get32(header + 32));
        out.errorCount = static_cast<int32_t>(get32(header + 36));
        // The request was retired above, so a reply rejected here still counts as answered.
        if (out.actualLength < 0 || out.actualLength > request.transferBufferLength) {
            addError("RET_SUBMIT " + seq + " with actual length " + std::to_string(out.actualLength) +
                     " for a buffer of " + std::to_string(request.transferBufferLength));
            return false;
        }
        // Data follows only for direction 1 (in) transfers with a non-zero actual length.
        if (request.direction == 1 && out.actualLength > 0) {
            out.data.resize(static_cast<size_t>(out.actualLength));
            if (!readExactly(fd, out.data.data(), out.data.size(), end))
                return false;
        }
        // Descriptors follow only when both request and reply carry packets; a count mismatch is
        // refused before any descriptor is read.
        if (request.numberOfPackets > 0 && out.numberOfPackets > 0) {
            if (out.numberOfPackets != request.numberOfPackets) {
                addError("RET_SUBMIT " + seq + " with " + std::to_string(out.numberOfPackets) + " packets for " +
                         std::to_string(request.numberOfPackets));
                return false;
            }
            std::vector<uint8_t> raw(static_cast<size_t>(out.numberOfPackets) * 16);
            if (!readExactly(fd, raw.data(), raw.size(), end))
                return false;
            // Summed in 64 bits: two packets of 100 and 28 need an actual length of 128. A packet
            // over its requested length, or a wrong sum, is logged but the reply is still
            // returned.
            uint64_t sum = 0;
            bool fits = true;
            for (size_t at = 0; at < raw.size(); at += 16) {
                const IsoPacket packet{get32(&raw[at]), get32(&raw[at + 4]), get32(&raw[at + 8]),
                                       static_cast<int32_t>(get32(&raw[at + 12]))};
                const size_t index = at / 16;
                if (index < request.isoPackets.size() && packet.actualLength > request.isoPackets[index].length)
                    fits = false;
                sum += packet.actualLength;
                out.isoPackets.push_back(packet);
            }
            if (!fits || sum != static_cast<uint64_t>(out.actualLength))
                addError("RET_SUBMIT " + seq + ": isochronous lengths do not add up");
        }
    }
    *reply = std::move(out);
    return true;
}

bool FakeVhci::silentFor(unsigned port, std::chrono::milliseconds time)
{
    const std::shared_ptr<Socket> socket = portSocket(port);
    if (!socket)
        return true;
    const int fd = socket->fd;
    pollfd waiting{fd, POLLIN, 0};
    // poll also reports a closed peer as readable, so a closed port is not silent; an error return
    // counts as not silent too.
    return ::poll(&waiting, 1, static_cast<int>(time.count())) == 0;
}

bool FakeVhci::stopReading(unsigned port)
{
    const std::shared_ptr<Socket> socket = portSocket(port);
    // Later reads on this end see end of stream; the port stays used and sending still works.
    return socket && ::shutdown(socket->fd, SHUT_RD) == 0;
}

bool FakeVhci::peerClosed(unsigned port, std::chrono::milliseconds limit)
{
    const std::shared_ptr<Socket> socket = portSocket(port);
    if (!socket)
        return false;
    const int fd = socket->fd;
    const auto end = std::chrono::steady_clock::now() + limit;
    // Pending bytes are read and dropped one at a time until recv returns 0 or an error, which
    // counts as closed; a timeout gives false.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        uint8_t byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n <= 0)
            return true;
    }
}
