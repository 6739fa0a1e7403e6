#include "usb/LinuxModulePlatform.h"

#include "core/PlatformRecord.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The error number of a failure; a failure the system gave no number for reads as "no data".
int failureError(int error) { return error != 0 ? error : ENODATA; }

} // namespace

bool LinuxModulePlatform::directoryExists(const wxString& path) { return wxFileName::DirExists(path); }

bool LinuxModulePlatform::pathExists(const wxString& path) { return wxFileName::Exists(path, wxFILE_EXISTS_ANY); }

int LinuxModulePlatform::runCommand(const wxString& command)
{
    if (!kernelChanges_)
        return commandNotRun;
    // A program that is not on the PATH is not started: wxExecute would only
    // print its failed exec and give a status that looks like the program's own.
    wxPathList path;
    path.AddEnvList("PATH");
    if (path.FindAbsoluteValidPath(command.BeforeFirst(' ')).empty())
        return commandNotRun;
    const long status = wxExecute(command, wxEXEC_SYNC);
    return status < 0 ? commandNotRun : static_cast<int>(status);
}

ModulePlatform::FileImage LinuxModulePlatform::readFile(const wxString& path, size_t maxBytes)
{
    FileImage image;
    errno = 0;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.fn_str(), "r"));
    if (!file) {
        image.outcome = FileImage::Outcome::OpenFailed;
        image.error = failureError(errno);
        return image;
    }
    errno = 0;
    const long size = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    if (size < 0) {
        // A directory or a stream without a size.
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        return image;
    }
    image.size = size;
    if (size == 0) {
        image.outcome = FileImage::Outcome::Empty;
        image.error = ENODATA;
        return image;
    }
    if (static_cast<unsigned long long>(size) > maxBytes) {
        image.outcome = FileImage::Outcome::TooLarge;
        image.error = EFBIG;
        return image;
    }
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        return image;
    }
    try {
        image.bytes.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        image.outcome = FileImage::Outcome::NoMemory;
        image.error = ENOMEM;
        return image;
    }
    errno = 0;
    const size_t read = std::fread(image.bytes.data(), 1, image.bytes.size(), file.get());
    if (read != image.bytes.size()) {
        image.outcome = FileImage::Outcome::ReadFailed;
        image.error = failureError(errno);
        image.bytes.clear();
        image.bytes.shrink_to_fit();
        return image;
    }
    image.outcome = FileImage::Outcome::Read;
    return image;
}

long LinuxModulePlatform::initModule(const std::vector<char>& image, const char* parameters, int& error)
{
    if (!kernelChanges_) {
        error = EPERM;
        return -1;
    }
    errno = 0;
    const long result = syscall(SYS_init_module, image.data(), static_cast<unsigned long>(image.size()), parameters);
    error = errno;
    return result;
}

wxString LinuxModulePlatform::kernelRelease()
{
    const PlatformRecord& record = platform();
    return wxString::FromUTF8(record.kernelRelease, strnlen(record.kernelRelease, sizeof record.kernelRelease));
}

bool LinuxModulePlatform::isAndroid() { return platform().isAndroid == 1; }
