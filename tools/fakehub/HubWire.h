#pragma once

// The fake hub's own encoders and decoders of hub messages and frames.
// Pure code over byte buffers, no I/O. Integers are little-endian.
//
// A message is a 33-byte header followed by its payload:
//   [0] u8 type, [1] u32 timeout, [5] 12 reserved bytes, [17] u64 tag,
//   [25] u32 device address, [29] u32 payload length, [33] payload.
// On the stream each message follows an 8-byte frame header:
//   [0] u32 compressed size (0: the message follows as it is), [4] u32 message size.

#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakehub {

class UsbDeviceModel;

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 33;
constexpr size_t kFrameHeaderSize = 8;
constexpr uint32_t kMaxFrameSize = 9u * 1048576u; // 9,437,184
constexpr size_t kServerHelloFixedPayload = 187;
constexpr size_t kServerHelloFullPayload = 444;
constexpr size_t kClientHelloPayload = 128;
constexpr size_t kDeviceUpdateFullPayload = 498;
constexpr size_t kDescriptorBlobSize = 65553;

// Message type values.
namespace msg {
constexpr uint8_t ClientHello = 0;
constexpr uint8_t ServerHello = 1;
constexpr uint8_t DeviceUnbindAck = 7;
constexpr uint8_t ClientReady = 9;
constexpr uint8_t Ping = 10;
constexpr uint8_t PingReply = 11;
constexpr uint8_t ServerPing = 12;
constexpr uint8_t ControlTransfer = 13;
constexpr uint8_t ControlTransferReply = 14;
constexpr uint8_t ServerPingReply = 15;
constexpr uint8_t DeviceUpdate = 16;
constexpr uint8_t BulkInterruptTransfer = 18;
constexpr uint8_t BulkInterruptTransferReply = 19;
constexpr uint8_t ServerMessage = 24;
constexpr uint8_t UseDevice = 25;
constexpr uint8_t ClearHalt = 26;
constexpr uint8_t ClearHaltReply = 27;
constexpr uint8_t AbortEndpoint = 30;
constexpr uint8_t AbortEndpointReply = 31;
constexpr uint8_t StopUsingDevice = 35;
constexpr uint8_t IsochronousTransfer = 36;
constexpr uint8_t IsochronousTransferReply = 37;
constexpr uint8_t BindAck = 39;
constexpr uint8_t RenameServer = 40;
constexpr uint8_t ServerConfigChanged = 41;
constexpr uint8_t SetDeviceNickname = 42;
constexpr uint8_t ClientNotice = 45;
constexpr uint8_t SetDebugLevel = 46;
constexpr uint8_t UseDeviceWithPassword = 66;
constexpr uint8_t UseDeviceRequest = 67;
} // namespace msg

// Bind results carried in a BindAck.
namespace bind {
constexpr int32_t Success = 1;
constexpr int32_t Error = -1;
constexpr int32_t Deferred = -6;
constexpr int32_t PasswordRequired = -7;
} // namespace bind

// One message. `payloadLength` is the header field: encodeMessage() writes
// payload.size() there, encodeMessageRaw() writes the field as given.
// The last four fields describe a received message and are not encoded.
struct Message {
    uint8_t type = 0;
    uint32_t timeout = 0;
    std::array<uint8_t, 12> reserved{};
    uint64_t tag = 0;
    uint32_t deviceAddress = 0;
    uint32_t payloadLength = 0;
    Bytes payload;

    int connectionId = -1;         // session that received it
    uint32_t frameCompressedSize = 0;
    uint32_t frameUncompressedSize = 0;
    uint64_t sequence = 0;         // order of reception over the whole hub
};

void putU16(uint8_t* p, uint16_t v);
void putU32(uint8_t* p, uint32_t v);
void putU64(uint8_t* p, uint64_t v);
uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);
uint64_t getU64(const uint8_t* p);
// Copies at most field-1 bytes of text and leaves the rest of the field zero.
void putText(uint8_t* field, size_t fieldSize, const std::string& text);
// Text up to the first NUL inside the field (or the whole field).
std::string getText(const uint8_t* field, size_t fieldSize);

// A message with only type and device address (payload empty).
Message makeMessage(uint8_t type, uint32_t deviceAddress = 0, Bytes payload = {});

// Header and payload; the length field is payload.size().
Bytes encodeMessage(const Message& m);
// Header and payload; the length field is m.payloadLength whatever the payload holds.
Bytes encodeMessageRaw(const Message& m);
// The header fields of a message (its first 33 bytes); the payload is left as it is.
void decodeHeader(const uint8_t* data, Message& m);
// Decodes one message from exactly the bytes of a frame body. Fails when the
// bytes are shorter than a header or than the length the header claims.
std::optional<Message> decodeMessage(const uint8_t* data, size_t size, std::string* error = nullptr);

enum class Compression {
    Never,  // compressed size always 0
    Always, // every message as an LZ4 block, even when that is longer
    Auto    // like the client: above the limit, and only when LZ4 fits it into its own size
};

Bytes encodeFrameHeader(uint32_t compressedSize, uint32_t uncompressedSize);
// Frame header and body for the given message bytes.
Bytes encodeFrame(const Bytes& message, Compression compression, uint32_t autoLimit = 384);
// The frame of the message whose payload is m.payload followed by `tail`:
// the same bytes as encodeFrame(encodeMessage(...)), in one buffer, and with
// the payload copied only once when the frame goes uncompressed.
Bytes encodeMessageFrame(const Message& m, Compression compression, uint32_t autoLimit = 384,
                         const uint8_t* tail = nullptr, size_t tailSize = 0);
// LZ4 block of the data (empty when LZ4 fails).
Bytes lz4Compress(const Bytes& data);

// The greeting sent by the hub.
struct ServerHelloConfig {
    uint8_t protocolVersion = 8;
    std::string serverName = "FakeHub";
    std::string serverIdentity = "0f4a6b10-5c2e-4d7a-9b3e-000000000001";
    std::array<uint8_t, 2> unused{};
    std::array<uint8_t, 16> clientId{{0xc1, 0x1e, 0x47, 0x1d, 0x00, 0x01, 0x02, 0x03,
                                      0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}};
    uint8_t versionMajor = 6;
    uint8_t versionMinor = 2;
    uint8_t versionPatch = 1;
    uint8_t extraByte = 0;
    std::string serverHost = "fakehub.local";
    // 187: fixed part only; 444: with the host text; less than 187: a truncated hello.
    uint32_t payloadLength = kServerHelloFullPayload;
};
Message buildServerHello(const ServerHelloConfig& config);

struct ClientHello {
    std::string userText;
    std::string hostName;
};
std::optional<ClientHello> parseClientHello(const Message& m);

// One USB device offered by the hub.
struct Device {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    std::string vendorName = "Fake Vendor";
    std::string productName = "Fake Device";
    uint32_t address = 1;
    uint8_t flags = 1; // 0 tells the client that the device has gone
    std::array<uint8_t, 16> inUseByClientId{};
    std::array<uint8_t, 4> inUseByIpv4{};
    std::string nickname;
    std::array<uint8_t, 5> extraBytes{};
    std::string inUseByUser;
    std::array<uint8_t, 16> inUseByIpv6{};
    std::string serial = "FAKE0001";
    std::string inUseByHost;
    // Payload length of its DeviceUpdate: 226 is the fixed part; 290, 306, 434
    // and 498 add the optional fields in turn.
    uint32_t updatePayloadLength = kDeviceUpdateFullPayload;

    // What a granted bind sends.
    uint8_t speed = 2;      // 0 low, 1 full, 2 high, 3 super
    Bytes descriptors;      // empty: a small vendor-class device with two bulk endpoints
    std::string deviceName = "Fake Device";
    std::string password;   // non-empty: UseDevice is answered "password required"
    // Serves the device's transfers (UsbDeviceModel.h); null: transfers are
    // left to handlers. Its speed and descriptors replace the two above.
    std::shared_ptr<UsbDeviceModel> model;
};
Message buildDeviceUpdate(const Device& device);
// Device and configuration descriptors of a simple bulk device.
Bytes defaultDescriptors(uint16_t vendorId, uint16_t productId);
// result 1 with a device: the full grant (speed, descriptor block, name);
// otherwise the result alone.
Message buildBindAck(uint32_t deviceAddress, int32_t result, const Device* granted);
Message buildDeviceUnbindAck(uint32_t deviceAddress, int32_t result);
// Texts for the user: ServerMessage carries its text at [33], ClientNotice two
// 16-byte client ids at [33] and [49] and its text at [65]; both end in a NUL.
Message buildServerMessage(const std::string& text);
Message buildClientNotice(const std::array<uint8_t, 16>& toClient, const std::array<uint8_t, 16>& fromClient,
                          const std::string& text);
// The hub asks the client to use a device (header only, device at [25]).
Message buildUseDeviceRequest(uint32_t deviceAddress);
Message buildServerPing();
Message buildPingReply();
// Lowercase hexadecimal MD5 of the text, as UseDeviceWithPassword carries it.
std::string md5Hex(const std::string& text);

// A transfer request of the client's bridge, as the hub reads it. `out`
// points into the message's payload.
//   ControlTransfer:        [33] u32 0, [37] u32 flags, [41] setup, [49] OUT data
//   BulkInterruptTransfer:  [33] u32 endpoint, [37] u8 flags, [38] u32 pipe type,
//                           [42] u32 length, [46] OUT data
//   ClearHalt, AbortEndpoint: [33] u32 endpoint
struct TransferRequest {
    uint8_t type = 0;
    uint8_t endpoint = 0;      // address with the direction bit; 0 for control
    uint8_t transferFlags = 0;
    uint32_t pipeType = 0;     // 1 interrupt, 3 bulk
    uint32_t length = 0;       // bulk/interrupt: bytes wanted or sent; control: wLength
    std::array<uint8_t, 8> setup{};
    const uint8_t* out = nullptr;
    size_t outLength = 0;
};
// Nothing when the type is none of the four or the payload is shorter than its fixed part.
std::optional<TransferRequest> parseTransferRequest(const Message& m);

// Replies, tagged like the request. Control: [33] 8 bytes 0, [41] i32 status,
// [45] u32 actual length, [49] IN data (only when inData is given).
Message buildControlTransferReply(uint64_t tag, uint32_t deviceAddress, int32_t status, uint32_t actualLength,
                                  const uint8_t* inData = nullptr);
// [33] i32 result: the status when 0 or less, else the count moved; [37] IN data.
Message buildBulkInterruptTransferReply(uint64_t tag, uint32_t deviceAddress, int32_t result,
                                        const uint8_t* inData = nullptr, size_t inLength = 0);
// [33] i32 status.
Message buildClearHaltReply(uint64_t tag, uint32_t deviceAddress, int32_t status);
// Header only.
Message buildAbortEndpointReply(uint64_t tag, uint32_t deviceAddress);

// Frames that break the framing rules on purpose.
enum class Malformed {
    OversizeUncompressed,      // message size 9,437,185, nothing follows
    OversizeCompressed,        // compressed size 9,437,185, nothing follows
    DecompressedSizeLarger,    // valid LZ4 block, message size says 16 bytes more than it holds
    DecompressedSizeSmaller,   // valid LZ4 block, message size says 16 bytes fewer
    GarbageLz4,                // 64 bytes that are no LZ4 block
    PayloadLengthBeyondFrame,  // 43-byte frame whose header claims 1000 payload bytes
    ShorterThanHeader,         // uncompressed frame of 20 bytes
    TruncatedFrameThenClose    // frame header for 200 bytes, 50 bytes, then the hub closes
};
// Bytes to put on the stream for the case (the hub closes after the last one itself).
Bytes buildMalformed(Malformed kind);

} // namespace fakehub
