// Outer and inner layers of push actions on the server side.
#include "emulator/push_envelope.h"

#include "emulator/push_crypto.h"
#include "emulator/xmpp_writer.h"

namespace emulator {

std::string payloadKey(const std::string& security, const std::string& stanzaId) {
    return fromBase64(security) + "_" + stanzaId;
}

std::optional<std::string> containerStanza(const tarvo::QzPushActionContainer& container,
                                           const std::string& security, const std::string& stanzaId,
                                           const std::string& to, const std::string& from) {
    const auto sealed = rc4Apply(payloadKey(security, stanzaId), encodeStruct(container));
    if (!sealed) return std::nullopt;
    return XmlOut("message")
        .attr("to", to)
        .attr("from", from)
        .attr("id", stanzaId)
        .attr("type", "push")
        .attr("chid", "5")
        .attr("s", "1")
        .child(XmlOut("s").text(toBase64(*sealed)))
        .str();
}

std::optional<tarvo::QzPushActionContainer> openMessageStanza(const XmlElement& message,
                                                              const std::string& security, std::string& why) {
    const XmlElement* payload = message.child("s");
    if (!payload) {
        why = "message without s";
        return std::nullopt;
    }
    std::string bytes = fromBase64(payload->text);
    if (message.attribute("s") == "1") {
        auto opened = rc4Apply(payloadKey(security, message.attribute("id")), bytes);
        if (!opened) {
            why = "payload key of a bad length";
            return std::nullopt;
        }
        bytes = std::move(*opened);
    }
    tarvo::QzPushActionContainer container;
    if (!decodeStruct(bytes, container)) {
        why = "container does not decode";
        return std::nullopt;
    }
    return container;
}

std::optional<std::string> sealAction(const std::string& regSecret, const std::string& iv, const std::string& body) {
    return aesEncrypt(fromBase64(regSecret), iv, body);
}

std::optional<std::string> openAction(const std::string& regSecret, const std::string& iv, const std::string& body) {
    return aesDecrypt(fromBase64(regSecret), iv, body);
}

}  // namespace emulator
