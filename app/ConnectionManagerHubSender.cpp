#include "app/ConnectionManagerHubSender.h"

#include "hub/Connection.h"
#include "hub/ConnectionManager.h"
#include "wire/MessageFormat.h"

bool ConnectionManagerHubSender::sendToHub(uint16_t hubSlot, uint8_t* message, Rewrite rewrite)
{
    if (manager_ == nullptr) {
        freeMessage(message);
        return false;
    }
    const bool found = manager_->withConnection(hubSlot, [&](Connection& connection) {
        if (rewrite != nullptr)
            rewrite(message, HubVersion{connection.serverVersionMajor.load(), connection.serverVersionMinor.load(),
                                        connection.serverVersionPatch.load()});
        connection.sendMsg(message);
        message = nullptr;
    });
    if (message != nullptr)
        freeMessage(message);
    return found;
}
