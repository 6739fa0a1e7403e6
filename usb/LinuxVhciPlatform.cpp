#include "usb/LinuxVhciPlatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

VhciPlatform::Io failed(VhciPlatform::Io::Outcome outcome, int error)
{
    VhciPlatform::Io io;
    io.outcome = outcome;
    io.error = error;
    return io;
}

// The number after prefix in name ("" after it counts as -1), or -2 when name is not prefix[.N].
long suffixNumber(const std::string& name, const std::string& prefix)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return -2;
    if (name.size() == prefix.size())
        return -1;
    if (name[prefix.size()] != '.' || name.size() == prefix.size() + 1 || name.size() > prefix.size() + 6)
        return -2;
    long n = 0;
    for (size_t i = prefix.size() + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -2;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The entries of the directory named prefix or prefix.N, ordered by N (the bare name first).
std::vector<std::string> numbered(const std::string& directory, const std::string& prefix)
{
    std::vector<std::pair<long, std::string>> found;
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        const long n = suffixNumber(name, prefix);
        if (n >= -1)
            found.emplace_back(n, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

bool isFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Reads the whole file (sysfs gives it in one read, but nothing relies on that).
VhciPlatform::Io readWhole(const std::string& path, std::string* text)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return failed(VhciPlatform::Io::Outcome::OpenFailed, errno);
    std::string all;
    char buffer[4096];
    VhciPlatform::Io io;
    for (;;) {
        errno = 0;
        const size_t got = std::fread(buffer, 1, sizeof(buffer), file);
        all.append(buffer, got);
        if (got < sizeof(buffer)) {
            if (std::ferror(file))
                io = failed(VhciPlatform::Io::Outcome::IoFailed, errno);
            break;
        }
        if (all.size() >= LinuxVhciPlatform::maxStatusBytes)
            break;
    }
    std::fclose(file);
    if (io.ok() && all.empty())
        io = failed(VhciPlatform::Io::Outcome::IoFailed, 0);
    if (io.ok())
        *text = all.substr(0, LinuxVhciPlatform::maxStatusBytes);
    return io;
}

} // namespace

LinuxVhciPlatform::LinuxVhciPlatform(const std::string& root_) : root(root_) {}

std::string LinuxVhciPlatform::controllerDirectory() const
{
    for (const std::string& name : numbered(root, "vhci_hcd")) {
        const std::string directory = root + "/" + name;
        if (isFile(directory + "/status"))
            return directory;
    }
    return "";
}

std::vector<std::string> LinuxVhciPlatform::statusFileNames(const std::string& directory)
{
    return numbered(directory, "status");
}

VhciPlatform::Io LinuxVhciPlatform::readStatus(std::vector<std::string>* texts)
{
    const std::string directory = controllerDirectory();
    if (directory.empty())
        return failed(Io::Outcome::OpenFailed, ENOENT);
    std::vector<std::string> read;
    for (const std::string& name : statusFileNames(directory)) {
        std::string text;
        const Io io = readWhole(directory + "/" + name, &text);
        if (!io.ok()) {
            // Only the first file's absence means no controller.
            if (!read.empty() && io.outcome == Io::Outcome::OpenFailed)
                return failed(Io::Outcome::IoFailed, io.error);
            return io;
        }
        read.push_back(std::move(text));
    }
    if (read.empty())
        return failed(Io::Outcome::OpenFailed, ENOENT);
    *texts = std::move(read);
    return Io();
}

VhciPlatform::Io LinuxVhciPlatform::writeFile(const char* name, const std::string& line) const
{
    const std::string directory = controllerDirectory();
    if (directory.empty())
        return failed(Io::Outcome::OpenFailed, ENOENT);
    const std::string path = directory + "/" + name;
    Io io;
    FILE* file = std::fopen(path.c_str(), "w");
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

VhciPlatform::Io LinuxVhciPlatform::writeAttach(const std::string& line) { return writeFile("attach", line); }

VhciPlatform::Io LinuxVhciPlatform::writeDetach(const std::string& line) { return writeFile("detach", line); }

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
