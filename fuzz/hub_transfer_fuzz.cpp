// Hub replies to transfers as the device bridge reads them: a whole message of
// exactly its header's size (as FrameCodec hands it on), read by every transfer
// reader, with the IN data that the bridge would forward touched. The same
// bytes also feed the bind answer reader and the endpoint-type walk over a
// descriptor block of exactly the given size.

#include "FuzzInput.h"
#include "wire/MessageFormat.h"
#include "wire/HubTransferMessages.h"

#include <cstdio>
#include <vector>

namespace {

// What the bridge forwards: actualLength bytes of data when they are held.
void forward(const uint8_t* message, const HubTransferMessages::TransferReply& reply)
{
    const uint8_t* end = message + messageTotalSize(message);
    FUZZ_CHECK(reply.data >= message && reply.data <= end);
    FUZZ_CHECK(reply.data + reply.heldBytes == end);
    if (reply.actualLength > reply.heldBytes)
        return;
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < reply.actualLength; ++i)
        sink = sink ^ reply.data[i];
}

void readReplies(const uint8_t* message, size_t packetCount)
{
    HubTransferMessages::TransferReply reply;
    if (HubTransferMessages::readControlReply(message, &reply))
        forward(message, reply);
    if (HubTransferMessages::readBulkInterruptReply(message, &reply))
        forward(message, reply);
    (void)HubTransferMessages::readClearHaltReply(message, &reply);
    if (HubTransferMessages::readIsochronousReply(message, packetCount, &reply)) {
        FUZZ_CHECK(reply.packets.size() == packetCount);
        forward(message, reply);
    }
}

void readBindAck(const uint8_t* data, size_t size, uint8_t configuration, uint8_t endpoint)
{
    // A granted bind answer: the result, the speed byte, the descriptor block
    // and the device name; the input fills the block's start and the name.
    const size_t name = size / 2;
    const size_t payload = HubTransferMessages::bindAckNameOffset - kMessageHeaderSize + name;
    const HubMessage message = allocMessage(MessageType::BindAck, static_cast<uint32_t>(payload));
    FUZZ_CHECK(message);
    std::memcpy(message.get() + HubTransferMessages::bindAckDescriptorOffset, data, size - name);
    std::memcpy(message.get() + HubTransferMessages::bindAckNameOffset, data + size - name, name);
    HubTransferMessages::BindAck ack;
    FUZZ_CHECK(HubTransferMessages::readBindAck(message.get(), &ack));
    FUZZ_CHECK(ack.descriptors == message.get() + HubTransferMessages::bindAckDescriptorOffset);
    FUZZ_CHECK(ack.deviceName.size() < name + 1 && ack.deviceName.find('\0') == std::string::npos);
    (void)HubTransferMessages::findEndpointType(configuration, ack.descriptors, kDescriptorBlockSize, endpoint);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzReader reader(data, size);
    const size_t packetCount = reader.byte();
    const uint8_t configuration = reader.byte();
    const uint8_t endpoint = reader.byte();
    const uint8_t* rest = reader.rest();
    const size_t restSize = reader.restSize();

    MessageHeader header;
    if (MessageHeader::parse(rest, restSize, &header) && header.totalSize() <= restSize) {
        const ExactCopy message(rest, static_cast<size_t>(header.totalSize()));
        readReplies(message.bytes, packetCount);
        HubTransferMessages::BindAck ack;
        (void)HubTransferMessages::readBindAck(message.bytes, &ack);
    }

    const ExactCopy block(rest, restSize);
    (void)HubTransferMessages::findEndpointType(configuration, restSize != 0 ? block.bytes : nullptr, restSize,
                                                endpoint);
    readBindAck(rest, restSize, configuration, endpoint);
    return 0;
}
