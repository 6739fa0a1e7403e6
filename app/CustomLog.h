#pragma once

// Base of the log sinks, and the one place every record passes on its way to
// one (DoLogRecord): there its text is bounded and made safe to show (recordText).
// wxWidgets hands records to the active target on the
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

    // A record's text as every sink writes it: at most kLogRecordBytes of UTF-8,
    // control characters escaped (core/Utf8Text.h), its own tabs and line feeds kept.
    static wxString recordText(const wxString& msg);

    // How many error records the sink has taken, and the text of the last one:
    // what a caller that failed can name as its cause. Main thread only.
    unsigned long errorCount() const { return errorCount_; }
    const wxString& lastError() const { return lastError_; }

protected:
    // Every record passes here and reaches the sink as recordText.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) final;
    // The sink's write of one record.
    virtual void writeRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) = 0;

    wxMutex itemsMutex;

private:
    wxEvtHandler* boundTarget_ = nullptr;
    unsigned long errorCount_ = 0;
    wxString lastError_;
};
