#pragma once

// The hub protocol's wire format: the 8-byte frame header that precedes each
// message on the stream, the 33-byte message header, the message catalogue and
// the few payloads that the connection itself builds and reads. Pure code over
// byte buffers, no I/O.
//
// A message lives in one heap buffer from the C allocator of exactly
// 33 + payloadLength bytes, owned by a HubMessage from the builder that makes
// it to the sink that frees it. Parsers read through `const uint8_t*` views.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class MessageType : uint8_t {
    ClientHello = 0,
    ServerHello = 1,
    DriverRequest3 = 3,
    HubLoginAck = 4,
    DriverQuit = 5,
    DriverIgnored6 = 6,
    DeviceUnbindAck = 7,
    ClientReady = 9,
    Ping = 10,
    PingReply = 11,
    ServerPing = 12,
    ControlTransfer = 13,
    ControlTransferReply = 14,
    ServerPingReply = 15,
    DeviceUpdate = 16,
    BulkInterruptTransfer = 18,
    BulkInterruptTransferReply = 19,
    RelayedRequest20 = 20,
    RelayedReply21 = 21,
    RelayedRequest22 = 22,
    RelayedReply23 = 23,
    ServerMessage = 24,
    UseDevice = 25,
    ClearHalt = 26,
    ClearHaltReply = 27,
    RelayedRequest28 = 28,
    RelayedReply29 = 29,
    AbortEndpoint = 30,
    AbortEndpointReply = 31,
    RelayedNotice32 = 32,
    RelayedRequest33 = 33,
    RelayedReply34 = 34,
    StopUsingDevice = 35,
    IsochronousTransfer = 36,
    IsochronousTransferReply = 37,
    BindAck = 39,
    RenameServer = 40,
    ServerConfigChanged = 41,
    SetDeviceNickname = 42,
    ClientNotice = 45,
    SetDebugLevel = 46,
    SetCustomDeviceEventHandler = 47,
    PortPowerControl = 48,
    PowerPortAck = 49,
    RelayedRequest50 = 50,
    RelayedRequest51 = 51,
    DriverText52 = 52,
    DriverHook53 = 53,
    StartServerAdminRequest = 54,
    StartServerAdmin = 55,
    RemoteExecRequest = 56,
    RemoteExecResponse = 57,
    RelayedRequest59 = 59,
    RelayedNotice60 = 60,
    IgnoreDevice = 61,
    AddReverseClient = 62,
    RemoveReverseClient = 63,
    ListReverseClients = 64,
    ReverseClientList = 65,
    UseDeviceWithPassword = 66,
    UseDeviceRequest = 67,
};

constexpr uint8_t toByte(MessageType type) { return static_cast<uint8_t>(type); }

// Largest frame body and largest message, header included (9 MiB).
constexpr uint32_t kMaxFrameBytes = 9u * 1048576u;
constexpr uint32_t kMessageHeaderSize = 33;
constexpr uint32_t kFrameHeaderSize = 8;

// Little-endian accessors; the caller has checked that the bytes exist.
uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);
uint64_t getU64(const uint8_t* p);
void putU16(uint8_t* p, uint16_t v);
void putU32(uint8_t* p, uint32_t v);
void putU64(uint8_t* p, uint64_t v);

struct FrameHeader {
    uint32_t compressedSize = 0; // 0: the message follows uncompressed
    uint32_t uncompressedSize = 0;

    static FrameHeader parse(const uint8_t bytes[kFrameHeaderSize]);
    void write(uint8_t bytes[kFrameHeaderSize]) const;
    // Both sizes within kMaxFrameBytes.
    bool withinLimits() const;
    // Bytes of body that follow the header on the stream.
    uint32_t bodySize() const { return compressedSize != 0 ? compressedSize : uncompressedSize; }
};

struct MessageHeader {
    uint8_t type = 0;
    uint32_t timeout = 0;
    uint64_t tag = 0;
    uint32_t deviceAddress = 0;
    uint32_t payloadLength = 0;

    // False when fewer than 33 bytes are given.
    static bool parse(const uint8_t* bytes, size_t size, MessageHeader* out);
    void write(uint8_t bytes[kMessageHeaderSize]) const; // reserved bytes written as 0
    // 33 + payloadLength, in 64 bits so that no length from the network wraps.
    uint64_t totalSize() const { return uint64_t{kMessageHeaderSize} + payloadLength; }
};

// Field access of a message already in memory (its buffer holds the whole message).
uint8_t messageType(const uint8_t* message);
uint32_t messageDeviceAddress(const uint8_t* message);
uint32_t messagePayloadLength(const uint8_t* message);
uint64_t messageTotalSize(const uint8_t* message);

// The owner of one message buffer from the C allocator, and the only place
// such a buffer is freed. Move-only. Every message travels in one: builders
// return it, and queues and sinks take it.
class HubMessage {
public:
    HubMessage() = default;

    // `size` bytes (one when size is 0) for the caller to fill, as a frame body
    // is read or decompressed into before it is checked as a message. Empty
    // when the allocation fails.
    static HubMessage allocate(size_t size);

    uint8_t* get() const noexcept { return bytes_.get(); }
    void reset() noexcept { bytes_.reset(); }
    explicit operator bool() const noexcept { return bytes_ != nullptr; }
    // Keeps the first `size` bytes (size > 0) in a block of that size. False,
    // with the buffer as it was, when the allocator cannot move it.
    bool shrink(size_t size) noexcept { return resize(size); }
    // Moves the bytes into a block of `size` bytes (size > 0; an empty one gets
    // a new block), keeping as many as fit. False, with the buffer as it was,
    // when the allocation fails.
    bool resize(size_t size) noexcept;

private:
    friend HubMessage allocMessage(uint8_t type, uint32_t payloadLength, uint32_t deviceAddress);
    explicit HubMessage(uint8_t* bytes) noexcept : bytes_(bytes) {}

    struct Free {
        void operator()(uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<uint8_t, Free> bytes_;
};

// A zero-filled message with type, device address and payload length set, or
// an empty one when the allocation fails. The size limit is the writer's to
// enforce.
HubMessage allocMessage(MessageType type, uint32_t payloadLength, uint32_t deviceAddress = 0);
HubMessage allocMessage(uint8_t type, uint32_t payloadLength, uint32_t deviceAddress = 0);
// The same with only the header and the first `zeroedPayload` payload bytes
// zero-filled: the caller writes every byte after them (data received in place).
HubMessage allocMessageUnfilled(MessageType type, uint32_t payloadLength, uint32_t deviceAddress,
                                uint32_t zeroedPayload);

// A heap copy of the first `size` bytes (a whole message), or an empty one.
HubMessage copyMessage(const uint8_t* bytes, size_t size);

// Text in a fixed field of `width` bytes at `position` of a message of `size`
// bytes: the bytes up to the first NUL, never beyond the field or the message.
std::string readFixedText(const uint8_t* message, size_t size, size_t position, size_t width);
// Writes at most width - 1 bytes of `text`, and the rest of the field zero, so
// the text always ends with a NUL in the field. Where the bound would split a
// valid UTF-8 character, the text is cut before it; any other bytes (stray
// continuation bytes among them) are cut at the bound itself.
void writeFixedText(uint8_t* message, size_t position, size_t width, const std::string& text);

// The smallest payload that a hub message of this type must carry: every
// field its parser reads without a check of its own; 0 for types whose fields
// the client does not read from the hub message itself.
uint32_t minimumPayloadLength(uint8_t type);
// The one check of a hub message: `bytes` (`size` of them) hold a whole
// message of `type` as its header announces, and its payload covers the fixed
// part of that type. Every reader calls it first; the parsers below call it
// and then trust the bytes.
bool verify(uint8_t type, const uint8_t* bytes, size_t size);

// ---- the messages that the connection builds and reads ----

constexpr uint32_t kClientHelloPayload = 128;
constexpr size_t kClientHelloUserText = 33;
constexpr size_t kClientHelloHostName = 97;
constexpr size_t kClientHelloFieldWidth = 64;
// userText and hostName are UTF-8; each is cut to 63 bytes.
HubMessage buildClientHello(const std::string& userText, const std::string& hostName);

HubMessage buildHeaderOnly(MessageType type, uint32_t deviceAddress = 0);
HubMessage buildServerPingReply(uint32_t now);
constexpr uint32_t kSetDebugLevelPayload = 33;
HubMessage buildSetDebugLevel(uint8_t level, const std::string& marker);

constexpr uint8_t kProtocolVersion = 8;
constexpr uint32_t kServerHelloFixedPayload = 187;
constexpr uint32_t kServerHelloHostThreshold = 443; // serverHost present above this

struct ServerHello {
    uint8_t protocolVersion = 0;
    std::string serverName; // raw bytes up to the NUL (empty when [34] is 0)
    std::string serverIdentity;
    std::array<uint8_t, 16> clientId{};
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint8_t versionPatch = 0;
    bool hasServerHost = false;
    std::string serverHost;
};

// Reads a whole ServerHello of `size` bytes. False when the buffer is shorter
// than its header says or the payload is shorter than the fixed part.
bool parseServerHello(const uint8_t* message, size_t size, ServerHello* out);

// ---- device-use messages ----

// DeviceUpdate: the fixed part ends at [258]; the later fields are read only
// when the payload holds them whole.
constexpr uint32_t kDeviceUpdateFixedPayload = 226;
constexpr uint32_t kDeviceUpdateUserThreshold = 290;   // [259] 64 bytes
constexpr uint32_t kDeviceUpdateIpv6Threshold = 306;   // [323] 16 bytes
constexpr uint32_t kDeviceUpdateSerialThreshold = 434; // [339] 128 bytes
constexpr uint32_t kDeviceUpdateHostThreshold = 498;   // [467] 64 bytes

struct DeviceUpdate {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string vendorName;  // raw bytes up to the NUL, within the field
    std::string productName; // raw bytes up to the NUL, within the field
    uint32_t deviceAddress = 0;
    uint8_t deviceFlags = 0; // bits 0 and 1 of the hub's flags byte
    std::array<uint8_t, 16> inUseByClientId{};
    std::array<uint8_t, 4> inUseByIpv4{};
    std::array<char, 64> nickname{};  // the field as it stands
    std::array<uint8_t, 5> extraBytes{};
    std::array<char, 64> inUseByUser{}; // the field as it stands; zero when absent
    std::array<uint8_t, 16> inUseByIpv6{};
    std::string serial;      // raw bytes up to the NUL, empty when absent
    std::string inUseByHost; // raw bytes up to the NUL, empty when absent
};

// Reads a DeviceUpdate of `size` bytes. False when the buffer is shorter than
// its header says or the payload is shorter than the fixed part.
bool parseDeviceUpdate(const uint8_t* message, size_t size, DeviceUpdate* out);

// Bind results of a BindAck.
constexpr int32_t kBindResultSuccess = 1;
constexpr int32_t kBindResultError = -1;
constexpr int32_t kBindResultDeferred = -6;
constexpr int32_t kBindResultPasswordRequired = -7;
// Result codes of the BindAck event.
constexpr int32_t kBindCodeBound = 0;
constexpr int32_t kBindCodeError = 1;
constexpr int32_t kBindCodeNotAuthorised = 4;
constexpr int32_t kBindCodePasswordRequired = 6;
// The result code that the client's BindAck event carries for a hub's result
// (not for kBindResultDeferred, which posts no BindAck event).
int32_t bindResultCode(int32_t result);

// A successful BindAck carries, after the result, the speed byte at [37] and
// the 65553-byte descriptor block at [38], which the bridge reads.
constexpr uint32_t kDescriptorBlockSize = 65553;
constexpr uint32_t kBindAckGrantedPayload = 4 + 1 + kDescriptorBlockSize;

// The i32 result at [33] of a BindAck, DeviceUnbindAck or PowerPortAck. False
// when the buffer is shorter than its header says or holds no result.
bool parseResult(const uint8_t* message, size_t size, int32_t* result);

// The text of a ServerMessage (at [33]) or a ClientNotice (at [65]): the bytes
// up to the first NUL or the end of the message, whichever comes first. False
// when the buffer is shorter than its header says or the payload ends before
// the text's first byte.
constexpr uint32_t kServerMessageText = 33;
constexpr uint32_t kClientNoticeText = 65;
bool parseServerMessage(const uint8_t* message, size_t size, std::string* text);
bool parseClientNotice(const uint8_t* message, size_t size, std::string* text);
// The beginning of such a text: at most `keep` of its bytes, and its length.
struct TextHead {
    std::string bytes;
    size_t length = 0; // of the whole text
};
bool parseServerMessage(const uint8_t* message, size_t size, size_t keep, TextHead* text);
bool parseClientNotice(const uint8_t* message, size_t size, size_t keep, TextHead* text);

// Client to hub. UseDevice and StopUsingDevice are the header alone with the
// device address at [25].
HubMessage buildUseDevice(uint32_t deviceAddress);
HubMessage buildStopUsingDevice(uint32_t deviceAddress);
// 32 lowercase hexadecimal digits of the MD5 digest of the password's bytes
// at [33], no terminator: 65 bytes in all. Empty when the digest fails.
constexpr uint32_t kUseDeviceWithPasswordPayload = 32;
HubMessage buildUseDeviceWithPassword(uint32_t deviceAddress, const std::string& password);
// Lowercase hexadecimal MD5 digest of the bytes (empty when the digest fails).
std::string md5Hex(const std::string& bytes);
// ClientNotice: [33] the addressed client id, [49] the sender's client id, [65]
// the text (UTF-8) and a NUL.
HubMessage buildClientNotice(const std::array<uint8_t, 16>& toClient, const std::array<uint8_t, 16>& fromClient,
                             const std::string& text);

// ---- hub administration messages ----

// Client to hub. Texts are UTF-8. Each builder returns an empty message when
// the message would not fit a frame or the allocation fails.
// RenameServer: the name's bytes, no terminator.
HubMessage buildRenameServer(const std::string& name);
// SetDeviceNickname: [33] u16 vendor id, [35] u16 product id, [37] u32 device
// address, [41] 64-byte nickname field, [105] 128-byte serial field.
constexpr uint32_t kSetDeviceNicknamePayload = 200;
HubMessage buildSetDeviceNickname(uint16_t vendorId, uint16_t productId, uint32_t deviceAddress,
                                  const std::string& serial, const std::string& nickname);
// SetCustomDeviceEventHandler: the text and a NUL.
HubMessage buildSetCustomDeviceEventHandler(const std::string& text);
// PortPowerControl: device address at [25], [33] u32 the on/off byte.
HubMessage buildPortPowerControl(uint32_t deviceAddress, uint8_t powerOn);
// IgnoreDevice: [33] u16 vendor id, [35] u16 product id.
HubMessage buildIgnoreDevice(uint16_t vendorId, uint16_t productId);
// AddReverseClient (add) or RemoveReverseClient: the "host:port" text and a NUL.
HubMessage buildReverseClient(bool add, const std::string& hostPort);
HubMessage buildRemoteExecRequest(const uint8_t* bytes, size_t length);

// Hub to client.
// ServerConfigChanged: [33] 128-byte name field, [161] 37-byte identity field.
struct ServerConfigChanged {
    std::string serverName;     // raw bytes up to the NUL (empty when [33] is 0)
    std::string serverIdentity; // raw bytes up to the NUL
};
bool parseServerConfigChanged(const uint8_t* message, size_t size, ServerConfigChanged* out);
// ReverseClientList: the text at [33], up to its NUL or the message's end.
// False when the payload is empty.
bool parseReverseClientList(const uint8_t* message, size_t size, std::string* text);
bool parseReverseClientList(const uint8_t* message, size_t size, size_t keep, TextHead* text);
// StartServerAdmin, RemoteExecResponse: the whole payload, uninterpreted.
bool parsePayloadBytes(const uint8_t* message, size_t size, std::vector<uint8_t>* out);
