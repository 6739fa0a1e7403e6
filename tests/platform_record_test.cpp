#include "core/PlatformRecord.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>

#include <cstring>

namespace {

struct Detection {
    PlatformRecord record;
    std::string warnings;
};

Detection detect(const char* procVersion, const char* androidDir)
{
    Detection result;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* warnings = open_memstream(&buffer, &size);
    PlatformSources sources;
    sources.procVersionPath = procVersion;
    sources.androidDataDir = androidDir;
    std::memset(&result.record, 0x5a, sizeof result.record); // detection must clear it
    detectPlatform(result.record, sources, warnings);
    std::fclose(warnings);
    result.warnings.assign(buffer, size);
    std::free(buffer);
    return result;
}

struct VersionCase {
    const char* name;
    const char* contents;
    bool android;
};

class PlatformDetectionTest : public ::testing::TestWithParam<VersionCase> {
protected:
    wxInitializer init;
    TempDir dir;
};

TEST_P(PlatformDetectionTest, RecognisesAndroidFromProcVersion)
{
    const VersionCase& c = GetParam();
    const std::string version = dir.file("version");
    TempDir::write(version, c.contents);
    const Detection d = detect(version.c_str(), dir.file("no-data-dir").c_str());

    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(d.record.isAndroid, c.android ? 1 : 0);
    EXPECT_STREQ(d.record.requestPipePath, c.android ? "/data/data/ipc" : "/tmp/tazclient");
    EXPECT_STREQ(d.record.replyPipePath, c.android ? "/data/data/ipc_response" : "/tmp/tazclient_response");
    EXPECT_GT(std::strlen(d.record.kernelRelease), 0u);
    EXPECT_GT(std::strlen(d.record.machine), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PlatformDetectionTest,
    ::testing::Values(
        VersionCase{"debian", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP\n", false},
        VersionCase{"android_lower", "Linux version 4.14.190-perf (build@android-build) #1 SMP PREEMPT\n", true},
        VersionCase{"android_mixed", "Linux version 3.4.0 (x@AnDrOiD) #1\n", true},
        VersionCase{"android_only_on_second_line", "Linux version 5.10\nandroid\n", false},
        VersionCase{"no_line_end", "Linux version 5.10 android", true}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

class PlatformFallbackTest : public ::testing::Test {
protected:
    wxInitializer init;
    TempDir dir;
};

TEST_F(PlatformFallbackTest, DataDirectoryMakesAndroid)
{
    const std::string version = dir.file("version");
    TempDir::write(version, "Linux version 6.1.0 (gcc) #1\n");
    mkdir(dir.file("data").c_str(), 0755);
    const Detection d = detect(version.c_str(), dir.file("data").c_str());
    EXPECT_EQ(d.record.isAndroid, 1);
    EXPECT_STREQ(d.record.requestPipePath, "/data/data/ipc");
    EXPECT_STREQ(d.record.replyPipePath, "/data/data/ipc_response");
}

TEST_F(PlatformFallbackTest, FailuresKeepDefaultsAndWarnWithoutLineEnd)
{
    mkdir(dir.file("data").c_str(), 0755);
    const std::string empty = dir.file("empty");
    TempDir::write(empty, "");
    struct Case {
        std::string path;
        std::string warning;
    } cases[] = {
        {dir.file("missing"),
         "Warning, error 2 (No such file or directory) opening /proc/version, using platform defaults"},
        {empty, "Warning, error 61 (No data available) parsing /proc/version, using platform defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The data directory exists, but no Android test is made after a failure.
        const Detection d = detect(c.path.c_str(), dir.file("data").c_str());
        EXPECT_EQ(d.warnings, c.warning);
        EXPECT_EQ(d.record.isAndroid, 0);
        EXPECT_STREQ(d.record.requestPipePath, "/tmp/tazclient");
        EXPECT_STREQ(d.record.replyPipePath, "/tmp/tazclient_response");
        EXPECT_STREQ(d.record.kernelRelease, "");
        EXPECT_STREQ(d.record.machine, "");
    }
}

} // namespace
