#include "core/PlatformRecord.h"

#include "core/Utf8Text.h"

#include <wx/filefn.h>
#include <wx/string.h>

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

namespace {

PlatformRecord processRecord;

// Copies text into a fixed field, cut so that the field always ends in NUL.
template <size_t N>
void copyField(char (&field)[N], const char* text)
{
    const size_t length = strnlen(text, N - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

void warn(FILE* warnings, const char* what)
{
    const int error = errno;
    std::fprintf(warnings, "Warning, error %d (%s) %s /proc/version, using platform defaults", error,
                 std::strerror(error), what);
    std::fflush(warnings);
}

} // namespace

const PlatformRecord& platform() { return processRecord; }

void detectPlatform() { detectPlatform(processRecord, PlatformSources(), stderr); }

void detectPlatform(PlatformRecord& record, const PlatformSources& sources, FILE* warnings)
{
    std::memset(&record, 0, sizeof record);
    copyField(record.requestPipePath, "/tmp/tazclient");
    copyField(record.replyPipePath, "/tmp/tazclient_response");

    FILE* file = std::fopen(sources.procVersionPath, "r");
    if (file == nullptr) {
        warn(warnings, "opening");
        return;
    }
    char line[1024];
    if (std::fgets(line, sizeof line, file) == nullptr) {
        if (!std::ferror(file))
            errno = ENODATA;
        warn(warnings, "parsing");
        std::fclose(file);
        return;
    }
    struct utsname names;
    if (uname(&names) != 0) {
        const int error = errno;
        std::fprintf(warnings, "Warning, error %d (%s) calling uname, using platform defaults", error,
                     std::strerror(error));
        std::fflush(warnings);
        std::fclose(file);
        return;
    }
    copyField(record.kernelRelease, names.release);
    copyField(record.machine, names.machine);

    // A line that fills the buffer may go on beyond it.
    const size_t length = std::strlen(line);
    const wxString version = decodeCutUtf8(line, length, length + 1 < sizeof line ? TextEnd::Own : TextEnd::Cut);
    const bool android = version.Upper().Contains("ANDROID") || wxDirExists(sources.androidDataDir);
    if (android) {
        record.isAndroid = 1;
        copyField(record.requestPipePath, "/data/data/ipc");
        copyField(record.replyPipePath, "/data/data/ipc_response");
    }
    std::fclose(file);
}
