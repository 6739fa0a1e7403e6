#include "usb/KernelModuleLoader.h"
#include "usb/LinuxModulePlatform.h"
#include "usb/ModulePlatform.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/init.h>

#include <set>
#include <vector>

namespace {

class FakeModulePlatform : public ModulePlatform {
public:
    bool directoryExists(const wxString& path) override
    {
        asked.push_back(path);
        return present.count(path) != 0;
    }
    std::set<wxString> present;
    std::vector<wxString> asked;
};

struct LoaderCase {
    const char* name;
    bool driverPresent;
    bool expected;
};

class KernelModuleLoaderTest : public ::testing::TestWithParam<LoaderCase> {
protected:
    wxInitializer init;
};

TEST_P(KernelModuleLoaderTest, ChecksTheDriverDirectory)
{
    const LoaderCase& c = GetParam();
    FakeModulePlatform fake;
    if (c.driverPresent)
        fake.present.insert("/sys/bus/platform/drivers/vhci_hcd");
    KernelModuleLoader loader(fake, "/sys/bus/platform/drivers/vhci_hcd");
    std::vector<wxString> reports;
    EXPECT_EQ(loader.loadDrivers([&](const wxString& text) { reports.push_back(text); }), c.expected);
    ASSERT_FALSE(fake.asked.empty());
    EXPECT_EQ(fake.asked.front(), "/sys/bus/platform/drivers/vhci_hcd");
    if (c.driverPresent) {
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(fake.asked.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelModuleLoaderTest,
                         ::testing::Values(LoaderCase{"registered", true, true},
                                           LoaderCase{"missing", false, false}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

TEST(KernelModuleLoaderTexts, UnavailableTextAndLoadAlwaysConsidered)
{
    EXPECT_EQ(KernelModuleLoader::getDriversUnavailableText(),
              "USBIP client drivers are not available, you will have to compile/install your own from the linux "
              "kernel source");
    EXPECT_TRUE(KernelModuleLoader::needsDriverLoad());
}

TEST(KernelModuleLoaderDirectory, RealPlatformAndEnvironmentOverride)
{
    wxInitializer init;
    unsetenv("TAZ_VHCI_DRIVER_DIR");
    EXPECT_EQ(KernelModuleLoader::defaultDriverDirectory(), "/sys/bus/platform/drivers/vhci_hcd");

    TempDir dir;
    const std::string fake = dir.file("vhci_hcd");
    setenv("TAZ_VHCI_DRIVER_DIR", fake.c_str(), 1);
    EXPECT_EQ(KernelModuleLoader::defaultDriverDirectory(), wxString::FromUTF8(fake));
    EXPECT_FALSE(KernelModuleLoader().loadDrivers([](const wxString&) {}));
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    EXPECT_TRUE(KernelModuleLoader().loadDrivers([](const wxString&) {}));
    EXPECT_TRUE(LinuxModulePlatform::instance().directoryExists(wxString::FromUTF8(fake)));
    TempDir::write(dir.file("plain"), "x");
    EXPECT_FALSE(LinuxModulePlatform::instance().directoryExists(wxString::FromUTF8(dir.file("plain"))));
    unsetenv("TAZ_VHCI_DRIVER_DIR");
}

} // namespace
