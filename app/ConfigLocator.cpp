#include "app/ConfigLocator.h"

#include "app/PrivateFile.h"
#include "core/UniqueFd.h"

#include <wx/convauto.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Environment variables and "~" expanded, "." and ".." removed, made absolute;
// letter case unchanged.
const int normalisation = wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE;

// How the written file is replaced: through a link of root's or the client's
// user, keeping its mode and owner.
const DurableFile::Options replacing{true, true};

// A file written by hand may name a group twice (a line added in a second
// "[Settings]" at its end). wxFileConfig takes that for a broken file: it
// asserts, keeps both sections and writes both back. The text is read as if
// each group were written once: the lines of a group's later sections join its
// first, and of a key written more than once in a group only the last line
// stays. Names compare as wxFileConfig compares them (letter case aside, the
// slashes of a path collapsed).
std::wstring mergedGroups(const std::wstring& text)
{
    const auto trimmed = [](const std::wstring& line) {
        const size_t first = line.find_first_not_of(L" \t");
        return first == std::wstring::npos ? std::wstring() : line.substr(first);
    };
    const auto folded = [](const std::wstring& name) { return wxString(name).Lower().ToStdWstring(); };
    // The group's path that a header line names; false for any other line.
    const auto headerOf = [&](const std::wstring& line, std::wstring& path) {
        const std::wstring rest = trimmed(line);
        if (rest.empty() || rest[0] != L'[')
            return false;
        std::wstring name;
        size_t i = 1;
        for (; i < rest.size() && rest[i] != L']'; ++i) {
            if (rest[i] == L'\\' && i + 1 < rest.size())
                name += rest[i++];
            name += rest[i];
        }
        if (i == rest.size())
            return false; // no closing bracket: not a header for wxFileConfig either
        path.clear();
        size_t start = 0;
        while (start <= name.size()) {
            const size_t slash = std::min(name.find(L'/', start), name.size());
            if (slash > start)
                path += L'/' + name.substr(start, slash - start);
            start = slash + 1;
        }
        path = folded(path);
        return true;
    };
    // The key that an entry line names; false for any other line.
    const auto keyOf = [&](const std::wstring& line, std::wstring& key) {
        const std::wstring rest = trimmed(line);
        if (rest.empty() || rest[0] == L';' || rest[0] == L'#' || rest[0] == L'[')
            return false;
        size_t i = 0;
        for (; i < rest.size() && rest[i] != L'='; ++i) {
            if (rest[i] == L'\\')
                ++i;
        }
        if (i >= rest.size())
            return false;
        key = rest.substr(0, i);
        key.erase(key.find_last_not_of(L" \t") + 1);
        key = folded(key);
        return true;
    };

    struct Section {
        std::vector<std::wstring> lines; // the header first (none for the lines before any header)
    };
    std::vector<Section> sections(1);
    std::map<std::wstring, size_t> sectionOf;
    size_t current = 0;
    bool changed = false;
    const bool endsWithNewLine = !text.empty() && text.back() == L'\n';
    const std::wstring body = endsWithNewLine ? text.substr(0, text.size() - 1) : text;
    for (size_t from = 0;;) {
        const size_t to = std::min(body.find(L'\n', from), body.size());
        const std::wstring line = body.substr(from, to - from);
        std::wstring path;
        if (!headerOf(line, path)) {
            sections[current].lines.push_back(line);
        } else if (const auto known = sectionOf.find(path); known != sectionOf.end()) {
            current = known->second;
            changed = true;
        } else {
            sectionOf.emplace(path, sections.size());
            current = sections.size();
            sections.push_back(Section{{line}});
        }
        if (to == body.size())
            break;
        from = to + 1;
    }
    for (Section& section : sections) {
        std::set<std::wstring> later;
        for (size_t i = section.lines.size(); i-- > 0;) {
            std::wstring key;
            if (keyOf(section.lines[i], key) && !later.insert(key).second) {
                section.lines.erase(section.lines.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
            }
        }
    }
    if (!changed)
        return text;
    std::wstring merged;
    bool first = true;
    for (const Section& section : sections) {
        for (const std::wstring& line : section.lines) {
            if (!first)
                merged += L'\n';
            merged += line;
            first = false;
        }
    }
    if (endsWithNewLine)
        merged += L'\n';
    return merged;
}

// wxConvAuto, except that a UTF-8 byte-order mark is only dropped: the text after
// it is decoded as the same text without a mark would be (UTF-8, and Latin-1
// when it is not UTF-8), instead of failing as a whole on one byte that is not
// UTF-8. Each text is detected afresh, so the system-wide file does not decide
// how the per-user file is read; writing uses what the last text was read as,
// or UTF-8 once that could not encode a text (Latin-1 holds few characters).
// Copies share the detection, so that a copy kept beside the configuration's
// own encodes as it does.
class ConfigTextConv : public wxMBConv {
public:
    struct State {
        std::unique_ptr<wxConvAuto> detector = std::make_unique<wxConvAuto>();
        bool utf8 = false; // writing has turned to UTF-8
    };

    ConfigTextConv() : state_(std::make_shared<State>()) {}
    ConfigTextConv(const ConfigTextConv& other) = default;

    // A whole text is measured first (no output) and then converted; both
    // decode it afresh, and give it with its repeated groups merged.
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override
    {
        if (src == nullptr)
            return wxCONV_FAILED;
        state_->detector = std::make_unique<wxConvAuto>();
        const bool counted = srcLen != wxNO_LEN;
        if ((!counted || srcLen >= 3) && src[0] == '\xEF' && src[1] == '\xBB' && src[2] == '\xBF') {
            src += 3;
            if (counted)
                srcLen -= 3;
        }
        if (counted && srcLen == 0)
            return 0; // no text (or a mark alone)
        const size_t length = state_->detector->ToWChar(nullptr, 0, src, srcLen);
        if (length == wxCONV_FAILED)
            return wxCONV_FAILED;
        std::wstring text(length, L'\0');
        if (length != 0 && state_->detector->ToWChar(&text[0], length, src, srcLen) == wxCONV_FAILED)
            return wxCONV_FAILED;
        // Terminating NULs stay at the end.
        const size_t nuls = text.size() - (text.find_last_not_of(L'\0') + 1);
        std::wstring whole = mergedGroups(text.substr(0, text.size() - nuls));
        whole.append(nuls, L'\0');
        if (dst == nullptr)
            return whole.size();
        if (dstLen < whole.size())
            return wxCONV_FAILED;
        std::copy(whole.begin(), whole.end(), dst);
        return whole.size();
    }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override
    {
        if (state_->utf8)
            return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
        return state_->detector->FromWChar(dst, dstLen, src, srcLen);
    }
    size_t GetMBNulLen() const override { return state_->detector->GetMBNulLen(); }
    bool IsUTF8() const override { return state_->utf8 || state_->detector->IsUTF8(); }
    wxMBConv* Clone() const override { return new ConfigTextConv(*this); }

    // The whole text as it is written: in the encoding it was read in, or in
    // UTF-8 from the first text that encoding cannot hold.
    std::string encode(const wxString& text) const
    {
        if (!state_->utf8) {
            const wxScopedCharBuffer bytes = text.mb_str(*this);
            if (text.empty() || bytes.length() != 0)
                return std::string(bytes.data(), bytes.length());
            state_->utf8 = true;
        }
        const wxScopedCharBuffer bytes = text.utf8_str();
        return std::string(bytes.data(), bytes.length());
    }

private:
    std::shared_ptr<State> state_;
};

// UTF-8 that notes a text it cannot encode, which wxFileConfig::Save would
// leave out without a word.
class NotingUtf8 : public wxMBConvUTF8 {
public:
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override
    {
        const size_t n = wxMBConvUTF8::FromWChar(dst, dstLen, src, srcLen);
        failed = failed || n == wxCONV_FAILED;
        return n;
    }
    wxMBConv* Clone() const override { return new NotingUtf8(*this); }

    mutable bool failed = false;
};

// A configuration that can be told to leave its file as it is: a file that could
// not be read is never written over with what little was read of it. A file read
// as Latin-1 that cannot hold a new text is written whole in UTF-8 instead, which
// reads back as the same text.
//
// A flush replaces the file whole (DurableFile): at no moment of it, and after
// no crash, is the file missing, empty or half written. A link to the file
// (of root's or the client's user) is written through; the file keeps its mode
// and owner. Nothing is written when the text is what the file holds already,
// nor when the configuration is deleted: what is to be kept is flushed first.
class KeepableFileConfig : public wxFileConfig {
public:
    KeepableFileConfig(const wxString& appName, const wxString& localFile, const wxString& globalFile, long style,
                       DurableFile::Calls& calls, const ConfigTextConv& conv = ConfigTextConv())
        : wxFileConfig(appName, wxEmptyString, localFile, globalFile, style, conv),
          conv_(conv),
          calls_(calls)
    {
        // wxWidgets' own save removes the old file before it puts the new one in place.
        DisableAutoSave();
    }
    bool Flush(bool /*currentOnly*/ = false) override
    {
        if (kept_)
            return false;
        wxString text;
        if (!serialise(text))
            return false;
        const std::string bytes = conv_.encode(text);
        if (bytes == stored_)
            return true;
        std::string why;
        const auto fill = [&](int fd, std::string& failure) {
            return DurableFile::writeAll(fd, bytes, failure, calls_);
        };
        if (!DurableFile::replace(path_.utf8_string(), fill, replacing, why, calls_)) {
            wxLogError("Configuration file %s could not be saved: %s", path_, wxString::FromUTF8(why));
            return false;
        }
        stored_ = bytes;
        return true;
    }
    bool DeleteAll() override { return !kept_ && wxFileConfig::DeleteAll(); }
    void keepFile() { kept_ = true; }
    // The file written (the per-user file in the layouts with a system-wide
    // one), and the text it holds as it has just been read.
    void setStored(const wxString& path)
    {
        path_ = path;
        wxString text;
        if (serialise(text))
            stored_ = conv_.encode(text);
    }

private:
    // The text of the file to write.
    bool serialise(wxString& text)
    {
        wxMemoryOutputStream out;
        NotingUtf8 utf8;
        if (!Save(out, utf8))
            return false;
        if (utf8.failed) {
            wxLogError("Configuration file %s not saved: a setting holds a text that cannot be written", path_);
            return false;
        }
        const wxStreamBuffer& buffer = *out.GetOutputStreamBuffer();
        text = wxString::FromUTF8(static_cast<const char*>(buffer.GetBufferStart()), buffer.GetIntPosition());
        return true;
    }

    ConfigTextConv conv_; // shares the detection with the configuration's own copy
    DurableFile::Calls& calls_;
    wxString path_;
    std::string stored_; // what the file holds, as far as this run knows
    bool kept_ = false;
};

// Why the open file cannot be read as a configuration; empty when it can be.
wxString undecodable(int fd)
{
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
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
    return undecodable(fd.get());
}

// Why a link that the written file's path leads to is not followed (another
// user's); empty when the path leads to no such link. target: where the path
// leads (DurableFile::targetOf).
wxString foreignLink(const std::string& path, const std::string& target)
{
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode) || PrivateFile::trustedOwner(status.st_uid))
        return wxString();
    const wxString owner = wxString::FromUTF8(PrivateFile::otherUser(status.st_uid));
    if (target == path)
        return "it is a symbolic link owned by " + owner;
    return wxString::Format("the symbolic link %s that it leads to is owned by %s", wxString::FromUTF8(target), owner);
}

// Why a file of this owner that the path leads to is not used (another
// user's); empty when it is root's or the client's user's.
wxString foreignFile(const std::string& path, const std::string& target, uid_t owner)
{
    if (PrivateFile::trustedOwner(owner))
        return wxString();
    const wxString user = wxString::FromUTF8(PrivateFile::otherUser(owner));
    if (target == path)
        return "it is owned by " + user;
    return wxString::Format("the file %s that it leads to is owned by %s", wxString::FromUTF8(target), user);
}

// The file named on the command line, opened for reading where a flush
// replaces it (through links of root's or the client's user only) and looked
// at on that descriptor, so that what is read is what was checked. None when
// there is no file there or it is not a regular file (read as empty), and when
// it cannot be used: another user's link or file, a text that cannot be
// decoded (why says so).
UniqueFd openNamed(const wxString& path, wxString& why)
{
    const std::string name = path.utf8_string();
    const std::string target = DurableFile::targetOf(name, replacing);
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error != ENOENT) {
            why = foreignLink(name, target);
            if (why.empty())
                why = std::strerror(error);
        }
        return fd;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        why = std::strerror(errno);
        return UniqueFd();
    }
    if (!S_ISREG(status.st_mode))
        return UniqueFd(); // not taken for a file, as the configuration does not take it
    why = foreignFile(name, target, status.st_uid);
    if (!why.empty())
        return UniqueFd();
    why = undecodable(fd.get());
    if (!why.empty())
        return UniqueFd();
    return fd;
}

// The name under which the configuration reads an open file: the file itself,
// whatever its path now leads to. Empty when the system cannot show it so.
wxString openFileName(int fd)
{
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    struct stat byName {};
    struct stat opened {};
    if (::stat(name.c_str(), &byName) != 0 || ::fstat(fd, &opened) != 0 || byName.st_dev != opened.st_dev ||
        byName.st_ino != opened.st_ino)
        return wxString();
    return name;
}

// While it lives, the log names the file that the configuration reads through
// its descriptor by its path.
class NamingLog : public wxLog {
public:
    NamingLog(const wxString& shown, const wxString& path)
        : shown_(shown), path_(path), previous_(wxLog::GetActiveTarget())
    {
        wxLog::SetActiveTarget(this);
    }
    ~NamingLog() override { wxLog::SetActiveTarget(previous_); }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        if (previous_ == nullptr)
            return;
        wxString text = msg;
        text.Replace(shown_, path_);
        previous_->LogRecord(level, text, info);
    }

private:
    wxString shown_;
    wxString path_;
    wxLog* previous_;
};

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
    const std::string target = DurableFile::targetOf(path.utf8_string(), replacing);
    const wxString link = foreignLink(path.utf8_string(), target);
    if (!link.empty())
        return refused + link;
    // The folder where a flush makes the new file: that of the file a link leads to.
    const wxString folder = wxFileName(wxString::FromUTF8(target)).GetPath();
    struct stat status {};
    if (::stat(folder.utf8_string().c_str(), &status) != 0) {
        if (errno == ENOENT)
            return refused + wxString::Format("its folder %s does not exist", folder);
        return refused + wxString::Format("its folder %s cannot be used (%s)", folder, std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode))
        return refused + wxString::Format("%s is not a folder", folder);
    wxString why;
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
    // Another user may have made it to hand root's client its settings.
    const wxString foreign = foreignFile(path.utf8_string(), target, status.st_uid);
    if (!foreign.empty())
        return refused + foreign;
    if (!allowed(path, W_OK, why))
        return refused + wxString::Format("it cannot be written (%s)", why);
    return wxString();
}

ConfigChoice ConfigLocator::open(const wxString& configOption, const wxString& executablePath,
                                 const wxString& perUserName, DurableFile::Calls& calls)
{
    ConfigChoice choice;
    std::unique_ptr<KeepableFileConfig> config;
    wxString readOnlyFile; // the system-wide layer, never written
    wxString namedUnreadable; // why the file named on the command line cannot be used
    if (!configOption.empty()) {
        choice.path = normalised(configOption);
        const UniqueFd file = openNamed(choice.path, namedUnreadable);
        const wxString readName = file.valid() ? openFileName(file.get()) : wxString();
        if (file.valid() && readName.empty())
            namedUnreadable = "/proc is not available to read it safely";
        if (!readName.empty()) {
            const NamingLog naming(readName, choice.path);
            config = std::make_unique<KeepableFileConfig>(wxEmptyString, readName, wxEmptyString,
                                                          wxCONFIG_USE_LOCAL_FILE, calls);
        } else {
            // Nothing to read: an empty configuration, which no file backs.
            config = std::make_unique<KeepableFileConfig>(wxEmptyString, wxEmptyString, wxEmptyString, 0, calls);
        }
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
                                                          wxCONFIG_USE_LOCAL_FILE, calls);
            choice.logText = wxString::Format("Found config in executable path, using %s", choice.path);
        } else {
            const long style = wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE;
            config = std::make_unique<KeepableFileConfig>("tazu", wxEmptyString, wxEmptyString, style, calls);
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
    config->setStored(written);
    const wxString why = configOption.empty() ? unreadable(written) : namedUnreadable;
    if (!why.empty()) {
        config->keepFile();
        choice.problems.push_back(unreadableText(written, why, true));
    }
    for (const std::string& leftover : DurableFile::removeLeftovers(written.utf8_string(), replacing))
        wxLogMessage("Removed %s, left by a save of the configuration that was cut short", wxString::FromUTF8(leftover));
    config->SetExpandEnvVars(false);
    config->SetRecordDefaults(true);
    choice.config = std::move(config);
    return choice;
}
