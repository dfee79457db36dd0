// The OpenSSL library context behind the crypto helpers: a private context
// with the default and legacy providers, and the algorithms fetched once.
#ifndef TARVO_PAYLOAD_CRYPTO_CONTEXT_H
#define TARVO_PAYLOAD_CRYPTO_CONTEXT_H

#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// Owns a private OSSL_LIB_CTX so that RC4 (legacy provider) never gets loaded
// into the host's default context, and keeps the fetched algorithms, which
// also spares every call OpenSSL's implicit fetch. Immutable after
// construction, so one instance serves all threads. An algorithm that could
// not be fetched is null and the matching problem text says why.
class CryptoContext {
public:
    // The process-wide context, built on first use and never destroyed: the
    // I/O thread may still be deciphering while static objects go away.
    static const CryptoContext& instance();

    // A context whose providers are searched for in `moduleDirectory`
    // (empty: OpenSSL's built-in module directory).
    explicit CryptoContext(const std::string& moduleDirectory = std::string());
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    // AES-CBC for a key of 16, 24 or 32 bytes; null for any other length.
    const EVP_CIPHER* aesCbc(std::size_t keyLength) const;
    const EVP_CIPHER* rc4() const { return m_rc4; }
    const EVP_MD* sha1() const { return m_sha1; }
    // Why rc4() / sha1() is null (empty when available).
    const std::string& rc4Problem() const { return m_rc4Problem; }
    const std::string& sha1Problem() const { return m_sha1Problem; }

private:
    OSSL_LIB_CTX* m_libraryContext = nullptr;
    OSSL_PROVIDER* m_defaultProvider = nullptr;
    OSSL_PROVIDER* m_legacyProvider = nullptr;
    EVP_CIPHER* m_aes128 = nullptr;
    EVP_CIPHER* m_aes192 = nullptr;
    EVP_CIPHER* m_aes256 = nullptr;
    EVP_CIPHER* m_rc4 = nullptr;
    EVP_MD* m_sha1 = nullptr;
    std::string m_rc4Problem;
    std::string m_sha1Problem;
};

// rc4Transform on a given context (the public one uses instance()).
std::string rc4Transform(const CryptoContext& context, std::string_view key, std::string_view data);

// Takes the text of the errors OpenSSL queued on this thread and clears the
// queue, so a failure here never misleads a later TLS call on the same thread.
std::string takeOpenSslErrors();

}  // namespace tarvo

#endif  // TARVO_PAYLOAD_CRYPTO_CONTEXT_H
