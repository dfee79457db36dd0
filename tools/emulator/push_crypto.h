// The emulator's own digest, Base64 and cipher functions (OpenSSL EVP), kept
// apart from the client library's so that a shared mistake cannot hide.
#ifndef TARVO_EMULATOR_PUSH_CRYPTO_H
#define TARVO_EMULATOR_PUSH_CRYPTO_H

#include <optional>
#include <string>
#include <string_view>

namespace emulator {

// 20 raw bytes.
std::string sha1Bytes(std::string_view data);
// Standard alphabet, '=' padding, one line.
std::string toBase64(std::string_view data);
// Tolerant: bytes outside the alphabet (padding, line breaks) are skipped; a
// trailing group yields the whole bytes it holds.
std::string fromBase64(std::string_view text);
// Strict, for texts a person typed: whole groups of four from the alphabet,
// '=' only as the padding at the end; nullopt otherwise.
std::optional<std::string> fromBase64Strict(std::string_view text);
// Equal length and contents, in time independent of where they differ.
bool sameBytes(std::string_view a, std::string_view b);

// RC4 over the whole key (1..256 bytes), no keystream dropped; nullopt for a
// key of another length or when the cipher is unavailable. RC4 comes from
// OpenSSL's legacy provider, loaded into a private library context.
std::optional<std::string> rc4Apply(std::string_view key, std::string_view data);
// AES-CBC with PKCS#7 padding; the key length (16, 24, 32) picks the variant
// and the IV must be 16 bytes. nullopt on a bad key, IV, length or padding.
std::optional<std::string> aesEncrypt(std::string_view key, std::string_view iv, std::string_view data);
std::optional<std::string> aesDecrypt(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_CRYPTO_H
