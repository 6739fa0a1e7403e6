#include "app/ConnectionManagerHubSender.h"

#include "hub/Connection.h"
#include "hub/ConnectionManager.h"

bool ConnectionManagerHubSender::sendToHub(uint16_t hubSlot, HubMessage message, Rewrite rewrite)
{
    if (manager_ == nullptr)
        return false;
    return manager_->withConnection(hubSlot, [&](Connection& connection) {
        if (rewrite != nullptr)
            rewrite(message.get(), HubVersion{connection.serverVersionMajor.load(), connection.serverVersionMinor.load(),
                                              connection.serverVersionPatch.load()});
        connection.sendMsg(std::move(message));
    });
}
