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
#include "core/Utf8Text.h"
#include "app/PosixEventLog.h"
#include "app/PosixIPCClient.h"
#include "app/PosixIPCServer.h"
#include "app/SystemGroup.h"
#include "app/SystemLog.h"
#include "app/ServiceNotifier.h"
#include "app/SigtermWatcher.h"
#include "hub/ConnectionManager.h"
#include "hub/DescriptorBudget.h"
#include "app/ConnectionManagerHubSender.h"
#include "usb/KernelModuleLoader.h"
#include "usb/LinuxClientDriver.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/stdpaths.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* const Application::version = "3.3.3";
const char* const Application::tagLine = "use the USB devices of your network's hubs as if they were plugged in here";
// Every way out of the start sets it; this one is for a way that forgot.
ExitStatus Application::exitStatus = ExitStatus::Failure;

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

// Every hub holds a socket and two eventfds: a service's soft limit (1024)
// does not hold 511 of them. The soft limit is raised towards the hard one,
// as far as the hubs need; the table fits whatever it ends up at.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t soft = DescriptorBudget::raisedSoftLimit(limit.rlim_cur, limit.rlim_max);
    if (soft == limit.rlim_cur)
        return;
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int error = errno;
        wxLogWarning("The open file limit could not be raised from %llu to %llu, error %lu (%s)",
                     static_cast<unsigned long long>(was), static_cast<unsigned long long>(soft),
                     static_cast<unsigned long>(error), std::strerror(error));
    }
}

// Writes all of data, again after a short write or an interruption; false
// with why set to the system's text.
bool writeAll(int fd, const char* data, size_t size, std::string& why)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

Application::Application(wxAppConsole* console, ClientPlatform host)
    : appConsole(console), host_(std::move(host)), sigtermWatcher_(std::make_unique<SigtermWatcher>()),
      serviceNotifier_(std::make_unique<ServiceNotifier>(ServiceNotifier::fromEnvironment()))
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
    wxString statuses = "\nExit status:";
    for (const ExitStatusText& text : exitStatusTexts)
        statuses += wxString::Format("\n  %d  %s", exitCode(text.status), text.meaning);
    parser.AddUsageText(statuses);
    parser.SetSwitchChars("-");
}

bool Application::OnCmdLineHelp(wxCmdLineParser& parser)
{
    parser.Usage();
    return ended(ExitStatus::Ok);
}

bool Application::OnCmdLineError(wxCmdLineParser& parser)
{
    parser.Usage();
    return ended(ExitStatus::CommandLine);
}

bool Application::ended(ExitStatus status)
{
    exitStatus = status;
    return false;
}

bool Application::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    logTarget = parser.Found("l", &value) ? value : wxString("OSEventLog");
    configPath = parser.Found("c", &value) ? value : wxString();
    controlGiven = parser.Found("t", &value);
    controlCommand = controlGiven ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
    admin = parser.Found("a");
    preferIPv6 = parser.Found("p");
    daemon = parser.Found("n");
    traceMsgs = parser.Found("m");
    // An empty path would mean the default configuration, or a log that goes nowhere.
    for (const char* option : {"c", "l"}) {
        if (parser.Found(option, &value) && value.empty()) {
            wxMessageOutputStderr().Output(wxString::Format("Option '%s' requires a value that is not empty.", option));
            return OnCmdLineError(parser);
        }
    }
    // Nothing to send: neither a command nor a start of the client.
    if (controlGiven && controlCommand.Strip(wxString::both).empty()) {
        wxMessageOutputStderr().Output("Option 't' requires a command that is not blank.");
        return OnCmdLineError(parser);
    }
    return true;
}

bool Application::sendToRunningClient(const wxString& request, wxString& reply, wxString& error,
                                      PosixIPCClient::Failure* failure)
{
    PosixIPCClient::Failure why = PosixIPCClient::Failure::NoClient;
    const bool answered = PosixIPCClient::sendRequest(wxString(platform().requestPipePath),
                                                      wxString(platform().replyPipePath), request, reply, error, why);
    if (failure != nullptr)
        *failure = why;
    return answered;
}

bool Application::OnInitImpl()
{
    if (!appConsole->wxAppConsoleBase::OnInit())
        return false;

    if (controlGiven) {
        // A reply file that cannot take the reply stops the command before it
        // is sent: a failed status then means that nothing was done.
        if (!redirectPath.empty()) {
            std::string why;
            replyFile_ = PrivateFile::openForAppend(std::string(redirectPath.utf8_str()), why);
            if (!replyFile_.valid()) {
                showPlainly(wxString::Format("The reply file %s cannot be opened (%s); the command was not sent",
                                             redirectPath, wxString::FromUTF8(why.c_str())));
                return ended(ExitStatus::BadPath);
            }
        }
        wxString reply;
        wxString error;
        PosixIPCClient::Failure failure = PosixIPCClient::Failure::NoClient;
        const bool answered = sendToRunningClient(controlCommand, reply, error, &failure);
        responseOutputter(answered ? reply : error);
        if (replyLost_)
            return ended(ExitStatus::BadPath);
        if (answered)
            return ended(ExitStatus::Ok);
        return ended(failure == PosixIPCClient::Failure::NotPermitted ? ExitStatus::NotRoot : ExitStatus::NoClient);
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
        return ended(ExitStatus::Failure);
    }
    const wxString reachIt = wxString::Format(
        "%s is already running, run:\n\n%s -t \"HELP\"\n\non the command line for help.", kProductName,
        appConsole->argv[0]);
    // One line, where the caller of a daemon start looks: no log sink exists yet.
    const wxString daemonRunning = wxString::Format("An instance of %s service is already running!", kProductName);
    if (lock == InstanceLock::State::HeldByOther && daemon) {
        responseOutputter(daemonRunning);
        return ended(ExitStatus::AlreadyRunning);
    }
    if (lock != InstanceLock::State::Held) {
        wxString reply;
        wxString error;
        const bool answered = sendToRunningClient("IS SERVICE", reply, error);
        if (answered || lock == InstanceLock::State::HeldByOther) {
            if (daemon) {
                responseOutputter(daemonRunning);
            } else if (!answered) {
                responseOutputter(wxString::Format("An instance of %s is already running but did not answer: %s",
                                                   kProductName, error));
            } else if (reply == "TRUE") {
                responseOutputter(wxString::Format("%s is currently running as a service, run:\n\n%s -t "
                                                   "\"HELP\"\n\non the command line for help.",
                                                   kProductName, appConsole->argv[0]));
            } else {
                wxString showReply;
                wxString showError;
                sendToRunningClient("SHOW", showReply, showError);
                responseOutputter(reachIt);
            }
            return ended(ExitStatus::AlreadyRunning);
        }
    }

    if (!daemon)
        return start();
    if (geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return ended(ExitStatus::NotRoot);
    }
    // A service manager that waits for READY=1 (systemd's Type=notify) watches
    // this process: a daemon forked from it would be a process that the
    // manager did not start, whose end it cannot follow, so that a stop
    // would kill it before it could end in order. This process runs the
    // client itself, as the service's main process.
    if (serviceNotifier_->active())
        return settleAsService() ? start() : ended(ExitStatus::Failure);
    const bool running = daemonize() ? start() : ended(ExitStatus::Failure);
    reportDaemonStart(running);
    return running;
}

bool Application::settleAsService()
{
    // Not 0: the files the service creates (configuration, log, reply file)
    // must not become world-writable. The command pipes set their own mode.
    umask(022);
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool Application::daemonize()
{
    // Buffered output would otherwise be written by both processes.
    std::fflush(nullptr);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pipe), %s\n", std::strerror(errno));
        return false;
    }
    UniqueFd launcherEnd(ready[0]);
    UniqueFd daemonEnd(ready[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0) {
        // The launcher ends with the status of the daemon's start: one byte,
        // or none when the daemon ended without saying.
        daemonEnd.reset();
        unsigned char status = static_cast<unsigned char>(exitCode(ExitStatus::Failure));
        ssize_t n;
        do {
            n = read(launcherEnd.get(), &status, 1);
        } while (n < 0 && errno == EINTR);
        _exit(n == 1 ? status : exitCode(ExitStatus::Failure));
    }
    launcherEnd.reset();
    daemonReady_ = std::move(daemonEnd);

    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (!settleAsService())
        return false;
    // Standard input and output point at /dev/null from here on, so that no
    // later file or socket can take over their descriptors; standard error
    // follows once the start has ended (reportDaemonStart), so that the
    // launcher's caller sees why a start failed.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        std::fprintf(stderr, "Failed to open /dev/null in daemon, %s\n", std::strerror(errno));
        return false;
    }
    for (int fd = 0; fd <= 1; ++fd) {
        if (fd != null)
            dup2(null, fd);
    }
    if (null > 2)
        close(null);
    return true;
}

void Application::reportDaemonStart(bool running)
{
    if (!daemonReady_.valid())
        return;
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDERR_FILENO) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
    const unsigned char status = static_cast<unsigned char>(exitCode(running ? ExitStatus::Ok : exitStatus));
    ssize_t n;
    do {
        n = write(daemonReady_.get(), &status, 1);
    } while (n < 0 && errno == EINTR);
    daemonReady_.reset();
}

bool Application::start()
{
    bindHandlers();
    if (!checkPaths())
        return ended(ExitStatus::BadPath);
    chooseLogTarget();
    wxLogMessage("%s Client %s starting (Compiled: %s %s)", kProductName, version, __DATE__, __TIME__);
    if (platform().isAndroid == 1)
        wxLogMessage("Android detected");
    initializeAndLoadConfig();
    createPolicies();
    initAdminIfSet();
    if (!readCommandGroup())
        return ended(ExitStatus::BadPath);

    // SIGTERM ends a wait for modprobe at once.
    KernelModuleLoader modules(*host_.modules, host_.driverDirectory, SigtermWatcher::pendingSignalFd());
    // The loader logs each of its reports itself.
    const auto report = [this](const wxString& text) { showLogged(text); };
    const auto driverAvailable = [&] {
        if (!KernelModuleLoader::needsDriverLoad() || modules.loadDrivers(report))
            return true;
        if (modules.stopped())
            return false;
        wxLogError("%s", KernelModuleLoader::getDriversUnavailableText());
        showLogged(KernelModuleLoader::getDriversUnavailableText());
        return false;
    };
    if (geteuid() != 0) {
        responseOutputter("Please run with sudo");
        driverAvailable();
        return ended(ExitStatus::NotRoot);
    }
    if (!driverAvailable()) {
        if (!modules.stopped())
            return ended(ExitStatus::NoDriver);
        // Asked to stop before anything was started: an end in order.
        sayStopSignal(SIGTERM);
        return ended(ExitStatus::Ok);
    }

    raiseOpenFileLimit();
    // From here on an interrupt or a hang-up ends the client in order, as
    // SIGTERM does: the pipes are about to exist, and the configuration is written
    // only at the orderly end.
    SigtermWatcher::installStopHandlers();
    // Never without the command channel: nothing could reach the client. The
    // server logs why it failed; the caller is told that too.
    const unsigned long errorsBefore = customLog->errorCount();
    const bool ipcRunning = startIPCServer();
    if (!ipcRunning) {
        wxString text = wxString::Format("%s client cannot be started", kProductName);
        if (customLog->errorCount() != errorsBefore)
            text += ": " + customLog->lastError();
        responseOutputter(text);
        return ended(ExitStatus::Failure);
    }
    controller = std::make_unique<ConsoleController>(config.get(), logTarget, this, admin);
    if (daemon)
        wxLogMessage("%s client is running as a service", kProductName);
    if (daemon && serviceNotifier_->active())
        wxLogMessage("Not forked: the service manager at %s watches this process",
                     wxString::FromUTF8(serviceNotifier_->address().c_str()));

    connectionManager = std::make_unique<ConnectionManager>(config.get(), &clientDriver, autoFindDefault, preferIPv6);
    controller->start();

    // After any fork, so the process had one thread when it forked.
    sigtermWatcher_->start([this](int signalNumber) { onStopSignal(signalNumber); });
    exitStatus = ExitStatus::Ok;
    // The pipes serve and the driver is there: the start has succeeded. A
    // forked daemon has no service manager to tell (OnInitImpl).
    if (!serviceNotifier_->ready())
        wxLogWarning("%s", notifyFailure("that the client runs"));
    return true;
}

wxString Application::notifyFailure(const char* what) const
{
    const int error = errno;
    return wxString::Format("The service manager at %s could not be told %s (%s)",
                            wxString::FromUTF8(serviceNotifier_->address().c_str()), what,
                            wxString(std::strerror(error)));
}

bool Application::checkPaths()
{
    if (!configPath.empty()) {
        const wxString refusal = ConfigLocator::refusal(configPath);
        if (!refusal.empty()) {
            responseOutputter(refusal);
            return false;
        }
    }
    if (!logTarget.empty() && logTarget != "OSEventLog") {
        // Opened as the file sink opens it, which then appends to what this makes.
        std::string why;
        const UniqueFd fd = PrivateFile::openForAppend(std::string(logTarget.utf8_str()), why);
        if (!fd.valid()) {
            responseOutputter(wxString::Format("The log file %s cannot be opened (%s)", logTarget,
                                               wxString::FromUTF8(why.c_str())));
            return false;
        }
    }
    return true;
}

bool Application::isJournalStream(const char* journalStream, int fd)
{
    if (journalStream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat status {};
    return ::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void Application::showLogged(const wxString& text)
{
    const bool logIsJournal = redirectPath.empty() && platform().isAndroid == 0 &&
                              dynamic_cast<PosixEventLog*>(customLog) != nullptr &&
                              isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    if (!logIsJournal)
        responseOutputter(text);
}

bool Application::readCommandGroup()
{
    wxString name;
    if (!config->readString(ConfigKeys::CommandGroup, &name) || name.empty())
        return true;
    int error = 0;
    commandGroup = SystemGroup::idOf(std::string(name.utf8_str()), error);
    if (commandGroup)
        return true;
    const wxString shown = safeText(name, kShownTextBytes);
    const wxString text =
        error == 0 ? wxString::Format("%s client cannot be started: CommandGroup=%s in [Settings] names no group of "
                                      "this system",
                                      kProductName, shown)
                   : wxString::Format("%s client cannot be started: the group %s of CommandGroup in [Settings] "
                                      "cannot be looked up (%s)",
                                      kProductName, shown, wxString(std::strerror(error)));
    wxLogError("%s", text);
    showLogged(text);
    return false;
}

bool Application::startIPCServer()
{
    commandProcessor = std::make_unique<CommandProcessor>(
        config.get(), mirror, daemon, autoFindDefault, wxString(appConsole->argv[0]),
        std::make_shared<EventBus::Budget>(CommandProcessor::eventsInFlight));
    CommandProcessor* processor = commandProcessor.get();
    ipcServer = std::make_unique<PosixIPCServer>(
        config.get(), this, daemon, wxString(platform().requestPipePath), wxString(platform().replyPipePath),
        [processor](const wxString& request) { return processor->processRequest(request); }, commandGroup);
    if (ipcServer->start()) {
        wxLogMessage("IPC available at %s", platform().requestPipePath);
        return true;
    }
    ipcServer.reset();
    return false;
}

void Application::showPlainly(const wxString& text)
{
    // UTF-8 whatever the locale, as the reply came.
    wxMessageOutputStderr(stderr, wxConvUTF8).Output(text);
}

void Application::responseOutputter(const wxString& text)
{
    if (redirectPath.empty()) {
        showPlainly(text);
        return;
    }
    std::string why;
    UniqueFd opened;
    if (!replyFile_.valid())
        opened = PrivateFile::openForAppend(std::string(redirectPath.utf8_str()), why);
    const int fd = replyFile_.valid() ? replyFile_.get() : opened.get();
    const wxString line = text + "\n";
    const wxScopedCharBuffer bytes = line.utf8_str();
    if (fd >= 0 && writeAll(fd, bytes.data(), bytes.length(), why))
        return;
    // The text is not lost: it follows the error, where the caller looks.
    const wxString failure = wxString::Format(fd >= 0 ? "The reply file %s cannot be written (%s)"
                                                      : "The reply file %s cannot be opened (%s)",
                                              redirectPath, wxString::FromUTF8(why.c_str()));
    replyLost_ = true;
    showPlainly(failure);
    showPlainly(text);
    if (customLog != nullptr) {
        wxLogError("%s", failure);
        wxLogMessage("%s", text);
    }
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

void Application::sayStopSignal(int signalNumber)
{
    const wxString text =
        wxString::Format("Caught %s, shutting down client", SigtermWatcher::signalName(signalNumber));
    host_.systemLog->write(LOG_INFO, text.utf8_str());
    // Said in the chosen sink too, unless that sink is the system log already.
    if (dynamic_cast<PosixEventLog*>(customLog) == nullptr)
        wxLogMessage("%s", text);
}

void Application::onStopSignal(int signalNumber)
{
    sayStopSignal(signalNumber);
    // A second signal posts a request that the exit under way ignores.
    EventBus::post(ThreadEventId::AppExitRequest, std::make_unique<AppExitRequestPayload>(false));
}

void Application::handleConnectionStateChange(wxThreadEvent& event)
{
    if (const auto* connection = EventBus::payload<ConnectionEvent>(event)) {
        mirror.handleConnectionStateChange(*connection);
        autoUsePolicy->handleConnectionStateChange(*connection);
    }
    event.Skip();
}

void Application::handleDeviceChange(wxThreadEvent& event)
{
    if (const auto* device = EventBus::payload<DeviceEvent>(event)) {
        if (mirror.handleDeviceChange(*device))
            autoUsePolicy->evaluateAutoUse(*device);
        else
            autoUsePolicy->handleDeviceGone(device->deviceAddress, device->hubSlot);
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
void Application::handleBindAck(wxThreadEvent& event)
{
    forward(event, autoUsePolicy.get(), &AutoUsePolicy::handleBindAck);
    forward(event, bindResults.get(), &BindResults::handleBindAck);
}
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
    if (const auto* request = EventBus::payload<QualifiedAddressEvent>(event)) {
        autoUsePolicy->handleDeferUseDevice(*request);
        mirror.handleDeferUseDevice(*request);
    }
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
    if (!serviceNotifier_->stopping())
        wxLogWarning("%s", notifyFailure("that the client stops"));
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
