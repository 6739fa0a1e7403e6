#pragma once

// The command-pipe server over two POSIX named pipes.
//
// Threads: the main thread runs start and stop; the connection thread runs
// connectionThreadRoutine. Every wait of the connection thread is a poll that
// also watches the wake pipe, which stop writes to; the thread owns the
// descriptors of the request and reply pipes it opens.
//
// One request at a time: the request pipe has a reader only while the thread
// waits for a new request. With the first byte of a request the thread puts a
// fresh pipe without a reader in place of the request pipe, so later writers
// are refused (ENXIO, "busy") until the reply is done, bytes of another writer
// are never joined to the request, and whatever a writer sends after its
// request stays behind in the old pipe. A request ends at its writer's close,
// at a line feed, at the buffer limit, or, when its writer keeps the pipe open
// and has gone quiet, once a reader waits on the reply pipe (a client opens it
// only after it has closed its request). A request that is not complete within
// requestWaitMs of its first byte is dropped. A request longer than
// requestBufferSize - 1 bytes (its line feed not counted) is read to its end
// and answered with an error; no part of it is run.
//
// The two pipes and the caller lock belong to the process (root) and give no
// access to others: mode 0600, or 0660 with commandGroup as their group, so
// that root alone, and the members of that group, command the client. The
// modes are set on each node before it appears at its path, whatever the
// process's mask.

#include "app/IPCServer.h"
#include "core/UniqueFd.h"

#include <optional>
#include <string>

#include <sys/types.h>

class PosixIPCServer : public IPCServer {
public:
    // A request's text is at most this many bytes less one.
    static constexpr std::size_t requestBufferSize = 32000;
    // How long a request may take from its first byte to its end.
    static constexpr int requestWaitMs = 2000;
    // How long a request's writer must have been quiet before a reader on the
    // reply pipe counts as the end of the request.
    static constexpr int requestQuietMs = 20;
    // How long a reply waits for its reader to open the reply pipe.
    static constexpr int replyReaderWaitMs = 1000;
    // How long writing a reply to an open reader may take.
    static constexpr int replyWriteWaitMs = 2000;
    // How often the thread tries again to open the request pipe while the
    // process is out of descriptors (logged once, then summed up).
    static constexpr int descriptorRetryMs = 100;
    // How long a node is tried again at a path that another user keeps taking
    // (a directory made there again each time it is moved aside).
    static constexpr int placeWaitMs = 3000;

    PosixIPCServer(Configuration* config, Application* app, bool isService, const wxString& requestPipePath,
                   const wxString& replyPipePath, RequestHandler handler,
                   std::optional<gid_t> commandGroup = std::nullopt);
    // Stops a server that is still running, so the thread never outlives it.
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;
    void connectionThreadRoutine() override;

private:
    enum class ReadResult { Request, TooLong, Empty, Failed, Dropped, Stopped };

    UniqueFd openRequestPipe();
    // Reads one request from fd. On Request and TooLong, replyFd is the reply
    // pipe when the request ended at its reader's arrival, else -1.
    ReadResult readRequest(int fd, std::string& request, UniqueFd& replyFd);
    // Puts a fresh request pipe, without a reader, in place of the current one.
    void replaceRequestPipe();
    UniqueFd openReplyPipeNow();
    void sendReply(const wxString& reply, UniqueFd replyFd);
    bool createCallerLock();
    void closeWakePipe();
    // Puts a fresh node, made by make and given the channel's access, at path.
    int placeNode(const std::string& path, int (*make)(const std::string& fresh, UniqueFd& fd));

    const std::optional<gid_t> commandGroup;

    UniqueFd wakeRead;
    UniqueFd wakeWrite;
    // Opened by start so that clients find a reader as soon as start returns;
    // handed to the connection thread.
    UniqueFd firstRequest;
};
