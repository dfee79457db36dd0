// The envelope's cipher layers. Errors of the helpers end here as results:
// an RC4 key over 256 bytes must not escape to the host's thread.
#include "payload/envelope.h"

#include <exception>

#include "payload/crypto.h"

namespace tarvo {

namespace {

void setError(std::string* error, const char* text) noexcept {
    if (error == nullptr) return;
    try {
        *error = text;
    } catch (...) {  // out of memory: the missing value still says it failed
    }
}

template <class Step>
auto payloadStep(Step step, std::string* error) noexcept -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const std::exception& e) {
        setError(error, e.what());
    } catch (...) {
        setError(error, "unknown error");
    }
    return std::nullopt;
}

template <class Step>
std::string bodyStep(Step step) noexcept {
    try {
        return step();
    } catch (...) {
        return std::string();
    }
}

// The decoded form of the last Base64 key text this thread met: a session
// decodes the same security text or registration secret for every message
// and acknowledgement, so it is decoded once, not twice per message.
class DecodedKey {
public:
    const std::string& of(std::string_view text) {
        if (!m_valid || text != m_text) {
            m_valid = false;
            m_text.assign(text.data(), text.size());
            base64DecodeInto(text, m_bytes);
            m_valid = true;
        }
        return m_bytes;
    }

private:
    bool m_valid = false;
    std::string m_text;
    std::string m_bytes;
};

thread_local DecodedKey t_securityKey;
thread_local DecodedKey t_registrationKey;

}  // namespace

std::string payloadKey(std::string_view securityText, std::string_view stanzaId) {
    std::string key;
    payloadKeyInto(securityText, stanzaId, key);
    return key;
}

void payloadKeyInto(std::string_view securityText, std::string_view stanzaId, std::string& key) noexcept {
    try {
        const std::string& security = t_securityKey.of(securityText);
        key.reserve(security.size() + 1 + stanzaId.size());
        key.assign(security);
        key += '_';
        key.append(stanzaId.data(), stanzaId.size());
    } catch (...) {
        key.clear();
    }
}

std::optional<std::string> encryptPayload(std::string_view key, std::string_view container,
                                          std::string* error) {
    return payloadStep([&] { return base64Encode(rc4Transform(key, container)); }, error);
}

bool encryptPayloadInto(std::string_view key, std::string_view container, std::string& text,
                        std::string* error) {
    // The enciphered bytes stay in a buffer of the thread between calls.
    // One grown past 64 KiB by a large action is given back.
    thread_local std::string t_enciphered;
    const bool done = payloadStep(
                          [&] {
                              t_enciphered.assign(container.data(), container.size());
                              rc4TransformInPlace(key, t_enciphered);
                              base64EncodeInto(t_enciphered, text);
                              return true;
                          },
                          error)
                          .has_value();
    if (t_enciphered.capacity() > 64 * 1024) std::string().swap(t_enciphered);
    return done;
}

bool encryptPayloadTo(std::string_view key, std::string& container, char* text, std::string* error) {
    return payloadStep(
               [&] {
                   rc4TransformInPlace(key, container);
                   base64EncodeTo(container, text);
                   return true;
               },
               error)
        .has_value();
}

std::optional<std::string> decryptPayload(std::string_view key, std::string_view text, std::string* error) {
    std::string bytes;
    if (!decryptPayloadInto(key, text, bytes, error)) return std::nullopt;
    return bytes;
}

bool decryptPayloadInto(std::string_view key, std::string_view text, std::string& bytes, std::string* error) {
    return payloadStep(
               [&] {
                   base64DecodeInto(text, bytes);
                   rc4TransformInPlace(key, bytes);
                   return true;
               },
               error)
        .has_value();
}

std::string encryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view action) {
    return bodyStep(
        [&] { return aesCbcEncrypt(t_registrationKey.of(registrationSecret), actionIv, action); });
}

void encryptActionBodyInto(std::string_view registrationSecret, std::string_view actionIv,
                           std::string_view action, std::string& body) noexcept {
    try {
        aesCbcEncryptInto(t_registrationKey.of(registrationSecret), actionIv, action, body);
    } catch (...) {
        body.clear();
    }
}

std::string decryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view body) {
    std::string action;
    decryptActionBodyInto(registrationSecret, actionIv, body, action);
    return action;
}

void decryptActionBodyInto(std::string_view registrationSecret, std::string_view actionIv,
                           std::string_view body, std::string& action) noexcept {
    try {
        aesCbcDecryptInto(t_registrationKey.of(registrationSecret), actionIv, body, action);
    } catch (...) {
        action.clear();
    }
}

}  // namespace tarvo
