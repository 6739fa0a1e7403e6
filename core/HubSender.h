#pragma once

// What the bridge needs of the hub connections: a way to hand a message to the
// connection of a hub slot that cannot race with the main thread deleting that
// connection. The connection manager implements it by holding its table's lock
// while the message is handed over; tests put a recorder in its place.

#include <cstdint>

#include "wire/MessageFormat.h"

class HubSender {
public:
    // The hub's program version from its handshake.
    struct HubVersion {
        uint8_t major = 0;
        uint8_t minor = 0;
        uint8_t patch = 0;
    };
    // Changes a message just before it leaves, knowing the version of the hub
    // that receives it. Runs under the connection table's lock: no blocking.
    using Rewrite = void (*)(uint8_t* message, const HubVersion& version);

    virtual ~HubSender() = default;

    // Hands it to the connection of the hub
    // slot, after `rewrite` (when not null) has seen it. False when the slot has
    // no connection; the message is then dropped. Any thread.
    virtual bool sendToHub(uint16_t hubSlot, HubMessage message, Rewrite rewrite) = 0;
};
