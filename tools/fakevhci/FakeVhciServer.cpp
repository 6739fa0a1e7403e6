#include "fakevhci/FakeVhciServer.h"

#include "usb/SocketVhciPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string systemError(const char* call)
{
    const int error = errno;
    return std::string(call) + " failed, error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

} // namespace

FakeVhciServer::FakeVhciServer(FakeVhci& vhci_, const std::string& path, std::chrono::milliseconds limit_)
    : vhci(vhci_), socketPath(path), limit(limit_)
{
}

FakeVhciServer::~FakeVhciServer() { stop(); }

bool FakeVhciServer::start()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        addError("socket path too long: " + socketPath);
        return false;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        addError(systemError("socket"));
        return false;
    }
    ::unlink(socketPath.c_str());
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listenFd, 8) != 0) {
        addError(systemError("bind/listen"));
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    serveThread = std::thread([this] { serveThreadRoutine(); });
    return true;
}

void FakeVhciServer::stop()
{
    if (listenFd < 0)
        return;
    // Shutting the listener down ends a waiting accept.
    ::shutdown(listenFd, SHUT_RDWR);
    if (serveThread.joinable())
        serveThread.join();
    ::close(listenFd);
    listenFd = -1;
    ::unlink(socketPath.c_str());
}

void FakeVhciServer::serveThreadRoutine()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // stop() shut the listener down
        }
        serveConnection(fd);
        ::close(fd);
    }
}

bool FakeVhciServer::receiveExactly(int fd, uint8_t* bytes, size_t size, std::chrono::steady_clock::time_point end,
                                    int* passed)
{
    size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0)
            continue;
        iovec part{bytes + done, size - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0)
            return false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fdPassed = -1;
                std::memcpy(&fdPassed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                // One descriptor per request: later ones are let go.
                if (*passed < 0)
                    *passed = fdPassed;
                else
                    ::close(fdPassed);
            }
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void FakeVhciServer::serveConnection(int fd)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int passed = -1;
    uint8_t lengthField[SocketVhciPlatform::lengthBytes];
    if (!receiveExactly(fd, lengthField, sizeof(lengthField), end, &passed)) {
        if (passed >= 0)
            ::close(passed);
        addError("request without its length");
        return;
    }
    const long length = SocketVhciPlatform::bodyLength(lengthField, sizeof(lengthField));
    std::vector<uint8_t> body(length < 0 ? 0 : static_cast<size_t>(length));
    SocketVhciPlatform::Request kind{};
    std::string line;
    if (length < 0 || !receiveExactly(fd, body.data(), body.size(), end, &passed) ||
        !SocketVhciPlatform::decodeRequest(body.data(), body.size(), &kind, &line)) {
        if (passed >= 0)
            ::close(passed);
        addError("malformed request");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(Received{static_cast<int>(kind), line, passed >= 0});
    }

    SocketVhciPlatform::Answer answer;
    switch (kind) {
    case SocketVhciPlatform::Request::Status: {
        std::vector<std::string> texts;
        answer.io = vhci.readStatus(&texts);
        if (answer.io.ok())
            answer.text = SocketVhciPlatform::encodeStatusTexts(texts);
        break;
    }
    case SocketVhciPlatform::Request::Attach:
        if (passed < 0) {
            answer.io.outcome = VhciPlatform::Io::Outcome::IoFailed;
            answer.io.error = EBADF;
            break;
        }
        // The line names the socket by the client's number, which the status
        // shows; the fake takes the descriptor that came with it.
        answer.io = vhci.writeAttachWithSocket(line, passed);
        break;
    case SocketVhciPlatform::Request::Detach:
        answer.io = vhci.writeDetach(line);
        break;
    }
    // The fake holds its own reference now (or refused the socket).
    if (passed >= 0)
        ::close(passed);
    if (!answer.io.ok())
        answer.text.clear();

    const std::vector<uint8_t> bytes = SocketVhciPlatform::encodeAnswer(answer);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            addError(systemError("send"));
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

void FakeVhciServer::addError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(text);
}

std::vector<FakeVhciServer::Received> FakeVhciServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<std::string> FakeVhciServer::errors()
{
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
}
