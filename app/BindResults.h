#pragma once

// The application's side of a hub's answer to a use request, and its one
// question about a device: whether to ignore every device of a vendor and
// product id on a hub.
//
// Threads and locks: main thread only. The mirror is copied out through its own
// accessors before any configuration key is touched; keys are read and written
// under the configuration lock (Configuration::withLock).

#include "app/EventPayloads.h"

#include <wx/string.h>

#include <functional>

class Configuration;
class Mirror;

class BindResults {
public:
    // Asks the user; answers with wxYES or wxNO.
    using AskQuestion = std::function<int(const wxString& question)>;

    BindResults(Mirror& mirror, Configuration* config, AskQuestion askQuestion);

    // A refusal switches off the auto-use keys that made the client ask, tells
    // the user, or passes on a request for the device's password.
    void handleBindAck(const BindAckEvent& event);
    // Asks whether to ignore the ids on that hub; a yes posts IgnoreDevice.
    void handleAskIgnoreDevice(const IgnoreDeviceEvent& event);

    static const char* const errorSharingFormat;
    static const char* const notAuthorizedText;
    static const char* const askIgnoreFormat;

    // AttachFailed: the hub granted the device, the client could not attach it.
    enum ResultCode : int32_t {
        AttachFailed = BindAckEvent::attachFailed,
        Bound = 0,
        SharingError = 1,
        NotAuthorized = 4,
        PasswordNeeded = 6
    };

private:
    Mirror& mirror_;
    Configuration* config_;
    AskQuestion askQuestion_;
};
