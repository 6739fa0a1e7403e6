/*
 * Keeps a bounded queue of log records under itemsMutex. It posts LogItemAdded for each record
 * written and LogCleared when the log is cleared. items() returns a copy, so callers never touch
 * the deque.
 */
#include "app/MemoryCustomLog.h"

#include "core/EventBus.h"
#include "core/EventPayloads.h"

// A capacity of 0 becomes 1, so writeRecord always keeps at least the newest record.
MemoryCustomLog::MemoryCustomLog(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

MemoryCustomLog::~MemoryCustomLog()
{
    wxMutexLocker lock(itemsMutex);
    items_.clear();
}

void MemoryCustomLog::writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxMutexLocker lock(itemsMutex);
    if (items_.size() >= capacity_)
        items_.pop_front();
    items_.push_back(LogItem{level, msg, info});
    EventBus::post(ThreadEventId::LogItemAdded, std::make_unique<LogItemEvent>(level, msg, info));
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    wxMutexLocker lock(itemsMutex);
    items_.clear();
    EventBus::post(ThreadEventId::LogCleared);
}

std::vector<MemoryCustomLog::LogItem> MemoryCustomLog::items()
{
    wxMutexLocker lock(itemsMutex);
    return std::vector<LogItem>(items_.begin(), items_.end());
}
