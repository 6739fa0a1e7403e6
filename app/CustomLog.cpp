#include "app/CustomLog.h"

#include "core/EventBus.h"
#include "core/Utf8Text.h"

CustomLog::CustomLog()
{
    boundTarget_ = EventBus::target();
    if (boundTarget_ != nullptr)
        boundTarget_->Bind(wxEVT_THREAD, &CustomLog::handleClearLog, this, toInt(ThreadEventId::ClearLog));
}

CustomLog::~CustomLog()
{
    // The bus target may already be gone (or replaced) when a sink outlives it.
    if (boundTarget_ != nullptr && EventBus::target() == boundTarget_)
        boundTarget_->Unbind(wxEVT_THREAD, &CustomLog::handleClearLog, this, toInt(ThreadEventId::ClearLog));
}

wxString CustomLog::recordText(const wxString& msg) { return safeText(msg, kLogRecordBytes, LineFeeds::Keep); }

void CustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    const wxString text = recordText(msg);
    if (level <= wxLOG_Error) {
        ++errorCount_;
        lastError_ = text;
    }
    writeRecord(level, text, info);
}
