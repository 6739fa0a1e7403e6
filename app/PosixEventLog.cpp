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
    const wxCharBuffer converted = msg.mb_str(*wxConvCurrent);
    const std::string text = converted.data() != nullptr ? std::string(converted.data()) : std::string();
    if (!android_)
        systemLog_.write(LOG_ALERT, text.c_str());
    else
        systemLog_.runCommand("/system/bin/log -p i -t tazclient " + shellQuote(text));
}

void PosixEventLog::handleClearLog(wxThreadEvent&) {}
