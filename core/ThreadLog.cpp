#include "core/ThreadLog.h"

#include "core/EventBus.h"

#include <wx/thread.h>

namespace {

void logNow(wxLogLevel level, const char* file, int line, const char* function, const wxString& text)
{
    if (wxLog::IsLevelEnabled(level, wxASCII_STR(wxLOG_COMPONENT)))
        wxLogger(level, file, line, function, wxLOG_COMPONENT).Log("%s", text);
}

} // namespace

void ThreadLog::write(wxLogLevel level, const char* file, int line, const char* function, const wxString& text)
{
    wxEvtHandler* target = EventBus::target();
    if (wxThread::IsMain() || target == nullptr) {
        logNow(level, file, line, function, text);
        return;
    }
    // `file` and `function` name static strings; the text is copied.
    target->CallAfter([level, file, line, function, text] { logNow(level, file, line, function, text); });
}
