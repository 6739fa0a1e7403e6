#include "app/ConfigLocator.h"

#include "core/UniqueFd.h"

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Environment variables and "~" expanded, "." and ".." removed, made absolute;
// letter case unchanged.
const int normalisation = wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;

// wxConvAuto, except that a UTF-8 byte-order mark is only dropped: the text after
// it is decoded as the same text without a mark would be (UTF-8, and Latin-1
// when it is not UTF-8), instead of failing as a whole on one byte that is not
// UTF-8. Each text is detected afresh, so the system-wide file does not decide
// how the per-user file is read; writing uses what the last text was read as,
// or UTF-8 once that could not encode a text (Latin-1 holds few characters).
class ConfigTextConv : public wxMBConv {
public:
    // Shared by the copies: whether writing has turned to UTF-8.
    struct Output {
        bool utf8 = false;
    };

    explicit ConfigTextConv(std::shared_ptr<Output> output = std::make_shared<Output>())
        : detector_(std::make_unique<wxConvAuto>()), output_(std::move(output))
    {
    }
    ConfigTextConv(const ConfigTextConv& other) : ConfigTextConv(other.output_) {}

    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override
    {
        if (src == nullptr)
            return wxCONV_FAILED;
        // A whole text is measured first (no output) and then converted.
        if (dst == nullptr)
            detector_ = std::make_unique<wxConvAuto>();
        const bool counted = srcLen != wxNO_LEN;
        if ((!counted || srcLen >= 3) && src[0] == '\xEF' && src[1] == '\xBB' && src[2] == '\xBF') {
            src += 3;
            if (counted)
                srcLen -= 3;
            if (counted && srcLen == 0)
                return 0; // a mark alone: no text
        }
        return detector_->ToWChar(dst, dstLen, src, srcLen);
    }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override
    {
        if (output_->utf8)
            return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
        return detector_->FromWChar(dst, dstLen, src, srcLen);
    }
    size_t GetMBNulLen() const override { return detector_->GetMBNulLen(); }
    bool IsUTF8() const override { return output_->utf8 || detector_->IsUTF8(); }
    wxMBConv* Clone() const override { return new ConfigTextConv(*this); }

private:
    mutable std::unique_ptr<wxConvAuto> detector_;
    std::shared_ptr<Output> output_;
};

// A configuration that can be told to leave its file as it is: a file that could
// not be read is never written over with what little was read of it. A file read
// as Latin-1 that cannot hold a new text is written whole in UTF-8 instead, which
// reads back as the same text.
class KeepableFileConfig : public wxFileConfig {
public:
    KeepableFileConfig(const wxString& appName, const wxString& localFile, const wxString& globalFile, long style,
                       const std::shared_ptr<ConfigTextConv::Output>& output = std::make_shared<ConfigTextConv::Output>())
        : wxFileConfig(appName, wxEmptyString, localFile, globalFile, style, ConfigTextConv(output)), output_(output)
    {
    }
    ~KeepableFileConfig() override
    {
        if (kept_)
            DisableAutoSave();
    }
    bool Flush(bool currentOnly = false) override
    {
        if (kept_)
            return false;
        if (!output_->utf8) {
            wxLogNull quiet; // a failure is tried again below, and reported then
            if (wxFileConfig::Flush(currentOnly))
                return true;
            output_->utf8 = true;
        }
        return wxFileConfig::Flush(currentOnly);
    }
    bool DeleteAll() override { return !kept_ && wxFileConfig::DeleteAll(); }
    void keepFile() { kept_ = true; }

private:
    std::shared_ptr<ConfigTextConv::Output> output_;
    bool kept_ = false;
};

// Why the file at `path` cannot be read; empty when it can be, or when there is
// no file there (which reads as an empty configuration).
wxString unreadable(const wxString& path)
{
    const std::string name = path.utf8_string();
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0)
        return errno == ENOENT ? wxString() : wxString(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return wxString(); // not taken for a file, as the configuration does not take it
    const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::strerror(errno);
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        if (n == 0)
            break;
        bytes.append(block, static_cast<size_t>(n));
    }
    if (!bytes.empty() && ConfigTextConv().ToWChar(nullptr, 0, bytes.data(), bytes.size()) == wxCONV_FAILED)
        return "its text cannot be decoded";
    return wxString();
}

wxString unreadableText(const wxString& path, const wxString& why, bool written)
{
    return wxString::Format(written ? "Configuration file %s cannot be read (%s): its settings are not used, and "
                                      "changes are not saved to it"
                                    : "Configuration file %s cannot be read (%s): its settings are not used",
                            path, why);
}
wxString normalised(const wxString& path)
{
    wxFileName name(path);
    name.Normalize(normalisation);
    return name.GetFullPath();
}

// Whether this process may write (and, for a folder, create) there: the
// effective user's rights, a read-only file system, an immutable node.
bool allowed(const wxString& path, int mode, wxString& why)
{
    if (::faccessat(AT_FDCWD, path.utf8_string().c_str(), mode, AT_EACCESS) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}
} // namespace

wxString ConfigLocator::refusal(const wxString& configOption)
{
    const wxString path = normalised(configOption);
    const wxString refused = wxString::Format("The configuration file %s cannot be used: ", path);
    const wxString folder = wxFileName(path).GetPath();
    struct stat status {};
    if (::stat(folder.utf8_string().c_str(), &status) != 0) {
        if (errno == ENOENT)
            return refused + wxString::Format("its folder %s does not exist", folder);
        return refused + wxString::Format("its folder %s cannot be used (%s)", folder, std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode))
        return refused + wxString::Format("%s is not a folder", folder);
    wxString why;
    // A flush writes a new file beside the old one and renames it over it.
    if (!allowed(folder, W_OK | X_OK, why))
        return refused + wxString::Format("its folder %s cannot be written (%s)", folder, why);
    if (::stat(path.utf8_string().c_str(), &status) != 0) {
        if (errno == ENOENT)
            return wxString(); // made by the first write
        return refused + std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode))
        return refused + "it is a directory";
    if (!S_ISREG(status.st_mode))
        return refused + "it is not a regular file";
    if (!allowed(path, W_OK, why))
        return refused + wxString::Format("it cannot be written (%s)", why);
    return wxString();
}

ConfigChoice ConfigLocator::open(const wxString& configOption, const wxString& executablePath,
                                 const wxString& perUserName)
{
    ConfigChoice choice;
    std::unique_ptr<KeepableFileConfig> config;
    wxString readOnlyFile; // the system-wide layer, never written
    if (!configOption.empty()) {
        choice.path = normalised(configOption);
        config = std::make_unique<KeepableFileConfig>(wxEmptyString, choice.path, wxEmptyString,
                                                      wxCONFIG_USE_LOCAL_FILE);
        choice.logText = wxString::Format("Using config at %s", choice.path);
    } else {
        wxFileName beside(executablePath);
        beside.SetName("tazu");
        beside.SetExt("ini");
        beside.Normalize(normalisation);
        if (beside.FileExists()) {
            choice.path = beside.GetFullPath();
            readOnlyFile = choice.path;
            config = std::make_unique<KeepableFileConfig>(perUserName, wxEmptyString, choice.path,
                                                          wxCONFIG_USE_LOCAL_FILE);
            choice.logText = wxString::Format("Found config in executable path, using %s", choice.path);
        } else {
            const long style = wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE;
            config = std::make_unique<KeepableFileConfig>("tazu", wxEmptyString, wxEmptyString, style);
            readOnlyFile = wxFileConfig::GetGlobalFileName("tazu");
            choice.logText = wxString::Format("Using config at %s", wxFileConfig::GetLocalFileName("tazu", style));
        }
    }
    if (!readOnlyFile.empty()) {
        const wxString why = unreadable(readOnlyFile);
        if (!why.empty())
            choice.problems.push_back(unreadableText(readOnlyFile, why, false));
    }
    const wxString written = choice.path.empty() || !readOnlyFile.empty()
                                 ? wxFileConfig::GetLocalFileName(config->GetAppName(), config->GetStyle())
                                 : choice.path;
    const wxString why = unreadable(written);
    if (!why.empty()) {
        config->keepFile();
        choice.problems.push_back(unreadableText(written, why, true));
    }
    config->SetExpandEnvVars(false);
    config->SetRecordDefaults(true);
    choice.config = std::move(config);
    return choice;
}
