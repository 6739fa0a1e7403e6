#pragma once

// SIGTERM handling in two halves. handleSigterm, the signal handler, only records
// the signal: it sets a flag and writes one byte to a non-blocking self-pipe
// (both async-signal-safe). A SigtermWatcher thread, started after any fork,
// waits on that pipe and runs the action outside the handler. A SIGTERM that
// arrived before the watcher started is still in the pipe and is acted on when
// it starts.

#include <csignal>
#include <functional>
#include <thread>

extern "C" void handleSigterm(int signalNumber);

class SigtermWatcher {
public:
    // Creates the self-pipe and installs handleSigterm; ignores SIGPIPE.
    // Call on the main thread while no other thread exists.
    static void installHandlers();
    // True once SIGTERM has been received.
    static bool sigtermReceived();

    SigtermWatcher() = default;
    ~SigtermWatcher();
    SigtermWatcher(const SigtermWatcher&) = delete;
    SigtermWatcher& operator=(const SigtermWatcher&) = delete;

    // Starts the watcher thread; onSigterm runs on it for each SIGTERM received.
    bool start(std::function<void()> onSigterm);
    // Ends the watcher thread and waits for it.
    void stop();

private:
    void run();

    std::function<void()> onSigterm_;
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};
