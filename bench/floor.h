// The physical floor of receiving one push message: what no client can do
// without. Two parts, measured in the run that reports against them:
// - crypto: OpenSSL doing exactly the message's Base64 decode, RC4 and AES
//   decrypt, and the acknowledgement's AES encrypt, RC4 and Base64 encode, on
//   the real bytes, with the ciphers fetched and the contexts made once (only
//   the per-message keying stays, since every stanza has its own RC4 key);
// - copy: a plain TCP receiver that reads the same bytes in the same blocks
//   and window from a loopback socket and writes the acknowledgements' bytes
//   back, one write per read, doing nothing else.
// Figures are CPU microseconds per message of the thread doing the work.
#ifndef TARVO_BENCH_FLOOR_H
#define TARVO_BENCH_FLOOR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "emulator/push_crypto.h"
#include "emulator/push_envelope.h"
#include "whole_client.h"

namespace bench {

// The real bytes of one message and of its acknowledgement, at each layer.
struct FloorBytes {
    std::string stanza;          // the whole <message> as the server writes it
    std::string base64;          // its <s> text
    std::string rc4Key;          // the stanza's RC4 key
    std::string sealedAction;    // the AES layer inside the container
    std::string aesKey, aesIv;   // the registration secret and the action IV
    std::string ackAction;       // the acknowledgement's Thrift action
    std::string ackContainer;    // its container (with the sealed action)
    std::string ackRc4Key;       // its stanza's RC4 key
    std::size_t ackStanzaBytes;  // the acknowledgement stanza's size on the wire
};

inline FloorBytes floorBytes(const DeviceKeys& d, std::size_t size) {
    FloorBytes f;
    const std::string id = "m1000000";
    f.stanza = pushStanza(d, id, payloadOf(size, static_cast<unsigned>(size)), 1000000);
    const auto open = f.stanza.find("<s>") + 3;
    f.base64 = f.stanza.substr(open, f.stanza.find("</s>") - open);
    f.rc4Key = emulator::payloadKey(d.security, "f" + id);
    const std::string container = *emulator::rc4Apply(f.rc4Key, emulator::fromBase64(f.base64));
    tarvo::QzPushActionContainer opened;
    emulator::decodeStruct(container, opened);
    f.sealedAction = opened.pushAction;
    f.aesKey = emulator::fromBase64(d.regSecret);
    f.aesIv = d.actionIv;

    // The acknowledgement as the client builds it: the message's id, app,
    // timestamp and package, in a container addressed like the client's.
    tarvo::QzPushActionAckMessage ack;
    ack.id = id;
    ack.appId = d.appId;
    ack.messageTs = 1700000000000LL + 1000000;
    ack.__set_topic("");
    ack.__set_packageName(d.packageName);
    f.ackAction = emulator::encodeStruct(ack);
    tarvo::QzPushActionContainer reply =
        deviceContainer(d, 6, true, *emulator::sealAction(d.regSecret, d.actionIv, f.ackAction));
    reply.target.__set_isPreview(false);
    f.ackContainer = emulator::encodeStruct(reply);
    const std::string ackId = "Ab3dE-12";
    f.ackRc4Key = emulator::payloadKey(d.security, ackId);
    const std::string to = d.domain;
    f.ackStanzaBytes =
        emulator::containerStanza(reply, d.security, ackId, to, d.userId + "@" + d.domain + "/" + d.resource)
            .value_or(std::string())
            .size();
    return f;
}

// OpenSSL with everything fetched once; one message's work per call.
class CryptoFloor {
public:
    // The AES variant follows the registration secret's length, as the
    // client's does.
    explicit CryptoFloor(const FloorBytes& f) : m_key(f.aesKey), m_iv(f.aesIv) {
        m_lib = OSSL_LIB_CTX_new();
        m_legacy = OSSL_PROVIDER_load(m_lib, "legacy");
        m_default = OSSL_PROVIDER_load(m_lib, "default");
        m_rc4 = EVP_CIPHER_fetch(m_lib, "RC4", nullptr);
        const std::string aes = "AES-" + std::to_string(m_key.size() * 8) + "-CBC";
        m_aes = EVP_CIPHER_fetch(m_lib, aes.c_str(), nullptr);
        m_ctx = EVP_CIPHER_CTX_new();
    }
    ~CryptoFloor() {
        EVP_CIPHER_CTX_free(m_ctx);
        EVP_CIPHER_free(m_aes);
        EVP_CIPHER_free(m_rc4);
        if (m_default) OSSL_PROVIDER_unload(m_default);
        if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_lib);
    }
    bool ok() const { return m_rc4 && m_aes && m_ctx && m_iv.size() == 16; }

    // Opens the message and seals its acknowledgement; returns a byte of the
    // result so that nothing is optimised away.
    unsigned message(const FloorBytes& f) {
        // Base64 decode (EVP_DecodeBlock writes whole groups of three).
        m_container.resize(f.base64.size() / 4 * 3);
        const int decoded = EVP_DecodeBlock(u(m_container), cu(f.base64), static_cast<int>(f.base64.size()));
        int n = rc4(f.rc4Key, u(m_container), decoded, m_plainContainer);
        // AES-CBC decrypt of the sealed action.
        n = aes(0, f.sealedAction, m_action);
        // The acknowledgement: AES-CBC encrypt, RC4, Base64 encode.
        aes(1, f.ackAction, m_ackSealed);
        rc4(f.ackRc4Key, cu(f.ackContainer), static_cast<int>(f.ackContainer.size()), m_ackRc4);
        m_ackText.resize((m_ackRc4.size() + 2) / 3 * 4 + 1);
        EVP_EncodeBlock(u(m_ackText), cu(m_ackRc4), static_cast<int>(m_ackRc4.size()));
        return static_cast<unsigned char>(m_action[0]) + static_cast<unsigned char>(m_ackText[0]) +
               static_cast<unsigned>(n);
    }

private:
    static unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }
    static const unsigned char* cu(const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.data());
    }
    int rc4(const std::string& key, const unsigned char* in, int length, std::string& out) {
        out.resize(static_cast<std::size_t>(length));
        int n = 0;
        EVP_CipherInit_ex2(m_ctx, m_rc4, nullptr, nullptr, 1, nullptr);
        EVP_CIPHER_CTX_set_key_length(m_ctx, static_cast<int>(key.size()));
        EVP_CipherInit_ex2(m_ctx, nullptr, cu(key), nullptr, 1, nullptr);
        EVP_CipherUpdate(m_ctx, u(out), &n, in, length);
        return n;
    }
    int aes(int encrypt, const std::string& in, std::string& out) {
        out.resize(in.size() + 16);
        int n1 = 0, n2 = 0;
        EVP_CipherInit_ex2(m_ctx, m_aes, cu(m_key), cu(m_iv), encrypt, nullptr);
        EVP_CipherUpdate(m_ctx, u(out), &n1, cu(in), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(m_ctx, u(out) + n1, &n2);
        out.resize(static_cast<std::size_t>(n1 + n2));
        return n1 + n2;
    }

    OSSL_LIB_CTX* m_lib = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    EVP_CIPHER* m_rc4 = nullptr;
    EVP_CIPHER* m_aes = nullptr;
    EVP_CIPHER_CTX* m_ctx = nullptr;
    std::string m_key, m_iv;
    std::string m_container, m_plainContainer, m_action, m_ackSealed, m_ackRc4, m_ackText;
};

// Crypto floor: CPU us per message over `count` messages on this thread.
inline double cryptoFloorUs(const FloorBytes& f, long count) {
    CryptoFloor floor(f);
    if (!floor.ok()) {
        std::fprintf(stderr, "floor: RC4 or AES-CBC unavailable for these keys\n");
        return 0;
    }
    volatile unsigned sink = 0;
    for (long i = 0; i < count / 10; ++i) sink = sink + floor.message(f);  // warm-up
    const std::int64_t start = threadCpuNs();
    for (long i = 0; i < count; ++i) sink = sink + floor.message(f);
    return (threadCpuNs() - start) / 1e3 / count;
}

// Copy floor: a plain TCP receiver on loopback. The calling thread writes
// `count` messages of `messageBytes` in blocks of `blockMessages`, at most
// `window` ahead of the acknowledgements; the receiver reads (256 KB reads)
// and writes `ackBytes` per completed message back, one write per read; a
// third thread reads the acknowledgements. Both sockets have TCP_NODELAY,
// as the feeder's and the client's have. CPU us per message of the
// receiver, from its first read to its last write.
inline double copyFloorUs(std::size_t messageBytes, std::size_t ackBytes, long count, long window,
                          long blockMessages) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("floor listen");
        return 0;
    }
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("floor connect");
        return 0;
    }
    const int receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::atomic<long> acked{0};
    std::atomic<std::int64_t> receiverCpuNs{0};
    std::thread ackReader([&] {
        std::vector<char> buffer(64 * 1024);
        std::size_t bytes = 0;
        while (acked.load() < count) {
            const ssize_t n = ::recv(sender, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            bytes += static_cast<std::size_t>(n);
            acked = static_cast<long>(bytes / ackBytes);
        }
    });
    std::thread reader([&] {
        std::vector<char> buffer(256 * 1024);
        const std::string acks(ackBytes * static_cast<std::size_t>(blockMessages) * 4, 'a');
        std::size_t bytes = 0;
        long done = 0;
        std::int64_t first = 0;
        while (done < count) {
            const ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            if (first == 0) first = threadCpuNs();
            bytes += static_cast<std::size_t>(n);
            const long complete = static_cast<long>(bytes / messageBytes);
            std::size_t owed = static_cast<std::size_t>(complete - done) * ackBytes;
            done = complete;
            while (owed > 0) {
                const ssize_t w = ::send(receiver, acks.data(), std::min(owed, acks.size()), MSG_NOSIGNAL);
                if (w <= 0) return;
                owed -= static_cast<std::size_t>(w);
            }
        }
        receiverCpuNs = threadCpuNs() - first;
    });
    const std::string block(messageBytes * static_cast<std::size_t>(blockMessages), 'm');
    for (long written = 0; written < count; written += blockMessages) {
        sleepUntilTrue([&] { return written - acked.load() <= window - blockMessages; });
        const std::size_t bytes =
            messageBytes * static_cast<std::size_t>(std::min(blockMessages, count - written));
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t w = ::send(sender, block.data() + sent, bytes - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
    }
    reader.join();
    ackReader.join();
    ::close(sender);
    ::close(receiver);
    return receiverCpuNs.load() / 1e3 / count;
}

// Both parts for one payload size, each the median of `runs` measurements.
struct Floor {
    double cryptoUs = 0;
    double copyUs = 0;
    double totalUs() const { return cryptoUs + copyUs; }
};

inline Floor measureFloor(const DeviceKeys& keys, std::size_t size, long count, long window,
                          long blockMessages, int runs) {
    const FloorBytes f = floorBytes(keys, size);
    std::vector<double> crypto, copy;
    for (int r = 0; r < runs; ++r) {
        crypto.push_back(cryptoFloorUs(f, count));
        copy.push_back(copyFloorUs(f.stanza.size(), f.ackStanzaBytes, count, window, blockMessages));
    }
    return Floor{median(crypto), median(copy)};
}

// The copy floor of an MQTT QoS 1 receiver: PUBLISH frames of `frameBytes`,
// 4-byte PUBACKs.
inline double mqttCopyFloorUs(std::size_t frameBytes, long count, long window, long blockMessages, int runs) {
    std::vector<double> copy;
    for (int r = 0; r < runs; ++r) copy.push_back(copyFloorUs(frameBytes, 4, count, window, blockMessages));
    return median(copy);
}

inline std::string timesFloor(double us, double floorUs) {
    if (us <= 0 || floorUs <= 0) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", us / floorUs);
    return buf;
}

}  // namespace bench

#endif  // TARVO_BENCH_FLOOR_H
