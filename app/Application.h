#pragma once

// The client as a program: command-line settings, start-up, the top-level
// components it owns, and the orderly end. Everything here runs on the main
// thread, except onStopSignal, which the signal watcher thread runs: it only writes
// the system log and posts the exit request. clientDriver is read by other
// threads and is therefore atomic.

#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "app/ClientPlatform.h"
#include "app/ExitStatus.h"
#include "app/Mirror.h"
#include "app/PosixIPCClient.h"
#include "core/UniqueFd.h"
#include "core/BridgeQueue.h"

#include <atomic>
#include <memory>
#include <optional>

#include <sys/types.h>

class wxAppConsole;
class Configuration;
class ConnectionManager;
class AutoUsePolicy;
class ClientDriver;
class HubSender;
class VhciPlatform;
class BindResults;
class CommandProcessor;
class DebugToggles;
class ShellRunner;
class Controller;
class CustomLog;
class IPCServer;
class InstanceLock;
class ServiceNotifier;
class SigtermWatcher;
class SystemLog;

class Application : public wxObject {
public:
    static const char* const version;
    static const char* const tagLine;
    // The status the process ends with when it returns from main: set by every
    // way in which the start ends (the application object is gone by then).
    static ExitStatus exitStatus;

    // appConsole: the object on which the application binds its handlers and
    // whose command line it parses; host: what the client drives outside
    // itself. Ignores SIGPIPE and installs the SIGTERM handler (start adds
    // SIGINT and SIGHUP).
    Application(wxAppConsole* appConsole, ClientPlatform host);
    ~Application() override;

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // True when the main loop is to run.
    bool OnInitImpl();
    // Builds the running client; true when it runs.
    bool start();

    // Shows a text to the user: standard error, or appended to the -r file.
    // When the file cannot take it, standard error shows why and then the text.
    void responseOutputter(const wxString& text);
    // Writes a text to standard error as it is, with no time stamp.
    static void showPlainly(const wxString& text);
    // A service's umask (022) and working directory ("/"); false, said on
    // standard error, when the directory cannot be changed.
    static bool settleAsService();
    // True in the daemon process. The launching process ends inside, once the
    // daemon's start has ended, with the status of that start.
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
    // Print the usage; the end of the start with its status.
    bool OnCmdLineHelp(wxCmdLineParser& parser);
    bool OnCmdLineError(wxCmdLineParser& parser);

    // Refuses a -c or -l path that cannot be used, with a text that names it.
    bool checkPaths();
    // Shows a text that has been logged as well, unless the log reaches the
    // same place: under systemd, standard error and the system log both go to
    // the journal, where the text would appear twice.
    void showLogged(const wxString& text);
    // True when fd is the journal's stream that systemd names in JOURNAL_STREAM
    // ("device:inode"); journalStream may be null.
    static bool isJournalStream(const char* journalStream, int fd);

    // Sends one request to a client that is already running; true when it answered.
    bool sendToRunningClient(const wxString& request, wxString& reply, wxString& error,
                             PosixIPCClient::Failure* failure = nullptr);
    // Reads the group that may command the client besides root into
    // commandGroup; false, with a text that names it, when it names no group.
    bool readCommandGroup();

    // The mirror's share of the hubs' reports; each passes the event on.
    void handleConnectionStateChange(wxThreadEvent& event);
    void handleDeviceChange(wxThreadEvent& event);
    void handleDeferUseDevice(wxThreadEvent& event);

    // Use requests, auto-use, bind results, toggles and routed commands: each
    // hands its payload to the policy object that carries it out.
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleCollectDriverLog(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseDevicePort(wxThreadEvent& event);
    void handleAutoUseDevice(wxThreadEvent& event);
    void handleAutoUseHub(wxThreadEvent& event);
    void handleAutoUsePort(wxThreadEvent& event);
    void handleUseDevice(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleRoutedCommand(wxThreadEvent& event);
    void handleAskIgnoreDevice(wxThreadEvent& event);
    void handleUserCommand(wxThreadEvent& event);

    // Creates and starts the USB device bridge on its first use.
    void startClientDriver();
    // Builds the policy objects over the configuration; part of start.
    void createPolicies();

    void handleAppExitRequest(wxThreadEvent& event);
    void handleShutdownComplete(wxThreadEvent& event);
    // The final steps of the exit; ends the process with status 0.
    [[noreturn]] void shutdownComplete();

    // After a start that did not run: releases what the start created without
    // writing the configuration. Safe to call more than once.
    void releaseAfterFailedStart();

    std::unique_ptr<ConnectionManager> connectionManager;
    bool daemon = false;
    bool admin = false;
    bool preferIPv6 = false;
    // Read by the bridge's threads.
    std::atomic<bool> traceMsgs{false};
    bool autoFindDefault = true;
    wxString logTarget;
    wxString configPath;
    wxString redirectPath;
    // Published with release order only once the bridge has started.
    std::atomic<BridgeQueue*> clientDriver{nullptr};
    // The bridge and what it stands on; created by startClientDriver.
    std::unique_ptr<HubSender> hubSender;
    std::unique_ptr<ClientDriver> bridge;
    // The hubs and devices as the hubs report them; read by the command thread.
    Mirror mirror;
    // Serves the pipe server's requests; lives as long as the server.
    std::unique_ptr<CommandProcessor> commandProcessor;
    std::unique_ptr<AutoUsePolicy> autoUsePolicy;
    std::unique_ptr<BindResults> bindResults;
    // Holds debug mode and its marker.
    std::unique_ptr<DebugToggles> debugToggles;
    std::unique_ptr<IPCServer> ipcServer;
    // The group given the command channel besides root (/Settings/CommandGroup).
    std::optional<gid_t> commandGroup;
    // Held from the instance check until the process ends (a daemon's child
    // inherits it); tells a later start that this client is alive.
    std::unique_ptr<InstanceLock> instanceLock;
    // The active wxWidgets log target; stays installed until the process ends.
    CustomLog* customLog = nullptr;
    wxString controlCommand;
    bool controlGiven = false; // -t, even with an empty value
    wxAppConsole* appConsole;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<Configuration> config;

private:
    // Runs on the signal watcher thread for SIGTERM, SIGINT and SIGHUP.
    void onStopSignal(int signalNumber);
    // Writes the "Caught ..." line to the system log and the chosen sink.
    void sayStopSignal(int signalNumber);
    // In the daemon: tells the launcher how the start ended, then lets go of
    // its standard error.
    void reportDaemonStart(bool running);
    // The start has ended: the process's status.
    bool ended(ExitStatus status);
    // The text for a notification that could not be sent; reads errno.
    wxString notifyFailure(const char* what) const;

    ClientPlatform host_;
    std::unique_ptr<SigtermWatcher> sigtermWatcher_;
    // The service manager (NOTIFY_SOCKET): told when the start has succeeded
    // and when the client begins to stop.
    std::unique_ptr<ServiceNotifier> serviceNotifier_;
    bool exitRequested_ = false;
    // The daemon's end of the pipe that the launcher waits on.
    UniqueFd daemonReady_;
    // -t's reply file, opened before the command is sent.
    UniqueFd replyFile_;
    // A text meant for the -r file went to standard error instead.
    bool replyLost_ = false;
};
