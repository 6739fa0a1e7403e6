#include "app/IPCServer.h"

#include "core/Utf8Text.h"

#include <utility>

IPCServer::IPCServer(Configuration* config, Application* app, bool isService, const wxString& requestPipePath,
                     const wxString& replyPipePath, RequestHandler handler)
    : isService(isService), app(app), config(config), requestPipePath(requestPipePath),
      replyPipePath(replyPipePath), handler(std::move(handler))
{
}

IPCServer::~IPCServer() = default;

wxString IPCServer::processRequest(const wxString& request)
{
    // The last filter of every reply: no control character from a caller, a hub
    // or the configuration reaches the caller's terminal.
    return handler ? safeText(handler(request), replyLimit - 1, LineFeeds::Keep) : wxString();
}

wxString IPCServer::decodeUtf8(const char* bytes, std::size_t length)
{
    return decodeCutUtf8(bytes, length, TextEnd::Own);
}
