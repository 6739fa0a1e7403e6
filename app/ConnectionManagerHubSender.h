#pragma once

#include "core/HubSender.h"

class ConnectionManager;

// The bridge's route to the hubs through the connection manager: the message
// is handed to the connection while the manager's table lock is held, so the
// main thread cannot delete the connection meanwhile. Any thread.
class ConnectionManagerHubSender : public HubSender {
public:
    explicit ConnectionManagerHubSender(ConnectionManager* manager) : manager_(manager) {}

    bool sendToHub(uint16_t hubSlot, HubMessage message, Rewrite rewrite) override;

private:
    ConnectionManager* manager_;
};
