// The two cipher layers of a push action: RC4 + Base64 around the encoded
// container (per-stanza key), AES-CBC around the encoded action inside it.
#ifndef TARVO_PAYLOAD_ENVELOPE_H
#define TARVO_PAYLOAD_ENVELOPE_H

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Pure functions over the session's key material; they keep no state and may
// run on any thread at once. None of them throws. Failure is signalled in
// the result: the payload functions return no value (and, when `error` is
// given, set it to one line saying why) and the action-body functions return
// an empty string. The caller writes the diagnostic line and drops the stanza.

// The RC4 key of one stanza: base64Decode(securityText), "_", stanzaId. Not
// checked here: a key over 256 bytes makes the payload functions fail.
std::string payloadKey(std::string_view securityText, std::string_view stanzaId);

// payloadKey into `key`, whose storage is reused (empty on failure).
void payloadKeyInto(std::string_view securityText, std::string_view stanzaId, std::string& key) noexcept;

// base64Encode(rc4Transform(key, container)). No value when the key is empty
// or over 256 bytes, or RC4 is unavailable.
std::optional<std::string> encryptPayload(std::string_view key, std::string_view container,
                                          std::string* error = nullptr);

// encryptPayload into `text`, whose storage is reused: true on success;
// false, with `error` set as above, on failure.
bool encryptPayloadInto(std::string_view key, std::string_view container, std::string& text,
                        std::string* error = nullptr);

// encryptPayload written at `text`, which has room for
// base64EncodedSize(container.size()) characters and one byte more, left as
// it was: the text goes straight into the stanza that carries it.
// `container` is enciphered in place on the way (its bytes are spent). True
// on success; false, with `error` set as above and `text` unspecified, on
// failure.
bool encryptPayloadTo(std::string_view key, std::string& container, char* text, std::string* error = nullptr);

// rc4Transform(key, base64Decode(text)), with the failures of encryptPayload.
// A wrong key cannot be detected here; it shows as bytes that do not decode.
std::optional<std::string> decryptPayload(std::string_view key, std::string_view text,
                                          std::string* error = nullptr);

// decryptPayload into `bytes`, whose storage is reused (`text` must not lie
// in it): true on success; false, with `error` set as above, on failure.
bool decryptPayloadInto(std::string_view key, std::string_view text, std::string& bytes,
                        std::string* error = nullptr);

// aesCbcEncrypt(base64Decode(registrationSecret), actionIv, action). Empty
// when the secret does not decode to 16, 24 or 32 bytes (notably before any
// registration) or `actionIv` is not 16 bytes; a success is never empty (one
// block of padding at least).
std::string encryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view action);

// encryptActionBody into `body`, whose storage is reused (`action` must not
// lie in it); empty on failure, as above.
void encryptActionBodyInto(std::string_view registrationSecret, std::string_view actionIv,
                           std::string_view action, std::string& body) noexcept;

// aesCbcDecrypt(base64Decode(registrationSecret), actionIv, body). Empty on
// any failure (key, length, padding); an empty action body decrypts to empty
// too, and either way the result decodes to no structure.
std::string decryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view body);

// decryptActionBody into `action`, whose storage is reused (`body` must not
// lie in it); empty on any failure, as above.
void decryptActionBodyInto(std::string_view registrationSecret, std::string_view actionIv,
                           std::string_view body, std::string& action) noexcept;

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_ENVELOPE_H
