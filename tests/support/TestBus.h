#pragma once

// An event-bus target for tests that have no running main loop: it becomes the
// bus target while it lives, and drain() delivers everything queued so far.

#include "core/EventBus.h"

#include <wx/event.h>
#include <wx/init.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

class TestBus : public wxEvtHandler {
public:
    TestBus() { EventBus::setTarget(this); }
    ~TestBus() override
    {
        drain();
        EventBus::setTarget(nullptr);
    }

    bool hasPending()
    {
        wxCriticalSectionLocker lock(m_pendingEventsLock);
        return m_pendingEvents && !m_pendingEvents->empty();
    }

    // Events queued and not yet delivered.
    size_t pendingCount()
    {
        wxCriticalSectionLocker lock(m_pendingEventsLock);
        return m_pendingEvents ? m_pendingEvents->GetCount() : 0;
    }

    void drain()
    {
        while (hasPending())
            ProcessPendingEvents();
    }

    // Delivers events until the condition holds or the time runs out.
    bool drainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            if (hasPending())
                ProcessPendingEvents();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};
