#include "usb/SocketVhciPlatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void putBigEndian32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t bigEndian32(const uint8_t* at)
{
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

std::vector<uint8_t> framed(std::vector<uint8_t> body)
{
    std::vector<uint8_t> bytes(SocketVhciPlatform::lengthBytes + body.size());
    putBigEndian32(bytes.data(), static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), bytes.begin() + SocketVhciPlatform::lengthBytes);
    return bytes;
}

VhciPlatform::Io failed(VhciPlatform::Io::Outcome outcome, int error)
{
    VhciPlatform::Io io;
    io.outcome = outcome;
    io.error = error;
    return io;
}

// Receives exactly size bytes before the end; false with errno set otherwise
// (ETIMEDOUT when time ran out, ECONNRESET when the peer closed early).
bool receiveExactly(int fd, uint8_t* bytes, size_t size, Clock::time_point end)
{
    size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (ready == 0)
            continue; // the loop head reports the time-out
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends all bytes; the first send carries the descriptor when there is one.
// The socket's send time-out bounds each send.
bool sendAll(int fd, const std::vector<uint8_t>& bytes, int passedFd)
{
    size_t done = 0;
    bool descriptorSent = passedFd < 0;
    while (done < bytes.size()) {
        iovec part{const_cast<uint8_t*>(bytes.data() + done), bytes.size() - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (!descriptorSent) {
            std::memset(control, 0, sizeof(control));
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &passedFd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        descriptorSent = true;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SocketVhciPlatform::SocketVhciPlatform(const std::string& socketPath_, std::chrono::milliseconds limit_)
    : socketPath(socketPath_), limit(limit_)
{
}

// ---- the wire format ----

std::vector<uint8_t> SocketVhciPlatform::encodeRequest(Request kind, const std::string& line)
{
    std::vector<uint8_t> body;
    body.reserve(1 + line.size());
    body.push_back(static_cast<uint8_t>(kind));
    body.insert(body.end(), line.begin(), line.end());
    return framed(std::move(body));
}

std::vector<uint8_t> SocketVhciPlatform::encodeAnswer(const Answer& answer)
{
    std::vector<uint8_t> body(answerFixedBytes);
    body[0] = static_cast<uint8_t>(answer.io.outcome);
    putBigEndian32(&body[1], static_cast<uint32_t>(answer.io.error));
    body.insert(body.end(), answer.text.begin(), answer.text.end());
    return framed(std::move(body));
}

long SocketVhciPlatform::bodyLength(const uint8_t* bytes, size_t size)
{
    if (size < lengthBytes)
        return -1;
    const uint32_t length = bigEndian32(bytes);
    return length > maxBody ? -1 : static_cast<long>(length);
}

bool SocketVhciPlatform::decodeRequest(const uint8_t* body, size_t size, Request* kind, std::string* line)
{
    if (size < 1)
        return false;
    if (body[0] != static_cast<uint8_t>(Request::Status) && body[0] != static_cast<uint8_t>(Request::Attach) &&
        body[0] != static_cast<uint8_t>(Request::Detach))
        return false;
    *kind = static_cast<Request>(body[0]);
    line->assign(reinterpret_cast<const char*>(body + 1), size - 1);
    return true;
}

bool SocketVhciPlatform::decodeAnswer(const uint8_t* body, size_t size, Answer* answer)
{
    if (size < answerFixedBytes)
        return false;
    if (body[0] > static_cast<uint8_t>(Io::Outcome::IoFailed))
        return false;
    answer->io.outcome = static_cast<Io::Outcome>(body[0]);
    answer->io.error = static_cast<int>(bigEndian32(body + 1));
    answer->text.assign(reinterpret_cast<const char*>(body + answerFixedBytes), size - answerFixedBytes);
    return true;
}

std::string SocketVhciPlatform::encodeStatusTexts(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts) {
        uint8_t length[lengthBytes];
        putBigEndian32(length, static_cast<uint32_t>(text.size()));
        out.append(reinterpret_cast<const char*>(length), lengthBytes);
        out += text;
    }
    return out;
}

bool SocketVhciPlatform::decodeStatusTexts(const std::string& text, std::vector<std::string>* texts)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at < lengthBytes)
            return false;
        const uint32_t length = bigEndian32(reinterpret_cast<const uint8_t*>(text.data() + at));
        at += lengthBytes;
        if (length > text.size() - at)
            return false;
        out.push_back(text.substr(at, length));
        at += length;
    }
    *texts = std::move(out);
    return true;
}

int SocketVhciPlatform::attachSocket(const std::string& line)
{
    unsigned port = 0;
    int fd = -1;
    unsigned devid = 0;
    unsigned speed = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%u %d %u %u%c", &port, &fd, &devid, &speed, &rest) != 4 || fd < 0)
        return -1;
    return fd;
}

// ---- the operations ----

VhciPlatform::Io SocketVhciPlatform::exchange(Request kind, const std::string& line, int passedFd, std::string* text)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
        return failed(Io::Outcome::OpenFailed, ENAMETOOLONG);
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failed(Io::Outcome::OpenFailed, errno);
    const auto end = Clock::now() + limit;
    // Bounds the connect (a full backlog) and every send.
    timeval sendLimit{};
    sendLimit.tv_sec = static_cast<time_t>(limit.count() / 1000);
    sendLimit.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(Io::Outcome::OpenFailed, error);
    }

    Io io;
    uint8_t lengthField[lengthBytes];
    std::vector<uint8_t> body;
    Answer answer;
    if (!sendAll(fd, encodeRequest(kind, line), passedFd) || !receiveExactly(fd, lengthField, lengthBytes, end)) {
        io = failed(Io::Outcome::IoFailed, errno);
    } else {
        const long length = bodyLength(lengthField, lengthBytes);
        if (length < 0) {
            io = failed(Io::Outcome::IoFailed, EPROTO);
        } else {
            body.resize(static_cast<size_t>(length));
            if (!receiveExactly(fd, body.data(), body.size(), end))
                io = failed(Io::Outcome::IoFailed, errno);
            else if (!decodeAnswer(body.data(), body.size(), &answer))
                io = failed(Io::Outcome::IoFailed, EPROTO);
            else
                io = answer.io;
        }
    }
    ::close(fd);
    if (io.ok() && text != nullptr)
        *text = std::move(answer.text);
    return io;
}

VhciPlatform::Io SocketVhciPlatform::readStatus(std::vector<std::string>* texts)
{
    std::string all;
    const Io io = exchange(Request::Status, std::string(), -1, &all);
    if (!io.ok())
        return io;
    std::vector<std::string> read;
    if (!decodeStatusTexts(all, &read))
        return failed(Io::Outcome::IoFailed, EPROTO);
    // As reading the status files: none, or an empty one, is a failure.
    if (read.empty())
        return failed(Io::Outcome::IoFailed, 0);
    for (const std::string& text : read) {
        if (text.empty())
            return failed(Io::Outcome::IoFailed, 0);
    }
    *texts = std::move(read);
    return io;
}

VhciPlatform::Io SocketVhciPlatform::writeAttach(const std::string& line)
{
    const int fd = attachSocket(line);
    if (fd < 0)
        return failed(Io::Outcome::IoFailed, EINVAL);
    return exchange(Request::Attach, line, fd, nullptr);
}

VhciPlatform::Io SocketVhciPlatform::writeDetach(const std::string& line)
{
    return exchange(Request::Detach, line, -1, nullptr);
}

void SocketVhciPlatform::setDebugLevel(bool, const wxString&) {}
