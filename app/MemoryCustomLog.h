#pragma once

#include "app/CustomLog.h"

#include <deque>
#include <vector>

// Keeps the most recent records in memory and announces each on the event bus.
// itemsMutex guards items_ and is held across the post that goes with a change.
class MemoryCustomLog : public CustomLog {
public:
    struct LogItem {
        wxLogLevel level;
        wxString message;
        wxLogRecordInfo info;
    };

    static constexpr size_t defaultCapacity = 10000;

    // Keeps at most `capacity` records; the oldest is dropped first.
    explicit MemoryCustomLog(size_t capacity = defaultCapacity);
    ~MemoryCustomLog() override;

    void handleClearLog(wxThreadEvent& event) override;

    // A copy of the records held, oldest first.
    std::vector<LogItem> items();

protected:
    void writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    size_t capacity_;
    std::deque<LogItem> items_;
};
