// OpenSSL-backed helpers of the emulator; each call builds and frees its own
// cipher context, so they are safe on any thread.
#include "emulator/push_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <memory>

namespace emulator {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a Base64 character, 0 to 63: 'b' is 1 + 26 = 27 and '0' is 52. Anything
// else gives -1, including the padding '=', which the callers treat separately.
int alphabetIndex(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The legacy provider lives in a library context of our own so that loading
// it never changes what the host process's default context offers.
class LegacyContext {
public:
    // Each step runs only if the one before it worked. When the legacy provider is not installed,
    // m_rc4 stays null and rc4Apply() returns no value instead of failing at startup.
    LegacyContext() {
        m_ctx = OSSL_LIB_CTX_new();
        if (m_ctx) m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
        if (m_legacy) m_rc4 = EVP_CIPHER_fetch(m_ctx, "RC4", nullptr);
    }
    // Released in reverse order: the cipher comes from the provider, and the provider lives in the
    // context. The free calls accept null, so a half-built object is handled too.
    ~LegacyContext() {
        EVP_CIPHER_free(m_rc4);
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_ctx);
    }
    const EVP_CIPHER* rc4() const { return m_rc4; }

private:
    OSSL_LIB_CTX* m_ctx = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    EVP_CIPHER* m_rc4 = nullptr;
};

// Built on the first RC4 call and then shared; C++ guarantees that the initialisation of a local
// static runs once even when threads race for it.
const LegacyContext& legacy() {
    static LegacyContext s_context;
    return s_context;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One whole cipher run; padding on for AES, off for RC4.
std::optional<std::string> runCipher(const EVP_CIPHER* cipher, bool encrypt, bool pad, std::string_view key,
                                     std::string_view iv, std::string_view data) {
    // Null comes from aesFor() for an unsupported key length, or from legacy() when RC4 could not
    // be fetched.
    if (!cipher) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const int enc = encrypt ? 1 : 0;
    // The cipher is chosen without a key first, because the key length has to be set before the
    // key is read. RC4 takes keys of varying length; for AES the length already matches the
    // cipher.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) return std::nullopt;
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, bytes(key), iv.empty() ? nullptr : bytes(iv), enc, nullptr) !=
        1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough: 20 bytes of data
    // encrypt to 32 in a buffer of 52. The string is cut to the true length at the end.
    std::string out(data.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    // Empty input skips the update but still reaches the final call, which for AES encryption
    // writes one whole block of padding.
    if (!data.empty() && EVP_CipherUpdate(ctx.get(), o, &n1, bytes(data), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    // When decrypting, this is where malformed padding shows up, often the sign of a wrong key. A
    // wrong key can still pass by chance, so success does not prove the text genuine.
    if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// The key's length in bytes picks the AES variant; another length gives null, which runCipher()
// turns into no value.
const EVP_CIPHER* aesFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

}  // namespace

// Returns the 20 raw digest bytes, not hex.
std::string sha1Bytes(std::string_view data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string toBase64(std::string_view data) {
    if (data.empty()) return std::string();
    // Every started group of 3 bytes becomes 4 characters, plus one byte for the terminating zero
    // that EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9, cut to 8 below.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes(data),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The lenient decoder: characters outside the alphabet, such as line breaks and '=', are dropped
// and the padding is worked out again. Bad input therefore gives a shorter or empty result, not an
// error; fromBase64Strict() is the one that refuses.
std::string fromBase64(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (alphabetIndex(static_cast<unsigned char>(c)) >= 0) clean += c;
    // A lone trailing character holds no whole byte.
    if (clean.size() % 4 == 1) clean.pop_back();
    // "QUI=" is cleaned to 3 characters, so 1 is missing and one '=' is put back. The decoder then
    // reports 3 bytes, and taking off the 1 leaves "AB".
    const std::size_t missing = (4 - clean.size() % 4) % 4;
    if (clean.empty()) return std::string();
    clean.append(missing, '=');
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes(clean),
                                  static_cast<int>(clean.size()));
    if (n < 0) return std::string();
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<std::size_t>(n) - missing);
    return out;
}

// Accepts only whole groups of four with at most two '=' at the very end, so the lenient decoder
// has nothing left to drop. "A===" is refused, as its second character is not in the alphabet.
// Empty text is valid and gives an empty string, which differs from no value.
std::optional<std::string> fromBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (alphabetIndex(static_cast<unsigned char>(text[i])) < 0) return std::nullopt;
    return fromBase64(text);
}

// The comparison takes the same time wherever the first difference lies, which matters for secrets
// and signatures. Only a difference in length returns early.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RC4 undoes itself, so the same call encrypts and decrypts. The key stream starts afresh on each
// call: data split over two calls does not give the same result as one call.
std::optional<std::string> rc4Apply(std::string_view key, std::string_view data) {
    if (key.empty() || key.size() > 256) return std::nullopt;
    return runCipher(legacy().rc4(), true, false, key, std::string_view(), data);
}

// OpenSSL reads 16 bytes of IV for CBC whatever the view's length, so a shorter one would be read
// past its end.
std::optional<std::string> aesEncrypt(std::string_view key, std::string_view iv, std::string_view data) {
    if (iv.size() != 16) return std::nullopt;
    return runCipher(aesFor(key.size()), true, true, key, iv, data);
}

// Padded ciphertext is at least one block and always whole blocks, so other lengths are refused
// before a cipher is set up.
std::optional<std::string> aesDecrypt(std::string_view key, std::string_view iv, std::string_view data) {
    if (iv.size() != 16 || data.empty() || data.size() % 16 != 0) return std::nullopt;
    return runCipher(aesFor(key.size()), false, true, key, iv, data);
}

}  // namespace emulator
