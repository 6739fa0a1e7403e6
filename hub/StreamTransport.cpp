#include "hub/StreamTransport.h"

#include "hub/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// sendmsg() takes at most this many pieces per call here.
constexpr int kMaxPieces = 64;

// Waits for what `result` (a WouldBlock) asks for: true to call again, else
// false with `result` turned into how the loop ends.
bool waitForSocket(const StreamTransport& transport, const StopSignal& stop, IoResult& result)
{
    const int fd = result.waitFor != 0 ? transport.socketFd() : -1;
    switch (stop.wait(fd, result.waitFor, result.recheckMs)) {
    case StopSignal::Wait::Ready:
    case StopSignal::Wait::TimedOut:
        return true;
    case StopSignal::Wait::Stopped:
        result = IoResult{IoResult::Status::Closed};
        return false;
    case StopSignal::Wait::Failed:
        result.status = IoResult::Status::Failed;
        result.error = errno;
        return false;
    }
    return false;
}

} // namespace

IoResult readExact(StreamTransport& transport, const StopSignal& stop, uint8_t* buffer, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (stop.raised())
            return IoResult{IoResult::Status::Closed};
        const size_t chunk = std::min(n - got, static_cast<size_t>(INT_MAX));
        IoResult result = transport.readSome(buffer + got, chunk);
        if (result.status == IoResult::Status::Done) {
            got += result.bytes;
            continue;
        }
        if (result.status == IoResult::Status::WouldBlock && waitForSocket(transport, stop, result))
            continue;
        return result;
    }
    IoResult done;
    done.bytes = n;
    return done;
}

IoResult writeAll(StreamTransport& transport, const StopSignal& stop, const std::vector<iovec>& pieces, size_t& written,
                  bool wait, WriteProgress progress)
{
    size_t total = 0;
    for (const iovec& piece : pieces)
        total += piece.iov_len;
    while (written < total) {
        iovec window[kMaxPieces];
        int count = 0;
        size_t at = 0;
        for (const iovec& piece : pieces) {
            if (count == kMaxPieces)
                break;
            if (at + piece.iov_len > written) {
                const size_t skip = written > at ? written - at : 0;
                window[count].iov_base = static_cast<uint8_t*>(piece.iov_base) + skip;
                window[count].iov_len = piece.iov_len - skip;
                ++count;
            }
            at += piece.iov_len;
        }
        IoResult result = transport.writeSome(window, count);
        if (result.status == IoResult::Status::Done) {
            written += result.bytes;
            if (progress)
                progress(true);
            continue;
        }
        if (result.status == IoResult::Status::WouldBlock && progress)
            progress(false);
        if (result.status == IoResult::Status::WouldBlock && wait && waitForSocket(transport, stop, result))
            continue;
        return result;
    }
    IoResult done;
    done.bytes = total;
    return done;
}
