// SHA-1, RC4 and AES-CBC over byte strings. OpenSSL errors are translated
// here: RC4 and SHA-1 raise CryptoError, the AES functions yield empty.
#include "payload/crypto.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "payload/crypto_context.h"

namespace tarvo {

namespace {

constexpr std::size_t kAesBlock = 16;
// EVP update calls take int lengths; longer inputs go in pieces of this size.
constexpr std::size_t kUpdatePiece = std::size_t(1) << 30;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext newCipherContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw std::bad_alloc();
    return context;
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs EVP_CipherUpdate over all of `in`, writing from `out`; returns the
// number of bytes written, or -1 on failure.
long long updateAll(EVP_CIPHER_CTX* context, unsigned char* out, std::string_view in) {
    long long written = 0;
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t piece = std::min(in.size() - done, kUpdatePiece);
        int produced = 0;
        if (EVP_CipherUpdate(context, out + written, &produced, bytesOf(in) + done,
                             static_cast<int>(piece)) != 1)
            return -1;
        written += produced;
        done += piece;
    }
    return written;
}

// One AES-CBC pass with OpenSSL's PKCS#7 padding (added on encryption,
// checked and removed on decryption, once). Empty on any failure.
std::string aesCbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
    const EVP_CIPHER* cipher = CryptoContext::instance().aesCbc(key.size());
    if (cipher == nullptr || iv.size() != kAesBlock) return std::string();
    if (!encrypt && (in.empty() || in.size() % kAesBlock != 0)) return std::string();

    // Decryption writes at most the input length, but OpenSSL asks for room
    // for one more block; encryption writes the padded length exactly.
    std::string out(encrypt ? in.size() + kAesBlock - in.size() % kAesBlock : in.size() + kAesBlock,
                    '\0');
    CipherContext context = newCipherContext();
    if (EVP_CipherInit_ex2(context.get(), cipher, bytesOf(key), bytesOf(iv), encrypt ? 1 : 0,
                           nullptr) != 1) {
        takeOpenSslErrors();
        return std::string();
    }
    const long long written = updateAll(context.get(), bytesOf(out), in);
    int last = 0;
    if (written < 0 || EVP_CipherFinal_ex(context.get(), bytesOf(out) + written, &last) != 1) {
        // Bad padding is an ordinary outcome for received data; it must not
        // stay queued for whatever runs next on this thread.
        takeOpenSslErrors();
        return std::string();
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
    return out;
}

}  // namespace

std::string sha1Digest(std::string_view data) {
    const CryptoContext& crypto = CryptoContext::instance();
    if (crypto.sha1() == nullptr) throw CryptoError(crypto.sha1Problem());
    std::string digest(20, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), bytesOf(digest), &length, crypto.sha1(), nullptr) != 1 ||
        length != digest.size())
        throw CryptoError("SHA-1 failed: " + takeOpenSslErrors());
    return digest;
}

namespace {

// RC4 of `in` into `out` (which may be `in` itself: a stream cipher works in place).
void rc4Into(const CryptoContext& crypto, std::string_view key, std::string_view in,
             unsigned char* out) {
    if (key.empty() || key.size() > 256)
        throw InvalidKeyLength("RC4 key of " + std::to_string(key.size()) +
                               " bytes: the length must be 1 to 256 bytes");
    if (crypto.rc4() == nullptr) throw CryptoError(crypto.rc4Problem());
    CipherContext context = newCipherContext();
    // The key length has to be set between choosing the cipher and giving the
    // key: RC4's default length is 16 bytes.
    if (EVP_CipherInit_ex2(context.get(), crypto.rc4(), nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, bytesOf(key), nullptr, 1, nullptr) != 1 ||
        updateAll(context.get(), out, in) != static_cast<long long>(in.size()))
        throw CryptoError("RC4 failed: " + takeOpenSslErrors());
}

}  // namespace

std::string rc4Transform(const CryptoContext& crypto, std::string_view key, std::string_view data) {
    std::string out(data.size(), '\0');
    rc4Into(crypto, key, data, bytesOf(out));
    return out;
}

std::string rc4Transform(std::string_view key, std::string_view data) {
    return rc4Transform(CryptoContext::instance(), key, data);
}

void rc4TransformInPlace(std::string_view key, std::string& data) {
    rc4Into(CryptoContext::instance(), key, data, bytesOf(data));
}

std::string aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
    return aesCbc(key, iv, plaintext, true);
}

std::string aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
    return aesCbc(key, iv, ciphertext, false);
}

}  // namespace tarvo
