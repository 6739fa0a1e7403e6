#include "fakehub/HidKeyboard.h"

#include <algorithm>
#include <cstring>

namespace fakehub {

namespace {

constexpr uint8_t LeftShift = 0x02;

// HID class requests.
constexpr uint8_t GetReport = 0x01;
constexpr uint8_t GetIdle = 0x02;
constexpr uint8_t GetProtocol = 0x03;
constexpr uint8_t SetReport = 0x09;
constexpr uint8_t SetIdle = 0x0a;
constexpr uint8_t SetProtocol = 0x0b;

constexpr uint8_t HidDescriptorType = 0x21;
constexpr uint8_t ReportDescriptorType = 0x22;

Bytes keyboardConfiguration(uint8_t speed)
{
    const auto reportLength = static_cast<uint8_t>(HidKeyboard::reportDescriptor().size());
    // A poll every 8 ms at high speed (2^(7-1) microframes), 10 ms otherwise.
    const uint8_t interval = speed == 2 ? 7 : 10;
    return {
        // configuration 1: one interface, bus powered, 100 mA (length set by the base)
        9, 2, 0, 0, 1, 1, 0, 0x80, 50,
        // interface 0: HID, boot interface, keyboard
        9, 4, 0, 0, 1, 0x03, 0x01, 0x01, 0,
        // HID 1.11, no country, one report descriptor
        9, HidDescriptorType, 0x11, 0x01, 0, 1, ReportDescriptorType, reportLength, 0,
        // interrupt IN 0x81, 8 bytes
        7, 5, HidKeyboard::interruptIn, 3, 8, 0, interval,
    };
}

StandardUsbDevice::Identity identity(std::string serial, uint8_t speed)
{
    StandardUsbDevice::Identity id;
    id.vendorId = 0x1234;
    id.productId = 0x5802;
    id.bcdUsb = speed == 2 ? 0x0200 : 0x0110;
    id.speed = speed;
    id.maxPacket0 = speed == 2 ? 64 : 8;
    id.manufacturer = "TazFake";
    id.product = "Keyboard";
    id.serial = std::move(serial);
    return id;
}

} // namespace

const Bytes& HidKeyboard::reportDescriptor()
{
    static const Bytes descriptor = {
        0x05, 0x01, // Usage Page (Generic Desktop)
        0x09, 0x06, // Usage (Keyboard)
        0xa1, 0x01, // Collection (Application)
        0x05, 0x07, //   Usage Page (Key Codes)
        0x19, 0xe0, //   Usage Minimum (224)
        0x29, 0xe7, //   Usage Maximum (231)
        0x15, 0x00, //   Logical Minimum (0)
        0x25, 0x01, //   Logical Maximum (1)
        0x75, 0x01, //   Report Size (1)
        0x95, 0x08, //   Report Count (8)
        0x81, 0x02, //   Input (Data, Variable, Absolute): modifiers
        0x95, 0x01, //   Report Count (1)
        0x75, 0x08, //   Report Size (8)
        0x81, 0x01, //   Input (Constant): reserved byte
        0x95, 0x05, //   Report Count (5)
        0x75, 0x01, //   Report Size (1)
        0x05, 0x08, //   Usage Page (LEDs)
        0x19, 0x01, //   Usage Minimum (1)
        0x29, 0x05, //   Usage Maximum (5)
        0x91, 0x02, //   Output (Data, Variable, Absolute): LEDs
        0x95, 0x01, //   Report Count (1)
        0x75, 0x03, //   Report Size (3)
        0x91, 0x01, //   Output (Constant): padding
        0x95, 0x06, //   Report Count (6)
        0x75, 0x08, //   Report Size (8)
        0x15, 0x00, //   Logical Minimum (0)
        0x25, 0x65, //   Logical Maximum (101)
        0x05, 0x07, //   Usage Page (Key Codes)
        0x19, 0x00, //   Usage Minimum (0)
        0x29, 0x65, //   Usage Maximum (101)
        0x81, 0x00, //   Input (Data, Array): key codes
        0xc0,       // End Collection
    };
    return descriptor;
}

HidKeyboard::HidKeyboard(std::string serial, uint8_t speed)
    : StandardUsbDevice(identity(std::move(serial), speed > 2 ? 2 : speed), keyboardConfiguration(speed > 2 ? 2 : speed))
{
}

Bytes HidKeyboard::hidDescriptor() const
{
    const Bytes& config = configurationDescriptor();
    return Bytes(config.begin() + 18, config.begin() + 27);
}

bool HidKeyboard::keyFor(char c, uint8_t* modifiers, uint8_t* usage)
{
    static const char plain[] = "-=[]\\;'`,./";
    static const char shifted[] = "_+{}|:\"~<>?";
    static const uint8_t punctuation[] = {0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    static const char shiftedDigits[] = "!@#$%^&*()";
    *modifiers = 0;
    if (c >= 'a' && c <= 'z') {
        *usage = static_cast<uint8_t>(0x04 + (c - 'a'));
    } else if (c >= 'A' && c <= 'Z') {
        *modifiers = LeftShift;
        *usage = static_cast<uint8_t>(0x04 + (c - 'A'));
    } else if (c >= '1' && c <= '9') {
        *usage = static_cast<uint8_t>(0x1e + (c - '1'));
    } else if (c == '0') {
        *usage = 0x27;
    } else if (c == '\n') {
        *usage = 0x28;
    } else if (c == '\t') {
        *usage = 0x2b;
    } else if (c == ' ') {
        *usage = 0x2c;
    } else if (c == '\0') {
        return false;
    } else if (const char* p = std::strchr(plain, c)) {
        *usage = punctuation[p - plain];
    } else if (const char* q = std::strchr(shifted, c)) {
        *modifiers = LeftShift;
        *usage = punctuation[q - shifted];
    } else if (const char* d = std::strchr(shiftedDigits, c)) {
        *modifiers = LeftShift;
        *usage = static_cast<uint8_t>(0x1e + (d - shiftedDigits));
    } else {
        return false;
    }
    return true;
}

size_t HidKeyboard::type(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t typed = 0;
    for (char c : text) {
        uint8_t modifiers = 0;
        uint8_t usage = 0;
        if (!keyFor(c, &modifiers, &usage))
            continue;
        m_reports.push_back(Report{modifiers, 0, usage, 0, 0, 0, 0, 0});
        m_reports.push_back(Report{});
        ++typed;
    }
    deliver();
    return typed;
}

void HidKeyboard::deliver()
{
    while (!m_held.empty() && !m_reports.empty()) {
        const HeldTransfer request = std::move(m_held.front());
        m_held.pop_front();
        m_last = m_reports.front();
        m_reports.pop_front();
        request.complete(inReply(m_last.data(), m_last.size(),
                                 static_cast<uint16_t>(std::min<uint32_t>(request.length(), 8))));
    }
}

std::optional<TransferResult> HidKeyboard::transfer(const HeldTransfer& request, const uint8_t*, size_t)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request.endpoint() != interruptIn || isHalted(interruptIn))
        return TransferResult::stall();
    if (m_reports.empty()) {
        m_held.push_back(request);
        return std::nullopt;
    }
    m_last = m_reports.front();
    m_reports.pop_front();
    return inReply(m_last.data(), m_last.size(), static_cast<uint16_t>(std::min<uint32_t>(request.length(), 8)));
}

void HidKeyboard::abort(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<HeldTransfer> kept;
    TransferResult unlinked;
    unlinked.status = usbstatus::Unlinked;
    for (HeldTransfer& request : m_held) {
        if (request.endpoint() == endpoint)
            request.complete(unlinked);
        else
            kept.push_back(std::move(request));
    }
    m_held.swap(kept);
}

void HidKeyboard::onReset()
{
    m_held.clear();
    m_reports.clear();
    m_last = {};
    m_leds = 0;
    m_protocol = 1;
    m_idle = 0;
}

TransferResult HidKeyboard::otherRequest(const SetupPacket& setup, const uint8_t* out, size_t outLength)
{
    if (setup.index != 0)
        return TransferResult::stall();
    if (setup.requestType == 0x81 && setup.request == 6) { // GET_DESCRIPTOR of the interface
        const uint8_t kind = static_cast<uint8_t>(setup.value >> 8);
        if (kind == ReportDescriptorType)
            return inReply(reportDescriptor().data(), reportDescriptor().size(), setup.length);
        if (kind == HidDescriptorType) {
            const Bytes hid = hidDescriptor();
            return inReply(hid.data(), hid.size(), setup.length);
        }
        return TransferResult::stall();
    }
    const uint8_t reportType = static_cast<uint8_t>(setup.value >> 8);
    if (setup.requestType == 0xa1) {
        switch (setup.request) {
        case GetReport:
            if (reportType == 1)
                return inReply(m_last.data(), m_last.size(), setup.length);
            if (reportType == 2)
                return inReply(&m_leds, 1, setup.length);
            return TransferResult::stall();
        case GetIdle:
            return inReply(&m_idle, 1, setup.length);
        case GetProtocol:
            return inReply(&m_protocol, 1, setup.length);
        default:
            return TransferResult::stall();
        }
    }
    if (setup.requestType == 0x21) {
        switch (setup.request) {
        case SetReport:
            if (reportType != 2 || outLength < 1 || out == nullptr)
                return TransferResult::stall();
            m_leds = out[0];
            return TransferResult::out(static_cast<uint32_t>(outLength));
        case SetIdle:
            m_idle = static_cast<uint8_t>(setup.value >> 8);
            return TransferResult::out(0);
        case SetProtocol:
            if (setup.value > 1)
                return TransferResult::stall();
            m_protocol = static_cast<uint8_t>(setup.value);
            return TransferResult::out(0);
        default:
            return TransferResult::stall();
        }
    }
    return TransferResult::stall();
}

uint8_t HidKeyboard::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

uint8_t HidKeyboard::protocol() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_protocol;
}

uint8_t HidKeyboard::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle;
}

size_t HidKeyboard::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

} // namespace fakehub
