#include "support/PacedProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The proxy's own sockets take little: what the link has not carried waits
// in the sender's socket.
constexpr int kSmallBuffer = 4096;
// The link takes a piece of at most this size whenever it has sent the last one.
constexpr size_t kPiece = 512;

void smallReceiveBuffer(int fd)
{
    const int size = kSmallBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// One direction of the link.
struct Direction {
    int from = -1;
    int to = -1;
    Clock::time_point sendingUntil{}; // the piece taken last is on the wire until then
    struct Piece {
        Clock::time_point arrives;
        std::vector<uint8_t> bytes;
        size_t written = 0;
    };
    std::deque<Piece> onTheWay;
    std::deque<uint8_t> held; // a relay's: taken from `from`, not yet on the link
    bool ended = false; // `from` has closed: the link ends once the rest is delivered
};

} // namespace

PacedProxy::PacedProxy(uint16_t targetPort, size_t bytesPerSecond, std::chrono::milliseconds delay, size_t holdBytes)
    : targetPort_(targetPort), bytesPerSecond_(std::max<size_t>(bytesPerSecond, 1)), delay_(delay), holdBytes_(holdBytes)
{
}

PacedProxy::~PacedProxy() { stop(); }

bool PacedProxy::start()
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    if (holdBytes_ == 0)
        smallReceiveBuffer(listenFd_); // the accepted socket inherits it
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 1) != 0
        || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void PacedProxy::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void PacedProxy::run()
{
    int client = -1;
    while (!stop_ && client < 0) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0)
        return;
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holdBytes_ == 0)
        smallReceiveBuffer(target);
    const sockaddr_in a = loopback(targetPort_);
    if (target < 0 || connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (target >= 0)
            ::close(target);
        return;
    }
    for (int fd : {client, target}) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Direction ways[2];
    ways[0].from = client;
    ways[0].to = target;
    ways[1].from = target;
    ways[1].to = client;
    const auto perPiece = [this](size_t bytes) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(bytesPerSecond_)));
    };
    bool broken = false;
    while (!stop_ && !broken) {
        const auto now = Clock::now();
        pollfd fds[4];
        int count = 0;
        auto next = now + std::chrono::milliseconds(20);
        for (int i = 0; i < 2 && !broken; ++i) {
            Direction& w = ways[i];
            if (!carrying_[i])
                continue;
            // Deliver what has arrived.
            while (!w.onTheWay.empty() && w.onTheWay.front().arrives <= now) {
                Direction::Piece& piece = w.onTheWay.front();
                const ssize_t n = send(w.to, piece.bytes.data() + piece.written, piece.bytes.size() - piece.written,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) {
                    broken = true;
                    break;
                }
                if (n <= 0) {
                    fds[count++] = {w.to, POLLOUT, 0};
                    break;
                }
                piece.written += static_cast<size_t>(n);
                delivered_[i] += static_cast<uint64_t>(n);
                if (piece.written == piece.bytes.size())
                    w.onTheWay.pop_front();
            }
            if (!w.onTheWay.empty())
                next = std::min(next, w.onTheWay.front().arrives);
            // A relay takes what it can hold at once.
            while (holdBytes_ > 0 && !w.ended && w.held.size() < holdBytes_) {
                uint8_t bytes[65536];
                const ssize_t n = recv(w.from, bytes, std::min(sizeof bytes, holdBytes_ - w.held.size()), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    w.ended = true;
                } else if (n < 0) {
                    fds[count++] = {w.from, POLLIN, 0};
                    break;
                } else {
                    w.held.insert(w.held.end(), bytes, bytes + n);
                }
            }
            if (w.ended && w.onTheWay.empty() && w.held.empty()) {
                broken = true;
                break;
            }
            if (holdBytes_ > 0) {
                // Put the next piece of what it holds on the link once the last one is on its way.
                if (w.sendingUntil > now) {
                    next = std::min(next, w.sendingUntil);
                } else if (!w.held.empty()) {
                    const size_t size = std::min(kPiece, w.held.size());
                    std::vector<uint8_t> bytes(w.held.begin(), w.held.begin() + static_cast<std::ptrdiff_t>(size));
                    w.held.erase(w.held.begin(), w.held.begin() + static_cast<std::ptrdiff_t>(size));
                    w.sendingUntil = now + perPiece(size);
                    w.onTheWay.push_back({w.sendingUntil + delay_, std::move(bytes), 0});
                    next = std::min(next, w.sendingUntil);
                }
                continue;
            }
            // Take the next piece once the last one is on its way.
            if (w.ended)
                continue;
            if (w.sendingUntil <= now) {
                std::vector<uint8_t> bytes(kPiece);
                const ssize_t n = recv(w.from, bytes.data(), bytes.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    w.ended = true;
                    continue;
                }
                if (n > 0) {
                    bytes.resize(static_cast<size_t>(n));
                    w.sendingUntil = now + perPiece(bytes.size());
                    w.onTheWay.push_back({w.sendingUntil + delay_, std::move(bytes), 0});
                    next = std::min(next, w.sendingUntil);
                } else {
                    fds[count++] = {w.from, POLLIN, 0};
                }
            } else {
                next = std::min(next, w.sendingUntil);
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::clamp<long long>(wait, 0, 20)));
    }
    ::close(client);
    ::close(target);
}
