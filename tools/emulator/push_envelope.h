// The two layers of a push action as the server sees them: Thrift structures
// (binary protocol), the RC4 + Base64 outer layer of the message stanza and
// the AES inner layer under the app's registration secret.
#ifndef TARVO_EMULATOR_PUSH_ENVELOPE_H
#define TARVO_EMULATOR_PUSH_ENVELOPE_H

#include <thrift/TBase.h>

#include <optional>
#include <string>

#include "emulator/xmpp_reader.h"
#include "payload/push_types.h"

namespace emulator {

// Binary protocol, no message header around the structure.
std::string encodeStruct(const apache::thrift::TBase& value);
// False on anything the runtime rejects. String and container lengths are
// bounded by the input's size, so a forged length cannot make it allocate,
// and a type byte outside the protocol's list fails the decode.
bool decodeStruct(const std::string& bytes, apache::thrift::TBase& value);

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
std::optional<std::string> sealAction(const std::string& regSecret, const std::string& iv,
                                      const std::string& body);
std::optional<std::string> openAction(const std::string& regSecret, const std::string& iv,
                                      const std::string& body);

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_ENVELOPE_H
