#pragma once

// The event bus: any thread posts wxEVT_THREAD events with a ThreadEventId to one
// target (the application object); every handler is bound on that target and runs
// on the main thread. A payload travels as a shared_ptr inside the event's wxAny,
// so it is freed exactly once, with the last copy of the event, whether or not a
// handler ran or passed the event on.
//
// A sender that may post faster than the main thread handles (a hub's protocol
// handler) posts against a Budget: the events it has in the queue, and the
// bytes their payloads hold, are bounded, and the freeing of an event's payload
// gives its place back.

#include "core/ThreadEventId.h"

#include <wx/event.h>
#include <wx/object.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace EventBus {

// The object that receives every posted event. Set once before threads start;
// tests may point it at their own handler.
void setTarget(wxEvtHandler* target);
wxEvtHandler* target();

void post(ThreadEventId id);
void postInt(ThreadEventId id, int value);
void postString(ThreadEventId id, const wxString& text);

template <class T>
void post(ThreadEventId id, std::unique_ptr<T> payload)
{
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetPayload(std::shared_ptr<wxObject>(std::move(payload)));
    wxQueueEvent(target(), event);
}

// The events of one sender that are queued and not yet handled, and the bytes
// that their payloads hold. A sender at the count limit waits until the main
// thread has worked off half of them; one whose bytes would pass its byte
// limit, or the process-wide byte limit that every budget shares, waits until
// they fit (a payload larger than a limit passes alone, once nothing else of
// that limit waits for the main thread). Its mutexes are leaves; they are never
// taken on the main thread except to give a place back.
class Budget {
public:
    // Bytes of payload that one sender, and all senders together, may have
    // queued for the main thread.
    static constexpr size_t kSenderBytes = 1024 * 1024;
    static constexpr size_t kProcessBytes = 32 * 1024 * 1024;

    explicit Budget(size_t limit, size_t byteLimit = kSenderBytes);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes a place for a payload of `bytes`, waiting for one while the budget
    // is spent and not opened. Never call it on the main thread: only the main
    // thread gives places back.
    void take(size_t bytes = 0);
    // Gives a place back (any thread; the main thread as it frees an event).
    void give(size_t bytes = 0);
    // From now on take() never waits: the sender is being stopped, and whoever
    // stops it must not wait for it behind the main thread.
    void open();

    // Payload bytes queued by this sender, and by every sender of the process.
    size_t bytes() const;
    static size_t processBytes();

private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    const size_t limit_;
    const size_t byteLimit_;
    size_t pending_ = 0;
    size_t pendingBytes_ = 0;
    bool waiting_ = false;
    // Also read under the process-wide lock, by a take waiting there.
    std::atomic<bool> open_{false};
};

// A payload whose freeing gives its place in `budget` back; takes the place
// first (waiting for it, see Budget::take). `bytes`: what the payload holds.
std::shared_ptr<wxObject> countedPayload(std::unique_ptr<wxObject> payload, const std::shared_ptr<Budget>& budget,
                                         size_t bytes = 0);

template <class T>
void post(ThreadEventId id, std::unique_ptr<T> payload, const std::shared_ptr<Budget>& budget, size_t bytes = sizeof(T))
{
    std::shared_ptr<wxObject> counted = countedPayload(std::move(payload), budget, bytes);
    auto* event = new wxThreadEvent(wxEVT_THREAD, toInt(id));
    event->SetPayload(std::move(counted));
    wxQueueEvent(target(), event);
}

// The bytes that a text holds in a wxString.
inline size_t textBytes(const wxString& text) { return text.length() * sizeof(wxChar); }

// postString against a budget: the event carries an empty wxObject as its
// payload to count it.
void postString(ThreadEventId id, const wxString& text, const std::shared_ptr<Budget>& budget);

// The payload of an event posted with a payload, or nullptr when it is not a T.
template <class T>
T* payload(const wxThreadEvent& event)
{
    return dynamic_cast<T*>(event.GetPayload<std::shared_ptr<wxObject>>().get());
}

template <class C>
void bind(C* owner, ThreadEventId id, void (C::*handler)(wxThreadEvent&))
{
    target()->Bind(wxEVT_THREAD, handler, owner, toInt(id));
}

template <class C>
void unbind(C* owner, ThreadEventId id, void (C::*handler)(wxThreadEvent&))
{
    target()->Unbind(wxEVT_THREAD, handler, owner, toInt(id));
}

// The handlers of one owner on the bus target, declared once as a table. bind()
// binds them all; unbind(), or the end of the Subscriptions, unbinds them from
// the target they were bound on. Main thread only.
template <class C>
class Subscriptions {
public:
    struct Entry {
        ThreadEventId id;
        void (C::*handler)(wxThreadEvent&);
    };

    Subscriptions(C* owner, std::initializer_list<Entry> entries) : owner_(owner), entries_(entries) {}
    ~Subscriptions() { unbind(); }
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

    void bind()
    {
        if (boundOn_ != nullptr)
            return;
        boundOn_ = target();
        for (const Entry& entry : entries_)
            boundOn_->Bind(wxEVT_THREAD, entry.handler, owner_, toInt(entry.id));
    }

    void unbind()
    {
        if (boundOn_ == nullptr)
            return;
        for (const Entry& entry : entries_)
            boundOn_->Unbind(wxEVT_THREAD, entry.handler, owner_, toInt(entry.id));
        boundOn_ = nullptr;
    }

    bool bound() const { return boundOn_ != nullptr; }

private:
    C* const owner_;
    const std::vector<Entry> entries_;
    wxEvtHandler* boundOn_ = nullptr;
};

} // namespace EventBus
