#pragma once

// The running client's end of the command channel: a connection thread takes one
// request at a time from the request pipe, hands it to the request handler (the
// command processor) and writes the handler's reply into the reply pipe.
//
// Threads: the main thread calls start and stop; the connection thread runs
// connectionThreadRoutine and, inside it, the request handler. stopRequested is
// the only field both threads touch after start (atomic). The remaining fields
// are set before the thread starts and only read afterwards.

#include <wx/object.h>
#include <wx/string.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

class Application;
class Configuration;

class IPCServer : public wxObject {
public:
    // Takes one request line as received (a trailing line feed included) and
    // returns the reply text. Runs on the connection thread.
    using RequestHandler = std::function<wxString(const wxString& request)>;

    // The longest reply in UTF-8 bytes, its terminating NUL included, that a
    // client takes. It holds the LIST of every hub slot with as many devices as
    // a hub may list, each line as wide as a hub can make it (see
    // CommandProcessor::handleListCommand); replies are built to fit it.
    static constexpr std::size_t replyLimit = 72 * 1024 * 1024;

    IPCServer(Configuration* config, Application* app, bool isService, const wxString& requestPipePath,
              const wxString& replyPipePath, RequestHandler handler);
    ~IPCServer() override;

    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates both pipes and starts the connection thread; false on failure.
    virtual bool start() = 0;
    // Ends the connection thread and removes both pipes.
    virtual void stop() = 0;
    // The body of the connection thread; run only by start.
    virtual void connectionThreadRoutine() = 0;

    // Serves one request through the request handler; the empty reply without one.
    // The reply's control characters but its tabs and line feeds are escaped
    // (safeText, core/Utf8Text.h).
    wxString processRequest(const wxString& request);

    const wxString& getRequestPipePath() const { return requestPipePath; }
    // The file that clients lock (flock) from before their request until after
    // its reply, so that the clients of one machine take turns on the pipes;
    // created by start and removed by stop.
    static wxString callerLockPath(const wxString& requestPipePath) { return requestPipePath + ".caller"; }
    const wxString& getReplyPipePath() const { return replyPipePath; }

    // Decodes a whole request or reply as UTF-8 (decodeCutUtf8): each byte that
    // is not part of valid UTF-8, an incomplete last character's too, is
    // shown as \xHH.
    static wxString decodeUtf8(const char* bytes, std::size_t length);

protected:
    std::atomic<bool> stopRequested{false};
    bool isService;
    std::unique_ptr<boost::thread> serverThread;
    Application* app;
    Configuration* config;

    wxString requestPipePath;
    wxString replyPipePath;
    RequestHandler handler;
};
