#pragma once

// One connection of the fake hub to a client, plain TCP or TLS (server side).
//
// Threads: the session owns one I/O thread that does every read, TLS step
// and close on the socket, and every write of TLS. It never waits longer than
// a short time-out, so stop() always returns quickly: a plain session waits
// for the client in recvmsg itself (a blocking socket with a receive
// time-out) while it has nothing to write, otherwise, and always with TLS,
// in poll() on a non-blocking socket. Any thread may queue output (send,
// sendThenClose, close); m_txMutex guards the output queue and the close
// request. Plain TCP writes the queue with one sendmsg, under m_txMutex: the
// I/O thread its own replies at the end of its turn (no wake-up), any other
// thread its output at once (the I/O thread may be waiting in a read, and
// sees a close request within one time-out). The listener calls the callbacks
// on the I/O thread, never under m_txMutex.

#include "fakehub/FrameDecoder.h"
#include "fakehub/HubWire.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace fakehub {

class HubSession {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onSessionMessage(HubSession& session, Message&& message) = 0;
        virtual void onSessionError(HubSession& session, const std::string& error) = 0;
        // Called on every turn of the I/O loop once the session is ready (timers).
        virtual void onSessionTick(HubSession& session) = 0;
        virtual void onSessionEnded(HubSession& session) = 0;
    };

    // Takes the connected socket. tlsContext null: plain TCP. stall: never
    // read, write or answer the TLS handshake; only keep the socket open.
    HubSession(int id, int fd, SSL_CTX* tlsContext, bool stall, Listener& listener);
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    void start();
    // Asks the I/O thread to end (it may be waiting in a read up to one poll
    // interval); stop() then joins it.
    void requestStop();
    // Ends the I/O thread (closing the socket plainly) and joins it.
    void stop();

    int id() const { return m_id; }
    bool ended() const { return m_ended; }
    // True once the TLS handshake is done (at once for plain TCP).
    bool ready() const { return m_ready; }

    // Queues bytes for the client; dropped while silent or after a close request.
    void send(Bytes bytes);
    // Queues bytes (even while silent), then closes once they are written.
    void sendThenClose(Bytes bytes, bool abrupt);
    // Drops pending output and closes: abrupt sends a reset (SO_LINGER 0).
    void close(bool abrupt);
    void setSilent(bool silent) { m_silent = silent; }
    bool silent() const { return m_silent; }

    // The clock of the ping schedule: a tick-precise one, read without a
    // system call, since the tick runs after every message.
    struct TickClock {
        using duration = std::chrono::nanoseconds;
        using rep = duration::rep;
        using period = duration::period;
        using time_point = std::chrono::time_point<TickClock>;
        static constexpr bool is_steady = true;
        static time_point now() noexcept;
    };
    // Used only on the I/O thread (by the listener's tick).
    TickClock::time_point nextPing;
    // Written and read by the listener under its own lock.
    bool gotClientHello = false;

private:
    void run();
    bool tlsHandshake();
    bool readAvailable(bool wait);
    bool writePending();
    bool writePlain();
    bool flushPlainLocked();
    bool writeTls();
    void closeSocket(bool abrupt);
    void wake();
    bool onIoThread() const { return m_ioThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    const int m_id;
    int m_fd;
    int m_wakeFd = -1;
    SSL* m_ssl = nullptr;
    const bool m_stall;
    Listener& m_listener;
    FrameDecoder m_decoder;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_silent{false};
    std::atomic<std::thread::id> m_ioThread{};

    bool m_blockingReads = false;

    std::mutex m_txMutex;
    // Guarded by m_txMutex: the output in order; plain TCP writes it from
    // there (the first buffer written up to m_writeOffset) on any thread.
    std::deque<Bytes> m_txQueue;
    size_t m_writeOffset = 0;
    bool m_writeFailed = false;
    std::string m_writeError;
    bool m_closeRequested = false;  // guarded by m_txMutex
    bool m_closeAfterFlush = false; // guarded by m_txMutex
    bool m_closeAbrupt = false;     // guarded by m_txMutex

    // I/O thread only: TLS output, the queue joined, written up to m_tlsOffset.
    Bytes m_writeBuffer;
    size_t m_tlsOffset = 0;
    int m_tlsRetryLength = 0;
    bool m_tlsWriteWantsRead = false;
};

} // namespace fakehub
