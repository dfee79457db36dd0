// Test support: the action container a push server sends to, or a client
// sends from, one application of one device.
#ifndef TARVO_TESTS_SUPPORT_PUSH_CONTAINER_H
#define TARVO_TESTS_SUPPORT_PUSH_CONTAINER_H

#include <cstdint>
#include <string>

#include "payload/push_types.h"

namespace testsupport {

// Where a container goes: the application and the device's stream.
struct ContainerAddress {
    std::string appId;
    std::string packageName;
    std::string userId;
    std::string resource;
    std::string server;  // the target's server, left unset when empty
};

// A container addressed to `to`, carrying `body` as it is (sealed or plain,
// as `encryptAction` says).
inline tarvo::QzPushActionContainer actionContainer(const ContainerAddress& to, std::int32_t action,
                                                    bool isRequest, bool encryptAction,
                                                    const std::string& body) {
    tarvo::QzPushActionContainer container;
    container.action = action;
    container.encryptAction = encryptAction;
    container.isRequest = isRequest;
    container.pushAction = body;
    container.__set_appid(to.appId);
    container.__set_packageName(to.packageName);
    container.target.userId = to.userId;
    if (!to.server.empty()) container.target.__set_server(to.server);
    container.target.__set_resource(to.resource);
    return container;
}

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_PUSH_CONTAINER_H
