#pragma once

// Base of the log sinks. wxWidgets hands records to the active target on the
// main thread only (records of other threads are buffered until the main thread
// flushes), and handleClearLog runs on the main thread too; itemsMutex is there
// for sinks whose state is read elsewhere (the memory sink locks it).

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>
#include <wx/thread.h>

class CustomLog : public wxLog, private wxObject {
public:
    // Binds handleClearLog (virtually dispatched) on the event bus target.
    CustomLog();
    ~CustomLog() override;

    CustomLog(const CustomLog&) = delete;
    CustomLog& operator=(const CustomLog&) = delete;

    virtual void handleClearLog(wxThreadEvent& event) = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override = 0;

    wxMutex itemsMutex;

private:
    wxEvtHandler* boundTarget_ = nullptr;
};
