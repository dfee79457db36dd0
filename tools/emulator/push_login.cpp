// Login verification of the emulator's push server.
#include "emulator/push_login.h"

#include "emulator/push_crypto.h"

namespace emulator {
namespace {

// Decides whether a client's bind may log in. checkLogin splits the sender address, finds the
// device in the registry, and compares method, token and signature in turn, stopping at the first
// mismatch with its reason. The signature is recomputed from loginSignedText with the registry's
// security text, so this method name serves both as the accepted value and as the start of the
// signed text.
const char kMethod[] = "ZORVEX-PASS";

}  // namespace

std::string loginSignedText(const XmlElement& bind, const std::string& challenge, const std::string& domain,
                            const std::string& security) {
    // Already in key order; values exactly as carried (no encoding).
    std::string text = kMethod;
    // The order and spelling of these pairs are part of the signature; any change here makes every
    // correctly signed login fail.
    text += "&challenge=" + challenge;
    text += "&chid=" + bind.attribute("chid");
    text += "&client_attrs=" + bind.childText("client_attrs");
    text += "&cloud_attrs=" + bind.childText("cloud_attrs");
    text += "&from=" + bind.attribute("from");
    text += "&id=" + bind.attribute("id");
    text += "&kick=" + bind.childText("kick");
    text += "&to=" + domain;
    text += "&token=" + bind.childText("token");
    text += "&" + security;
    return text;
}

LoginCheck checkLogin(const XmlElement& bind, const std::string& challenge, const std::string& domain,
                      const DeviceRegistry& registry) {
    LoginCheck check;
    const std::string from = bind.attribute("from");
    const std::size_t at = from.find('@');
    // The search starts after the "@", so a slash in the user part does not count. For "7@d/r", at
    // is 1 and slash 3, giving user "7", server "d" and resource "r". Without a slash the server
    // runs to the end and the resource stays empty.
    const std::size_t slash = from.find('/', at == std::string::npos ? 0 : at + 1);
    if (at != std::string::npos) check.userId = from.substr(0, at);
    if (slash != std::string::npos) check.resource = from.substr(slash + 1);
    const std::size_t serverStart = at == std::string::npos ? 0 : at + 1;
    const std::string server =
        from.substr(serverStart, slash == std::string::npos ? std::string::npos : slash - serverStart);
    if (check.userId.empty()) {
        check.reason = "no user in from";
        return check;
    }
    if (server != domain) {
        check.reason = "from is not in the service domain";
        return check;
    }
    const auto device = registry.find(check.userId);
    if (!device) {
        check.reason = "unknown user";
        return check;
    }
    if (bind.childText("method") != kMethod) {
        check.reason = "unknown method";
        return check;
    }
    if (!sameBytes(bind.childText("token"), device->token)) {
        check.reason = "wrong token";
        return check;
    }
    // The 20 digest bytes become 28 Base64 characters, and the texts are compared, so a signature
    // with line breaks would not match.
    const std::string expected =
        toBase64(sha1Bytes(loginSignedText(bind, challenge, domain, device->security)));
    if (!sameBytes(bind.childText("sig"), expected)) {
        check.reason = "wrong signature";
        return check;
    }
    check.ok = true;
    return check;
}

}  // namespace emulator
