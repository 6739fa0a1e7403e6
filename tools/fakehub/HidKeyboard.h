#pragma once

// A HID boot keyboard: one interrupt IN endpoint (0x81, 8 bytes)
// whose requests are held until a key is typed; each typed character gives a
// press report and a release report (8-byte boot reports: modifiers, 0, six
// key codes). Reports typed while no request waits are kept in order.
//
// Class requests: GET_REPORT, SET_REPORT (the LED byte), GET/SET_IDLE,
// GET/SET_PROTOCOL; GET_DESCRIPTOR of the HID and report descriptors.
// Threads: type() runs on any thread and completes a held request there.

#include "fakehub/UsbDeviceModel.h"

#include <deque>

namespace fakehub {

class HidKeyboard : public StandardUsbDevice {
public:
    static constexpr uint8_t interruptIn = 0x81;
    using Report = std::array<uint8_t, 8>;

    // speed: 2 high (the default), 1 full, 0 low. The kernel's vhci_hcd logs
    // "vhci_device speed not set" as an error for every full-speed device.
    explicit HidKeyboard(std::string serial, uint8_t speed = 2);

    std::optional<TransferResult> transfer(const HeldTransfer& request, const uint8_t* out,
                                           size_t outLength) override;
    void abort(uint8_t endpoint) override;

    // Types the text: letters, digits, space, newline (Enter), tab and common
    // punctuation. Returns how many characters were typed; others are skipped.
    size_t type(const std::string& text);
    // Boot usage and modifiers of a character; false when it has no key here.
    static bool keyFor(char c, uint8_t* modifiers, uint8_t* usage);
    static const Bytes& reportDescriptor();

    uint8_t leds() const;
    uint8_t protocol() const;
    uint8_t idle() const;
    size_t heldCount() const;

protected:
    TransferResult otherRequest(const SetupPacket& setup, const uint8_t* out, size_t outLength) override;
    void onReset() override;

private:
    Bytes hidDescriptor() const;
    void deliver(); // m_mutex held: pairs waiting requests with waiting reports

    std::deque<HeldTransfer> m_held; // all below guarded by m_mutex
    std::deque<Report> m_reports;
    Report m_last{};
    uint8_t m_leds = 0;
    uint8_t m_protocol = 1; // report protocol until the host asks for boot
    uint8_t m_idle = 0;
};

} // namespace fakehub
