#include "core/EventBus.h"

#include <algorithm>
#include <atomic>

namespace EventBus {

namespace {
std::atomic<wxEvtHandler*> busTarget{nullptr};
}

void setTarget(wxEvtHandler* t) { busTarget.store(t, std::memory_order_release); }

wxEvtHandler* target() { return busTarget.load(std::memory_order_acquire); }

void post(ThreadEventId id) { wxQueueEvent(target(), new wxThreadEvent(wxEVT_THREAD, toInt(id))); }

void postInt(ThreadEventId id, int value)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetInt(value);
    wxQueueEvent(target(), event);
}

void postString(ThreadEventId id, const wxString& text)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetString(text);
    wxQueueEvent(target(), event);
}

namespace {

// The payload bytes of every budget's sender, waiting for the main thread.
// Its mutex is a leaf, never held together with a budget's own.
struct ProcessBytes {
    std::mutex mutex;
    std::condition_variable room;
    size_t bytes = 0;
    size_t waiting = 0;
};

ProcessBytes& allSenders()
{
    // Never destroyed: events may be freed while the process ends.
    static ProcessBytes* all = new ProcessBytes;
    return *all;
}

// A payload of `bytes` fits beside `pending` under `limit`, or alone.
bool fits(size_t pending, size_t bytes, size_t limit) { return pending == 0 || pending + bytes <= limit; }

} // namespace

Budget::Budget(size_t limit, size_t byteLimit) : limit_(limit > 0 ? limit : 1), byteLimit_(byteLimit) {}

Budget::~Budget() = default;

void Budget::take(size_t bytes)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool counted = pending_ < limit_;
        if ((!counted || !fits(pendingBytes_, bytes, byteLimit_)) && !open_) {
            waiting_ = true;
            room_.wait(lock, [&] {
                return ((counted ? pending_ < limit_ : pending_ <= limit_ / 2) &&
                        fits(pendingBytes_, bytes, byteLimit_)) ||
                       open_;
            });
            waiting_ = false;
        }
        ++pending_;
        pendingBytes_ += bytes;
    }
    ProcessBytes& all = allSenders();
    std::unique_lock<std::mutex> lock(all.mutex);
    if (!fits(all.bytes, bytes, kProcessBytes) && !open_) {
        ++all.waiting;
        all.room.wait(lock, [&] { return fits(all.bytes, bytes, kProcessBytes) || open_; });
        --all.waiting;
    }
    all.bytes += bytes;
}

void Budget::give(size_t bytes)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ > 0)
            --pending_;
        pendingBytes_ -= std::min(bytes, pendingBytes_);
        wake = waiting_;
    }
    if (wake)
        room_.notify_one();
    if (bytes == 0)
        return;
    ProcessBytes& all = allSenders();
    bool wakeAll = false;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        all.bytes -= std::min(bytes, all.bytes);
        wakeAll = all.waiting != 0;
    }
    if (wakeAll)
        all.room.notify_all();
}

void Budget::open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    room_.notify_all();
    // A take of this budget may wait for the process-wide bytes: the lock
    // orders the flag before its next look.
    ProcessBytes& all = allSenders();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
    }
    all.room.notify_all();
}

size_t Budget::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingBytes_;
}

size_t Budget::processBytes()
{
    ProcessBytes& all = allSenders();
    std::lock_guard<std::mutex> lock(all.mutex);
    return all.bytes;
}

std::shared_ptr<wxObject> countedPayload(std::unique_ptr<wxObject> payload, const std::shared_ptr<Budget>& budget,
                                         size_t bytes)
{
    budget->take(bytes);
    std::shared_ptr<Budget> held = budget;
    // The deleter runs once, with the last copy of the event (or at once when
    // this throws), and gives the place back.
    return std::shared_ptr<wxObject>(payload.release(), [held, bytes](wxObject* object) {
        delete object;
        held->give(bytes);
    });
}

void postString(ThreadEventId id, const wxString& text, const std::shared_ptr<Budget>& budget)
{
    std::shared_ptr<wxObject> counted =
        countedPayload(std::make_unique<wxObject>(), budget, sizeof(wxObject) + textBytes(text));
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetString(text);
    event->SetPayload(std::move(counted));
    wxQueueEvent(target(), event);
}

} // namespace EventBus
