// Byte-string crypto and encoding helpers: Base64, SHA-1, RC4 and AES-CBC with
// PKCS#7 padding, on OpenSSL's libcrypto (crypto_openssl.cpp) or Windows' CNG
// (crypto_cng.cpp); both pass the same vectors.
#ifndef TARVO_PAYLOAD_CRYPTO_H
#define TARVO_PAYLOAD_CRYPTO_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo {

// Raised before any data is processed when a key (or IV) has a length the
// algorithm does not take.
class InvalidKeyLength : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Raised when the crypto library cannot do its work at all: an algorithm is
// missing (RC4 needs OpenSSL's legacy provider) or a primitive failed where
// no failure is possible. The text names the cause and OpenSSL's own error.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every function either returns its result or throws: InvalidKeyLength for
// a key or IV of the wrong length, CryptoError for anything else it cannot
// do (Base64 never fails). The envelope functions are the one place that
// turns these into results for the session.
//
// All functions are stateless and safe to call from any number of threads at
// once: every call restarts its cipher (RC4 with its key, AES-CBC with its
// IV), so an RC4 keystream or a CBC chain never carries over from one call to
// the next (each thread reuses one cipher context per algorithm and
// direction, because creating one costs more than a short message; an AES
// context keeps its key schedule while the key stays the same). The
// algorithms come from a library context
// private to this library (never the host's default one), created on first
// use and kept for the life of the process.

// Standard Base64 (RFC 4648 alphabet, "=" padding) on one line: no line breaks
// and no line end, whatever the length. Empty data gives empty text.
std::string base64Encode(std::string_view data);

// base64Encode into `text`, whose storage is reused (`data` must not lie in it).
void base64EncodeInto(std::string_view data, std::string& text);

// The length of base64Encode's text for `size` bytes.
constexpr std::size_t base64EncodedSize(std::size_t size) { return 4 * ((size + 2) / 3); }

// base64Encode written at `text`, which has room for base64EncodedSize(data.size())
// characters and one byte more, left as it was (`data` must not overlap it):
// the text goes straight into a buffer that holds what surrounds it.
void base64EncodeTo(std::string_view data, char* text);

// Tolerant Base64 decoding: characters outside the alphabet (line breaks,
// spaces, "=" wherever it stands) are skipped, never rejected. A trailing group
// of two or three significant characters yields the one or two bytes it
// encodes; a lone trailing character yields nothing. Never fails.
std::string base64Decode(std::string_view text);

// base64Decode into `data`, whose storage is reused (a receive path decodes
// into one buffer per thread instead of allocating per message).
void base64DecodeInto(std::string_view text, std::string& data);

// The SHA-1 digest of `data` as its 20 raw bytes.
std::string sha1Digest(std::string_view data);

// RC4 over all key bytes with no keystream bytes discarded; the result has the
// length of `data`, and applying it twice with the same key gives `data` back.
// Throws InvalidKeyLength unless the key has 1 to 256 bytes (also for empty
// data), and CryptoError when RC4 is unavailable.
std::string rc4Transform(std::string_view key, std::string_view data);

// rc4Transform over `data` itself (same failures), sparing the copy.
void rc4TransformInPlace(std::string_view key, std::string& data);

// AES-CBC (AES-128/192/256 by a key of 16/24/32 bytes, 16-byte IV) over the
// plaintext with PKCS#7 padding added once: the result is the plaintext length
// rounded up to the next multiple of 16 (a full block when already aligned),
// so a success is never empty. Throws InvalidKeyLength for a key or IV of
// another length, CryptoError when OpenSSL fails.
std::string aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);

// aesCbcEncrypt into `ciphertext`, whose storage is reused (`plaintext`
// must not lie in it); on a throw its content is unspecified.
void aesCbcEncryptInto(std::string_view key, std::string_view iv, std::string_view plaintext,
                       std::string& ciphertext);

// The inverse: the ciphertext must be a non-zero multiple of 16 bytes and its
// PKCS#7 padding (last byte n in 1..16, the last n bytes all n) is checked and
// removed once. Throws InvalidKeyLength as above and CryptoError for another
// ciphertext length or bad padding, so a failure is never mistaken for the
// empty plaintext a valid one-block ciphertext can hold.
std::string aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext);

// aesCbcDecrypt into `plaintext`, whose storage is reused (`ciphertext` must
// not lie in it); on a throw its content is unspecified.
void aesCbcDecryptInto(std::string_view key, std::string_view iv, std::string_view ciphertext,
                       std::string& plaintext);

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_CRYPTO_H
