#pragma once

// Runs the built tazclient as a subprocess for end-to-end tests. By default the
// client gets its own mount namespace with a private tmpfs on /tmp, so parallel
// tests never share the command pipes under /tmp; files a test hands to the
// client must therefore live outside /tmp (see ClientRunner::scratchBase).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ClientLaunch {
    std::string binary;           // the client executable (TAZ_CLIENT_BINARY)
    std::vector<std::string> args;
    std::vector<std::string> env; // extra "NAME=value" entries
    bool privateTmp = true;
    pid_t joinMountsOf = 0;    // instead of a private /tmp: share this process's mounts
    bool asNobody = false;     // run as uid/gid 65534 through setpriv
    std::string outputDir;     // where stdout/stderr files go (required)
};

struct ClientResult {
    bool exited = false; // false: timed out (and killed)
    int status = -1;     // exit status when exited normally, else -1
    std::string out;
    std::string err;
};

class ClientRunner {
public:
    // A directory for test files that the private /tmp does not hide.
    static std::string scratchBase();

    // Starts the client; returns its pid (the client itself, not a wrapper).
    static pid_t spawn(const ClientLaunch& launch);
    // Waits for a started client to end.
    static ClientResult wait(pid_t pid, const ClientLaunch& launch,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
    static ClientResult run(const ClientLaunch& launch, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Kills a started process that may still run and reaps it; nothing for pid <= 0.
    static void killAndWait(pid_t pid, const ClientLaunch& launch);
    static void killAndWait(pid_t pid, const std::string& outputDir);

    // Starts a process that holds a private /tmp (mount namespace) for the given
    // time and returns its pid once the tmpfs is mounted, or -1. Clients joined to
    // it (ClientLaunch::joinMountsOf) share its /tmp, which outlives them.
    static pid_t spawnTmpHolder(const std::string& outputDir, int seconds);

    // Pids of live processes whose command line contains the text.
    static std::vector<pid_t> processesMentioning(const std::string& text);
    // Waits until the file contains the text.
    static bool waitForText(const std::string& path, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
};
