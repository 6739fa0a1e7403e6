#include "usb/LinuxModulePlatform.h"

#include "core/PlatformRecord.h"

#include "core/UniqueFd.h"

#include <wx/cmdline.h>
#include <wx/filename.h>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The error number of a failure; a failure the system gave no number for reads as "no data".
int failureError(int error) { return error != 0 ? error : ENODATA; }

using Clock = std::chrono::steady_clock;

// A child started by runCommand, until it has been reaped. Its pidfd (when the
// kernel has them) tells when it ends and signals exactly it.
class SpawnedChild {
public:
    explicit SpawnedChild(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~SpawnedChild() { killAndReap(); }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    // Its exit status once it has ended, else -1; reaps it.
    int tryReap()
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        pid_t got;
        do {
            got = waitpid(pid_, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0)
            return -1;
        pid_ = 0;
        if (got < 0)
            return 255;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits until it may have ended, stopFd is readable, or the time is up.
    // False when stopFd is readable.
    bool wait(int stopFd, int timeoutMs)
    {
        // Without a pidfd its end is looked for every few milliseconds.
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int timeout = pidfd_.valid() ? timeoutMs : std::min(timeoutMs, 10);
        if (poll(fds, 2, timeout) < 0)
            return true;
        return (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0;
    }

    // Kills it and waits a little for it; a child stuck in the kernel, which
    // even SIGKILL cannot end at once, is left to end on its own.
    void killAndReap()
    {
        if (pid_ <= 0)
            return;
        if (pidfd_.valid())
            syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        else
            kill(pid_, SIGKILL);
        const auto giveUp = Clock::now() + std::chrono::seconds(1);
        while (tryReap() < 0 && pid_ > 0 && Clock::now() < giveUp)
            wait(-1, 10);
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
};

// Starts the program of argv (looked up on the PATH) with the signals it
// should start with; 0 or the error.
int spawn(const std::vector<std::string>& arguments, pid_t& pid)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return ENOMEM;
    // The client ignores SIGPIPE and handles SIGTERM; the program starts with
    // every signal at its default, none blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, signalNumber);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace

bool LinuxModulePlatform::directoryExists(const wxString& path) { return wxFileName::DirExists(path); }

bool LinuxModulePlatform::pathExists(const wxString& path) { return wxFileName::Exists(path, wxFILE_EXISTS_ANY); }

int LinuxModulePlatform::runCommand(const wxString& command, std::chrono::milliseconds limit, int stopFd)
{
    if (!kernelChanges_ && commandStandIn_.empty())
        return commandNotRun;
    std::vector<std::string> arguments;
    for (const wxString& word : wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX))
        arguments.emplace_back(word.utf8_str());
    if (arguments.empty())
        return commandNotRun;
    if (!commandStandIn_.empty())
        arguments.front() = commandStandIn_;
    pid_t pid = 0;
    // A program that is not on the PATH is not started.
    if (spawn(arguments, pid) != 0 || pid <= 0)
        return commandNotRun;
    SpawnedChild child(pid);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const int status = child.tryReap();
        if (status >= 0)
            return status;
        const auto now = Clock::now();
        if (now >= deadline)
            return commandTimedOut; // killed as the child goes
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (!child.wait(stopFd, static_cast<int>(left)))
            return commandStopped;
    }
}

ModulePlatform::FileImage LinuxModulePlatform::readFile(const wxString& path, size_t maxBytes)
{
    FileImage image;
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.fn_str(), "r"));
    if (!file) {
        image.outcome = FileImage::Outcome::OpenFailed;
        image.error = failureError(errno);
        return image;
    }
    errno = 0;
    const long size = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    if (size < 0) {
        // A directory or a stream without a size.
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        return image;
    }
    image.size = size;
    if (size == 0) {
        image.outcome = FileImage::Outcome::Empty;
        image.error = ENODATA;
        return image;
    }
    if (static_cast<unsigned long long>(size) > maxBytes) {
        image.outcome = FileImage::Outcome::TooLarge;
        image.error = EFBIG;
        return image;
    }
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        return image;
    }
    try {
        image.bytes.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        image.outcome = FileImage::Outcome::NoMemory;
        image.error = ENOMEM;
        return image;
    }
    errno = 0;
    const size_t read = std::fread(image.bytes.data(), 1, image.bytes.size(), file.get());
    if (read != image.bytes.size()) {
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        image.bytes.clear();
        image.bytes.shrink_to_fit();
        return image;
    }
    image.outcome = FileImage::Outcome::Read;
    return image;
}

long LinuxModulePlatform::initModule(const std::vector<char>& image, const char* parameters, int& error)
{
    if (!kernelChanges_) {
        error = EPERM;
        return -1;
    }
    errno = 0;
    const long result = syscall(SYS_init_module, image.data(), static_cast<unsigned long>(image.size()), parameters);
    error = errno;
    return result;
}

wxString LinuxModulePlatform::kernelRelease()
{
    const PlatformRecord& record = platform();
    return wxString::FromUTF8(record.kernelRelease, strnlen(record.kernelRelease, sizeof record.kernelRelease));
}

bool LinuxModulePlatform::isAndroid() { return platform().isAndroid == 1; }
