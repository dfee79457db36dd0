// The two layers of a push action as the server sees them: Thrift structures
// (binary protocol), the RC4 + Base64 outer layer of the message stanza and
// the AES inner layer under the app's registration secret.
#ifndef TARVO_EMULATOR_PUSH_ENVELOPE_H
#define TARVO_EMULATOR_PUSH_ENVELOPE_H

#include <memory>
#include <optional>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "emulator/xmpp_reader.h"
#include "payload/push_types.h"

namespace emulator {

// Binary protocol, no message header around the structure.
template <class T>
std::string encodeStruct(const T& value) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

// False on anything the runtime rejects. String and container lengths are
// bounded by the input's size, so a forged length cannot make it allocate.
template <class T>
bool decodeStruct(const std::string& bytes, T& value) {
    if (bytes.empty()) return false;
    try {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
            reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()),
            apache::thrift::transport::TMemoryBuffer::COPY);
        const auto limit = static_cast<int32_t>(bytes.size());
        apache::thrift::protocol::TBinaryProtocol protocol(buffer, limit, limit, false, true);
        value.read(&protocol);
        return true;
    } catch (...) {
        return false;
    }
}

// RC4 key of one stanza: the decoded security text, "_", the stanza id.
std::string payloadKey(const std::string& security, const std::string& stanzaId);

// The `<message>` carrying one container to a device (type "push", chid 5,
// s='1', RC4 under the stanza's key); nullopt when the key is too long.
std::optional<std::string> containerStanza(const tarvo::QzPushActionContainer& container,
                                           const std::string& security, const std::string& stanzaId,
                                           const std::string& to, const std::string& from);

// The container a client's `<message>` carries (RC4 when its s is "1",
// plain Base64 otherwise); on failure nullopt and the reason in `why`.
std::optional<tarvo::QzPushActionContainer> openMessageStanza(const XmlElement& message,
                                                              const std::string& security, std::string& why);

// Inner layer: AES-CBC under the decoded registration secret and the IV.
std::optional<std::string> sealAction(const std::string& regSecret, const std::string& iv, const std::string& body);
std::optional<std::string> openAction(const std::string& regSecret, const std::string& iv, const std::string& body);

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_ENVELOPE_H
