#pragma once

// Sends one request to a running client over the command pipes and returns its
// reply. Runs on the caller's thread and keeps no state.
//
// Only a running client's own channel is used: the two pipes must be FIFOs and
// the caller lock a regular file, each owned by root with no access for others
// (its group's is fine), opened without following links and checked once open.
// Anything else at one of the paths is refused, by name, before a byte is sent
// or read, and so is a node that this user may not open (the channel is root's
// and its group's).
//
// Clients take turns: each holds an flock on the server's caller lock file
// (IPCServer::callerLockPath) from before its request until after its reply, so
// that no two of them have a request or a reply in the pipes at once. A caller
// lock path that cannot be used is an error, never a reason to send without a
// turn. A busy
// server (its request pipe without a reader) is waited for, as is another
// client's turn, within requestWaitMs. Bytes left in the reply pipe by an
// earlier exchange are discarded before the request is sent.

#include "app/IPCServer.h"

#include <wx/object.h>
#include <wx/string.h>

#include <cstddef>

class PosixIPCClient : public wxObject {
public:
    // The longest reply taken, in bytes, its terminating NUL included; a longer
    // one is an error rather than cut.
    static constexpr std::size_t replyLimit = IPCServer::replyLimit;
    // How long a busy server or another client's turn is waited for.
    static constexpr int requestWaitMs = 2000;
    // How long the whole reply may take to arrive once the request is sent.
    static constexpr int replyWaitMs = 2000;

    // Why a request failed.
    enum class Failure {
        NoClient,     // no running client answered, or what is at a path is not its own
        NotPermitted, // this user may not open the channel
        Busy,         // another caller kept its turn on the channel beyond the wait
    };

    // Sends request and waits for the reply. On success appends the reply to
    // reply (which may end up empty) and returns true; on failure sets error to
    // a text for the user, failure to its kind, and returns false. A reply of
    // limit bytes or more, its NUL included, is a failure. The reply is waited
    // for replyWait milliseconds. Prints and logs nothing.
    static bool sendRequest(const wxString& requestPipePath, const wxString& replyPipePath,
                            const wxString& request, wxString& reply, wxString& error, Failure& failure,
                            std::size_t limit = replyLimit, int replyWait = replyWaitMs);
    static bool sendRequest(const wxString& requestPipePath, const wxString& replyPipePath,
                            const wxString& request, wxString& reply, wxString& error,
                            std::size_t limit = replyLimit, int replyWait = replyWaitMs)
    {
        Failure failure;
        return sendRequest(requestPipePath, replyPipePath, request, reply, error, failure, limit, replyWait);
    }
};
