#pragma once

// The byte stream under a hub connection: the socket itself (PlainTransport)
// or TLS over it (TlsTransport). Both work on a non-blocking socket and never
// wait: where they would, they say which socket event to wait for. The two
// loops below do the waiting, in poll() on the socket and the connection's
// stop signal, for either transport.

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

class StopSignal;

struct IoResult {
    enum class Status {
        Done,       // `bytes` moved (the loops: all of them)
        WouldBlock, // wait for `waitFor` and call again (the same call, for TLS)
        Closed,     // the peer ended the stream (the loops: or the stop was raised)
        Failed,     // `error` and `tlsError` tell why
    };
    Status status = Status::Done;
    size_t bytes = 0;
    short waitFor = 0;  // WouldBlock: POLLIN or POLLOUT; 0: for nothing but the time
    int recheckMs = -1; // WouldBlock: the longest wait before calling again (-1: none)
    int returned = 0;   // Failed, WouldBlock: what the failing call returned
    int error = 0;      // Failed: errno after the failing call (or after poll())
    int tlsError = 0;   // SSL_get_error of the TLS call (SSL_ERROR_NONE when it moved bytes); 0 without TLS
};

class StreamTransport {
public:
    explicit StreamTransport(int socketFd) : socketFd_(socketFd) {}
    virtual ~StreamTransport() = default;
    StreamTransport(const StreamTransport&) = delete;
    StreamTransport& operator=(const StreamTransport&) = delete;

    // The socket that waits are for; the transport borrows it.
    int socketFd() const { return socketFd_; }

    // Reads up to `n` bytes (n > 0). Safe to call while another thread writes.
    virtual IoResult readSome(uint8_t* buffer, size_t n) = 0;
    // Writes from `count` pieces, possibly fewer bytes than they hold. After
    // WouldBlock, the next call must start with the same bytes. Safe to call
    // while another thread reads.
    virtual IoResult writeSome(const iovec* pieces, int count) = 0;

    // Whether writeSome takes several pieces in one call; when it does not,
    // the caller puts a batch of frames in one buffer.
    virtual bool gathers() const = 0;
    // Whether a write may raise SIGPIPE: the writing thread must hold it off.
    virtual bool writeMayRaiseSigpipe() const = 0;

    // Bytes read from and written to the socket so far (for TLS, the bytes
    // of the stream inside it). Any thread may read them.
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

protected:
    // Each counter has one writer at a time: the reader; whoever holds the write side.
    void countReceived(size_t n) { received_.store(received_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void countSent(size_t n) { sent_.store(sent_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }

private:
    const int socketFd_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
};

// Reads exactly `n` bytes: Done, or how the stream ended (Closed also when
// the stop signal was raised before or during the read).
IoResult readExact(StreamTransport& transport, const StopSignal& stop, uint8_t* buffer, size_t n);

// What writeAll tells of its progress: a callable `void(bool moved)` of the
// caller, referred to, not copied, for the length of the call (a lambda
// written in the call's arguments lives that long). Empty by default. Unlike
// std::function it neither stores nor destroys anything, as it is made for
// every write of every message.
class WriteProgress {
public:
    WriteProgress() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, WriteProgress>>>
    WriteProgress(F&& callable) // implicit: a lambda is passed as it is
        : target_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* target, bool moved) { (*static_cast<std::remove_reference_t<F>*>(target))(moved); })
    {
    }
    explicit operator bool() const { return call_ != nullptr; }
    void operator()(bool moved) const { call_(target_, moved); }

private:
    void* target_ = nullptr;
    void (*call_)(void*, bool) = nullptr;
};

// Writes `pieces` from byte `written` of their whole, advancing `written`:
// Done once all are written; with `wait` false, WouldBlock where it would
// wait; else how the stream ended (Closed also when the stop was raised).
// `progress`, when given, is told after each call that moved bytes (true) and
// each that would wait for the socket (false).
IoResult writeAll(StreamTransport& transport, const StopSignal& stop, const std::vector<iovec>& pieces, size_t& written,
                  bool wait, WriteProgress progress = {});
