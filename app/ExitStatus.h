#pragma once

// The statuses the process ends with, one per cause. The values keep the
// meanings of the LSB names that systemd gives them (2 INVALIDARGUMENT,
// 4 NOPERMISSION, 5 NOTINSTALLED, 6 NOTCONFIGURED, 7 NOTRUNNING; its journal
// names them, "systemctl status" shows the number) and stay clear of its own
// statuses (200 and up). The unit lists restartCannotHelp under
// RestartPreventExitStatus=.

enum class ExitStatus : int {
    Ok = 0,             // a client that ran ended in order; -h; -t got a reply
    Failure = 1,        // the start failed otherwise (no command channel, the instance lock, the daemon)
    CommandLine = 2,    // an unknown option, a missing or empty value, an extra argument, a blank -t command
    NotRoot = 4,        // started by a user other than root; -t from a user who may not command the client
    NoDriver = 5,       // the USB/IP driver cannot be made available
    BadPath = 6,        // a -c, -l or -r path that cannot be used; a CommandGroup that names no group
    NoClient = 7,       // -t: no client runs, it did not reply in time, or another caller kept the turn
    AlreadyRunning = 8, // a client runs already
};

struct ExitStatusText {
    ExitStatus status;
    const char* meaning;
};

// Every status with what it means, in the order of the values (the usage text).
constexpr ExitStatusText exitStatusTexts[] = {
    {ExitStatus::Ok, "the client ran and ended in order (EXIT, SIGTERM, SIGINT, SIGHUP); -h; -t got a reply"},
    {ExitStatus::Failure, "the client could not start (no command channel, the instance lock)"},
    {ExitStatus::CommandLine, "command-line error (usage printed), or a blank -t command"},
    {ExitStatus::NotRoot, "not run as root; -t: this user may not command the client"},
    {ExitStatus::NoDriver, "the USB/IP driver is not available"},
    {ExitStatus::BadPath, "the -c, -l or -r file cannot be used, or CommandGroup names no group"},
    {ExitStatus::NoClient, "-t: no client is running, it did not reply in time, or another caller kept its turn"},
    {ExitStatus::AlreadyRunning, "a client is running already"},
};

// The statuses after which starting again cannot succeed until someone acts.
constexpr ExitStatus restartCannotHelp[] = {ExitStatus::CommandLine, ExitStatus::NotRoot, ExitStatus::NoDriver,
                                            ExitStatus::BadPath, ExitStatus::AlreadyRunning};

constexpr int exitCode(ExitStatus status) { return static_cast<int>(status); }
