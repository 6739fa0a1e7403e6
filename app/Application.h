#pragma once

// The client as a program: command-line settings, start-up, the top-level
// components it owns, and the orderly end. Everything here runs on the main
// thread, except onSigterm, which the SIGTERM watcher thread runs: it only writes
// the system log and posts the exit request. clientDriver is read by other
// threads and is therefore atomic.

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "app/Mirror.h"

#include <atomic>
#include <memory>

class wxAppConsole;
class ClientDriver;
class Configuration;
class ConnectionManager;
class CommandProcessor;
class Controller;
class CustomLog;
class IPCServer;
class SigtermWatcher;
class SystemLog;

class Application : public wxObject {
public:
    static const char* const brandName;
    static const char* const version;
    static const char* const tagLine;

    // appConsole: the object on which the application binds its handlers and
    // whose command line it parses. Ignores SIGPIPE and installs the SIGTERM handler.
    explicit Application(wxAppConsole* appConsole);
    ~Application() override;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // True when the main loop is to run.
    bool OnInitImpl();
    // Builds the running client; true when it runs.
    bool start();

    // Shows a text to the user: standard error, or appended to the -r file.
    void responseOutputter(const wxString& text);
    // True in the daemon process; the launching process ends inside.
    bool daemonize();
    void chooseLogTarget();
    void initializeAndLoadConfig();
    void initAdminIfSet();
    bool startIPCServer();
    void bindHandlers();
    void unbindHandlers();
    // Never asks: logs the question and answers wxYES.
    int askQuestion(const wxString& question);

    void OnInitCmdLine(wxCmdLineParser& parser);
    bool OnCmdLineParsed(wxCmdLineParser& parser);

    // Sends one request to a client that is already running; true when it answered.
    bool sendToRunningClient(const wxString& request, wxString& reply, wxString& error);

    // The mirror's share of the hubs' reports; each passes the event on.
    void handleConnectionStateChange(wxThreadEvent& event);
    void handleDeviceChange(wxThreadEvent& event);
    void handleDeferUseDevice(wxThreadEvent& event);

    void handleAppExitRequest(wxThreadEvent& event);
    void handleShutdownComplete(wxThreadEvent& event);
    // The final steps of the exit; ends the process with status 0.
    [[noreturn]] void shutdownComplete();

    // After a start that did not run: releases what the start created without
    // writing the configuration. Safe to call more than once.
    void releaseAfterFailedStart();

    std::unique_ptr<ConnectionManager> connectionManager;
    bool debugMode = false;
    bool daemon = false;
    bool admin = false;
    bool preferIPv6 = false;
    bool traceMsgs = false;
    bool autoFindDefault = true;
    wxString logTarget;
    wxString configPath;
    wxString redirectPath;
    // Published with release order only once the bridge has started.
    std::atomic<ClientDriver*> clientDriver{nullptr};
    // The hubs and devices as the hubs report them; read by the command thread.
    Mirror mirror;
    // Serves the pipe server's requests; lives as long as the server.
    std::unique_ptr<CommandProcessor> commandProcessor;
    std::unique_ptr<IPCServer> ipcServer;
    // The active wxWidgets log target; stays installed until the process ends.
    CustomLog* customLog = nullptr;
    wxString controlCommand;
    wxString debugMarker;
    wxAppConsole* appConsole;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<Configuration> config;

private:
    // Runs on the SIGTERM watcher thread.
    void onSigterm();

    SystemLog* systemLog_;
    std::unique_ptr<SigtermWatcher> sigtermWatcher_;
    bool exitRequested_ = false;
};
