// SHA-1, RC4 and AES-CBC over byte strings. OpenSSL errors are translated
// here, all one way: a result, or InvalidKeyLength / CryptoError.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "payload/crypto.h"
#include "payload/crypto_context.h"

namespace tarvo {

namespace {

constexpr std::size_t kAesBlock = 16;
// EVP update calls take int lengths; longer inputs go in pieces of this size.
constexpr std::size_t kUpdatePiece = std::size_t(1) << 30;

// Cipher contexts kept per thread, one per algorithm and direction: creating
// an OpenSSL 3 context costs more than enciphering a short push message.
// Each call restarts the keystream or CBC chain (a new IV drops any buffered
// block), so nothing carries over from one call to the next. What a context
// was last keyed with is remembered, because the session's AES key and IV
// are the same for every action: AES is keyed once per distinct key and
// direction (the decryption schedule differs) and each call only resets the
// IV; RC4, keyed per stanza, sets its key length only when it changes (each
// call looks up OpenSSL's parameters) and keeps one context for each of the
// last kRc4Lengths key lengths: a received message and its acknowledgement
// have keys of different lengths (their stanza ids differ), and one context
// would change its length twice per message. A context that saw an error is
// freed, not reused. Only algorithms of the process-wide CryptoContext are cached:
// they are never freed, so a cached context never outlives its algorithm.
class ThreadCipherContexts {
public:
    // The state of a context: the key it holds (AES) or its key length (RC4).
    struct Slot {
        const EVP_CIPHER* cipher = nullptr;
        int encrypt = 0;
        EVP_CIPHER_CTX* context = nullptr;
        std::size_t keyLength = 0;  // 0: not keyed yet
        std::array<unsigned char, 32> key{};
        std::uint64_t used = 0;  // RC4: when it was last acquired

        bool holds(std::string_view k) const {
            return keyLength != 0 && keyLength == k.size() && k.size() <= key.size() &&
                   std::equal(k.begin(), k.end(), key.begin(),
                              [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
        }
        void remember(std::string_view k) {
            keyLength = 0;
            if (k.size() > key.size()) return;
            std::copy(k.begin(), k.end(), key.begin());
            keyLength = k.size();
        }
    };

    ThreadCipherContexts() = default;
    ThreadCipherContexts(const ThreadCipherContexts&) = delete;
    ThreadCipherContexts& operator=(const ThreadCipherContexts&) = delete;
    ~ThreadCipherContexts() {
        for (Slot& slot : m_slots) EVP_CIPHER_CTX_free(slot.context);
        for (Slot& slot : m_rc4) EVP_CIPHER_CTX_free(slot.context);
    }

    // The slot of a context set up for `cipher` in direction `encrypt`; its
    // context is null if OpenSSL fails.
    Slot& acquire(const EVP_CIPHER* cipher, int encrypt) {
        for (Slot& slot : m_slots)
            if (slot.cipher == cipher && slot.encrypt == encrypt && slot.context != nullptr) return slot;
        return fresh(m_slots[next(m_next, m_slots.size())], cipher, encrypt);
    }

    // An RC4 slot for a key of `keyLength` bytes: the one last keyed with
    // that length, else the RC4 slot used least recently.
    Slot& acquireRc4(const EVP_CIPHER* cipher, std::size_t keyLength) {
        Slot* oldest = nullptr;
        for (Slot& slot : m_rc4) {
            if (slot.cipher == cipher && slot.context != nullptr && slot.keyLength == keyLength) {
                slot.used = ++m_uses;
                return slot;
            }
            if (oldest == nullptr || slot.used < oldest->used) oldest = &slot;
        }
        // An unkeyed context of this cipher keeps its place.
        if (oldest->cipher != cipher || oldest->context == nullptr) fresh(*oldest, cipher, 1);
        oldest->used = ++m_uses;
        return *oldest;
    }

    void discard(Slot& slot) {
        EVP_CIPHER_CTX_free(slot.context);
        slot = Slot();
    }

    static EVP_CIPHER_CTX* newContext(const EVP_CIPHER* cipher, int encrypt) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        if (context == nullptr) throw std::bad_alloc();
        if (EVP_CipherInit_ex2(context, cipher, nullptr, nullptr, encrypt, nullptr) != 1) {
            EVP_CIPHER_CTX_free(context);
            return nullptr;
        }
        return context;
    }

private:
    static std::size_t next(std::size_t& cursor, std::size_t size) {
        const std::size_t at = cursor;
        cursor = (cursor + 1) % size;
        return at;
    }
    static Slot& fresh(Slot& slot, const EVP_CIPHER* cipher, int encrypt) {
        EVP_CIPHER_CTX_free(slot.context);
        slot = Slot();
        slot.cipher = cipher;
        slot.encrypt = encrypt;
        slot.context = newContext(cipher, encrypt);
        return slot;
    }

    static constexpr std::size_t kRc4Lengths = 2;
    // AES-128/192/256 in both directions.
    std::array<Slot, 6> m_slots;
    std::size_t m_next = 0;
    std::array<Slot, kRc4Lengths> m_rc4;
    std::uint64_t m_uses = 0;
};

thread_local ThreadCipherContexts t_cipherContexts;

// The context of one call: a slot of the thread's cache, or a private one.
class CipherRun {
public:
    CipherRun(const EVP_CIPHER* cipher, int encrypt, bool cached)
        : m_slot(cached ? &t_cipherContexts.acquire(cipher, encrypt) : &m_own) {
        if (!cached) m_own.context = ThreadCipherContexts::newContext(cipher, encrypt);
    }
    // RC4 with a key of `keyLength` bytes.
    CipherRun(const EVP_CIPHER* rc4, std::size_t keyLength, bool cached)
        : m_slot(cached ? &t_cipherContexts.acquireRc4(rc4, keyLength) : &m_own) {
        if (!cached) m_own.context = ThreadCipherContexts::newContext(rc4, 1);
    }
    CipherRun(const CipherRun&) = delete;
    CipherRun& operator=(const CipherRun&) = delete;
    ~CipherRun() {
        if (m_slot == &m_own)
            EVP_CIPHER_CTX_free(m_own.context);
        else if (m_failed)
            t_cipherContexts.discard(*m_slot);
    }

    EVP_CIPHER_CTX* context() const { return m_slot->context; }
    ThreadCipherContexts::Slot& slot() { return *m_slot; }
    // Takes OpenSSL's error text off this thread's queue and retires the context.
    std::string fail() {
        m_failed = true;
        m_slot->keyLength = 0;
        return takeOpenSslErrors();
    }

private:
    ThreadCipherContexts::Slot m_own;
    ThreadCipherContexts::Slot* m_slot;
    bool m_failed = false;
};

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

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
// checked and removed on decryption, once).
void aesCbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt, std::string& out) {
    const EVP_CIPHER* cipher = CryptoContext::instance().aesCbc(key.size());
    if (cipher == nullptr)
        throw InvalidKeyLength("AES-CBC key of " + std::to_string(key.size()) +
                               " bytes: the length must be 16, 24 or 32 bytes");
    if (iv.size() != kAesBlock)
        throw InvalidKeyLength("AES-CBC IV of " + std::to_string(iv.size()) +
                               " bytes: the length must be 16 bytes");
    if (!encrypt && (in.empty() || in.size() % kAesBlock != 0))
        throw CryptoError("AES-CBC ciphertext of " + std::to_string(in.size()) +
                          " bytes: the length must be a non-zero multiple of 16");

    // Decryption writes at most the input length, but OpenSSL asks for room
    // for one more block; encryption writes the padded length exactly.
    out.resize(encrypt ? in.size() + kAesBlock - in.size() % kAesBlock : in.size() + kAesBlock);
    CipherRun run(cipher, encrypt ? 1 : 0, true);
    if (run.context() == nullptr) throw CryptoError("AES-CBC failed: " + run.fail());
    // A context keyed with this key only takes the IV, which restarts the chain.
    const bool keyed = run.slot().holds(key);
    if (EVP_CipherInit_ex2(run.context(), nullptr, keyed ? nullptr : bytesOf(key), bytesOf(iv),
                           encrypt ? 1 : 0, nullptr) != 1)
        throw CryptoError("AES-CBC failed: " + run.fail());
    if (!keyed) run.slot().remember(key);
    const long long written = updateAll(run.context(), bytesOf(out), in);
    int last = 0;
    if (written < 0 || EVP_CipherFinal_ex(run.context(), bytesOf(out) + written, &last) != 1) {
        // Bad padding is an ordinary outcome for received data; its error
        // is taken off the queue, so nothing of it stays for whatever runs
        // next on this thread.
        const std::string why = run.fail();
        throw CryptoError(encrypt ? "AES-CBC failed: " + why : "AES-CBC padding is not valid: " + why);
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
}

}  // namespace

namespace {

// One digest context per thread, reused: EVP_Digest makes and frees a
// context, and the provider's state inside it, on every call. Each call
// starts the digest afresh; a context that saw an error is freed, not reused.
class ThreadDigestContext {
public:
    ThreadDigestContext() = default;
    ThreadDigestContext(const ThreadDigestContext&) = delete;
    ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
    ~ThreadDigestContext() { EVP_MD_CTX_free(m_context); }

    EVP_MD_CTX* get() {
        if (m_context == nullptr) m_context = EVP_MD_CTX_new();
        if (m_context == nullptr) throw std::bad_alloc();
        return m_context;
    }
    void discard() {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }

private:
    EVP_MD_CTX* m_context = nullptr;
};

thread_local ThreadDigestContext t_digestContext;

}  // namespace

std::string sha1Digest(std::string_view data) {
    const CryptoContext& crypto = CryptoContext::instance();
    if (crypto.sha1() == nullptr) throw CryptoError(crypto.sha1Problem());
    std::string digest(20, '\0');
    unsigned int length = 0;
    EVP_MD_CTX* context = t_digestContext.get();
    if (EVP_DigestInit_ex2(context, crypto.sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, bytesOf(digest), &length) != 1 || length != digest.size()) {
        const std::string why = takeOpenSslErrors();
        t_digestContext.discard();
        throw CryptoError("SHA-1 failed: " + why);
    }
    return digest;
}

namespace {

// RC4 of `in` into `out` (which may be `in` itself: a stream cipher works in place).
void rc4Into(const CryptoContext& crypto, std::string_view key, std::string_view in, unsigned char* out) {
    if (key.empty() || key.size() > 256)
        throw InvalidKeyLength("RC4 key of " + std::to_string(key.size()) +
                               " bytes: the length must be 1 to 256 bytes");
    if (crypto.rc4() == nullptr) throw CryptoError(crypto.rc4Problem());
    CipherRun run(crypto.rc4(), key.size(), &crypto == &CryptoContext::instance());
    if (run.context() == nullptr) throw CryptoError("RC4 failed: " + run.fail());
    // RC4's default key length is 16 bytes: set the length, then give the key.
    ThreadCipherContexts::Slot& slot = run.slot();
    if (slot.keyLength != key.size()) {
        if (EVP_CIPHER_CTX_set_key_length(run.context(), static_cast<int>(key.size())) != 1)
            throw CryptoError("RC4 failed: " + run.fail());
        slot.keyLength = key.size();
    }
    if (EVP_CipherInit_ex2(run.context(), nullptr, bytesOf(key), nullptr, 1, nullptr) != 1 ||
        updateAll(run.context(), out, in) != static_cast<long long>(in.size()))
        throw CryptoError("RC4 failed: " + run.fail());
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
    std::string out;
    aesCbc(key, iv, plaintext, true, out);
    return out;
}

void aesCbcEncryptInto(std::string_view key, std::string_view iv, std::string_view plaintext,
                       std::string& ciphertext) {
    aesCbc(key, iv, plaintext, true, ciphertext);
}

std::string aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
    std::string out;
    aesCbc(key, iv, ciphertext, false, out);
    return out;
}

void aesCbcDecryptInto(std::string_view key, std::string_view iv, std::string_view ciphertext,
                       std::string& plaintext) {
    aesCbc(key, iv, ciphertext, false, plaintext);
}

}  // namespace tarvo
