#pragma once

// The peer's end of a named pipe in the command-pipe tests: a writer that
// waits for the reader, and a reader that takes all until the writers close.

#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

// Opens the FIFO for writing once a reader has it open. The descriptor is
// non-blocking; -1 when the open fails or no reader comes within the limit.
inline int openFifoWriter(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() > end)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads the non-blocking descriptor until its last writer has closed (or the
// limit passes); the raw bytes.
inline std::string readFifoUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EAGAIN)
            break;
    }
    return bytes;
}
