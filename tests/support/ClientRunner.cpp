/*
 * Starts the client under wrappers that give it its own environment. spawn prefixes the binary
 * with nsenter to join an existing mount namespace, or with unshare and a generated shell script
 * that mounts a fresh tmpfs on /tmp and /run. setpriv can be added to run it as nobody. spawn
 * merges the environment and forks a child that only redirects its standard streams and execs.
 * wait and run turn a child into a ClientResult with its exit status and captured output, and
 * spawnTmpHolder uses the same path to keep a namespace alive with sleep. processesMentioning and
 * waitForText poll /proc and files from outside.
 */
#include "support/ClientRunner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string shellQuote(const std::string& text)
{
    // Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped
    // quote, reopen). For example, it's becomes 'it'\''s' for sh.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The path with symbolic links resolved when it is under /tmp, else empty.
std::string underTmp(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return {};
    const std::string real = resolved;
    // The first five characters must be "/tmp/" including the slash, so /tmp itself is never kept.
    return real.compare(0, 5, "/tmp/") == 0 ? real : std::string();
}

// The shell text run in the new mount namespace: mounts a tmpfs on /tmp and
// one on /run (where a root client keeps its instance lock) and binds each kept
// path back to its own place in /tmp. The paths are opened
// before the tmpfs hides them and bound from those descriptors (not
// canonicalized: by name they would lead into the new tmpfs).
std::string privateTmpScript(const std::vector<std::string>& keep)
{
    std::vector<std::string> kept;
    for (const std::string& path : keep) {
        // Paths outside /tmp, or paths that do not resolve, are dropped before numbering. The
        // descriptors below therefore stay consecutive from 3.
        const std::string real = underTmp(path);
        if (!real.empty())
            kept.push_back(real);
    }
    std::string script = "set -e\n";
    for (size_t i = 0; i < kept.size(); ++i)
        script += "exec " + std::to_string(3 + i) + "<" + shellQuote(kept[i]) + "\n";
    // Because the script begins with set -e, a failed mount aborts it, so the wrapped command is
    // never exec'd in a half-built namespace.
    script += "mount -t tmpfs tmpfs /tmp\nmount -t tmpfs -o mode=0755 tmpfs /run\n";
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string fd = "/proc/self/fd/" + std::to_string(3 + i);
        const std::string path = shellQuote(kept[i]);
        const std::string parent = shellQuote(kept[i].substr(0, kept[i].rfind('/')));
        // A bind target must exist in the empty tmpfs. A directory is created for a directory;
        // otherwise the parent directory and an empty file are made.
        script += "if [ -d " + fd + " ]; then mkdir -p " + path + "; else mkdir -p " + parent + "; : >" + path +
                  "; fi\n";
        script += "mount --no-canonicalize --bind " + fd + " " + path + "\n";
        // Closing the descriptor keeps it from being inherited by the client.
        script += "exec " + std::to_string(3 + i) + "<&-\n";
    }
    // The trailing "sh" in spawn's argv becomes $0, so "$@" is the binary and its arguments that
    // are appended after it.
    return script + "exec \"$@\"\n";
}

} // namespace

std::string ClientRunner::scratchBase()
{
    // The result of mkdir is ignored; the directory usually exists already.
    mkdir("/var/tmp/taz-tests", 0755);
    return "/var/tmp/taz-tests";
}

ChildProcess ClientRunner::spawn(const ClientLaunch& launch)
{
    std::vector<std::string> argv;
    if (launch.joinMountsOf > 0) {
        // nsenter takes precedence, so a joined launch ignores privateTmp and keepInTmp.
        argv = {"nsenter", "-t", std::to_string(launch.joinMountsOf), "-m", "--"};
    } else if (launch.privateTmp) {
        std::vector<std::string> keep = launch.keepInTmp;
        // The binary is always kept so that a build tree under /tmp still reaches the client.
        keep.push_back(launch.binary);
        argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", privateTmpScript(keep), "sh"};
    }
    if (launch.asNobody) {
        for (const char* arg : {"setpriv", "--reuid=65534", "--regid=65534"})
            argv.push_back(arg);
        std::string groups;
        for (gid_t group : launch.nobodyGroups)
            groups += (groups.empty() ? "" : ",") + std::to_string(group);
        // With no groups listed, the nobody process has no supplementary groups. Otherwise {10,
        // 20}, for example, yields --groups=10,20.
        argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    }
    argv.push_back(launch.binary);
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());

    // Everything the child needs is made here: it only opens, dups and execs.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // An extra entry takes the place of an inherited one of the same name.
    const auto replaced = [&](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        // An entry without '=' counts its whole text as the name.
        const std::string name(entry, equals != nullptr ? static_cast<size_t>(equals - entry) : std::strlen(entry));
        return std::any_of(launch.env.begin(), launch.env.end(),
                           [&](const std::string& extra) { return extra.compare(0, name.size() + 1, name + "=") == 0; });
    };
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry))
            envp.push_back(*entry);
    }
    for (const std::string& entry : launch.env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string outPath = launch.outputDir + "/stdout";
    const std::string errPath = launch.outputDir + "/stderr";

    // When forkCall is set it is used in place of fork.
    return ChildProcess::fork([&] {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // Exit code 127 marks a child that could not open its streams or could not exec.
        if (out < 0 || err < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }, launch.forkCall);
}

ClientResult ClientRunner::wait(ChildProcess& client, const ClientLaunch& launch, std::chrono::milliseconds limit)
{
    ClientResult result;
    std::optional<int> status = client.wait(limit);
    // A client that times out is killed, and the result keeps exited false and status -1.
    if (!status)
        client.kill();
    // A death by a signal also leaves exited false.
    if (status && WIFEXITED(*status)) {
        result.exited = true;
        result.status = WEXITSTATUS(*status);
    }
    result.out = readFile(launch.outputDir + "/stdout");
    result.err = readFile(launch.outputDir + "/stderr");
    return result;
}

ClientResult ClientRunner::run(const ClientLaunch& launch, std::chrono::milliseconds limit)
{
    ChildProcess client = spawn(launch);
    return wait(client, launch, limit);
}

ChildProcess ClientRunner::spawnTmpHolder(const std::string& outputDir, int seconds,
                                          const std::vector<std::string>& keepInTmp)
{
    ClientLaunch holder;
    holder.binary = "/bin/sleep";
    holder.args = {std::to_string(seconds)};
    holder.keepInTmp = keepInTmp;
    holder.outputDir = outputDir;
    ChildProcess child = spawn(holder);
    if (!child)
        return child;
    // The tmpfs is mounted once the wrapper has exec'd sleep.
    const std::string commPath = "/proc/" + std::to_string(child.pid()) + "/comm";
    // Checks up to 500 times, 10 ms apart, about five seconds in all. /proc/<pid>/comm names a
    // wrapper until the script reaches its final exec of sleep.
    for (int i = 0; i < 500 && child.running(); ++i) {
        if (readFile(commPath) == "sleep\n")
            return child;
        usleep(10000);
    }
    ADD_FAILURE() << "the /tmp holder did not start: " << readFile(outputDir + "/stderr");
    child.kill();
    return child;
}

std::vector<pid_t> ClientRunner::processesMentioning(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        // Non-numeric /proc entries give 0 from atoi and are skipped, as is this process.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        // NUL separators become spaces so that the text can match across argument boundaries.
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
