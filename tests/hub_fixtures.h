#pragma once

// Fixtures shared by the hub message tests: one protocol handler over the
// recording doubles, and one TCPConnection to a fake hub over loopback.

#include "hub/ProtocolHandler.h"
#include "hub/TCPConnection.h"

#include "fakehub/FakeHub.h"
#include "hub_handler_doubles.h"
#include "support/HubTestSupport.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace hubtest {

// A protocol handler at a time over a recording connection at `slot` and a
// recording bridge.
class HandlerFixture : public ::testing::Test {
protected:
    explicit HandlerFixture(uint16_t slot) : connection(slot, &calls) {}

    // Hands the messages to a new handler, waits until it has dispatched them
    // all, then delivers the posted events.
    void dispatch(const std::vector<Bytes>& messages)
    {
        {
            ProtocolHandler handler(&connection, &bridgeRef);
            for (const Bytes& m : messages)
                handler.queueRxMsg(heapMessage(m));
            handler.endRx();
        }
        bus.drain();
        wxLog::FlushActive();
    }

    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    CallLog calls;
    RecordingConnection connection;
    RecordingBridge bridge{&calls};
    std::atomic<BridgeQueue*> bridgeRef{&bridge};
};

// A TCPConnection at `slot` to a fake hub on loopback. TearDown closes it and
// waits until it has closed.
class FakeHubConnectionFixture : public ::testing::Test {
protected:
    explicit FakeHubConnectionFixture(uint16_t slot) : slot(slot) {}

    void TearDown() override
    {
        if (connection) {
            EventBus::postInt(ThreadEventId::CloseConnection, -1);
            pumpUntil(bus, [&] { return states.sawState(slot, ConnectionStateClosed); }, std::chrono::seconds(15));
            connection.reset();
        }
        bus.drain();
    }

    // Connects and waits until the connection is bound.
    void connect(fakehub::FakeHub& hub)
    {
        connection = std::make_unique<TCPConnection>(-1, config.get(), "127.0.0.1", hub.port(), "lookup-identity",
                                                     slot, &bridgeRef, false);
        ASSERT_TRUE(pumpUntil(bus, [&] { return states.sawState(slot, ConnectionStateBound); })) << log.dump();
        // Give the handler's event binding (queued to the main thread) its turn.
        bus.drain();
    }

    bool pump(const std::function<bool()>& done) { return pumpUntil(bus, done, std::chrono::seconds(15)); }

    const uint16_t slot;
    wxInitializer init;
    TestBus bus;
    CapturedLog log;
    ConnectionEventRecorder states;
    TempDir dir;
    std::unique_ptr<Configuration> config = makeConfiguration(dir.path);
    std::atomic<BridgeQueue*> bridgeRef{nullptr}; // a derived fixture may point it at a bridge
    std::unique_ptr<TCPConnection> connection;
};

} // namespace hubtest
