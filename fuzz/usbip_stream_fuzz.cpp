// The kernel's side of an attached device, whole: the bridge reads request
// sequences (submits of every kind, unlinks of pending and answered requests)
// from the stand-in kernel's socket, the hub answers the relayed ones in any
// order (with replies of any type, length or tag), its connection may go, and
// the device is released at the end. The stand-in checks every reply as the
// kernel would; a request answered twice, late, garbled or never is a finding,
// and so is a request that leaves no trace (neither relayed nor answered).
//
// The fuzz thread plays the transmit thread (the bridge is not started); the
// bridge's reader thread reads the stream.

#include "FuzzInput.h"
#include "bridge_test_support.h"
#include "fakevhci/FakeVhci.h"
#include "wire/MessageFormat.h"
#include "usb/LinuxClientDriver.h"

#include <wx/init.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t deviceAddress = 7;
constexpr uint16_t hubSlot = 1;

wxEvtHandler* eventTarget = nullptr;

void checkNoErrors(FakeVhci& vhci)
{
    const auto errors = vhci.takeErrors();
    for (const auto& error : errors)
        std::fprintf(stderr, "stand-in kernel: %s\n", error.c_str());
    FUZZ_CHECK(errors.empty());
}

// Reads every reply the bridge has written so far.
void drain(FakeVhci& vhci)
{
    FakeVhci::Reply reply;
    while (!vhci.silentFor(0, 0ms))
        FUZZ_CHECK(vhci.readReply(0, &reply, 2s));
    checkNoErrors(vhci);
}

// Each request leaves a trace: a message to the hub or a reply on the socket.
void waitForTrace(FakeVhci& vhci, RecordingHubSender& hubs, size_t hubCountBefore)
{
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        if (!vhci.silentFor(0, 0ms) || hubs.waitForCount(hubCountBefore + 1, 1ms))
            return;
    }
    std::fprintf(stderr, "a request was neither relayed nor answered\n");
    std::abort();
}

std::array<uint8_t, 8> controlSetup(FuzzReader& in)
{
    switch (in.byte() % 8) {
    case 0:
        return {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}; // GET_DESCRIPTOR
    case 1:
        return {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}; // SET_ADDRESS
    case 2:
        return {0x00, 0x09, static_cast<uint8_t>(in.byte() % 4), 0x00, 0x00, 0x00, 0x00, 0x00}; // SET_CONFIGURATION
    case 3:
        return {0x01, 0x0b, static_cast<uint8_t>(in.byte() % 2), 0x00, 0x00, 0x00, 0x00, 0x00}; // SET_INTERFACE
    case 4:
        return {0x02, 0x01, 0x00, 0x00, static_cast<uint8_t>(in.byte()), 0x00, 0x00, 0x00}; // CLEAR_HALT
    default: {
        std::array<uint8_t, 8> setup{};
        for (auto& b : setup)
            b = in.byte();
        return setup;
    }
    }
}

FakeVhci::Submit makeSubmit(FuzzReader& in, uint32_t seqnum, uint32_t devid)
{
    FakeVhci::Submit submit;
    submit.seqnum = seqnum;
    // Mostly the device's own id.
    submit.devid = in.byte() < 240 ? devid : in.byte();
    static const uint32_t endpoints[] = {0, 1, 2, 3, 4, 5, 6, 15};
    submit.ep = endpoints[in.byte() % 8];
    submit.direction = in.byte() & 1;
    submit.transferBufferLength = static_cast<int32_t>(in.byte()) * 4;
    submit.transferFlags = in.byte();
    if (submit.ep == 0) {
        submit.setup = controlSetup(in);
        // A count that the kernel leaves in a non-isochronous request.
        if ((in.byte() & 3) == 0)
            submit.numberOfPackets = in.byte();
    } else if (submit.ep == 3 || submit.ep >= 6) {
        // Isochronous here, or no endpoint at all: the kernel sends descriptors
        // only for isochronous endpoints, and none for endpoints it lacks.
        const int32_t packets = in.byte() % 4;
        submit.numberOfPackets = packets;
        for (int32_t i = 0; i < packets; ++i)
            submit.isoPackets.push_back(FakeVhci::IsoPacket{static_cast<uint32_t>(in.byte()) * 2,
                                                            static_cast<uint32_t>(in.byte()), 0, 0});
    }
    if (submit.direction == 0)
        submit.outData.assign(static_cast<size_t>(submit.transferBufferLength), 0x5a);
    return submit;
}

HubMessage makeHubReply(FuzzReader& in, uint64_t tag)
{
    static const MessageType types[] = {MessageType::ControlTransferReply,   MessageType::BulkInterruptTransferReply,
                                        MessageType::ClearHaltReply,         MessageType::AbortEndpointReply,
                                        MessageType::IsochronousTransferReply, MessageType::RelayedReply21};
    const MessageType type = types[in.byte() % 6];
    std::vector<uint8_t> payload;
    const auto lengthOrStatus = [&in]() -> uint32_t {
        const uint8_t pick = in.byte();
        if (pick < 32)
            return static_cast<uint32_t>(-static_cast<int32_t>(pick)); // a failure status
        return static_cast<uint32_t>(in.byte()) * 4;
    };
    switch (type) {
    case MessageType::ControlTransferReply:
        payload.resize(8, 0);
        appendU32(payload, in.byte() < 200 ? 0 : static_cast<uint32_t>(-32));
        appendU32(payload, static_cast<uint32_t>(in.byte()));
        break;
    case MessageType::BulkInterruptTransferReply:
    case MessageType::ClearHaltReply:
        appendU32(payload, lengthOrStatus());
        break;
    case MessageType::IsochronousTransferReply: {
        appendU32(payload, lengthOrStatus());
        appendU32(payload, in.byte());
        appendU32(payload, in.byte());
        const int entries = in.byte() % 4;
        for (int i = 0; i < entries; ++i) {
            appendU32(payload, 0);
            appendU32(payload, in.byte());
            appendU32(payload, static_cast<uint32_t>(-static_cast<int32_t>(in.byte() % 4)));
        }
        break;
    }
    default:
        break;
    }
    payload.resize(payload.size() + static_cast<size_t>(in.byte()) * 4, 0xa5);
    return buildHubReply(type, tag, deviceAddress, payload);
}

} // namespace

// The bridge's records (from any thread) go nowhere.
class QuietLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Kept for the whole process: wx is never cleaned up behind libFuzzer's exit.
    wxInitialize();
    eventTarget = new wxEvtHandler;
    EventBus::setTarget(eventTarget);
    wxLog::SetActiveTarget(new QuietLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzReader in(data, size);
    RecordingHubSender hubs;
    hubs.connect(hubSlot);
    FakeVhci vhci(FakeVhci::Layout::modern(1, 1));
    {
        LinuxClientDriver bridge(&hubs, nullptr, &vhci);
        const HubMessage grant = buildTestBindAck(deviceAddress, 1);
        bridge.handleBindAckMsg(grant.get(), hubSlot);
        FUZZ_CHECK(vhci.portUsed(0));
        const uint32_t devid = vhci.portDevid(0);

        uint32_t seqnum = 0;
        std::vector<uint32_t> requests;
        for (int step = 0; step < 48 && in.restSize() > 0; ++step) {
            const size_t before = hubs.count();
            switch (in.byte() % 8) {
            case 0:
            case 1:
            case 2: {
                const FakeVhci::Submit submit = makeSubmit(in, ++seqnum, devid);
                FUZZ_CHECK(vhci.sendSubmit(0, submit));
                requests.push_back(seqnum);
                waitForTrace(vhci, hubs, before);
                break;
            }
            case 3: {
                // Of a request sent (pending or answered), or of none.
                const uint32_t target =
                    requests.empty() || in.byte() > 230 ? seqnum + 100 : requests[in.byte() % requests.size()];
                FUZZ_CHECK(vhci.sendUnlink(0, ++seqnum, devid, 0, 0, target));
                waitForTrace(vhci, hubs, before);
                break;
            }
            case 4:
            case 5:
            case 6: {
                const auto sent = hubs.messages();
                const uint64_t tag =
                    sent.empty() || in.byte() > 240 ? uint64_t{in.u32()} : sent[in.byte() % sent.size()].tag();
                const HubMessage reply = makeHubReply(in, tag);
                bridge.translateToUSBIP(reply.get(), hubSlot);
                break;
            }
            default:
                // The hub's connection goes: later requests find no hub.
                hubs.disconnect(hubSlot);
                break;
            }
            drain(vhci);
        }
        // Every request the kernel still waits for is one the bridge holds.
        FUZZ_CHECK(vhci.unansweredCount(0) == bridge.pendingRequestCount());
        // The hub releases the device: the detach gives back what is left,
        // and the bridge forgets it.
        const HubMessage release = buildHeaderOnly(MessageType::DeviceUnbindAck, deviceAddress);
        bridge.handleDeviceUnbindAckMsg(release.get(), hubSlot);
        FUZZ_CHECK(!vhci.portUsed(0));
        checkNoErrors(vhci);
        FUZZ_CHECK(bridge.pendingRequestCount() == 0);
        bridge.stop();
    }
    eventTarget->DeletePendingEvents();
    return 0;
}
