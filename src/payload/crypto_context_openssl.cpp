// The private OpenSSL library context and the algorithms fetched from it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "payload/crypto_context.h"

namespace tarvo {

std::string takeOpenSslErrors() {
    std::string text;
    char buffer[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no OpenSSL error queued") : text;
}

const CryptoContext& CryptoContext::instance() {
    static const CryptoContext* s_context = new CryptoContext();
    return *s_context;
}

CryptoContext::CryptoContext(const std::string& moduleDirectory) {
    m_libraryContext = OSSL_LIB_CTX_new();
    if (m_libraryContext == nullptr) {
        m_rc4Problem = m_sha1Problem = "cannot create an OpenSSL library context: " + takeOpenSslErrors();
        return;
    }
    if (!moduleDirectory.empty())
        OSSL_PROVIDER_set_default_search_path(m_libraryContext, moduleDirectory.c_str());

    // A context with an explicitly loaded provider gets no implicit default
    // provider, so both are loaded.
    m_defaultProvider = OSSL_PROVIDER_load(m_libraryContext, "default");
    std::string defaultProblem;
    if (m_defaultProvider == nullptr) {
        defaultProblem = "OpenSSL's default provider could not be loaded: " + takeOpenSslErrors();
    } else {
        m_aes128 = EVP_CIPHER_fetch(m_libraryContext, "AES-128-CBC", nullptr);
        m_aes192 = EVP_CIPHER_fetch(m_libraryContext, "AES-192-CBC", nullptr);
        m_aes256 = EVP_CIPHER_fetch(m_libraryContext, "AES-256-CBC", nullptr);
        m_sha1 = EVP_MD_fetch(m_libraryContext, "SHA1", nullptr);
        if (m_sha1 == nullptr) defaultProblem = "SHA-1 is unavailable: " + takeOpenSslErrors();
    }
    m_sha1Problem = defaultProblem;

    m_legacyProvider = OSSL_PROVIDER_load(m_libraryContext, "legacy");
    if (m_legacyProvider == nullptr) {
        m_rc4Problem =
            "RC4 is unavailable: OpenSSL's legacy provider could not be loaded (" + takeOpenSslErrors() + ")";
    } else {
        m_rc4 = EVP_CIPHER_fetch(m_libraryContext, "RC4", nullptr);
        if (m_rc4 == nullptr)
            m_rc4Problem = "RC4 is unavailable in OpenSSL's legacy provider: " + takeOpenSslErrors();
    }
    ERR_clear_error();
}

CryptoContext::~CryptoContext() {
    EVP_CIPHER_free(m_aes128);
    EVP_CIPHER_free(m_aes192);
    EVP_CIPHER_free(m_aes256);
    EVP_CIPHER_free(m_rc4);
    EVP_MD_free(m_sha1);
    if (m_legacyProvider != nullptr) OSSL_PROVIDER_unload(m_legacyProvider);
    if (m_defaultProvider != nullptr) OSSL_PROVIDER_unload(m_defaultProvider);
    OSSL_LIB_CTX_free(m_libraryContext);
}

const EVP_CIPHER* CryptoContext::aesCbc(std::size_t keyLength) const {
    switch (keyLength) {
        case 16:
            return m_aes128;
        case 24:
            return m_aes192;
        case 32:
            return m_aes256;
        default:
            return nullptr;
    }
}

}  // namespace tarvo
