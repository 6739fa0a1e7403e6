#pragma once

// The shared frame of end-to-end tests that run the built tazclient: a private
// network namespace for the test (its hubs, publishers and clients inside), a
// holder of the client's private /tmp that outlives the client (so its pipes
// can be looked for after it has ended), the client's start and its orderly
// end. The client and the holder are owned children; TearDown kills and reaps
// whatever is left.

#include "support/ChildProcess.h"
#include "support/ClientRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

class ClientE2EFixture : public ::testing::Test {
protected:
    ClientE2EFixture();

    // Enters the private network (the test is skipped where that is not
    // allowed) and starts the /tmp holder. A fixture that adds to it runs this
    // first and returns when IsSkipped() or HasFatalFailure().
    void SetUp() override;
    void TearDown() override;

    // A client joined to the holder's /tmp, with the fake driver directory and
    // `extraEnv`; its output goes to `outputDir`.
    ClientLaunch launch(std::vector<std::string> args, const std::string& outputDir) const;

    // Writes client.ini and starts the client (as a daemon with -n, which is
    // then taken over as a child) until it offers its pipes; fails at once when
    // the client ends before that. Call through ASSERT_NO_FATAL_FAILURE.
    void startClient(const std::string& config, bool daemon = false);

    // Sends one command with -t and checks its exit status (7: no client
    // answered); returns what it printed on standard error.
    std::string send(const std::string& command, const std::vector<std::string>& extra = {}, int status = 0);

    enum class End { ByExit, BySigterm };
    // Ends the client and checks the orderly end: exit status 0 within the
    // limit, and its pipes gone. Call through ASSERT_NO_FATAL_FAILURE.
    void endClient(End how, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // A path as the client sees it in its private mount namespace.
    std::string inClientMounts(const std::string& path) const;
    bool pipesExist() const;
    std::string log() const { return TempDir::read(dir.file("client.log")); }

    TempDir dir;
    std::string clientBinary = TAZ_CLIENT_BINARY; // the client these tests start
    std::vector<std::string> extraEnv; // "NAME=value" for every client
    pid_t (*forkCall)() = nullptr;     // stands in for fork(2) for every client (ClientLaunch::forkCall)
    ChildProcess holder;
    ChildProcess client;
    ClientLaunch clientLaunch;
};
