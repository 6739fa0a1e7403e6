/*
 * Runs the shared end-to-end frame around one client. The constructor prepares a scratch directory
 * with a fake driver folder and makes this process a subreaper. SetUp enters the private network
 * and spawns the /tmp holder, and every client built by launch() joins the holder's mount
 * namespace. startClient writes the configuration, starts the client and polls its log until it
 * offers its pipes. send runs one-shot -t clients against it, and endClient stops it and checks
 * that the pipes are gone from the holder's /tmp. TearDown kills the client before the holder.
 */
#include "support/ClientE2EFixture.h"

#include "support/PrivateNetwork.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

ClientE2EFixture::ClientE2EFixture() : dir(ClientRunner::scratchBase())
{
    // The fake driver directory reaches every client through TAZ_VHCI_DRIVER_DIR in launch(). The
    // result of mkdir is not checked, so a directory that exists already is fine.
    mkdir(dir.file("vhci_hcd").c_str(), 0755);
    // A daemon's process is re-parented to this one, which can then own it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void ClientE2EFixture::SetUp()
{
    std::string why;
    if (!enterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    // The holder is a sleep of 300 seconds in its own mount namespace. The client binary stays
    // visible in that private /tmp so that joined clients can still exec it.
    holder = ClientRunner::spawnTmpHolder(dir.path(), 300, {clientBinary});
    ASSERT_TRUE(holder) << "no holder of the client's /tmp";
}

void ClientE2EFixture::TearDown()
{
    client.kill();
    holder.kill();
}

ClientLaunch ClientE2EFixture::launch(std::vector<std::string> args, const std::string& outputDir) const
{
    ClientLaunch l;
    l.binary = clientBinary;
    l.args = std::move(args);
    l.outputDir = outputDir;
    // Joining the holder's mounts takes the place of the private /tmp that ClientRunner::spawn
    // would otherwise build. The client and every -t sender therefore see one shared /tmp and its
    // pipes.
    l.joinMountsOf = holder.pid();
    l.env.push_back("TAZ_VHCI_DRIVER_DIR=" + dir.file("vhci_hcd"));
    // These entries come after the driver entry; spawn lets them replace inherited variables of
    // the same name.
    l.env.insert(l.env.end(), extraEnv.begin(), extraEnv.end());
    l.forkCall = forkCall;
    return l;
}

void ClientE2EFixture::startClient(const std::string& config, bool daemon)
{
    ASSERT_TRUE(holder) << "no holder of the client's /tmp";
    ASSERT_FALSE(client) << "a client is running already";
    TempDir::write(dir.file("client.ini"), config);
    // The -c and -l paths are in the scratch directory under /var/tmp, which the private /tmp does
    // not hide.
    std::vector<std::string> args{"-c", dir.file("client.ini"), "-l", dir.file("client.log")};
    if (daemon)
        args.push_back("-n");
    clientLaunch = launch(args, dir.path());
    if (daemon) {
        // With -n the launched process itself must exit with 0, while the daemon it leaves behind
        // keeps running. run waits up to its 30 s default for that exit.
        const ClientResult launcher = ClientRunner::run(clientLaunch);
        ASSERT_TRUE(launcher.exited) << launcher.err;
        ASSERT_EQ(launcher.status, 0) << launcher.err;
    } else {
        client = ClientRunner::spawn(clientLaunch);
        ASSERT_TRUE(client);
    }
    // A foreground client that ends first will never offer them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool offered = false;
    // Polls the log every 20 ms for up to 30 s. For a daemon there is no child to watch yet, so
    // only the deadline ends the wait.
    while (!offered && (daemon || client.running()) && std::chrono::steady_clock::now() < end) {
        offered = log().find("IPC available at /tmp/tazclient") != std::string::npos;
        if (!offered)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!offered) {
        client.kill(); // reaped here: nothing is left for an end to signal
        FAIL() << "the client did not offer its pipes\n" << log() << TempDir::read(dir.file("stderr"));
    }
    if (daemon) {
        // The daemon is found by its -c path, which only this fixture's scratch directory has, and
        // exactly one match is required. The subreaper setting made the daemon a child of this
        // process, which is what lets adopt take it over.
        const std::vector<pid_t> pids = ClientRunner::processesMentioning(dir.file("client.ini"));
        ASSERT_EQ(pids.size(), 1u);
        client = ChildProcess::adopt(pids[0]);
        ASSERT_TRUE(client) << "the daemon is not a child of this process";
    }
}

std::string ClientE2EFixture::send(const std::string& command, const std::vector<std::string>& extra, int status)
{
    // Each send gets its own output directory so that its stdout and stderr files do not overwrite
    // the client's.
    TempDir out(ClientRunner::scratchBase());
    std::vector<std::string> args{"-t", command};
    args.insert(args.end(), extra.begin(), extra.end());
    const ClientResult r = ClientRunner::run(launch(args, out.path()));
    EXPECT_TRUE(r.exited) << command;
    // A caller passes 7 as the status when no client is expected to answer.
    EXPECT_EQ(r.status, status) << command;
    return r.err;
}

void ClientE2EFixture::endClient(End how, std::chrono::milliseconds limit)
{
    ASSERT_TRUE(client) << "no client to end";
    const auto begin = std::chrono::steady_clock::now();
    if (how == End::BySigterm)
        ASSERT_TRUE(client.signal(SIGTERM));
    else
        EXPECT_EQ(send("EXIT"), "\n");
    // wait reaps the client. The timing starts before the request, so the time to deliver the
    // request is included.
    const ClientResult r = ClientRunner::wait(client, clientLaunch, limit);
    ASSERT_TRUE(r.exited) << "the client did not end\n" << log();
    EXPECT_EQ(r.status, 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("client ended %lld ms after the request\n", static_cast<long long>(took.count()));
    // The pipes are looked for through the holder's root, which outlives the client.
    EXPECT_FALSE(pipesExist());
    if (how == End::BySigterm) {
        EXPECT_TRUE(ClientRunner::waitForText(dir.file("client.log"), "Caught SIGTERM, shutting down client",
                                              std::chrono::seconds(1)))
            << log();
    }
}

std::string ClientE2EFixture::inClientMounts(const std::string& path) const
{
    // For holder pid 1234 and /tmp/tazclient this gives /proc/1234/root/tmp/tazclient, the
    // client's path as seen from this process's mount namespace.
    return "/proc/" + std::to_string(holder.pid()) + "/root" + path;
}

bool ClientE2EFixture::pipesExist() const
{
    // It is enough for either pipe to exist; stat must fail for both to report them gone.
    struct stat st {};
    return stat(inClientMounts("/tmp/tazclient").c_str(), &st) == 0 ||
           stat(inClientMounts("/tmp/tazclient_response").c_str(), &st) == 0;
}
