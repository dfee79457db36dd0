// SHA-1, RC4 and AES-CBC over byte strings on Windows: CNG (bcrypt) for
// AES-CBC and SHA-1, the portable rc4.cpp for RC4 (CNG's RC4 is missing
// under Wine). CNG's status codes are translated here, all one way: a
// result, or InvalidKeyLength / CryptoError with the texts of the OpenSSL
// backend. PKCS#7 padding is added and checked here, not by CNG, so that
// the check is exact wherever CNG's own is loose.
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "payload/crypto.h"
#include "payload/rc4.h"

namespace tarvo {

namespace {

constexpr std::size_t kAesBlock = 16;
// CNG takes ULONG lengths; longer inputs go in pieces of this size (a
// multiple of the block, so the CBC chain runs on through the IV buffer).
constexpr std::size_t kPiece = std::size_t(1) << 30;

bool succeeded(NTSTATUS status) { return status >= 0; }

std::string statusText(const char* step, NTSTATUS status) {
    char text[64];
    std::snprintf(text, sizeof text, "%s: status 0x%08lx", step, static_cast<unsigned long>(status));
    return text;
}

PUCHAR bytesOf(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }
PUCHAR bytesOf(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }

// The algorithm providers, opened once for the process and never closed
// (the I/O thread may still be deciphering while static objects go away).
// CNG's algorithm handles may be used from any number of threads; the key
// and hash objects made from them are per call.
class Providers {
public:
    static const Providers& instance() {
        static const Providers* s_providers = new Providers();
        return *s_providers;
    }

    BCRYPT_ALG_HANDLE aes() const { return m_aes; }
    BCRYPT_ALG_HANDLE sha1() const { return m_sha1; }
    const std::string& aesProblem() const { return m_aesProblem; }
    const std::string& sha1Problem() const { return m_sha1Problem; }

private:
    Providers() {
        NTSTATUS status = ::BCryptOpenAlgorithmProvider(&m_aes, BCRYPT_AES_ALGORITHM, nullptr, 0);
        if (succeeded(status)) {
            status =
                ::BCryptSetProperty(m_aes, BCRYPT_CHAINING_MODE,
                                    reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                    sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
            if (!succeeded(status))
                m_aesProblem = "AES-CBC is unavailable: " + statusText("CBC mode", status);
        } else {
            m_aes = nullptr;
            m_aesProblem = "AES-CBC is unavailable: " + statusText("AES provider", status);
        }
        status = ::BCryptOpenAlgorithmProvider(&m_sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
        if (!succeeded(status)) {
            m_sha1 = nullptr;
            m_sha1Problem = "SHA-1 is unavailable: " + statusText("SHA-1 provider", status);
        }
    }

    BCRYPT_ALG_HANDLE m_aes = nullptr;
    BCRYPT_ALG_HANDLE m_sha1 = nullptr;
    std::string m_aesProblem;
    std::string m_sha1Problem;
};

// One AES key for one call.
class AesKey {
public:
    explicit AesKey(std::string_view key) {
        const Providers& providers = Providers::instance();
        if (providers.aes() == nullptr || !providers.aesProblem().empty())
            throw CryptoError(providers.aesProblem());
        const NTSTATUS status = ::BCryptGenerateSymmetricKey(providers.aes(), &m_key, nullptr, 0,
                                                             bytesOf(key), static_cast<ULONG>(key.size()), 0);
        if (!succeeded(status)) throw CryptoError("AES-CBC failed: " + statusText("key", status));
    }
    ~AesKey() { ::BCryptDestroyKey(m_key); }
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;

    // Runs CBC over `size` bytes (a multiple of 16) from `in` into `out`
    // without CNG's padding, chaining through `iv`.
    void run(bool encrypt, PUCHAR in, std::size_t size, PUCHAR out, std::string& iv) {
        for (std::size_t done = 0; done < size;) {
            const std::size_t piece = std::min(size - done, kPiece);
            ULONG written = 0;
            const ULONG length = static_cast<ULONG>(piece);
            const NTSTATUS status =
                encrypt ? ::BCryptEncrypt(m_key, in + done, length, nullptr, bytesOf(iv),
                                          static_cast<ULONG>(iv.size()), out + done, length, &written, 0)
                        : ::BCryptDecrypt(m_key, in + done, length, nullptr, bytesOf(iv),
                                          static_cast<ULONG>(iv.size()), out + done, length, &written, 0);
            if (!succeeded(status) || written != length)
                throw CryptoError("AES-CBC failed: " + statusText(encrypt ? "encrypt" : "decrypt", status));
            done += piece;
        }
    }

private:
    BCRYPT_KEY_HANDLE m_key = nullptr;
};

void checkAesLengths(std::string_view key, std::string_view iv) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw InvalidKeyLength("AES-CBC key of " + std::to_string(key.size()) +
                               " bytes: the length must be 16, 24 or 32 bytes");
    if (iv.size() != kAesBlock)
        throw InvalidKeyLength("AES-CBC IV of " + std::to_string(iv.size()) +
                               " bytes: the length must be 16 bytes");
}

void aesCbcDecryptTo(std::string_view key, std::string_view iv, std::string_view in, std::string& out) {
    checkAesLengths(key, iv);
    if (in.empty() || in.size() % kAesBlock != 0)
        throw CryptoError("AES-CBC ciphertext of " + std::to_string(in.size()) +
                          " bytes: the length must be a non-zero multiple of 16");
    AesKey aes(key);
    std::string chain(iv);
    out.resize(in.size());
    aes.run(false, bytesOf(in), in.size(), bytesOf(out), chain);
    // PKCS#7: the last byte n is 1..16 and the last n bytes are all n.
    const unsigned char n = static_cast<unsigned char>(out.back());
    bool valid = n >= 1 && n <= kAesBlock;
    for (std::size_t i = 0; valid && i < n; ++i)
        valid = static_cast<unsigned char>(out[out.size() - 1 - i]) == n;
    if (!valid) throw CryptoError("AES-CBC padding is not valid: bad decrypt");
    out.resize(out.size() - n);
}

void rc4Into(std::string_view key, std::string_view in, unsigned char* out) {
    if (key.empty() || key.size() > 256)
        throw InvalidKeyLength("RC4 key of " + std::to_string(key.size()) +
                               " bytes: the length must be 1 to 256 bytes");
    rc4Portable(key, reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
}

}  // namespace

std::string sha1Digest(std::string_view data) {
    const Providers& providers = Providers::instance();
    if (providers.sha1() == nullptr) throw CryptoError(providers.sha1Problem());
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = ::BCryptCreateHash(providers.sha1(), &hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) throw CryptoError("SHA-1 failed: " + statusText("hash", status));
    for (std::size_t done = 0; succeeded(status) && done < data.size();) {
        const std::size_t piece = std::min(data.size() - done, kPiece);
        status = ::BCryptHashData(hash, bytesOf(data) + done, static_cast<ULONG>(piece), 0);
        done += piece;
    }
    std::string digest(20, '\0');
    if (succeeded(status)) status = ::BCryptFinishHash(hash, bytesOf(digest), 20, 0);
    ::BCryptDestroyHash(hash);
    if (!succeeded(status)) throw CryptoError("SHA-1 failed: " + statusText("digest", status));
    return digest;
}

std::string rc4Transform(std::string_view key, std::string_view data) {
    std::string out(data.size(), '\0');
    rc4Into(key, data, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

void rc4TransformInPlace(std::string_view key, std::string& data) {
    rc4Into(key, data, reinterpret_cast<unsigned char*>(data.data()));
}

std::string aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
    std::string out;
    aesCbcEncryptInto(key, iv, plaintext, out);
    return out;
}

void aesCbcEncryptInto(std::string_view key, std::string_view iv, std::string_view plaintext,
                       std::string& ciphertext) {
    checkAesLengths(key, iv);
    const std::size_t pad = kAesBlock - plaintext.size() % kAesBlock;
    ciphertext.reserve(plaintext.size() + pad);
    ciphertext.assign(plaintext.data(), plaintext.size());
    ciphertext.append(pad, static_cast<char>(pad));
    AesKey aes(key);
    std::string chain(iv);
    // CBC works in place: the padded copy becomes the ciphertext.
    aes.run(true, bytesOf(ciphertext), ciphertext.size(), bytesOf(ciphertext), chain);
}

std::string aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
    std::string out;
    aesCbcDecryptTo(key, iv, ciphertext, out);
    return out;
}

void aesCbcDecryptInto(std::string_view key, std::string_view iv, std::string_view ciphertext,
                       std::string& plaintext) {
    aesCbcDecryptTo(key, iv, ciphertext, plaintext);
}

}  // namespace tarvo
