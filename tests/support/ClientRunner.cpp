#include "support/ClientRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

std::string ClientRunner::scratchBase()
{
    mkdir("/var/tmp/taz-tests", 0755);
    return "/var/tmp/taz-tests";
}

pid_t ClientRunner::spawn(const ClientLaunch& launch)
{
    std::vector<std::string> argv;
    if (launch.joinMountsOf > 0) {
        argv = {"nsenter", "-t", std::to_string(launch.joinMountsOf), "-m", "--"};
    } else if (launch.privateTmp) {
        argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs /tmp && exec \"$@\"", "sh"};
    }
    if (launch.asNobody) {
        for (const char* arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
            argv.push_back(arg);
    }
    argv.push_back(launch.binary);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());

    const std::string outPath = launch.outputDir + "/stdout";
    const std::string errPath = launch.outputDir + "/stderr";
    const pid_t pid = fork();
    if (pid != 0)
        return pid;

    // Child: only async-signal-safe work from here would be ideal; the test
    // process is single-threaded at this point in practice.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& entry : launch.env)
        putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

ClientResult ClientRunner::wait(pid_t pid, const ClientLaunch& launch, std::chrono::milliseconds limit)
{
    ClientResult result;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exited = true;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.exited && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else
        result.exited = false;
    result.out = readFile(launch.outputDir + "/stdout");
    result.err = readFile(launch.outputDir + "/stderr");
    return result;
}

ClientResult ClientRunner::run(const ClientLaunch& launch, std::chrono::milliseconds limit)
{
    return wait(spawn(launch), launch, limit);
}

void ClientRunner::killAndWait(pid_t pid, const ClientLaunch& launch)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    wait(pid, launch);
}

void ClientRunner::killAndWait(pid_t pid, const std::string& outputDir)
{
    ClientLaunch launch;
    launch.outputDir = outputDir;
    killAndWait(pid, launch);
}

pid_t ClientRunner::spawnTmpHolder(const std::string& outputDir, int seconds)
{
    ClientLaunch holder;
    holder.binary = "/bin/sleep";
    holder.args = {std::to_string(seconds)};
    holder.outputDir = outputDir;
    const pid_t pid = spawn(holder);
    // The tmpfs is mounted once the wrapper has exec'd sleep.
    const std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 500; ++i) {
        if (readFile(commPath) == "sleep\n")
            return pid;
        usleep(10000);
    }
    return -1;
}

std::vector<pid_t> ClientRunner::processesMentioning(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        for (char& c : cmdline) {
            if (c == '\0')
                c = ' ';
        }
        // A zombie has an empty command line and is no longer running.
        if (cmdline.find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool ClientRunner::waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
