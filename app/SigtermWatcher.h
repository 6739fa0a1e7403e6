#pragma once

// Handling of the signals that end the client, in two halves. handleSigterm,
// the signal handler, only records the signal: it sets a flag and writes the
// signal's number as one byte to a non-blocking self-pipe (both
// async-signal-safe). A SigtermWatcher thread, started after any fork, waits on
// that pipe and runs the action outside the handler. A signal that arrived
// before the watcher started is still in the pipe and is acted on when it
// starts.
//
// SIGTERM is handled from the start. SIGINT (Ctrl-C) and SIGHUP (the terminal
// closed, or a daemon told to stop) are handled the same way once the client
// is about to run; before that they end the process at once, as nothing needs
// saving yet.

#include <csignal>
#include <functional>
#include <thread>

extern "C" void handleSigterm(int signalNumber);

class SigtermWatcher {
public:
    // Creates the self-pipe and installs handleSigterm for SIGTERM; ignores
    // SIGPIPE. Call on the main thread while no other thread exists.
    static void installHandlers();
    // Installs handleSigterm for SIGINT and SIGHUP too, unless the process was
    // started with them ignored.
    static void installStopHandlers();
    // True once SIGTERM has been received.
    static bool sigtermReceived();
    // Readable while a signal waits for the watcher: what a wait during the
    // start polls to end at once. Not to be read from; -1 without the pipe.
    static int pendingSignalFd();
    // "SIGTERM", "SIGINT" or "SIGHUP"; "a signal" for any other.
    static const char* signalName(int signalNumber);

    SigtermWatcher() = default;
    ~SigtermWatcher();
    SigtermWatcher(const SigtermWatcher&) = delete;
    SigtermWatcher& operator=(const SigtermWatcher&) = delete;

    // Starts the watcher thread; onSignal runs on it with the number of each
    // signal received (once per signal for those that arrived together).
    bool start(std::function<void(int signalNumber)> onSignal);
    // Ends the watcher thread and waits for it.
    void stop();

private:
    void run();

    std::function<void(int)> onSignal_;
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};
