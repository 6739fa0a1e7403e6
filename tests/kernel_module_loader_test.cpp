/*
 * Tests the loader that makes the vhci_hcd driver appear, covering its whole path: it first checks
 * the driver directory, then runs modprobe within a time limit and a stop descriptor, then walks a
 * list of module file pairs and hands each image to the kernel. Reports go to a callback and to
 * the wx log. A recording fake platform drives most cases, and CapturingLog checks the log's
 * level, component and function. The Linux platform itself is run only on temporary files and
 * harmless commands. ClientPlatform::choose is checked last, for which platform it builds from its
 * two path arguments.
 */
#include "app/ClientPlatform.h"
#include "usb/KernelModuleLoader.h"
#include "usb/LinuxModulePlatform.h"
#include "usb/ModulePlatform.h"
#include "usb/LinuxVhciPlatform.h"
#include "usb/SocketVhciPlatform.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>
#include <wx/log.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The loader judges success only by directoryExists on this path, and the fake makes it appear by
// inserting this exact string into its directories.
const char* const driverDir = "/sys/bus/platform/drivers/vhci_hcd";
// Built from the fake's default release "6.1.0-test", so the loader's release-based rows match
// these prefixes unless a case changes the release.
const char* const stagingDir = "/lib/modules/6.1.0-test/kernel/drivers/staging/usbip/";
const char* const usbDir = "/lib/modules/6.1.0-test/kernel/drivers/usb/usbip/";
// Every init_module failure report ends with this sentence, after the error text.
const char* const tail = ". Your kernel probably was not compiled with dynamic module loading functionality";

using Outcome = ModulePlatform::FileImage::Outcome;

// The platform double: a file system of names, a kernel that records what it
// is given, and a command runner that only records.
class FakeModulePlatform : public ModulePlatform {
public:
    // Records each query so a test can prove that only the driver directory was checked when it
    // was already present.
    bool directoryExists(const wxString& path) override
    {
        asked.push_back(path);
        return directories.count(path) != 0;
    }
    // True for readable modules in files and for bare entries in paths; readFile consults only
    // files, so a bare entry exists but fails to read with ENOENT.
    bool pathExists(const wxString& path) override { return paths.count(path) != 0 || files.count(path) != 0; }
    // Records the command, limit and stop descriptor without running anything. With
    // modprobeRegisters set, the driver directory appears as if modprobe had loaded it; the
    // returned status is modprobeStatus, 1 by default.
    int runCommand(const wxString& command, std::chrono::milliseconds limit, int stopFd) override
    {
        commands.push_back(command);
        limits.push_back(limit);
        stopFds.push_back(stopFd);
        if (modprobeRegisters)
            directories.insert(driverDir);
        return modprobeStatus;
    }
    // Keeps only the last bound asked for. Any path absent from files reads as OpenFailed with
    // ENOENT, which is where "No such file or directory" comes from in the reports.
    FileImage readFile(const wxString& path, size_t maxBytes) override
    {
        reads.push_back(path);
        maxAsked = maxBytes;
        const auto found = files.find(path);
        if (found != files.end())
            return found->second;
        FileImage missing;
        missing.outcome = Outcome::OpenFailed;
        missing.error = ENOENT;
        return missing;
    }
    // The image bytes turn back into text, and that text names the module because addModule stores
    // the content as the image. A refusal keyed by that text returns -1 with its error before
    // anything registers.
    long initModule(const std::vector<char>& image, const char* parameters, int& error) override
    {
        const std::string text(image.begin(), image.end());
        loaded.push_back(text);
        params.push_back(parameters);
        const auto refused = refusals.find(text);
        if (refused != refusals.end()) {
            error = refused->second;
            return -1;
        }
        // Any accepted image whose text contains "vhci" registers the driver; core images such as
        // "usbip-core.ko" or the staging path never do, so only the second module of a row can
        // make the load succeed.
        if (text.find("vhci") != std::string::npos && vhciRegisters)
            directories.insert(driverDir);
        error = 0;
        return 0;
    }
    wxString kernelRelease() override { return release; }
    bool isAndroid() override { return android; }

    // A module file whose image is its own content text.
    void addModule(const wxString& path, const std::string& content)
    {
        // A readable module: outcome Read, with size and bytes both taken from the content, e.g.
        // "core" gives size 4.
        FileImage image;
        image.outcome = Outcome::Read;
        image.size = static_cast<long long>(content.size());
        image.bytes.assign(content.begin(), content.end());
        files[path] = image;
    }
    // A module that fails to read: it carries no bytes, only the outcome, the error number and a
    // size that the reports can quote.
    void addFailure(const wxString& path, Outcome outcome, int error, long long size = 0)
    {
        FileImage image;
        image.outcome = outcome;
        image.error = error;
        image.size = size;
        files[path] = image;
    }

    std::set<wxString> directories;
    std::set<wxString> paths; // entries that exist but are not readable modules
    std::map<wxString, FileImage> files;
    // Keyed by image text, which in the search cases is the path itself.
    std::map<std::string, int> refusals; // image content -> error number
    wxString release = "6.1.0-test";
    bool android = false;
    bool modprobeRegisters = false;
    int modprobeStatus = 1; // modprobe's own failure: no such module
    // Cleared by cases where every module loads but the driver directory must still be missing.
    bool vhciRegisters = true;

    std::vector<wxString> asked;
    std::vector<wxString> commands;
    std::vector<std::chrono::milliseconds> limits;
    std::vector<int> stopFds;
    std::vector<wxString> reads;
    std::vector<std::string> loaded;
    std::vector<std::string> params;
    // Stays 0 until readFile is called, so it also shows whether any read happened.
    size_t maxAsked = 0;
};

// Captures the error records with the function and component that wrote them.
class CapturingLog : public wxLog {
public:
    // Installs itself as the active log target and keeps the one it replaced; the destructor puts
    // that one back, so nested captures restore the outer one.
    CapturingLog() : previous(wxLog::SetActiveTarget(this)) {}
    ~CapturingLog() override { wxLog::SetActiveTarget(previous); }

    struct Record {
        wxLogLevel level;
        wxString text;
        std::string function;
        std::string component;
    };
    std::vector<Record> records;

protected:
    // Stores every level unfiltered; a null function or component becomes an empty string so that
    // the std::string construction never gets a null pointer.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        records.push_back({level, msg, info.func ? info.func : "", info.component ? info.component : ""});
    }

private:
    wxLog* previous;
};

class KernelModuleLoaderTest : public ::testing::Test {
protected:
    // Builds a fresh loader on each call, with no stop descriptor argument, and collects every
    // report in order.
    bool load()
    {
        KernelModuleLoader loader(fake, driverDir);
        return loader.loadDrivers([this](const wxString& text) { reports.push_back(text); });
    }
    std::vector<wxString> logged() const
    {
        std::vector<wxString> texts;
        for (const auto& r : log.records)
            texts.push_back(r.text);
        return texts;
    }

    // Members are built in declaration order, so wx is initialized before the log target is
    // installed and outlives it on teardown.
    wxInitializer init;
    FakeModulePlatform fake;
    CapturingLog log;
    std::vector<wxString> reports;
};

// With the driver already registered, nothing else is asked: no command, no read, no report and no
// log record.
TEST_F(KernelModuleLoaderTest, RegisteredDriverNeedsNothing)
{
    fake.directories.insert(driverDir);
    fake.addModule("usbip-core.ko", "core");
    fake.addModule("vhci-hcd.ko", "vhci");
    EXPECT_TRUE(load());
    EXPECT_EQ(fake.asked, std::vector<wxString>{driverDir});
    EXPECT_TRUE(fake.commands.empty());
    EXPECT_TRUE(fake.reads.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(log.records.empty());
}

// modprobe registers the driver, so no module file is read or handed to the kernel and nothing is
// reported.
TEST_F(KernelModuleLoaderTest, ModprobeThatRegistersTheDriverEndsTheLoad)
{
    fake.modprobeRegisters = true;
    fake.addModule("usbip-core.ko", "core");
    fake.addModule("vhci-hcd.ko", "vhci");
    EXPECT_TRUE(load());
    EXPECT_EQ(fake.commands, std::vector<wxString>{"modprobe vhci_hcd"});
    EXPECT_TRUE(fake.loaded.empty());
    EXPECT_TRUE(reports.empty());
}

// modprobe is waited for within the limit and until the stop descriptor is
// readable. One that did not end gives up the load without trying module
// files of our own (the kernel's loading is likely stuck), with one report;
// a stop ends the load without a word.
TEST_F(KernelModuleLoaderTest, ModprobeThatDoesNotEndGivesUp)
{
    // Each case pairs a runCommand status with whether the loader should count as stopped and what
    // it should report.
    struct Case {
        const char* name;
        int status;
        bool stopped;
        std::vector<wxString> reports;
    } cases[] = {
        {"limit reached", ModulePlatform::commandTimedOut, false,
         {"No USB/IP driver (vhci_hcd) could be loaded: \"modprobe vhci_hcd\" did not end within 10 s and was "
          "stopped. What you can do: run \"modprobe vhci_hcd\" by hand to see where it hangs, then start the client "
          "again."}},
        {"stop asked", ModulePlatform::commandStopped, true, {}},
    };
    // Each case has its own platform and log, so records from the first case cannot reach the
    // second; the nested CapturingLog hides the fixture's log until it goes out of scope.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModulePlatform platform;
        platform.modprobeStatus = c.status;
        platform.addModule("usbip-core.ko", "core");
        platform.addModule("vhci-hcd.ko", "vhci");
        CapturingLog records;
        std::vector<wxString> shown;
        // The third argument is the stop descriptor; the fake only records it, so 42 never has to
        // be open.
        KernelModuleLoader loader(platform, driverDir, 42);
        EXPECT_FALSE(loader.loadDrivers([&](const wxString& text) { shown.push_back(text); }));
        // Only commandStopped marks the loader as stopped; a timeout is a failure with a report.
        EXPECT_EQ(loader.stopped(), c.stopped);
        // Exactly one command was run, with the 10 s limit that the report quotes.
        EXPECT_EQ(platform.limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
        EXPECT_EQ(platform.stopFds, std::vector<int>{42});
        // No reads at all: neither row of module files was tried after modprobe failed to end.
        EXPECT_TRUE(platform.reads.empty());
        EXPECT_TRUE(platform.loaded.empty());
        EXPECT_EQ(shown, c.reports);
        std::vector<wxString> logged;
        for (const auto& r : records.records)
            logged.push_back(r.text);
        // The log receives the same texts as the callback, and nothing at all for a stop.
        EXPECT_EQ(logged, c.reports);
    }
    // Well inside the unit's TimeoutStartSec (30 s), with room for the rest of the start.
    EXPECT_LE(KernelModuleLoader::modprobeTimeLimit, std::chrono::seconds(15));
}

// One search over the module list, described by which files exist and how the kernel answers.
struct SearchCase {
    const char* name;
    bool android;
    // Each image's text equals its path, so the loaded list reads as the paths handed over.
    std::vector<std::string> modules;  // paths that hold a module image named after the path
    std::map<std::string, int> refused; // images the kernel refuses, with the error number
    // False makes even an accepted vhci image leave the driver directory absent.
    bool vhciRegisters;
    bool expected;
    std::vector<std::string> loaded;   // images handed to the kernel, in order
    std::vector<std::string> reports;
};

// Both helpers rely on the release being "6.1.0-test", the fake's default.
std::string staging(const std::string& file) { return stagingDir + file; }
std::string current(const std::string& file) { return usbDir + file; }

class ModuleSearchTest : public KernelModuleLoaderTest, public ::testing::WithParamInterface<SearchCase> {};

// Builds the file system and the kernel's answers from the case, runs one load, then compares the
// images handed over with the reports and log records.
TEST_P(ModuleSearchTest, TriesRowsInOrder)
{
    const SearchCase& c = GetParam();
    fake.android = c.android;
    for (const std::string& path : c.modules)
        fake.addModule(wxString::FromUTF8(path), path);
    for (const auto& refusal : c.refused)
        fake.refusals[refusal.first] = refusal.second;
    fake.vhciRegisters = c.vhciRegisters;

    EXPECT_EQ(load(), c.expected);
    // modprobe is tried once before the search on Linux and never on Android.
    EXPECT_EQ(fake.commands, c.android ? std::vector<wxString>{} : std::vector<wxString>{"modprobe vhci_hcd"});
    EXPECT_EQ(fake.loaded, c.loaded);
    // Every module goes to the kernel with an empty parameter string.
    for (const std::string& p : fake.params)
        EXPECT_EQ(p, "");
    std::vector<wxString> expectedReports;
    for (const std::string& r : c.reports)
        expectedReports.push_back(wxString::FromUTF8(r));
    EXPECT_EQ(reports, expectedReports);
    EXPECT_EQ(logged(), expectedReports);
    // Each report of this kind comes from loadModule at error level under the LinuxClientDriver
    // component.
    for (const auto& r : log.records) {
        EXPECT_EQ(r.level, wxLOG_Error);
        EXPECT_EQ(r.component, "LinuxClientDriver");
        EXPECT_EQ(r.function, "loadModule");
    }
    // The bound is checked only when something was read; otherwise maxAsked is still 0.
    if (!c.loaded.empty()) {
        EXPECT_EQ(fake.maxAsked, KernelModuleLoader::maxModuleBytes);
    }
}

// A row counts only when both its files exist: "half_row" skips the working directory that holds
// only the core and loads the staging pair. The usb folder wins over staging when both are
// complete. EEXIST from the kernel counts as loaded, but an EEXIST pair without the driver returns
// false with no report. Any other refusal, e.g. ENOEXEC on the core, ends the whole search after
// one report, even though a later complete row exists. Each test is named after the case's name
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleSearchTest,
    ::testing::Values(
        SearchCase{"working_directory_ko", false, {"usbip-core.ko", "vhci-hcd.ko"}, {}, true, true,
                   {"usbip-core.ko", "vhci-hcd.ko"}, {}},
        SearchCase{"half_row_is_passed_over", false,
                   {"usbip-core.ko", staging("usbip-core.ko"), staging("vhci-hcd.ko")}, {}, true, true,
                   {staging("usbip-core.ko"), staging("vhci-hcd.ko")}, {}},
        SearchCase{"object_files_under_the_kernel_release", false,
                   {staging("usbip-core.o"), staging("vhci-hcd.o")}, {}, true, true,
                   {staging("usbip-core.o"), staging("vhci-hcd.o")}, {}},
        SearchCase{"android_skips_modprobe_and_searches", true,
                   {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"}, {}, true, true,
                   {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"}, {}},
        SearchCase{"android_last_row", true, {"/system/lib/modules/usbip-core.o", "/system/lib/modules/vhci-hcd.o"},
                   {}, true, true, {"/system/lib/modules/usbip-core.o", "/system/lib/modules/vhci-hcd.o"}, {}},
        SearchCase{"current_kernels_keep_them_under_usb", false,
                   {current("usbip-core.ko"), current("vhci-hcd.ko")}, {}, true, true,
                   {current("usbip-core.ko"), current("vhci-hcd.ko")}, {}},
        SearchCase{"usb_path_before_staging", false,
                   {current("usbip-core.ko"), current("vhci-hcd.ko"), staging("usbip-core.ko"),
                    staging("vhci-hcd.ko")},
                   {}, true, true, {current("usbip-core.ko"), current("vhci-hcd.ko")}, {}},
        SearchCase{"core_already_loaded_is_success", false, {current("usbip-core.ko"), current("vhci-hcd.ko")},
                   {{current("usbip-core.ko"), EEXIST}}, true, true,
                   {current("usbip-core.ko"), current("vhci-hcd.ko")}, {}},
        SearchCase{"both_already_loaded_but_driver_absent", false, {"usbip-core.ko", "vhci-hcd.ko"},
                   {{"usbip-core.ko", EEXIST}, {"vhci-hcd.ko", EEXIST}}, false, false,
                   {"usbip-core.ko", "vhci-hcd.ko"}, {}},
        SearchCase{"failed_core_ends_the_search", false,
                   {"usbip-core.ko", "vhci-hcd.ko", staging("usbip-core.ko"), staging("vhci-hcd.ko")},
                   {{"usbip-core.ko", ENOEXEC}}, true, false, {"usbip-core.ko"},
                   {std::string("init_module error inserting 'usbip-core.ko': -1 Invalid module format") + tail}},
        SearchCase{"failed_vhci_ends_the_search", false,
                   {"usbip-core.ko", "vhci-hcd.ko", staging("usbip-core.ko"), staging("vhci-hcd.ko")},
                   {{"vhci-hcd.ko", EPERM}}, true, false, {"usbip-core.ko", "vhci-hcd.ko"},
                   {std::string("init_module error inserting 'vhci-hcd.ko': -1 Operation not permitted") + tail}},
        SearchCase{"loaded_but_driver_still_absent", false, {"usbip-core.ko", "vhci-hcd.ko"}, {}, false, false,
                   {"usbip-core.ko", "vhci-hcd.ko"}, {}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// What the user is told when no place holds both module files.
struct NoDriverCase {
    const char* name;
    bool android;
    int modprobeStatus;
    const char* release;
    // At most one file of each pair exists in a folder, so no row is ever complete.
    std::vector<std::string> modules; // files that exist, never a whole row
    std::string expected;
};

class NoDriverTest : public KernelModuleLoaderTest, public ::testing::WithParamInterface<NoDriverCase> {};

// The load must fail with exactly one report, listing what was tried and what to do, logged once
// at error level from loadDrivers.
TEST_P(NoDriverTest, NamesWhatWasTriedAndWhatToDo)
{
    const NoDriverCase& c = GetParam();
    fake.android = c.android;
    fake.modprobeStatus = c.modprobeStatus;
    fake.release = c.release;
    for (const std::string& path : c.modules)
        fake.addModule(wxString::FromUTF8(path), path);

    EXPECT_FALSE(load());
    // Partial rows are never handed to the kernel, not even their core file.
    EXPECT_TRUE(fake.loaded.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], wxString::FromUTF8(c.expected));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].text, reports[0]);
    EXPECT_EQ(log.records[0].level, wxLOG_Error);
    EXPECT_EQ(log.records[0].component, "LinuxClientDriver");
    EXPECT_EQ(log.records[0].function, "loadDrivers");
}

// The folders appear in search order, with usb before staging, and are built from the release.
const std::string searchedFolders =
    "- the module files usbip-core and vhci-hcd (.ko or .o) in the working directory, "
    "/lib/modules/6.1.0-test/kernel/drivers/usb/usbip, /lib/modules/6.1.0-test/kernel/drivers/staging/usbip "
    "and /system/lib/modules: no folder holds both\n";
// The release text is placed into the package name of the advice.
const std::string whatToDo =
    "What you can do: install kmod and the modules of the running kernel (on Debian: apt-get install kmod "
    "linux-image-6.1.0-test), run \"modprobe vhci_hcd\" and start the client again; in a container, load "
    "vhci_hcd on the host.";
const std::string tried = "No USB/IP driver (vhci_hcd) could be loaded. Tried:\n";

// The modprobe line varies with the status: commandNotRun points at the kmod package, 1 quotes the
// status, and 0 says the driver did not appear. Android has no modprobe line at all. An empty
// release drops both /lib/modules folders from the list, adds a line saying why, and puts $(uname
// -r) in the advice in place of a release.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoDriverTest,
    ::testing::Values(
        NoDriverCase{"modprobe_not_installed", false, ModulePlatform::commandNotRun, "6.1.0-test", {},
                     tried + "- \"modprobe vhci_hcd\": modprobe could not be run (it comes with the kmod package)\n" +
                         searchedFolders + whatToDo},
        NoDriverCase{"modprobe_failed", false, 1, "6.1.0-test", {"usbip-core.ko", current("vhci-hcd.ko")},
                     tried + "- \"modprobe vhci_hcd\": it ended with status 1\n" + searchedFolders + whatToDo},
        NoDriverCase{"modprobe_succeeded_without_driver", false, 0, "6.1.0-test", {},
                     tried + "- \"modprobe vhci_hcd\": it ended without error, but vhci_hcd did not appear\n" +
                         searchedFolders + whatToDo},
        NoDriverCase{"android_runs_no_modprobe", true, ModulePlatform::commandNotRun, "6.1.0-test", {},
                     tried + searchedFolders + whatToDo},
        NoDriverCase{"unknown_release", false, 1, "", {},
                     tried + "- \"modprobe vhci_hcd\": it ended with status 1\n" +
                         "- the module files usbip-core and vhci-hcd (.ko or .o) in the working directory and "
                         "/system/lib/modules: no folder holds both\n"
                         "- not /lib/modules: the running kernel's release is not known\n"
                         "What you can do: install kmod and the modules of the running kernel (on Debian: "
                         "apt-get install kmod linux-image-$(uname -r)), run \"modprobe vhci_hcd\" and start the "
                         "client again; in a container, load vhci_hcd on the host."}),
    [](const ::testing::TestParamInfo<NoDriverCase>& info) { return std::string(info.param.name); });

// Both working-directory entries exist through pathExists but are absent from files, so readFile
// fails with ENOENT. That row is still taken as the place to load from, and its failed core read
// ends the search before the staging pair, which would load, is reached.
TEST_F(KernelModuleLoaderTest, EntryOfAnyKindCountsAsPresent)
{
    // A row whose files exist but cannot be read stops the search with the reports.
    fake.paths.insert("usbip-core.ko");
    fake.paths.insert("vhci-hcd.ko");
    fake.addModule(staging("usbip-core.ko"), "core");
    fake.addModule(staging("vhci-hcd.ko"), "vhci");
    // Two reports for the one failed read: the loader's own message, then the general "Cannot
    // read" line.
    EXPECT_FALSE(load());
    EXPECT_TRUE(fake.loaded.empty());
    EXPECT_EQ(reports, (std::vector<wxString>{"Failed to load driver usbip-core.ko, 2 (No such file or directory)",
                                              "Cannot read 'usbip-core.ko': No such file or directory"}));
}

// The reports of a module file that cannot be read.
struct ReadCase {
    const char* name;
    Outcome outcome;
    int error;
    // Only TooLarge and NoMemory give a meaningful size; the TooLarge report quotes it.
    long long size;
    std::vector<std::string> reports;
};

class GrabFileTest : public KernelModuleLoaderTest, public ::testing::WithParamInterface<ReadCase> {};

// loadModule is called directly on one path. Each read outcome gives two reports, a specific one
// first and then "Cannot read" with the system text for the error number, and both are logged from
// grab_file.
TEST_P(GrabFileTest, ReportsAndLoadsNothing)
{
    const ReadCase& c = GetParam();
    fake.addFailure("/m/usbip-core.ko", c.outcome, c.error, c.size);
    KernelModuleLoader loader(fake, driverDir);
    EXPECT_FALSE(loader.loadModule("/m/usbip-core.ko", [this](const wxString& t) { reports.push_back(t); }));
    EXPECT_TRUE(fake.loaded.empty());
    std::vector<wxString> expected;
    for (const std::string& r : c.reports)
        expected.push_back(wxString::FromUTF8(r));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(logged(), expected);
    for (const auto& r : log.records) {
        EXPECT_EQ(r.function, "grab_file");
        EXPECT_EQ(r.component, "LinuxClientDriver");
    }
}

// The specific reports quote the error number and its text where one fits, e.g. EACCES as 13
// (Permission denied) and EIO as 5 (Input/output error), and quote the size for too_large. Every
// case loads nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrabFileTest,
    ::testing::Values(
        ReadCase{"open_failed", Outcome::OpenFailed, EACCES, 0,
                 {"Failed to load driver /m/usbip-core.ko, 13 (Permission denied)",
                  "Cannot read '/m/usbip-core.ko': Permission denied"}},
        ReadCase{"empty", Outcome::Empty, ENODATA, 0,
                 {"Error, zero byte /m/usbip-core.ko, its probably corrupt",
                  "Cannot read '/m/usbip-core.ko': No data available"}},
        ReadCase{"too_large", Outcome::TooLarge, EFBIG, 70000000,
                 {"Error, /m/usbip-core.ko is 70000000 bytes, too large for a driver",
                  "Cannot read '/m/usbip-core.ko': File too large"}},
        ReadCase{"no_memory", Outcome::NoMemory, ENOMEM, 1000,
                 {"Failed to allocate memory to load driver /m/usbip-core.ko",
                  "Cannot read '/m/usbip-core.ko': Cannot allocate memory"}},
        ReadCase{"short_read", Outcome::ReadFailed, EIO, 1000,
                 {"Failed to read entire driver /m/usbip-core.ko, 5 (Input/output error)",
                  "Cannot read '/m/usbip-core.ko': Input/output error"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The refused module's path holds percent sequences; they must reach the report unchanged, the
// same text as any other path.
TEST_F(KernelModuleLoaderTest, PathWithPercentSignsIsNeverAFormat)
{
    fake.addModule("%s%n%x.ko", "odd");
    fake.refusals["odd"] = ENOEXEC;
    KernelModuleLoader loader(fake, driverDir);
    EXPECT_FALSE(loader.loadModule("%s%n%x.ko", [this](const wxString& t) { reports.push_back(t); }));
    ASSERT_EQ(reports.size(), 1u);
    // The report shows the path exactly as given, followed by the usual refusal text.
    EXPECT_EQ(reports[0], std::string("init_module error inserting '%s%n%x.ko': -1 Invalid module format") + tail);
    EXPECT_EQ(logged(), reports);
}

TEST(KernelModuleLoaderTexts, ErrorTextsAndFixedTexts)
{
    wxInitializer init;
    // The first four numbers have module-specific texts, e.g. ENOENT reads as an unknown symbol
    // rather than a missing file; EEXIST and EPERM keep their usual system texts.
    const std::pair<int, const char*> cases[] = {
        {ENOENT, "Unknown symbol in module"}, {ESRCH, "Module has wrong symbol version"},
        {ENOEXEC, "Invalid module format"},   {EINVAL, "Invalid parameters"},
        {EEXIST, "File exists"},              {EPERM, "Operation not permitted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KernelModuleLoader::moduleErrorText(c.first), c.second) << c.first;
    // One piece of advice only: the loader's report (what to install) comes before it.
    EXPECT_EQ(KernelModuleLoader::getDriversUnavailableText(), "USBIP client drivers are not available");
    // needsDriverLoad is true: drivers have to be loaded.
    EXPECT_TRUE(KernelModuleLoader::needsDriverLoad());
}

TEST(KernelModuleLoaderSearchList, RowsAndUnsafeReleases)
{
    wxInitializer init;
    // Eight rows in a fixed order: the working directory, then the usb folder, the staging folder
    // and /system/lib/modules, each with .ko before .o.
    const auto list = KernelModuleLoader::moduleSearchList("6.1.0-test");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"usbip-core.ko", "vhci-hcd.ko"},
        {"usbip-core.o", "vhci-hcd.o"},
        {current("usbip-core.ko"), current("vhci-hcd.ko")},
        {current("usbip-core.o"), current("vhci-hcd.o")},
        {staging("usbip-core.ko"), staging("vhci-hcd.ko")},
        {staging("usbip-core.o"), staging("vhci-hcd.o")},
        {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"},
        {"/system/lib/modules/usbip-core.o", "/system/lib/modules/vhci-hcd.o"},
    };
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].core, expected[i].first) << i;
        EXPECT_EQ(list[i].vhci, expected[i].second) << i;
    }
    // An empty release, "." or "..", and any release containing a slash drop the four /lib/modules
    // rows, leaving four. "%s" keeps all eight.
    for (const char* release : {"", ".", "..", "../../../tmp", "a/b", "%s"}) {
        const auto rows = KernelModuleLoader::moduleSearchList(release);
        const bool safe = std::string(release) == "%s";
        EXPECT_EQ(rows.size(), safe ? 8u : 4u) << release;
        for (const auto& row : rows) {
            // No row of a rejected release may point into /lib/modules/.
            EXPECT_FALSE(row.core.StartsWith("/lib/modules/") && !safe) << release;
        }
    }
    // An accepted release goes into the path verbatim; rows 2 and 4 are the usb and staging .ko
    // rows.
    EXPECT_EQ(KernelModuleLoader::moduleSearchList("%s")[2].core, "/lib/modules/%s/kernel/drivers/usb/usbip/usbip-core.ko");
    EXPECT_EQ(KernelModuleLoader::moduleSearchList("%s")[4].core,
              "/lib/modules/%s/kernel/drivers/staging/usbip/usbip-core.ko");
}

// The real platform, used only where it cannot change the kernel.
class RealPlatformTest : public ::testing::Test {
protected:
    wxInitializer init;
    TempDir dir;
    // Default-constructed; these tests touch only the temporary directory and run only commands
    // that change nothing outside it.
    LinuxModulePlatform real;
};

TEST_F(RealPlatformTest, ReadsWholeFilesWithinTheBound)
{
    const std::string module = dir.file("m.ko");
    // The explicit length 8 keeps the embedded zero byte and the bytes after it, which a plain
    // string literal would drop.
    TempDir::write(module, std::string("\x7f" "ELF\0rest", 8));
    auto image = real.readFile(wxString::FromUTF8(module), 8);
    EXPECT_EQ(image.outcome, Outcome::Read);
    EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), std::string("\x7f" "ELF\0rest", 8));

    // A bound one byte below the size gives TooLarge with the real size 8 and no bytes at all,
    // never a truncated image.
    image = real.readFile(wxString::FromUTF8(module), 7);
    EXPECT_EQ(image.outcome, Outcome::TooLarge);
    EXPECT_EQ(image.size, 8);
    EXPECT_EQ(image.error, EFBIG);
    EXPECT_TRUE(image.bytes.empty());

    TempDir::write(dir.file("empty.ko"), "");
    image = real.readFile(wxString::FromUTF8(dir.file("empty.ko")), 8);
    EXPECT_EQ(image.outcome, Outcome::Empty);
    EXPECT_NE(image.error, 0);

    image = real.readFile(wxString::FromUTF8(dir.file("missing.ko")), 8);
    EXPECT_EQ(image.outcome, Outcome::OpenFailed);
    EXPECT_EQ(image.error, ENOENT);

    // A directory opens but is no module, whatever size its file system gives it.
    image = real.readFile(wxString::FromUTF8(dir.path()), 1u << 20);
    EXPECT_NE(image.outcome, Outcome::Read);
    EXPECT_NE(image.error, 0);
}

TEST_F(RealPlatformTest, ExistenceChecks)
{
    TempDir::write(dir.file("plain"), "x");
    // A symlink to a missing target: pathExists still counts it, so the entry itself is checked,
    // not its target.
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(real.directoryExists(wxString::FromUTF8(dir.path())));
    EXPECT_FALSE(real.directoryExists(wxString::FromUTF8(dir.file("plain"))));
    EXPECT_TRUE(real.pathExists(wxString::FromUTF8(dir.file("plain"))));
    EXPECT_TRUE(real.pathExists(wxString::FromUTF8(dir.path())));
    EXPECT_TRUE(real.pathExists(wxString::FromUTF8(dir.file("dangling"))));
    EXPECT_FALSE(real.pathExists(wxString::FromUTF8(dir.file("missing"))));
}

TEST_F(RealPlatformTest, CommandStatusOrNotRun)
{
    const std::string marker = dir.file("ran");
    // The command's exit status comes back as is: 0 here, 3 for the shell below.
    EXPECT_EQ(real.runCommand(wxString::FromUTF8("touch " + marker), 10s, -1), 0);
    EXPECT_TRUE(real.pathExists(wxString::FromUTF8(marker)));
    EXPECT_EQ(real.runCommand("sh -c 'exit 3'", 10s, -1), 3);
    // A program that is not installed, as modprobe is without kmod.
    wxLogNull quiet;
    EXPECT_EQ(real.runCommand("taz-no-such-program vhci_hcd", 10s, -1), ModulePlatform::commandNotRun);
}

// A command that does not end (a modprobe stuck in the kernel's module
// loading) is killed at the limit, or as soon as the stop descriptor is
// readable, and reaped: nothing of it is left running.
TEST_F(RealPlatformTest, CommandThatDoesNotEndIsKilledAtTheLimitOrAtAStop)
{
    const std::string pidFile = dir.file("pid");
    // The shell writes its own pid and then execs sleep, so the pid file names the process that
    // has to be killed.
    const std::string hang = "sh -c 'echo $$ >" + pidFile + "; exec sleep 60'";
    // True while a process with the recorded pid still exists under /proc; an empty or absent file
    // counts as gone.
    const auto stillThere = [&] {
        const std::string pid = TempDir::read(pidFile);
        return !pid.empty() && access(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), F_OK) == 0;
    };

    auto begin = std::chrono::steady_clock::now();
    // Timeout: the call returns no earlier than the limit and well before sleep would end on its
    // own.
    EXPECT_EQ(real.runCommand(wxString::FromUTF8(hang), 300ms, -1), ModulePlatform::commandTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(stillThere()) << "the command is still running";

    // The stop pipe; a helper thread writes one byte after 300 ms while the command sleeps with a
    // 60 s limit.
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    std::thread asker([&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(write(stop[1], "\x0f", 1), 1);
    });
    // Removes the first run's pid so the check after the stop cannot pass on the old, already
    // killed process.
    unlink(pidFile.c_str());
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(real.runCommand(wxString::FromUTF8(hang), 60s, stop[0]), ModulePlatform::commandStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    asker.join();
    EXPECT_FALSE(stillThere()) << "the command is still running";
    // What asked for the stop is left for its reader.
    char byte = 0;
    // The byte is still unread: runCommand only waits for the descriptor to become readable and
    // never consumes it.
    EXPECT_EQ(read(stop[0], &byte, 1), 1);
    close(stop[0]);
    close(stop[1]);

    // A stop asked before the start: the command is not waited for at all.
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    // The byte is written before runCommand starts, so the descriptor is readable from the outset.
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    EXPECT_EQ(real.runCommand(wxString::FromUTF8(hang), 60s, stop[0]), ModulePlatform::commandStopped);
    close(stop[0]);
    close(stop[1]);
}

// The stand-in a test names runs in place of the command's program, with its
// arguments, even where nothing else is run.
TEST_F(RealPlatformTest, StandInRunsInPlaceOfTheProgram)
{
    const std::string script = dir.file("modprobe");
    // The script writes the arguments it gets to a file and exits with 4, so both what it received
    // and its status can be checked.
    TempDir::write(script, "#!/bin/sh\necho \"$@\" >" + dir.file("args") + "\nexit 4\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // Constructed with false and a script path: the script runs in place of the command's program.
    LinuxModulePlatform standIn(false, script);
    EXPECT_EQ(standIn.runCommand("modprobe vhci_hcd", 10s, -1), 4);
    // The script gets only the arguments; the program name "modprobe" is not passed to it.
    EXPECT_EQ(TempDir::read(dir.file("args")), "vhci_hcd\n");
    int error = 0;
    // initModule still refuses with EPERM, so nothing reaches the kernel.
    EXPECT_EQ(standIn.initModule(std::vector<char>{'x'}, "", error), -1);
    EXPECT_EQ(error, EPERM);
}

TEST_F(RealPlatformTest, PlatformWithoutKernelChangesRunsAndLoadsNothing)
{
    // Constructed with false and no script: commands are not run at all.
    LinuxModulePlatform safe(false);
    const std::string marker = dir.file("ran");
    EXPECT_EQ(safe.runCommand(wxString::FromUTF8("touch " + marker), 10s, -1), ModulePlatform::commandNotRun);
    // The missing marker proves that touch never ran, beyond the returned status.
    EXPECT_FALSE(real.pathExists(wxString::FromUTF8(marker)));
    int error = 0;
    EXPECT_EQ(safe.initModule(std::vector<char>{'x'}, "", error), -1);
    EXPECT_EQ(error, EPERM);
}

TEST(ClientPlatformChoice, StandInsReplaceOnlyWhatIsNamed)
{
    wxInitializer init;
    // Empty socket and driver-directory arguments give the system driver directory, a
    // LinuxVhciPlatform controller, and both a system log and a shell.
    const ClientPlatform real = ClientPlatform::choose("", "");
    EXPECT_EQ(real.driverDirectory, "/sys/bus/platform/drivers/vhci_hcd");
    EXPECT_NE(dynamic_cast<LinuxVhciPlatform*>(real.controller.get()), nullptr);
    ASSERT_NE(real.systemLog, nullptr);
    ASSERT_NE(real.shell, nullptr);

    TempDir dir;
    // A socket path changes only the controller; the driver directory stays the system one.
    const ClientPlatform socket = ClientPlatform::choose(dir.file("vhci.sock"), "");
    EXPECT_NE(dynamic_cast<SocketVhciPlatform*>(socket.controller.get()), nullptr);
    EXPECT_EQ(socket.driverDirectory, "/sys/bus/platform/drivers/vhci_hcd");

    // A stand-in driver directory: the module calls never change the kernel.
    const std::string fake = dir.file("vhci_hcd");
    // A driver directory argument replaces the directory and also makes the module calls refuse
    // changes to the kernel.
    const ClientPlatform standIn = ClientPlatform::choose("", fake);
    EXPECT_EQ(standIn.driverDirectory, wxString::FromUTF8(fake));
    EXPECT_NE(dynamic_cast<LinuxVhciPlatform*>(standIn.controller.get()), nullptr);
    const std::string marker = dir.file("ran");
    standIn.modules->runCommand(wxString::FromUTF8("touch " + marker), std::chrono::seconds(10), -1);
    // The marker is checked through the unchanged platform's pathExists, which looks at the real
    // file system.
    EXPECT_FALSE(real.modules->pathExists(wxString::FromUTF8(marker)));
    int error = 0;
    EXPECT_EQ(standIn.modules->initModule(std::vector<char>{'x'}, "", error), -1);
    EXPECT_EQ(error, EPERM);

    wxLogNull quiet;
    std::vector<wxString> reports;
    // The loader only checks whether the given directory exists: the first load fails because it
    // is missing, and once mkdir creates it the second load succeeds without any module being
    // loaded.
    KernelModuleLoader loader(*standIn.modules, standIn.driverDirectory);
    EXPECT_FALSE(loader.loadDrivers([&](const wxString& t) { reports.push_back(t); }));
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    EXPECT_TRUE(loader.loadDrivers([&](const wxString& t) { reports.push_back(t); }));
}

} // namespace
