// End-to-end: automatic use against the fake hub, with the built tazclient
// and the fake kernel controller. A hub that reports its auto-used device
// again and again while it leaves the request unanswered gets one request;
// once it answers (here: it defers), the next report asks again.

#include "support/KernelE2EFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

class AutoUseE2ETest : public KernelE2EFixture {
protected:
    AutoUseE2ETest()
    {
        fakehub::FakeHub::Options options = namedHub("AutoHub");
        options.devices = {device(1, "Auto Widget")};
        options.bindPolicy.mode = fakehub::BindMode::NoAnswer;
        hub = std::make_unique<fakehub::FakeHub>(options);
    }

    static fakehub::Device device(uint32_t address, const std::string& name)
    {
        fakehub::Device d;
        d.address = address;
        d.productName = name;
        return d;
    }

    size_t usesOf(uint32_t address) const
    {
        size_t n = 0;
        for (const auto& m : hub->messagesOfType(fakehub::msg::UseDevice))
            n += m.deviceAddress == address ? 1 : 0;
        return n;
    }

    // The hub reports a new device and waits until LIST shows it: every
    // message that the hub sent before it has been handled by then.
    ::testing::AssertionResult handledUpTo(uint32_t markerAddress)
    {
        const std::string name = "Marker " + std::to_string(markerAddress);
        if (!hub->sendMessage(fakehub::buildDeviceUpdate(device(markerAddress, name))))
            return ::testing::AssertionFailure() << "the hub could not send";
        return listHolding(name + " (autohub.local." + std::to_string(markerAddress) + ")");
    }
};

TEST_F(AutoUseE2ETest, RepeatedReportsOfARequestedDeviceSendOneRequestUntilTheHubAnswers)
{
    ASSERT_NO_FATAL_FAILURE(ClientE2EFixture::startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:"
                                                          + std::to_string(hub->port()) + "\n[AutoShare]\nAll=1\n"));
    ASSERT_TRUE(listHolding("Auto Widget (autohub.local.1)")) << log();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (usesOf(1) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(usesOf(1), 1u) << log();

    // Reported again and again, bit 0 set each time: no further request.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(hub->sendMessage(fakehub::buildDeviceUpdate(device(1, "Auto Widget"))));
    ASSERT_TRUE(handledUpTo(2)) << log();
    EXPECT_EQ(usesOf(1), 1u) << log();

    // The hub answers: it defers. Its next report asks again, once.
    ASSERT_TRUE(hub->sendMessage(fakehub::buildBindAck(1, -6, nullptr)));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(hub->sendMessage(fakehub::buildDeviceUpdate(device(1, "Auto Widget"))));
    ASSERT_TRUE(handledUpTo(3)) << log();
    EXPECT_EQ(usesOf(1), 2u) << log();
}

} // namespace
