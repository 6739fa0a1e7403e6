// The stand-in kernel controller plays the kernel strictly: a bridge that
// answers a request twice, late, for nothing, or not at all fails the test.

#include "fakevhci/FakeVhci.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    bytes[at] = static_cast<uint8_t>(v >> 24);
    bytes[at + 1] = static_cast<uint8_t>(v >> 16);
    bytes[at + 2] = static_cast<uint8_t>(v >> 8);
    bytes[at + 3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> retSubmit(uint32_t seqnum, int32_t status, int32_t actualLength, int32_t packets = 0)
{
    std::vector<uint8_t> bytes(48, 0);
    put32(bytes, 0, 3);
    put32(bytes, 4, seqnum);
    put32(bytes, 8, 4);
    put32(bytes, 20, static_cast<uint32_t>(status));
    put32(bytes, 24, static_cast<uint32_t>(actualLength));
    put32(bytes, 32, static_cast<uint32_t>(packets));
    return bytes;
}

std::vector<uint8_t> retUnlink(uint32_t seqnum, int32_t status)
{
    std::vector<uint8_t> bytes(48, 0);
    put32(bytes, 0, 4);
    put32(bytes, 4, seqnum);
    put32(bytes, 8, 4);
    put32(bytes, 20, static_cast<uint32_t>(status));
    return bytes;
}

void appendIso(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t length, uint32_t actual)
{
    const size_t at = bytes.size();
    bytes.resize(at + 16, 0);
    put32(bytes, at, offset);
    put32(bytes, at + 4, length);
    put32(bytes, at + 8, actual);
}

// Port 0 attached with one end of a pair; the test writes the bridge's side.
class FakeVhciStrictTest : public ::testing::Test {
public:
    FakeVhci vhci{FakeVhci::Layout::modern(1, 2)};
    int bridgeEnd = -1;

    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_TRUE(vhci.writeAttach("0 " + std::to_string(ends[0]) + " 4 2").ok());
        ::close(ends[0]);
        bridgeEnd = ends[1];
    }
    void TearDown() override
    {
        if (vhci.portUsed(0))
            vhci.writeDetach("0");
        ::close(bridgeEnd);
    }

    void write(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::send(bridgeEnd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    FakeVhci::Submit bulkIn(uint32_t seqnum, int32_t length)
    {
        FakeVhci::Submit submit;
        submit.seqnum = seqnum;
        submit.devid = 4;
        submit.direction = 1;
        submit.ep = 2;
        submit.transferBufferLength = length;
        return submit;
    }
    // Reads what the bridge wrote, then detaches; the recorded errors.
    std::vector<std::string> readAllThenDetach()
    {
        FakeVhci::Reply reply;
        while (vhci.readReply(0, &reply, std::chrono::milliseconds(50)))
            ;
        EXPECT_TRUE(vhci.writeDetach("0").ok());
        return vhci.takeErrors();
    }
};

struct StrictCase {
    const char* name;
    std::function<void(FakeVhciStrictTest&)> play;
    const char* error; // the one error expected, or nullptr for none
};

TEST_F(FakeVhciStrictTest, WhatTheKernelWouldRefuseIsAnError)
{
    // Each case runs on a fresh port pair.
    const StrictCase cases[] = {
        {"one answer each",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(1, 8)));
             std::vector<uint8_t> reply = retSubmit(1, 0, 8);
             reply.resize(48 + 8, 0xaa);
             t.write(reply);
         },
         nullptr},
        {"a reply for an unknown seqnum", [](FakeVhciStrictTest& t) { t.write(retSubmit(9, 0, 0)); },
         "reply for unknown seqnum 9"},
        {"a second reply",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(1, 8)));
             t.write(retSubmit(1, -32, 0));
             t.write(retSubmit(1, -32, 0));
         },
         "second reply for seqnum 1"},
        {"a reply after its RET_UNLINK",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(60, 8)));
             ASSERT_TRUE(t.vhci.sendUnlink(0, 62, 4, 0, 0, 60));
             t.write(retUnlink(62, -ECONNRESET));
             t.write(retSubmit(60, 0, 0));
         },
         "RET_SUBMIT 60 after its RET_UNLINK"},
        {"an unlink of status 0 while its request waits",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(60, 8)));
             ASSERT_TRUE(t.vhci.sendUnlink(0, 62, 4, 0, 0, 60));
             t.write(retUnlink(62, 0));
         },
         "RET_UNLINK 62 of status 0 while request 60 waits"},
        {"an unlink of status 0 after its request's answer",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(60, 8)));
             ASSERT_TRUE(t.vhci.sendUnlink(0, 62, 4, 0, 0, 60));
             t.write(retSubmit(60, 0, 0));
             t.write(retUnlink(62, 0));
         },
         nullptr},
        {"isochronous lengths that do not add up",
         [](FakeVhciStrictTest& t) {
             FakeVhci::Submit iso = t.bulkIn(40, 200);
             iso.ep = 3;
             iso.numberOfPackets = 2;
             iso.isoPackets = {{0, 100, 0, 0}, {100, 100, 0, 0}};
             ASSERT_TRUE(t.vhci.sendSubmit(0, iso));
             std::vector<uint8_t> reply = retSubmit(40, 0, 100, 2);
             reply.resize(48 + 100, 0x55);
             appendIso(reply, 0, 100, 150);
             appendIso(reply, 100, 100, 90);
             t.write(reply);
         },
         "RET_SUBMIT 40: isochronous lengths do not add up"},
        {"a reply cut into by another",
         [](FakeVhciStrictTest& t) {
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(1, 64)));
             ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(2, 0)));
             std::vector<uint8_t> first = retSubmit(1, 0, 64);
             const std::vector<uint8_t> second = retSubmit(2, 0, 0);
             // The second reply lands inside the first one's data.
             first.insert(first.end(), 16, 0xcc);
             first.insert(first.end(), second.begin(), second.end());
             first.insert(first.end(), 48, 0xcc);
             t.write(first);
         },
         "bytes that are no reply (command 3435973836): a reply was cut into"},
        {"a request left unanswered at detach is given back, as by the kernel",
         [](FakeVhciStrictTest& t) { ASSERT_TRUE(t.vhci.sendSubmit(0, t.bulkIn(7, 8))); }, nullptr},
    };
    for (const StrictCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.play(*this);
        const auto errors = readAllThenDetach();
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), c.error);
        }
    }
}

TEST_F(FakeVhciStrictTest, RepliesWaitingOnTheSocketAtDetachCount)
{
    ASSERT_TRUE(vhci.sendSubmit(0, bulkIn(1, 8)));
    ASSERT_TRUE(vhci.sendUnlink(0, 2, 4, 0, 0, 1));
    // Written before the detach but never read by the test.
    write(retUnlink(2, -ECONNRESET));
    EXPECT_EQ(vhci.unansweredCount(0), 2u);
    ASSERT_TRUE(vhci.writeDetach("0").ok());
    EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
    EXPECT_EQ(vhci.unansweredCount(0), 0u);
    EXPECT_TRUE(vhci.takeGivenBack().empty());
}

TEST_F(FakeVhciStrictTest, ADetachGivesBackTheRequestsOfItsPortOnly)
{
    ASSERT_TRUE(vhci.sendSubmit(0, bulkIn(7, 8)));
    ASSERT_TRUE(vhci.sendSubmit(0, bulkIn(8, 8)));
    write(retSubmit(8, 0, 0));
    ASSERT_TRUE(vhci.writeDetach("0").ok());
    EXPECT_EQ(vhci.takeErrors(), std::vector<std::string>{});
    EXPECT_EQ(vhci.takeGivenBack(), std::vector<uint32_t>{7});
}

} // namespace
