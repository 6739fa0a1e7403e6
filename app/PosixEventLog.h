#pragma once

#include "app/CustomLog.h"

#include <string>

class SystemLog;

// Hands every record to the system log at LOG_ALERT (on Android to the log tool).
// Runs on the main thread only (see CustomLog); takes no lock.
class PosixEventLog : public CustomLog {
public:
    // The real system log and the platform's Android flag.
    PosixEventLog(SystemLog& systemLog, bool android);

    void handleClearLog(wxThreadEvent& event) override;

    // The text as one shell word that the shell does not interpret.
    static std::string shellQuote(const std::string& text);

protected:
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    SystemLog& systemLog_;
    bool android_;
};
