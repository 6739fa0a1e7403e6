// USB/IP commands as the bridge's reader takes them off the kernel's socket:
// a 48-byte header, then exactly the payload that the checked header announces,
// command after command. Each accepted submit is turned into its hub request as
// the bridge does. The whole input is also parsed as one command, and the reply
// builders must write back what they were given.

#include "FuzzInput.h"
#include "wire/MessageFormat.h"
#include "wire/HubTransferMessages.h"
#include "wire/UsbipCodec.h"

#include <cstdio>
#include <vector>

namespace {

void touch(const HubMessage& message)
{
    FUZZ_CHECK(message);
    volatile uint8_t sink = 0;
    const uint64_t total = messageTotalSize(message.get());
    for (uint64_t i = 0; i < total; ++i)
        sink = sink ^ message.get()[i];
}

// The hub request for an accepted submit, and the reply descriptors built back
// from the request's own descriptors.
void translate(const UsbipHeader& header, const UsbipSubmitPayload& payload)
{
    FUZZ_CHECK(payload.isoPackets.size() == static_cast<size_t>(header.numberOfPackets));
    FUZZ_CHECK(payload.outLength == UsbipCodec::outDataLength(header));
    for (const UsbipIsoPacket& packet : payload.isoPackets)
        FUZZ_CHECK(uint64_t{packet.offset} + packet.length <= static_cast<uint64_t>(header.transferBufferLength));
    if (header.ep == 0) {
        touch(HubTransferMessages::buildControlTransfer(header, 7, payload.outData, payload.outLength));
        touch(HubTransferMessages::buildClearHalt(header, 7));
        (void)UsbipCodec::parseSetup(header.setup);
    } else if (header.numberOfPackets != 0) {
        touch(HubTransferMessages::buildIsochronousTransfer(header, 7, payload.isoPackets, payload.outData,
                                                            payload.outLength));
        std::vector<UsbipCodec::IsoResult> results(payload.isoPackets.size());
        for (size_t i = 0; i < results.size(); ++i)
            results[i] = {static_cast<uint32_t>(i), -static_cast<int32_t>(i)};
        std::vector<uint8_t> reply;
        FUZZ_CHECK(UsbipCodec::buildRetIsoPackets(payload.isoDescriptors, payload.isoDescriptorBytes, results, &reply));
        FUZZ_CHECK(reply.size() == payload.isoDescriptorBytes);
        for (size_t i = 0; i < results.size(); ++i) {
            const UsbipIsoPacket back = UsbipCodec::parseIsoPacket(reply.data() + i * UsbipCodec::isoDescriptorSize);
            FUZZ_CHECK(back.offset == payload.isoPackets[i].offset && back.length == payload.isoPackets[i].length);
            FUZZ_CHECK(back.actualLength == results[i].actualLength && back.status == results[i].status);
        }
    } else {
        touch(HubTransferMessages::buildBulkInterruptTransfer(header, 7, PipeBulk, payload.outData,
                                                              payload.outLength));
    }
}

void readStream(const uint8_t* data, size_t size)
{
    while (size >= UsbipCodec::headerSize) {
        const ExactCopy raw(data, UsbipCodec::headerSize);
        data += UsbipCodec::headerSize;
        size -= UsbipCodec::headerSize;
        UsbipHeader header;
        const UsbipParseStatus status = UsbipCodec::parseHeader(raw.bytes, raw.size, &header);
        // An unknown command ends the stream, as any other broken header.
        if (status != UsbipParseStatus::Ok)
            return;
        if (header.command == USBIP_CMD_UNLINK)
            continue;
        const size_t payloadSize = UsbipCodec::payloadSize(header);
        if (payloadSize > size)
            return; // the stream ends inside the payload
        const ExactCopy body(data, payloadSize);
        data += payloadSize;
        size -= payloadSize;
        UsbipSubmitPayload payload;
        if (UsbipCodec::parseSubmitPayload(header, payloadSize != 0 ? body.bytes : nullptr, body.size, &payload) ==
            UsbipParseStatus::Ok)
            translate(header, payload);
    }
}

void replies(const uint8_t* data, size_t size)
{
    FuzzReader reader(data, size);
    UsbipRetSubmit ret;
    ret.seqnum = reader.u32();
    ret.devid = reader.u32();
    ret.direction = reader.u32();
    ret.ep = reader.u32();
    ret.status = static_cast<int32_t>(reader.u32());
    const auto bytes = UsbipCodec::buildRetSubmit(ret);
    UsbipHeader back;
    FUZZ_CHECK(UsbipCodec::parseHeader(bytes.data(), bytes.size(), &back) == UsbipParseStatus::UnknownCommand);
    FUZZ_CHECK(back.command == USBIP_RET_SUBMIT && back.seqnum == ret.seqnum && back.devid == ret.devid &&
               back.direction == ret.direction && back.ep == ret.ep);
    FUZZ_CHECK(static_cast<int32_t>(UsbipCodec::getBe32(bytes.data() + 20)) == ret.status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readStream(data, size);

    const ExactCopy whole(data, size);
    UsbipHeader header;
    UsbipSubmitPayload payload;
    if (UsbipCodec::parseCommand(size != 0 ? whole.bytes : nullptr, size, &header, &payload) ==
            UsbipParseStatus::Ok &&
        header.command == USBIP_CMD_SUBMIT) {
        FUZZ_CHECK(UsbipCodec::headerSize + UsbipCodec::payloadSize(header) == size);
        translate(header, payload);
    }
    replies(data, size);
    return 0;
}
