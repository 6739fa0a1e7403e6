#pragma once

// Runs the built tazclient as a subprocess for end-to-end tests. By default the
// client gets its own mount namespace with a private tmpfs on /tmp and on /run,
// so parallel tests never share the command pipes under /tmp or the instance
// lock under /run; files a test hands to the
// client must therefore live outside /tmp (see ClientRunner::scratchBase). The
// client binary stays visible at its own path in that /tmp, wherever the build
// tree lives.

#include "support/ChildProcess.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ClientLaunch {
    std::string binary;           // the client executable (TAZ_CLIENT_BINARY)
    std::vector<std::string> args;
    std::vector<std::string> env; // extra "NAME=value" entries, in place of inherited ones of that name
    bool privateTmp = true;
    // Paths under /tmp that stay visible in the private /tmp besides the binary.
    std::vector<std::string> keepInTmp;
    // Instead of a private /tmp: share the mounts of this owned child (a client
    // or a /tmp holder of this test).
    pid_t joinMountsOf = 0;
    bool asNobody = false;     // run as uid/gid 65534 through setpriv
    std::vector<gid_t> nobodyGroups; // with asNobody: its supplementary groups (none by default)
    // Stands in for fork(2) when set (a clone into a new PID namespace, say).
    pid_t (*forkCall)() = nullptr;
    std::string outputDir;     // where stdout/stderr files go (required)
};

struct ClientResult {
    bool exited = false; // false: timed out (and killed), or never started
    int status = -1;     // exit status when exited normally, else -1
    std::string out;
    std::string err;
};

class ClientRunner {
public:
    // A directory for test files that the private /tmp does not hide.
    static std::string scratchBase();

    // Starts the client and owns it (the wrappers exec it, so the child is the
    // client itself). Empty, with a test failure, when the fork failed.
    static ChildProcess spawn(const ClientLaunch& launch);
    // Waits for a started client to end, kills it after the limit; it is reaped
    // either way. Nothing owned: not exited.
    static ClientResult wait(ChildProcess& client, const ClientLaunch& launch,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
    static ClientResult run(const ClientLaunch& launch, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Starts a process that holds a private /tmp (mount namespace) for the given
    // time and returns it once the tmpfs is mounted. Clients joined to it
    // (ClientLaunch::joinMountsOf) share its /tmp, which outlives them; `keepInTmp`
    // (the client binary) stays visible there. Empty, with a test failure, when
    // it did not get that far.
    static ChildProcess spawnTmpHolder(const std::string& outputDir, int seconds,
                                       const std::vector<std::string>& keepInTmp = {});

    // Pids of live processes whose command line contains the text. Only to read
    // about them: a process to signal is taken over with ChildProcess::adopt.
    static std::vector<pid_t> processesMentioning(const std::string& text);
    // Waits until the file contains the text.
    static bool waitForText(const std::string& path, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
};
