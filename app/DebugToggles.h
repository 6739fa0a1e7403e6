#pragma once

// The switches the application flips on request: debug mode (and the
// collection of the driver log when it ends), the DNS-SD and reverse lookups
// through their configuration keys, and routed commands ("DRIVER," to the
// bridge, "USER," to the user commands such as traceMsgs).
//
// Threads and locks: main thread only. debugMode and debugMarker belong to this
// object and are touched only there; configuration keys are read and written
// under the configuration lock (Configuration::withLock).

#include <wx/string.h>

#include <functional>
#include <string>

class Configuration;
class ShellRunner;

class DebugToggles {
public:
    // What the application provides.
    struct Hooks {
        std::function<int()> getConnectionCount;
        // Asks the user; answers with wxYES or wxNO.
        std::function<int(const wxString& question)> askQuestion;
        std::function<bool()> hasClientDriver;
        std::function<void()> startClientDriver;
        // The default with which /General/AutoFind is read.
        std::function<bool()> autoFindDefault;
        // Sets the tracing of bridge messages (read by the bridge's threads).
        std::function<void(bool)> setTraceMsgs;
    };

    static const char* const driverLogPath;

    // logCopyPath: where the collected driver log goes (driverLogPath).
    DebugToggles(Configuration* config, ShellRunner& shell, Hooks hooks, std::string logCopyPath = driverLogPath);

    void handleToggleDebugMode();
    void handleCollectDriverLog();
    void handleToggleAutoFind();
    void handleToggleReverseLookup();
    void handleAutoFindOff();
    void handleRoutedCommand(const wxString& text);
    void handleUserCommand(const wxString& text);

    bool debugMode() const { return debugMode_; }
    const wxString& debugMarker() const { return debugMarker_; }

    // The shell command that prints the marked stretch of the system log.
    static wxString collectCommand(const wxString& marker);

private:
    void startDriverIfMissing();

    Configuration* config_;
    ShellRunner& shell_;
    Hooks hooks_;
    std::string logCopyPath_;
    bool debugMode_ = false;
    wxString debugMarker_;
};
