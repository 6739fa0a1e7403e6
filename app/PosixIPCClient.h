#pragma once

// Sends one request to a running client over the command pipes and returns its
// reply. Runs on the caller's thread and keeps no state.

#include <wx/object.h>
#include <wx/string.h>

#include <cstddef>

class PosixIPCClient : public wxObject {
public:
    // The longest reply taken, in bytes, its terminating NUL included.
    static constexpr std::size_t replyBufferSize = 32000;
    // How long the whole reply may take to arrive.
    static constexpr int replyWaitMs = 2000;

    // Sends request and waits for the reply. On success appends the reply to
    // reply (which may end up empty) and returns true; on failure sets error to
    // a text for the user and returns false. Prints and logs nothing.
    static bool sendRequest(const wxString& requestPipePath, const wxString& replyPipePath,
                            const wxString& request, wxString& reply, wxString& error);
};
