#include "usb/LinuxVhciPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

VhciPlatform::Io LinuxVhciPlatform::readStatus(std::string* text, size_t maxBytes)
{
    Io io;
    FILE* file = std::fopen(statusPath, "r");
    if (file == nullptr) {
        io.outcome = Io::Outcome::OpenFailed;
        io.error = errno;
        return io;
    }
    std::vector<char> buffer(maxBytes);
    errno = 0;
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    if (got == 0) {
        io.outcome = Io::Outcome::IoFailed;
        io.error = errno;
    } else {
        text->assign(buffer.data(), got);
    }
    std::fclose(file);
    return io;
}

VhciPlatform::Io LinuxVhciPlatform::writeFile(const char* path, const std::string& line)
{
    Io io;
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        io.outcome = Io::Outcome::OpenFailed;
        io.error = errno;
        return io;
    }
    errno = 0;
    // sysfs takes the line on flush, so a refusal may show at fclose.
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        io.outcome = Io::Outcome::IoFailed;
        io.error = written ? errno : writeError;
    }
    return io;
}

VhciPlatform::Io LinuxVhciPlatform::writeAttach(const std::string& line) { return writeFile(attachPath, line); }

VhciPlatform::Io LinuxVhciPlatform::writeDetach(const std::string& line) { return writeFile(detachPath, line); }

std::string LinuxVhciPlatform::debugCommand(bool debugOn, const wxString& marker)
{
    std::string safe;
    for (const char c : std::string(marker.utf8_str())) {
        if (c != '"' && c != '\\' && c != '$' && c != '`')
            safe += c;
    }
    const char* format = debugOn ? "logger \"tazu debug on %s, %d\";echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop"
                                 : "logger \"tazu debug off %s, %d\";echo \"N\" > /sys/module/usbcore/parameters/usbfs_snoop";
    return std::string(wxString::Format(format, wxString::FromUTF8(safe), debugOn ? 1 : 0).utf8_str());
}

void LinuxVhciPlatform::setDebugLevel(bool debugOn, const wxString& marker)
{
    const int rc = std::system(debugCommand(debugOn, marker).c_str());
    (void)rc; // the outcome is not looked at
}
