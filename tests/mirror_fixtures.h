#pragma once

// Builders shared by the mirror tests: hub snapshots, device updates and a
// configuration over a private temporary file.

#include "core/Configuration.h"
#include "core/EventPayloads.h"

#include <wx/fileconf.h>
#include <wx/init.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace mirrortest {

inline ConnectionEvent hubEvent(uint16_t slot, int32_t state, const wxString& serverName = "Office",
                                const wxString& serverHost = "qnap", const wxString& host = "hub.example",
                                const wxString& identity = "id-office", int32_t port = 17575)
{
    ConnectionEvent e;
    e.serverName = serverName;
    e.serverHost = serverHost;
    e.host = host;
    e.serverIdentity = identity;
    e.port = port;
    e.hubSlot = slot;
    e.state = state;
    e.clientId.fill(0xc1);
    return e;
}

inline ClientId ourId()
{
    ClientId id;
    id.fill(0xc1);
    return id;
}

template <size_t N>
void setField(std::array<char, N>& field, const std::string& text)
{
    field.fill('\0');
    std::memcpy(field.data(), text.data(), std::min(text.size(), N));
}

inline DeviceEvent deviceEvent(uint16_t slot, uint32_t address, uint8_t flags = 1,
                               const wxString& productName = "Widget", const wxString& identity = "id-office")
{
    DeviceEvent d;
    d.vendorName = "Acme";
    d.productName = productName;
    d.vendorId = 0x1234;
    d.productId = 0x00ab;
    d.deviceAddress = address;
    d.hubSlot = slot;
    d.deviceFlags = flags;
    d.serverIdentity = identity;
    d.clientId = ourId();
    return d;
}

inline void usedByUs(DeviceEvent& d, const std::string& user = "me")
{
    setField(d.inUseByUser, user);
    d.inUseByClientId = ourId();
}

inline void usedByOther(DeviceEvent& d, const std::string& user, std::array<uint8_t, 4> ipv4,
                        std::array<uint8_t, 16> ipv6 = {}, const wxString& host = "")
{
    setField(d.inUseByUser, user);
    d.inUseByClientId.fill(0x77);
    d.inUseByIpv4 = ipv4;
    d.inUseByIpv6 = ipv6;
    d.inUseByHost = host;
}

// A configuration over its own file in a fresh temporary folder.
class TempConfig {
public:
    TempConfig()
    {
        char dir[] = "/tmp/mirror_test_XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        path_ = dir_ + "/client.ini";
        config = std::make_unique<Configuration>(std::make_unique<wxFileConfig>(
            wxString(), wxString(), wxString(path_), wxString(), wxCONFIG_USE_LOCAL_FILE));
    }
    ~TempConfig()
    {
        config.reset();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::unique_ptr<Configuration> config;

private:
    std::string dir_;
    std::string path_;
};

} // namespace mirrortest
