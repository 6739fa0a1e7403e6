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

} // namespace EventBus
