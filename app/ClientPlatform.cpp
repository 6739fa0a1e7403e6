#include "app/ClientPlatform.h"

#include "app/PosixSystemLog.h"
#include "app/SystemShellRunner.h"
#include "usb/KernelModuleLoader.h"
#include "usb/LinuxModulePlatform.h"
#include "usb/LinuxVhciPlatform.h"
#include "usb/SocketVhciPlatform.h"

ClientPlatform::ClientPlatform() = default;
ClientPlatform::ClientPlatform(ClientPlatform&&) noexcept = default;
ClientPlatform& ClientPlatform::operator=(ClientPlatform&&) noexcept = default;
ClientPlatform::~ClientPlatform() = default;

ClientPlatform ClientPlatform::choose(const std::string& vhciSocket, const std::string& driverDirectory,
                                     const std::string& modprobe)
{
    ClientPlatform chosen;
    if (!vhciSocket.empty())
        chosen.controller = std::make_unique<SocketVhciPlatform>(vhciSocket);
    else
        chosen.controller = std::make_unique<LinuxVhciPlatform>();
    const bool standInDriver = !driverDirectory.empty();
    chosen.modules = std::make_unique<LinuxModulePlatform>(!standInDriver, standInDriver ? modprobe : std::string());
    chosen.driverDirectory = standInDriver ? wxString::FromUTF8(driverDirectory.c_str())
                                           : wxString(KernelModuleLoader::driverDirectory);
    chosen.systemLog = std::make_unique<PosixSystemLog>();
    chosen.shell = std::make_unique<SystemShellRunner>();
    return chosen;
}
