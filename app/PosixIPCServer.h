#pragma once

// The command-pipe server over two POSIX named pipes.
//
// Threads: the main thread runs start and stop; the connection thread runs
// connectionThreadRoutine. Every wait of the connection thread is a poll that
// also watches the wake pipe, which stop writes to; the thread owns the
// descriptors of the request and reply pipes it opens. The request pipe has a
// reader only while the thread is ready for a new request, so a request that
// arrives while a reply is pending is refused at once and never receives the
// reply of an earlier, abandoned request.

#include "app/IPCServer.h"

class PosixIPCServer : public IPCServer {
public:
    // Request lines are cut to this many bytes less one.
    static constexpr std::size_t requestBufferSize = 32000;
    // How long a reply waits for its reader to open the reply pipe.
    static constexpr int replyReaderWaitMs = 1000;
    // How long writing a reply to an open reader may take.
    static constexpr int replyWriteWaitMs = 2000;

    PosixIPCServer(Configuration* config, Application* app, bool isService, const wxString& requestPipePath,
                   const wxString& replyPipePath, RequestHandler handler);
    // Stops a server that is still running, so the thread never outlives it.
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;
    void connectionThreadRoutine() override;

private:
    enum class ReadResult { Line, Failed, Stopped };

    int openRequestPipe();
    ReadResult readRequestLine(int fd, std::string& line);
    void sendReply(const wxString& reply);
    // Waits up to timeoutMs for the wake pipe; true when stop was requested.
    bool waitForStop(int timeoutMs);
    void closeWakePipe();

    int wakeReadFd = -1;
    int wakeWriteFd = -1;
    // Opened by start so that clients find a reader as soon as start returns;
    // handed to the connection thread.
    int firstRequestFd = -1;
};
