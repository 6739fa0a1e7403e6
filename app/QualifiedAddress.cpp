#include "app/QualifiedAddress.h"

#include "app/Mirror.h"

#include <limits>

const char* const QualifiedAddress::invalidAddressText = "Error, invalid address";

std::optional<uint64_t> QualifiedAddress::readDecimal(const wxString& text, uint64_t max)
{
    auto it = text.begin();
    const auto end = text.end();
    auto isBlank = [](wxUniChar c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (it != end && isBlank(*it))
        ++it;
    if (it != end && *it == '+')
        ++it;
    if (it == end)
        return std::nullopt;
    uint64_t value = 0;
    for (; it != end; ++it) {
        const wxUniChar c = *it;
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c.GetValue() - '0');
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<QualifiedAddress> QualifiedAddress::parse(const wxString& text, const Mirror& mirror)
{
    return parse(text, [&mirror](const wxString& name) { return mirror.findHubSlotByName(name); });
}

std::optional<QualifiedAddress> QualifiedAddress::parse(const wxString& text,
                                                        const std::function<int(const wxString&)>& findHubSlotByName)
{
    QualifiedAddress address;
    const int point = text.Find('.', true);
    if (point == wxNOT_FOUND) {
        const auto number = readDecimal(text, std::numeric_limits<uint64_t>::max());
        if (!number)
            return std::nullopt;
        const uint64_t slot = *number >> 32;
        if (!Mirror::isHubSlot(static_cast<long long>(slot)))
            return std::nullopt;
        address.hubSlot = static_cast<uint16_t>(slot);
        address.deviceAddress = static_cast<uint32_t>(*number & 0xffffffffu);
        return address;
    }
    const auto device = readDecimal(text.Mid(static_cast<size_t>(point) + 1), std::numeric_limits<uint32_t>::max());
    if (!device)
        return std::nullopt;
    const int slot = findHubSlotByName(text.Left(static_cast<size_t>(point)));
    if (!Mirror::isHubSlot(slot))
        return std::nullopt;
    address.hubSlot = static_cast<uint16_t>(slot);
    address.deviceAddress = static_cast<uint32_t>(*device);
    return address;
}
