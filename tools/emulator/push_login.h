// Checks a client's signed bind against the device registry, recomputing the
// signature from the wire description of the login.
#ifndef TARVO_EMULATOR_PUSH_LOGIN_H
#define TARVO_EMULATOR_PUSH_LOGIN_H

#include <string>

#include "emulator/device_registry.h"
#include "emulator/xmpp_reader.h"

namespace emulator {

struct LoginCheck {
    bool ok = false;
    std::string userId;    // user part of the bind's from, even when refused
    std::string resource;  // resource part of the bind's from
    std::string reason;    // why it was refused
};

// The text the client must have signed for this bind: the method name, the
// nine pairs sorted by key (challenge and to as this server issued them, the
// rest as the bind carries them) and the device's security text.
std::string loginSignedText(const XmlElement& bind, const std::string& challenge, const std::string& domain,
                            const std::string& security);

// Accepts the bind when its sender is a registered device, the method is the
// one the service knows, and the token and the signature match.
LoginCheck checkLogin(const XmlElement& bind, const std::string& challenge, const std::string& domain,
                      const DeviceRegistry& registry);

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_LOGIN_H
