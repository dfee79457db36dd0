// The envelope's cipher layers. Errors of the helpers end here as results:
// an RC4 key over 256 bytes must not escape to the host's thread.
#include "payload/envelope.h"

#include <exception>

#include "payload/crypto.h"
#include "payload/crypto_context.h"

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
std::optional<std::string> payloadStep(Step step, std::string* error) noexcept {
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

}  // namespace

std::string payloadKey(std::string_view securityText, std::string_view stanzaId) {
    return bodyStep([&] {
        std::string key = base64Decode(securityText);
        key.reserve(key.size() + 1 + stanzaId.size());
        key += '_';
        key.append(stanzaId.data(), stanzaId.size());
        return key;
    });
}

std::optional<std::string> encryptPayload(std::string_view key, std::string_view container,
                                          std::string* error) {
    return payloadStep([&] { return base64Encode(rc4Transform(key, container)); }, error);
}

std::optional<std::string> decryptPayload(std::string_view key, std::string_view text, std::string* error) {
    return payloadStep(
        [&] {
            std::string bytes = base64Decode(text);
            rc4TransformInPlace(key, bytes);
            return bytes;
        },
        error);
}

std::string encryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view action) {
    return bodyStep([&] { return aesCbcEncrypt(base64Decode(registrationSecret), actionIv, action); });
}

std::string decryptActionBody(std::string_view registrationSecret, std::string_view actionIv,
                              std::string_view body) {
    return bodyStep([&] { return aesCbcDecrypt(base64Decode(registrationSecret), actionIv, body); });
}

}  // namespace tarvo
