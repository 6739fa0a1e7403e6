// The notifications to the service manager: one datagram per state, to a
// socket at a path or in the abstract namespace, and nothing without one.

#include "app/ServiceNotifier.h"

#include "support/NotifySocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

struct AddressCase {
    const char* name;
    bool abstract;
};

class ServiceNotifierTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServiceNotifierTest, EachStateIsOneDatagramFromThisProcess)
{
    TempDir dir;
    // An abstract name is shared by the whole network namespace: the folder's name keeps it apart.
    NotifySocket manager(GetParam().abstract ? "@" + dir.path() : dir.file("notify"));
    const ServiceNotifier notifier(manager.address());
    ASSERT_TRUE(notifier.active());

    ASSERT_TRUE(notifier.ready());
    ASSERT_TRUE(notifier.stopping());
    for (const char* expected : {"READY=1", "STOPPING=1"}) {
        const auto message = manager.receive(2s);
        ASSERT_TRUE(message) << expected;
        EXPECT_EQ(message->text, expected);
        EXPECT_EQ(message->sender, getpid());
    }
    EXPECT_FALSE(manager.receive(0ms));
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServiceNotifierTest,
                         ::testing::Values(AddressCase{"path", false}, AddressCase{"abstract", true}),
                         [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

TEST(ServiceNotifierErrorsTest, WithoutSocketNothingIsSent)
{
    const ServiceNotifier notifier;
    EXPECT_FALSE(notifier.active());
    EXPECT_TRUE(notifier.ready());
    EXPECT_TRUE(notifier.stopping());
}

TEST(ServiceNotifierErrorsTest, AddressThatCannotBeReachedFails)
{
    TempDir dir;
    const struct {
        std::string address;
        int error;
    } cases[] = {
        {"relative/notify", EAFNOSUPPORT},
        {"@", EINVAL},
        {"/" + std::string(120, 'n'), EINVAL},
        {dir.file("nobody-listens"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        errno = 0;
        EXPECT_FALSE(ServiceNotifier(c.address).ready());
        EXPECT_EQ(errno, c.error);
    }
}

TEST(ServiceNotifierErrorsTest, EnvironmentVariableIsTakenOutSoChildrenDoNotInheritIt)
{
    ASSERT_EQ(setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1), 0);
    const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    EXPECT_EQ(notifier.address(), "/run/systemd/notify");
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    // Read once: a second look finds nothing to tell.
    EXPECT_FALSE(ServiceNotifier::fromEnvironment().active());
}

} // namespace
