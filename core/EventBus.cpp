#include "core/EventBus.h"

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

void Budget::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_ >= limit_ && !open_) {
        waiting_ = true;
        room_.wait(lock, [this] { return pending_ <= limit_ / 2 || open_; });
        waiting_ = false;
    }
    ++pending_;
}

void Budget::give()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ > 0)
            --pending_;
        wake = waiting_ && pending_ <= limit_ / 2;
    }
    if (wake)
        room_.notify_one();
}

void Budget::open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    room_.notify_all();
}

std::shared_ptr<wxObject> countedPayload(std::unique_ptr<wxObject> payload, const std::shared_ptr<Budget>& budget)
{
    budget->take();
    std::shared_ptr<Budget> held = budget;
    // The deleter runs once, with the last copy of the event (or at once when
    // this throws), and gives the place back.
    return std::shared_ptr<wxObject>(payload.release(), [held](wxObject* object) {
        delete object;
        held->give();
    });
}

void postString(ThreadEventId id, const wxString& text, const std::shared_ptr<Budget>& budget)
{
    std::shared_ptr<wxObject> counted = countedPayload(std::make_unique<wxObject>(), budget);
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetString(text);
    event->SetPayload(std::move(counted));
    wxQueueEvent(target(), event);
}

} // namespace EventBus
