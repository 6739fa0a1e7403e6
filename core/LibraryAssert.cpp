#include "core/LibraryAssert.h"

#include "core/ThreadLog.h"

#include <wx/debug.h>

#include <mutex>
#include <set>
#include <utility>

namespace {

std::mutex placesLock;
std::set<std::pair<wxString, int>>& reportedPlaces() // guarded by placesLock
{
    static auto* const places = new std::set<std::pair<wxString, int>>;
    return *places;
}

// An assertion that the logging itself raises is not logged again.
thread_local bool reporting = false;

} // namespace

namespace LibraryAssert {

void install() { wxSetAssertHandler(report); }

void report(const wxString& file, int line, const wxString& function, const wxString& condition,
            const wxString& message)
{
    if (reporting)
        return;
    {
        std::lock_guard<std::mutex> guard(placesLock);
        if (!reportedPlaces().emplace(file, line).second)
            return;
    }
    reporting = true;
    wxString text = wxString::Format("wxWidgets assertion failed at %s:%d", file, line);
    if (!function.empty())
        text += wxString::Format(" in %s()", function);
    text += ": " + condition;
    if (!message.empty())
        text += " (" + message + ")";
    ThreadLog::write(wxLOG_Error, __FILE__, __LINE__, __func__, text);
    reporting = false;
}

} // namespace LibraryAssert
