/*
 * Forwards each log record as UTF-8 to the system log at LOG_ALERT. On Android it runs the
 * platform log tool instead, with the text shell-quoted. Clearing the log does nothing here.
 */
#include "app/PosixEventLog.h"

#include "app/SystemLog.h"
#include "core/Product.h"

#include <syslog.h>

PosixEventLog::PosixEventLog(SystemLog& systemLog, bool android) : systemLog_(systemLog), android_(android)
{
    systemLog_.open(kProductName, LOG_CONS, 0);
}

std::string PosixEventLog::shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

void PosixEventLog::writeRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&)
{
    // UTF-8 whatever the locale: the record has passed safeText, so it
    // always converts and holds no NUL.
    const wxScopedCharBuffer utf8 = msg.utf8_str();
    const std::string text(utf8.data(), utf8.length());
    if (!android_)
        systemLog_.write(LOG_ALERT, text.c_str());
    else
        systemLog_.runCommand("/system/bin/log -p i -t tazclient " + shellQuote(text));
}

void PosixEventLog::handleClearLog(wxThreadEvent&) {}
