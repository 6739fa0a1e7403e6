#pragma once

#include "app/CustomLog.h"

#include <wx/file.h>

#include <memory>

// Appends one line per record to a text file: "%H:%M:%S LEVEL :text".
// Runs on the main thread only (see CustomLog); takes no lock.
//
// The file is opened once by name without following a link (PrivateFile) and
// kept open: "CLEAR LOG" empties the file it holds rather than opening a name
// again. Only while no file is open does a clear open the name anew.
class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    void handleClearLog(wxThreadEvent& event) override;

    // The seven-character tag of a level: "FATAL :", "ERROR :", "WARN  :", "INFO  :".
    static wxString levelTag(wxLogLevel level);

protected:
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void openLogFile();
    void closeLogFile();
    void writeStartLine();
    bool isOpen() const { return file_ && file_->IsOpened(); }

    wxString fileName_;
    std::unique_ptr<wxFile> file_;
    wxString eol_;
};
