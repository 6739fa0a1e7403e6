#include "app/Application.h"

#include "app/AutoUsePolicy.h"
#include "app/BindResults.h"
#include "app/CommandProcessor.h"
#include "app/DebugToggles.h"
#include "app/ConfigLocator.h"
#include "core/Product.h"
#include "core/Configuration.h"
#include "app/ConsoleController.h"
#include "core/EventBus.h"
#include "core/EventPayloads.h"
#include "app/FileCustomLog.h"
#include "app/InstanceLock.h"
#include "app/PrivateFile.h"
#include "app/MemoryCustomLog.h"
#include "core/PlatformRecord.h"
#include "core/ThreadLog.h"
#include "app/PosixEventLog.h"
#include "app/PosixIPCClient.h"
#include "app/PosixIPCServer.h"
#include "app/SystemLog.h"
#include "app/SigtermWatcher.h"
#include "hub/ConnectionManager.h"
#include "app/ConnectionManagerHubSender.h"
#include "usb/KernelModuleLoader.h"
#include "usb/LinuxClientDriver.h"

#include <wx/app.h>
#include <wx/file.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/stdpaths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const Application::version = "3.3.3";
const char* const Application::tagLine = "use the USB devices of your network's hubs as if they were plugged in here";

namespace {

using Handler = void (Application::*)(wxThreadEvent&);

struct HandlerBinding {
    ThreadEventId id;
    Handler handler;
};

// The application's handlers, bound in this order at start and unbound in the
// same order at shutdown.
const HandlerBinding handlerBindings[] = {
    {ThreadEventId::AppExitRequest, &Application::handleAppExitRequest},
    {ThreadEventId::ShutdownComplete, &Application::handleShutdownComplete},
    {ThreadEventId::ToggleAutoFind, &Application::handleToggleAutoFind},
    {ThreadEventId::ToggleReverseLookup, &Application::handleToggleReverseLookup},
    {ThreadEventId::ToggleAutoUseDevicePort, &Application::handleToggleAutoUseDevicePort},
    {ThreadEventId::ToggleAutoUseDevice, &Application::handleToggleAutoUseDevice},
    {ThreadEventId::ToggleAutoUsePort, &Application::handleToggleAutoUsePort},
    {ThreadEventId::ToggleAutoUseHub, &Application::handleToggleAutoUseHub},
    {ThreadEventId::ToggleAutoUseAll, &Application::handleToggleAutoUseAll},
    {ThreadEventId::UseDevice, &Application::handleUseDevice},
    {ThreadEventId::AutoFindOff, &Application::handleAutoFindOff},
    {ThreadEventId::ToggleDebugMode, &Application::handleToggleDebugMode},
    {ThreadEventId::CollectDriverLog, &Application::handleCollectDriverLog},
    {ThreadEventId::ConnectionStateChange, &Application::handleConnectionStateChange},
    {ThreadEventId::DeviceChange, &Application::handleDeviceChange},
    {ThreadEventId::BindAck, &Application::handleBindAck},
    {ThreadEventId::AutoUseDevicePort, &Application::handleAutoUseDevicePort},
    {ThreadEventId::AutoUsePort, &Application::handleAutoUsePort},
    {ThreadEventId::AutoUseHub, &Application::handleAutoUseHub},
    {ThreadEventId::AutoUseDevice, &Application::handleAutoUseDevice},
    {ThreadEventId::StopUsingDevice, &Application::handleStopUsingDevice},
    {ThreadEventId::RoutedCommand, &Application::handleRoutedCommand},
    {ThreadEventId::DeferUseDevice, &Application::handleDeferUseDevice},
    {ThreadEventId::AskIgnoreDevice, &Application::handleAskIgnoreDevice},
    {ThreadEventId::UserCommand, &Application::handleUserCommand},
};


} // namespace

Application::Application(wxAppConsole* console, ClientPlatform host)
    : appConsole(console), host_(std::move(host)), sigtermWatcher_(std::make_unique<SigtermWatcher>())
{
    SigtermWatcher::installHandlers();
}

Application::~Application() { releaseAfterFailedStart(); }

void Application::releaseAfterFailedStart()
{
    if (sigtermWatcher_)
        sigtermWatcher_->stop();
    controller.reset();
    connectionManager.reset();
    if (ipcServer) {
        commandProcessor->stopWaiting();
        ipcServer->stop();
        ipcServer.reset();
    }
    if (config) {
        // A start that did not run writes nothing.
        config->withLock([](wxFileConfig& file) { file.DisableAutoSave(); });
        config.reset();
    }
    if (customLog != nullptr) {
        // The wxWidgets clean-up deletes the active target before it deletes the
        // application; delete the sink only when that has not happened yet.
        wxLog* active = wxLog::SetActiveTarget(nullptr);
        if (active == customLog)
            delete customLog;
        else
            wxLog::SetActiveTarget(active);
        customLog = nullptr;
    }
}

void Application::OnInitCmdLine(wxCmdLineParser& parser)
{
    parser.SetLogo(wxString::Format("%s Client %s, %s", kProductName, version, tagLine));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("r", "redirect", "When used with argument t, redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    parser.AddSwitch("m", wxEmptyString, wxEmptyString);
    parser.AddSwitch("n", "daemon", "run as a daemon");
    parser.SetSwitchChars("-");
}

bool Application::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    configPath = parser.Found("c", &value) ? value : wxString();
    controlCommand = parser.Found("t", &value) ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
    admin = parser.Found("a");
    preferIPv6 = parser.Found("p");
    daemon = parser.Found("n");
    traceMsgs = parser.Found("m");
    return true;
}

bool Application::sendToRunningClient(const wxString& request, wxString& reply, wxString& error)
{
    return PosixIPCClient::sendRequest(wxString(platform().requestPipePath), wxString(platform().replyPipePath),
                                       request, reply, error);
}

bool Application::OnInitImpl()
{
    if (!appConsole->wxAppConsoleBase::OnInit())
        return false;

    if (!controlCommand.empty()) {
        wxString reply;
        wxString error;
        if (sendToRunningClient(controlCommand, reply, error))
            responseOutputter(reply);
        else
            responseOutputter(error);
        return false;
    }

    // A client that holds the instance lock is alive even when it is too busy
    // to answer; a start that holds the lock itself skips the question and may
    // replace the pipes. Root, the only user who can run a client, must be able
    // to use the lock; for others, who cannot, the answer decides.
    instanceLock = std::make_unique<InstanceLock>(InstanceLock::pathFor(platform().requestPipePath));
    const InstanceLock::State lock = instanceLock->acquire();
    if (lock == InstanceLock::State::Unknown && geteuid() == 0) {
        responseOutputter(wxString::Format("%s client cannot be started: the instance lock %s cannot be used (%s)",
                                           kProductName, wxString::FromUTF8(instanceLock->path().c_str()),
                                           wxString(std::strerror(instanceLock->error()))));
        return false;
    }
    if (lock == InstanceLock::State::HeldByOther && daemon) {
        wxLogError("An instance of %s service is already running!", kProductName);
        return false;
    }
    if (lock != InstanceLock::State::Held) {
        wxString reply;
        wxString error;
        const bool answered = sendToRunningClient("IS SERVICE", reply, error);
        if (answered || lock == InstanceLock::State::HeldByOther) {
            if (daemon) {
                wxLogError("An instance of %s service is already running!", kProductName);
                return false;
            }
            if (!answered) {
                responseOutputter(wxString::Format("An instance of %s is already running but did not answer: %s",
                                                   kProductName, error));
                return false;
            }
            if (reply == "TRUE") {
                responseOutputter(wxString::Format("%s is currently running as a service, run:\n\n%s -t "
                                                   "\"HELP\"\n\non the command line for help.",
                                                   kProductName, appConsole->argv[0]));
                return false;
            }
            wxString showReply;
            wxString showError;
            sendToRunningClient("SHOW", showReply, showError);
            return false;
        }
    }

    if (!daemon)
        return start();
    if (geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return false;
    }
    if (!daemonize())
        return false;
    return start();
}

bool Application::daemonize()
{
    // Buffered output would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0)
        _exit(0);

    // Not 0: the files the daemon creates (configuration, log, reply file) must
    // not become world-writable. The command pipes set their own mode.
    umask(022);
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    // Standard input, output and error point at /dev/null from here on, so that
    // no later file or socket can take over descriptors 0 to 2.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        std::fprintf(stderr, "Failed to open /dev/null in daemon, %s\n", std::strerror(errno));
        return false;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null)
            dup2(null, fd);
    }
    if (null > 2)
        close(null);
    return true;
}

bool Application::start()
{
    bindHandlers();
    chooseLogTarget();
    wxLogMessage("%s Client %s starting (Compiled: %s %s)", kProductName, version, __DATE__, __TIME__);
    if (platform().isAndroid == 1)
        wxLogMessage("Android detected");
    initializeAndLoadConfig();
    createPolicies();
    initAdminIfSet();

    KernelModuleLoader modules(*host_.modules, host_.driverDirectory);
    const auto report = [this](const wxString& text) { responseOutputter(text); };
    if (geteuid() != 0) {
        responseOutputter("Please run with sudo");
        if (KernelModuleLoader::needsDriverLoad() && !modules.loadDrivers(report)) {
            responseOutputter(KernelModuleLoader::getDriversUnavailableText());
            wxLogError("%s", KernelModuleLoader::getDriversUnavailableText());
        }
        return false;
    }
    if (KernelModuleLoader::needsDriverLoad() && !modules.loadDrivers(report)) {
        responseOutputter(KernelModuleLoader::getDriversUnavailableText());
        wxLogError("%s", KernelModuleLoader::getDriversUnavailableText());
        return false;
    }

    // From here on an interrupt or a hang-up ends the client in order, as
    // SIGTERM does: the pipes are about to exist, and the configuration is written
    // only at the orderly end.
    SigtermWatcher::installStopHandlers();
    // Never without the command channel: nothing could reach the client.
    const bool ipcRunning = startIPCServer();
    if (!ipcRunning) {
        responseOutputter(wxString::Format("%s client cannot be started", kProductName));
        return false;
    }
    controller = std::make_unique<ConsoleController>(config.get(), logTarget, this, admin);
    if (daemon)
        wxLogMessage("%s client is running as a service", kProductName);

    connectionManager = std::make_unique<ConnectionManager>(config.get(), &clientDriver, autoFindDefault, preferIPv6);
    controller->start();

    // After any fork, so the process had one thread when it forked.
    sigtermWatcher_->start([this](int signalNumber) { onStopSignal(signalNumber); });
    return true;
}

bool Application::startIPCServer()
{
    commandProcessor = std::make_unique<CommandProcessor>(
        config.get(), mirror, daemon, autoFindDefault, wxString(appConsole->argv[0]),
        std::make_shared<EventBus::Budget>(CommandProcessor::eventsInFlight));
    CommandProcessor* processor = commandProcessor.get();
    ipcServer = std::make_unique<PosixIPCServer>(
        config.get(), this, daemon, wxString(platform().requestPipePath), wxString(platform().replyPipePath),
        [processor](const wxString& request) { return processor->processRequest(request); });
    if (ipcServer->start()) {
        wxLogMessage("IPC available at %s", platform().requestPipePath);
        return true;
    }
    ipcServer.reset();
    return false;
}

void Application::responseOutputter(const wxString& text)
{
    if (redirectPath.empty()) {
        wxMessageOutputStderr().Output(text);
        return;
    }
    std::string why;
    UniqueFd fd = PrivateFile::openForAppend(std::string(redirectPath.utf8_str()), why);
    if (!fd.valid()) {
        wxLogError("The reply file %s cannot be opened (%s)", redirectPath, wxString::FromUTF8(why.c_str()));
        wxLogMessage("%s", text);
        return;
    }
    wxFile file(fd.release());
    file.Write(text + "\n", wxConvUTF8);
    file.Close();
}

void Application::chooseLogTarget()
{
    CustomLog* sink = nullptr;
    if (logTarget.empty()) {
        if (daemon)
            sink = new PosixEventLog(*host_.systemLog, platform().isAndroid != 0);
        else
            sink = new MemoryCustomLog();
    } else if (logTarget == "OSEventLog") {
        sink = new PosixEventLog(*host_.systemLog, platform().isAndroid != 0);
    } else {
        sink = new FileCustomLog(logTarget);
    }
    customLog = sink;
    // The target active before is not ours to delete.
    wxLog::SetActiveTarget(customLog);
}

void Application::initializeAndLoadConfig()
{
    ConfigChoice choice = ConfigLocator::open(configPath, wxStandardPaths::Get().GetExecutablePath());
    if (!choice.path.empty())
        configPath = choice.path;
    config = std::make_unique<Configuration>(std::move(choice.config));
    wxLogMessage("%s", choice.logText);
    for (const wxString& problem : choice.problems)
        wxLogError("%s", problem);
}

void Application::initAdminIfSet()
{
    if (!admin)
        admin = config->readBool("/General/AdminMode", false);
    if (admin)
        wxLogMessage("Administrator mode");
}

void Application::bindHandlers()
{
    for (const HandlerBinding& binding : handlerBindings)
        appConsole->Bind(wxEVT_THREAD, binding.handler, this, toInt(binding.id));
}

void Application::unbindHandlers()
{
    for (const HandlerBinding& binding : handlerBindings)
        appConsole->Unbind(wxEVT_THREAD, binding.handler, this, toInt(binding.id));
}

int Application::askQuestion(const wxString& question)
{
    wxLogMessage("%s", question + " -> defaulting to YES");
    return wxYES;
}

void Application::onStopSignal(int signalNumber)
{
    const wxString text =
        wxString::Format("Caught %s, shutting down client", SigtermWatcher::signalName(signalNumber));
    host_.systemLog->write(LOG_INFO, text.utf8_str());
    // Said in the chosen sink too, unless that sink is the system log already.
    if (dynamic_cast<PosixEventLog*>(customLog) == nullptr)
        wxLogMessage("%s", text);
    // A second signal posts a request that the exit under way ignores.
    EventBus::post(ThreadEventId::AppExitRequest, std::make_unique<AppExitRequestPayload>(false));
}

void Application::handleConnectionStateChange(wxThreadEvent& event)
{
    if (const auto* connection = EventBus::payload<ConnectionEvent>(event))
        mirror.handleConnectionStateChange(*connection);
    event.Skip();
}

void Application::handleDeviceChange(wxThreadEvent& event)
{
    if (const auto* device = EventBus::payload<DeviceEvent>(event)) {
        if (mirror.handleDeviceChange(*device))
            autoUsePolicy->evaluateAutoUse(*device);
    }
    event.Skip();
}

void Application::createPolicies()
{
    const auto hasClientDriver = [this] { return clientDriver.load(std::memory_order_acquire) != nullptr; };
    const auto start = [this] { startClientDriver(); };
    autoUsePolicy = std::make_unique<AutoUsePolicy>(
        mirror, config.get(),
        AutoUsePolicy::Hooks{hasClientDriver, start, [this] { return admin; }, [this] { return daemon; }});
    bindResults = std::make_unique<BindResults>(mirror, config.get(),
                                                [this](const wxString& question) { return askQuestion(question); });
    debugToggles = std::make_unique<DebugToggles>(
        config.get(), *host_.shell,
        DebugToggles::Hooks{[this] { return connectionManager ? connectionManager->getConnectionCount() : 0; },
                            [this](const wxString& question) { return askQuestion(question); }, hasClientDriver,
                            start, [this] { return autoFindDefault; },
                            [this](bool on) { traceMsgs.store(on); }});
}

void Application::startClientDriver()
{
    if (clientDriver.load(std::memory_order_acquire) != nullptr)
        return;
    if (!hubSender)
        hubSender = std::make_unique<ConnectionManagerHubSender>(connectionManager.get());
    auto driver = std::make_unique<LinuxClientDriver>(hubSender.get(), &traceMsgs, host_.controller.get());
    if (!driver->start()) {
        responseOutputter(wxString::Format(
            "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.", kProductName,
            kProductName));
        return;
    }
    bridge = std::move(driver);
    clientDriver.store(bridge.get(), std::memory_order_release);
}

namespace {

template <class Payload, class Target>
void forward(wxThreadEvent& event, Target* target, void (Target::*handler)(const Payload&))
{
    if (const auto* payload = EventBus::payload<Payload>(event))
        (target->*handler)(*payload);
}

} // namespace

void Application::handleToggleDebugMode(wxThreadEvent&) { debugToggles->handleToggleDebugMode(); }
void Application::handleCollectDriverLog(wxThreadEvent&) { debugToggles->handleCollectDriverLog(); }
void Application::handleAutoFindOff(wxThreadEvent&) { debugToggles->handleAutoFindOff(); }
void Application::handleToggleAutoFind(wxThreadEvent&) { debugToggles->handleToggleAutoFind(); }
void Application::handleToggleReverseLookup(wxThreadEvent&) { debugToggles->handleToggleReverseLookup(); }
void Application::handleRoutedCommand(wxThreadEvent& event) { debugToggles->handleRoutedCommand(event.GetString()); }
void Application::handleUserCommand(wxThreadEvent& event) { debugToggles->handleUserCommand(event.GetString()); }
void Application::handleBindAck(wxThreadEvent& event) { forward(event, bindResults.get(), &BindResults::handleBindAck); }
void Application::handleAskIgnoreDevice(wxThreadEvent& event)
{
    forward(event, bindResults.get(), &BindResults::handleAskIgnoreDevice);
}
void Application::handleToggleAutoUseAll(wxThreadEvent&) { autoUsePolicy->handleToggleAutoUseAll(); }
void Application::handleToggleAutoUseHub(wxThreadEvent& event)
{
    autoUsePolicy->handleToggleAutoUseHub(event.GetString());
}
void Application::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleToggleAutoUseDevicePort);
}
void Application::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleToggleAutoUseDevice);
}
void Application::handleToggleAutoUsePort(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleToggleAutoUsePort);
}
void Application::handleAutoUseDevicePort(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleAutoUseDevicePort);
}
void Application::handleAutoUseDevice(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleAutoUseDevice);
}
void Application::handleAutoUseHub(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleAutoUseHub);
}
void Application::handleAutoUsePort(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleAutoUsePort);
}
void Application::handleUseDevice(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleUseDevice);
}
void Application::handleStopUsingDevice(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleStopUsingDevice);
}

void Application::handleDeferUseDevice(wxThreadEvent& event)
{
    if (const auto* request = EventBus::payload<QualifiedAddressEvent>(event))
        mirror.handleDeferUseDevice(*request);
}

void Application::handleAppExitRequest(wxThreadEvent& event)
{
    const auto* request = EventBus::payload<AppExitRequestPayload>(event);
    if (exitRequested_)
        return;
    if (request != nullptr && request->askUser && bridge && bridge->getBoundDeviceCount() != 0 &&
        askQuestion("You are currently using USB devices.\n\nAre you sure you want to quit?") == wxNO)
        return;
    exitRequested_ = true;
    if (clientDriver.load(std::memory_order_acquire) != nullptr)
        EventBus::post(ThreadEventId::StopDriver);
    else
        EventBus::post(ThreadEventId::Shutdown);
}

void Application::handleShutdownComplete(wxThreadEvent&) { shutdownComplete(); }

void Application::shutdownComplete()
{
    unbindHandlers();
    if (ipcServer) {
        // No more events are handled: a request that waits to post one goes on.
        commandProcessor->stopWaiting();
        ipcServer->stop();
        ipcServer.reset();
    }
    if (controller) {
        controller->stop();
        controller.reset();
    }
    // The bridge was stopped by StopDriver. A hub connection's reader may
    // still hold its address from before it was unpublished, so the
    // connections (and their readers) end before the bridge is deleted.
    clientDriver.store(nullptr, std::memory_order_release);
    connectionManager.reset();
    bridge.reset();
    if (config) {
        config->flush();
        config.reset();
    }
    sigtermWatcher_->stop();
    // The records of the threads that have ended and still wait for this thread.
    ThreadLog::flush();
    wxLog::FlushActive();
    std::exit(0);
}
