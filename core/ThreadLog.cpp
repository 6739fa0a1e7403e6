#include "core/ThreadLog.h"

#include "core/EventBus.h"
#include "core/Utf8Text.h"

#include <wx/thread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace {

struct Record {
    wxLogLevel level;
    const char* file;
    int line;
    const char* function;
    const char* component;
    wxString text;
};

// The records of other threads on their way to the main thread. The mutex is
// a leaf: nothing is logged and nothing is posted under it.
struct Pending {
    std::mutex mutex;
    std::deque<Record> records;
    size_t dropped = 0;       // since the last line that said so
    wxEvtHandler* drainPostedTo = nullptr; // the target a drain is queued on
    uint64_t lastDrain = 0;   // the number of the drain queued last
};

Pending& pendingRecords()
{
    // Never destroyed: threads may log while the process ends.
    static Pending* pending = new Pending;
    return *pending;
}

void logNow(const Record& record)
{
    if (wxLog::IsLevelEnabled(record.level, wxASCII_STR(record.component)))
        wxLogger(record.level, record.file, record.line, record.function, record.component)
            .Log("%s", record.text);
}

Record droppedLine(size_t dropped)
{
    return Record{wxLOG_Warning, __FILE__, __LINE__, "ThreadLog",
                  wxLOG_COMPONENT, wxString::Format("%lu log records were dropped while the log was behind",
                                                    static_cast<unsigned long>(dropped))};
}

// Main thread: logs what waits, in order, and the dropped count after it.
void drain()
{
    Pending& pending = pendingRecords();
    std::deque<Record> records;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        records.swap(pending.records);
        dropped = pending.dropped;
        pending.dropped = 0;
        pending.drainPostedTo = nullptr;
    }
    for (const Record& record : records)
        logNow(record);
    if (dropped != 0)
        logNow(droppedLine(dropped));
}

// Rides with a queued drain: when the drain is deleted without having run
// (its target went with its events), the next record queues another one.
struct DrainGone {
    uint64_t number;
    ~DrainGone()
    {
        Pending& pending = pendingRecords();
        std::lock_guard<std::mutex> lock(pending.mutex);
        if (pending.lastDrain == number)
            pending.drainPostedTo = nullptr;
    }
};

void writeRecord(Record record)
{
    // What waits for the main thread is bounded by the bytes of a record too;
    // the sink's filter leaves the result as it is.
    record.text = safeText(record.text, kLogRecordBytes, LineFeeds::Keep);
    wxEvtHandler* target = EventBus::target();
    if (wxThread::IsMain() || target == nullptr) {
        logNow(record);
        return;
    }
    Pending& pending = pendingRecords();
    bool post = false;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(pending.mutex);
        if (pending.records.size() >= ThreadLog::kPendingLimit)
            ++pending.dropped; // the text is freed after the lock
        else
            pending.records.push_back(std::move(record));
        // A new target has not seen the drain queued on the one before.
        post = pending.drainPostedTo != target;
        pending.drainPostedTo = target;
        if (post)
            number = ++pending.lastDrain;
    }
    if (post) {
        std::shared_ptr<DrainGone> gone(new DrainGone{number});
        target->CallAfter([gone] { drain(); });
    }
}

} // namespace

void ThreadLog::write(wxLogLevel level, const char* file, int line, const char* function, const wxString& text)
{
    writeRecord(Record{level, file, line, function, wxLOG_COMPONENT, text});
}

void ThreadLog::write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
                      const wxString& text)
{
    writeRecord(Record{level, file, line, function, component, text});
}

void ThreadLog::flush()
{
    if (wxThread::IsMain())
        drain();
}

size_t ThreadLog::pending()
{
    Pending& pending = pendingRecords();
    std::lock_guard<std::mutex> lock(pending.mutex);
    return pending.records.size();
}
