#include "fakehub/UsbDeviceModel.h"

#include <algorithm>

namespace fakehub {

namespace {

// Standard requests.
constexpr uint8_t GetStatus = 0;
constexpr uint8_t ClearFeature = 1;
constexpr uint8_t SetFeature = 3;
constexpr uint8_t SetAddress = 5;
constexpr uint8_t GetDescriptor = 6;
constexpr uint8_t GetConfiguration = 8;
constexpr uint8_t SetConfiguration = 9;
constexpr uint8_t GetInterface = 10;
constexpr uint8_t SetInterface = 11;

constexpr uint8_t RecipientDevice = 0;
constexpr uint8_t RecipientInterface = 1;
constexpr uint8_t RecipientEndpoint = 2;

constexpr uint16_t FeatureEndpointHalt = 0;
constexpr uint16_t FeatureRemoteWakeup = 1;
constexpr uint16_t FeatureTestMode = 2;

} // namespace

SetupPacket SetupPacket::parse(const uint8_t* b)
{
    SetupPacket s;
    s.requestType = b[0];
    s.request = b[1];
    s.value = getU16(b + 2);
    s.index = getU16(b + 4);
    s.length = getU16(b + 6);
    return s;
}

TransferResult TransferResult::stall()
{
    TransferResult r;
    r.status = usbstatus::Stall;
    return r;
}

TransferResult TransferResult::in(Bytes data)
{
    TransferResult r;
    r.actualLength = static_cast<uint32_t>(data.size());
    r.data = std::move(data);
    return r;
}

TransferResult TransferResult::out(uint32_t taken)
{
    TransferResult r;
    r.actualLength = taken;
    return r;
}

TransferResult inReply(const uint8_t* data, size_t size, uint16_t wanted)
{
    const size_t n = std::min<size_t>(size, wanted);
    return TransferResult::in(Bytes(data, data + n));
}

StandardUsbDevice::StandardUsbDevice(Identity identity, Bytes configuration)
    : m_identity(std::move(identity)), m_configuration(std::move(configuration))
{
    m_deviceDescriptor = {18, 1, 0, 0, 0x00, 0x00, 0x00, m_identity.maxPacket0, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
    putU16(&m_deviceDescriptor[2], m_identity.bcdUsb);
    putU16(&m_deviceDescriptor[8], m_identity.vendorId);
    putU16(&m_deviceDescriptor[10], m_identity.productId);
    if (m_configuration.size() >= 9)
        putU16(&m_configuration[2], static_cast<uint16_t>(m_configuration.size()));
}

Bytes StandardUsbDevice::descriptorBlock() const
{
    Bytes block = m_deviceDescriptor;
    block.insert(block.end(), m_configuration.begin(), m_configuration.end());
    return block;
}

void StandardUsbDevice::describe(Device& device) const
{
    device.vendorId = m_identity.vendorId;
    device.productId = m_identity.productId;
    device.vendorName = m_identity.manufacturer;
    device.productName = m_identity.product;
    device.deviceName = m_identity.product;
    device.serial = m_identity.serial;
    device.speed = m_identity.speed;
    device.descriptors = descriptorBlock();
}

Bytes StandardUsbDevice::stringDescriptor(const std::string& text)
{
    const size_t chars = std::min<size_t>(text.size(), 126);
    Bytes d(2 + 2 * chars, 0);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = 3;
    for (size_t i = 0; i < chars; ++i)
        d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

uint8_t StandardUsbDevice::configuration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configurationValue;
}

bool StandardUsbDevice::halted(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return isHalted(endpoint);
}

unsigned StandardUsbDevice::haltBit(uint8_t endpoint)
{
    return (endpoint & 0x0f) | ((endpoint & 0x80) ? 16u : 0u);
}

bool StandardUsbDevice::isHalted(uint8_t endpoint) const
{
    return (m_halted >> haltBit(endpoint)) & 1u;
}

void StandardUsbDevice::setHalt(uint8_t endpoint, bool halted)
{
    if (halted)
        m_halted |= 1u << haltBit(endpoint);
    else
        m_halted &= ~(1u << haltBit(endpoint));
}

int32_t StandardUsbDevice::clearHalt(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_haltsLocked)
        return 0; // the endpoint stays halted until a reset, as mass storage wants
    setHalt(endpoint, false);
    onHaltCleared(endpoint);
    return 0;
}

void StandardUsbDevice::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configurationValue = 0;
    m_halted = 0;
    m_haltsLocked = false;
    onReset();
}

TransferResult StandardUsbDevice::control(const SetupPacket& setup, const uint8_t* out, size_t outLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t type = (setup.requestType >> 5) & 3;
    const uint8_t recipient = setup.requestType & 0x1f;
    if (type != 0 || (setup.request == GetDescriptor && recipient == RecipientInterface))
        return otherRequest(setup, out, outLength);
    return standardRequest(setup);
}

TransferResult StandardUsbDevice::standardRequest(const SetupPacket& setup)
{
    const uint8_t recipient = setup.requestType & 0x1f;
    const uint8_t numInterfaces = m_configuration.size() >= 9 ? m_configuration[4] : 0;
    switch (setup.request) {
    case GetDescriptor: {
        if (recipient != RecipientDevice || !setup.in())
            return TransferResult::stall();
        const uint8_t kind = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.value);
        switch (kind) {
        case 1:
            return inReply(m_deviceDescriptor.data(), m_deviceDescriptor.size(), setup.length);
        case 2:
            if (index != 0)
                return TransferResult::stall();
            return inReply(m_configuration.data(), m_configuration.size(), setup.length);
        case 3: {
            Bytes d;
            if (index == 0)
                d = {4, 3, 0x09, 0x04}; // English (United States)
            else if (index == 1)
                d = stringDescriptor(m_identity.manufacturer);
            else if (index == 2)
                d = stringDescriptor(m_identity.product);
            else if (index == 3)
                d = stringDescriptor(m_identity.serial);
            else
                return TransferResult::stall();
            return inReply(d.data(), d.size(), setup.length);
        }
        case 6: {
            // Only a high-speed device has another speed to describe.
            if (m_identity.speed != 2)
                return TransferResult::stall();
            Bytes q = {10, 6, 0, 0, m_deviceDescriptor[4], m_deviceDescriptor[5], m_deviceDescriptor[6], 64, 1, 0};
            putU16(&q[2], m_identity.bcdUsb);
            return inReply(q.data(), q.size(), setup.length);
        }
        default:
            return TransferResult::stall();
        }
    }
    case GetStatus: {
        if (!setup.in() || setup.length < 2)
            return TransferResult::stall();
        uint8_t status[2] = {0, 0};
        if (recipient == RecipientEndpoint)
            status[0] = isHalted(static_cast<uint8_t>(setup.index)) ? 1 : 0;
        else if (recipient != RecipientDevice && recipient != RecipientInterface)
            return TransferResult::stall();
        return inReply(status, 2, setup.length);
    }
    case ClearFeature:
    case SetFeature: {
        const bool set = setup.request == SetFeature;
        if (recipient == RecipientEndpoint && setup.value == FeatureEndpointHalt) {
            const auto endpoint = static_cast<uint8_t>(setup.index);
            if (set) {
                setHalt(endpoint, true);
            } else if (!m_haltsLocked) {
                setHalt(endpoint, false);
                onHaltCleared(endpoint);
            }
            return TransferResult::out(0);
        }
        if (recipient == RecipientDevice &&
            (setup.value == FeatureRemoteWakeup || (set && setup.value == FeatureTestMode)))
            return TransferResult::out(0);
        return TransferResult::stall();
    }
    case SetAddress:
        return TransferResult::out(0);
    case GetConfiguration:
        if (!setup.in())
            return TransferResult::stall();
        return inReply(&m_configurationValue, 1, setup.length);
    case SetConfiguration: {
        const uint8_t value = static_cast<uint8_t>(setup.value);
        if (value != 0 && (m_configuration.size() < 9 || value != m_configuration[5]))
            return TransferResult::stall();
        m_configurationValue = value;
        m_halted = 0;
        onConfigured();
        return TransferResult::out(0);
    }
    case GetInterface: {
        if (!setup.in() || m_configurationValue == 0 || setup.index >= numInterfaces)
            return TransferResult::stall();
        const uint8_t alternate = 0;
        return inReply(&alternate, 1, setup.length);
    }
    case SetInterface:
        if (setup.value != 0 || setup.index >= numInterfaces)
            return TransferResult::stall();
        return TransferResult::out(0);
    default:
        return TransferResult::stall();
    }
}

TransferResult StandardUsbDevice::otherRequest(const SetupPacket&, const uint8_t*, size_t)
{
    return TransferResult::stall();
}

} // namespace fakehub
