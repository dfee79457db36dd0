// Push payload benchmarks: container encode/decode against a bare Thrift
// decode of the same bytes, and the crypto helpers against OpenSSL called
// directly (the floor) and Crypto++, per message size. Ends with a summary.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Must come before arc4.h is included: it makes that header put the cipher in CryptoPP::Weak, the
// name cppRc4() uses. Without it CryptoPP::Weak::ARC4 does not compile.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/arc4.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "payload/crypto.h"
#include "payload/envelope.h"
#include "payload/serialization.h"
#include "tarvo/push.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Message sizes in bytes. The first one also decides where sealAck is registered, and the summary
// table walks the same array, so a size added here shows up in both places.
const std::size_t kSizes[] = {200, 2048, 16384};
const std::string kSecurity = "c2VjdXJpdHktdGV4dC0xNmI=";  // 20 bytes decoded
const std::string kStanzaId = "Ab3dE_17";

// The standard fixes the output of mt19937 for a given seed, so a size gets the same bytes on each
// run and figures stay comparable. Each character keeps the low 8 bits of one 32-bit draw.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(engine());
    return s;
}

// Borrows the string's storage without copying: the pointer holds until the string is changed or
// destroyed.
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The inputs of one message size, built once.
struct Inputs {
    // The order of the steps matters, as later fields are made from earlier ones: the ciphers need
    // the keys and the IV, pushText needs aesCipher, and containerBytes needs the finished
    // container.
    explicit Inputs(std::size_t size) {
        data = randomBytes(size, static_cast<unsigned>(size));
        aesKey = randomBytes(16, 1);
        iv = tarvo::PushSettings().m_actionIv;
        rc4Key = tarvo::payloadKey(kSecurity, kStanzaId);
        text = tarvo::base64Encode(data);
        aesCipher = tarvo::aesCbcEncrypt(aesKey, iv, data);
        // The same AES key in Base64, the form in which the action body helpers take it; the
        // direct OpenSSL and Crypto++ calls use the raw aesKey.
        secret = tarvo::base64Encode(aesKey);
        // Two layers over data: AES-CBC first, then RC4 and Base64. The openPayload benchmarks
        // peel them off in the reverse order.
        pushText = *tarvo::encryptPayload(rc4Key, aesCipher);

        message.id = "m-1";
        message.appId = "2882303761517";
        // Thrift writes an optional field only when its __isset flag is on, and the __set_ methods
        // turn it on along with the value. A plain assignment to such a field would leave it out
        // of the bytes.
        message.__set_packageName("com.example.app");
        message.__set_topic("news");
        tarvo::PushMessage inner;
        inner.id = "pm-1";
        inner.appId = message.appId;
        inner.payload = data;
        inner.__set_createAt(1700000000000);
        message.__set_message(inner);
        message.__set_params({{"sound", "default"}, {"badge", "1"}});
        container.action = tarvo::ActionType::SendMessage;
        container.isRequest = false;
        // The message goes in as plain serialized bytes, not encrypted, so decodeMessage can
        // decode the container and then this field with no crypto between them. The message must
        // be complete by now, since later changes to it would not reach the container.
        container.pushAction = tarvo::serializeStruct(message);
        container.__set_appid(message.appId);
        container.__set_packageName("com.example.app");
        container.target.userId = "1001";
        tarvo::PushMetaInfo meta;
        meta.id = "pm-1";
        meta.messageTs = 1700000000000;
        meta.__set_topic("news");
        container.__set_metaInfo(meta);
        containerBytes = tarvo::serializeStruct(container);
    }

    std::string data, aesKey, iv, rc4Key, text, aesCipher, secret, pushText;
    tarvo::QzPushActionSendMessage message;
    tarvo::QzPushActionContainer container;
    std::string containerBytes;
};

// Builds a size's inputs on first use and hands out the same object afterwards. The unique_ptr
// keeps its address fixed while the map grows. The map has no lock, which suits the benchmarks
// here as they are registered without extra threads.
const Inputs& inputs(std::size_t size) {
    static std::map<std::size_t, std::unique_ptr<Inputs>> s_inputs;
    auto& slot = s_inputs[size];
    if (!slot) slot = std::make_unique<Inputs>(size);
    return *slot;
}

// OpenSSL used directly: algorithms fetched once from a context with the
// legacy provider, output into reused buffers. The best the wrappers can do.
struct RawOpenSsl {
    // RC4 is served by the legacy provider and AES by the default one. Loading a provider
    // explicitly stops OpenSSL from falling back to the default, so both are loaded. A context of
    // its own keeps this setup away from the process-wide one.
    RawOpenSsl() {
        context = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(context, "default");
        OSSL_PROVIDER_load(context, "legacy");
        rc4 = EVP_CIPHER_fetch(context, "RC4", nullptr);
        aes = EVP_CIPHER_fetch(context, "AES-128-CBC", nullptr);
    }
    OSSL_LIB_CTX* context;
    EVP_CIPHER* rc4;
    EVP_CIPHER* aes;
};
const RawOpenSsl& raw() {
    // Allocated once and not deleted, so the fetched ciphers stay valid until the process ends,
    // with no destructor running among OpenSSL's own exit handlers.
    static const RawOpenSsl* s_raw = new RawOpenSsl();
    return *s_raw;
}

// RC4 is its own inverse, so this serves sealing and opening alike, and in and out may be the same
// buffer. As a stream cipher it gives n bytes for n bytes and needs no final call.
std::size_t rawRc4(const std::string& key, const unsigned char* in, std::size_t n, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The cipher is chosen without a key first, because the key length can be set only once a
    // cipher is in place and must be set before the key is read. Passing the key here would take
    // it at RC4's default length of 16 bytes.
    EVP_EncryptInit_ex2(ctx, raw().rc4, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    EVP_EncryptInit_ex2(ctx, nullptr, u8(key), nullptr, nullptr);
    EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<std::size_t>(len);
}

// PKCS padding is OpenSSL's default, so encryption rounds up to the next whole block: 200 bytes
// become 208, and 2048 become 2064 because a full block of padding is added. The output buffer
// must have room for that; decryption returns the length without padding.
std::size_t rawAes(bool encrypt, const Inputs& in, const unsigned char* from, std::size_t n,
                   unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, last = 0;
    EVP_CipherInit_ex2(ctx, raw().aes, u8(in.aesKey), u8(in.iv), encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, out, &len, from, static_cast<int>(n));
    // When encrypting, this writes the padded last block; when decrypting, it releases the block
    // that the update held back to check its padding. Either way it continues at out + len, and
    // both lengths make up the result.
    EVP_CipherFinal_ex(ctx, out + len, &last);
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<std::size_t>(len + last);
}

std::string cppAes(bool encrypt, const Inputs& in, const std::string& from) {
    std::string out;
    const auto* key = u8(in.aesKey);
    const auto* iv = u8(in.iv);
    if (encrypt) {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, 16, iv);
        // The true argument pumps the whole input through during construction, so out is complete
        // when the statement ends. Each filter owns the one passed to it, which is why the objects
        // made with new are not deleted here.
        CryptoPP::StringSource(
            from, true,
            new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    } else {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key, 16, iv);
        CryptoPP::StringSource(
            from, true,
            new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    }
    return out;
}

std::string cppRc4(const std::string& key, const std::string& from) {
    std::string out(from.size(), '\0');
    // The key schedule is set up anew on each call, as in rawRc4(): the cipher object keeps its
    // keystream position, so reusing it would continue the stream instead of starting over.
    CryptoPP::Weak::ARC4 cipher(u8(key), key.size());
    cipher.ProcessData(reinterpret_cast<unsigned char*>(&out[0]), u8(from), from.size());
    return out;
}

std::string cppBase64Encode(const std::string& from) {
    std::string out;
    // The false turns off the line breaks the encoder inserts by default, so the text has the same
    // form as the one from EVP_EncodeBlock.
    CryptoPP::StringSource(from, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string cppBase64Decode(const std::string& from) {
    std::string out;
    CryptoPP::StringSource(from, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return out;
}

// Registers "<group>/<impl>/<size>", counting `size` bytes per iteration.
template <class Body>
void add(const std::string& group, const std::string& impl, std::size_t size, Body body) {
    // SummaryReporter looks times up by this exact name, for example "rc4/ours/200", so a change
    // of the format has to be made in Finalize() as well.
    const std::string name = group + "/" + impl + "/" + std::to_string(size);
    benchmark::RegisterBenchmark(name.c_str(), [size, body](benchmark::State& state) {
        // Fetched before the loop over state, where timing starts, so building the inputs is not
        // measured.
        const Inputs& in = inputs(size);
        // The largest user is openPayload, which keeps the decoded ciphertext and the plaintext
        // side by side. For 200 bytes that is 208 + 208 = 416 at the most, within 200 * 2 + 64 =
        // 464.
        std::vector<unsigned char> buffer(size * 2 + 64);
        for (auto _ : state) benchmark::DoNotOptimize(body(in, buffer.data()));
        state.SetItemsProcessed(state.iterations());
        // The rate counts the nominal message size, whatever the body really reads or writes:
        // Base64 decoding of the 200-byte message takes in 268 characters but still counts as 200.
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    })->ComputeStatistics("min", [](const std::vector<double>& v) {
        // The library computes statistics only over repeated runs; ReportRuns() picks this one up
        // under the name "min".
        return *std::min_element(v.begin(), v.end());
    });
}

void registerCrypto(std::size_t n) {
    using B = unsigned char*;
    add("base64Encode", "ours", n, [](const Inputs& in, B) { return tarvo::base64Encode(in.data).size(); });
    add("base64Encode", "openssl", n, [](const Inputs& in, B out) {
        // EVP_EncodeBlock also writes a terminating NUL that its result does not count: 200 bytes
        // give 268 characters and take 269 bytes of the buffer.
        return EVP_EncodeBlock(out, u8(in.data), static_cast<int>(in.data.size()));
    });
    add("base64Encode", "cryptopp", n, [](const Inputs& in, B) { return cppBase64Encode(in.data).size(); });

    add("base64Decode", "ours", n, [](const Inputs& in, B) { return tarvo::base64Decode(in.text).size(); });
    add("base64Decode", "openssl", n, [](const Inputs& in, B out) {
        return EVP_DecodeBlock(out, u8(in.text), static_cast<int>(in.text.size()));
    });
    add("base64Decode", "cryptopp", n, [](const Inputs& in, B) { return cppBase64Decode(in.text).size(); });

    add("rc4", "ours", n, [](const Inputs& in, B) { return tarvo::rc4Transform(in.rc4Key, in.data).size(); });
    add("rc4", "openssl", n,
        [](const Inputs& in, B out) { return rawRc4(in.rc4Key, u8(in.data), in.data.size(), out); });
    add("rc4", "cryptopp", n, [](const Inputs& in, B) { return cppRc4(in.rc4Key, in.data).size(); });

    add("aesEncrypt", "ours", n,
        [](const Inputs& in, B) { return tarvo::aesCbcEncrypt(in.aesKey, in.iv, in.data).size(); });
    add("aesEncrypt", "openssl", n,
        [](const Inputs& in, B out) { return rawAes(true, in, u8(in.data), in.data.size(), out); });
    add("aesEncrypt", "cryptopp", n, [](const Inputs& in, B) { return cppAes(true, in, in.data).size(); });

    add("aesDecrypt", "ours", n,
        [](const Inputs& in, B) { return tarvo::aesCbcDecrypt(in.aesKey, in.iv, in.aesCipher).size(); });
    add("aesDecrypt", "openssl", n, [](const Inputs& in, B out) {
        return rawAes(false, in, u8(in.aesCipher), in.aesCipher.size(), out);
    });
    add("aesDecrypt", "cryptopp", n,
        [](const Inputs& in, B) { return cppAes(false, in, in.aesCipher).size(); });

    // Opening a received push payload: Base64, RC4, AES-CBC.
    add("openPayload", "ours", n, [](const Inputs& in, B) {
        // decryptPayload undoes Base64 and RC4, and decryptActionBody then undoes AES-CBC with the
        // Base64 form of the key.
        return tarvo::decryptActionBody(in.secret, in.iv, *tarvo::decryptPayload(in.rc4Key, in.pushText))
            .size();
    });
    add("openPayload", "openssl", n, [](const Inputs& in, B out) {
        const int decoded = EVP_DecodeBlock(out, u8(in.pushText), static_cast<int>(in.pushText.size()));
        // EVP_DecodeBlock counts the "=" padding as zero bytes. For 200 bytes the ciphertext is
        // 208, its Base64 text 280 characters, and the decoded length 210; rounding down to whole
        // AES blocks gives 208 again. At most two bytes are surplus, so no real block is lost.
        const std::size_t bytes = static_cast<std::size_t>(decoded) / 16 * 16;  // drop the "=" zeros
        rawRc4(in.rc4Key, out, bytes, out);
        // RC4 ran in place, but the plaintext goes behind the ciphertext, so the AES input and
        // output do not overlap.
        return rawAes(false, in, out, bytes, out + bytes);
    });
    add("openPayload", "cryptopp", n, [](const Inputs& in, B) {
        return cppAes(false, in, cppRc4(in.rc4Key, cppBase64Decode(in.pushText))).size();
    });
}

// The acknowledgement of the message and the container it goes out in, as
// the client fills them.
void fillAck(const Inputs& in, tarvo::QzPushActionAckMessage& ack) {
    // The same fields are assigned on each call, so an ack kept from the previous iteration ends
    // up the same as a fresh one.
    ack.id = in.container.metaInfo.id;
    ack.appId = in.container.appid;
    ack.messageTs = in.container.metaInfo.messageTs;
    ack.__set_topic(in.container.metaInfo.topic);
    ack.__set_packageName(in.container.packageName);
}

void fillAckContainer(const Inputs& in, tarvo::QzPushActionContainer& container) {
    // Leaves pushAction alone: the sealAck variants fill it with the sealed ack, and
    // ackContainerBytes() leaves it empty on purpose.
    container.action = tarvo::ActionType::AckMessage;
    container.isRequest = true;
    container.encryptAction = true;
    container.__set_appid(in.container.appid);
    container.__set_packageName(in.container.packageName);
    container.target.channelId = 5;
    container.target.userId = in.container.target.userId;
    container.target.__set_server("push.example");
    container.target.__set_resource("res-1");
    container.target.__set_isPreview(false);
}

const std::string& ackBytes(const Inputs& in) {
    // Built from the inputs of the first call and returned for later ones whatever they pass. That
    // holds because the fields fillAck() copies are the same for each message size.
    static const std::string s_bytes = [&] {
        tarvo::QzPushActionAckMessage ack;
        fillAck(in, ack);
        return tarvo::serializeStruct(ack);
    }();
    return s_bytes;
}

// The container's bytes with an empty action: what surrounds the sealed one.
const std::string& ackContainerBytes(const Inputs& in) {
    static const std::string s_bytes = [&] {
        tarvo::QzPushActionContainer container;
        fillAckContainer(in, container);
        return tarvo::serializeStruct(container);
    }();
    return s_bytes;
}

// A bare Thrift decode: the runtime's memory buffer and binary protocol.
template <class Struct>
bool bareDecode(const std::string& bytes, Struct& value) {
    // The memory buffer by default reads the given bytes in place without owning them, so bytes
    // must outlive the decode. The const_cast is there because the constructor takes a non-const
    // pointer.
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                                  static_cast<uint32_t>(bytes.size()));
    TBinaryProtocol protocol(buffer);
    // Thrift reports malformed input by throwing, so reaching the return means success. The
    // constant true lets calls be chained with && like deserializeStruct().
    value.read(&protocol);
    return true;
}

void registerMessages(std::size_t n) {
    using B = unsigned char*;
    // What sending does: the action, then the container around it.
    add("encodeMessage", "ours", n, [](const Inputs& in, B) {
        // The container and both byte strings are created anew in each iteration, so their
        // allocations are part of the measured time.
        tarvo::QzPushActionContainer container;
        container.action = tarvo::ActionType::SendMessage;
        container.__set_appid(in.container.appid);
        container.__set_packageName(in.container.packageName);
        container.target.userId = in.container.target.userId;
        container.pushAction = tarvo::serializeStruct(in.message);
        return tarvo::serializeStruct(container).size();
    });
    // Sealing one acknowledgement (its size does not follow the message's):
    // the ack's bytes, AES-CBC, the container, RC4 and Base64 into the text.
    // "ours" is what the client does, in storage it reuses; "returning" the
    // same through the forms that return fresh strings; the floor is OpenSSL
    // on the same bytes into a reused buffer.
    if (n == kSizes[0]) {
        add("sealAck", "ours", n, [](const Inputs& in, B) {
            // These keep their capacity between iterations, so after the first one the strings can
            // be refilled without growing. The steps must keep their order: the sealed action has
            // to be in the container before the container is serialized.
            thread_local tarvo::QzPushActionAckMessage ack;
            thread_local tarvo::QzPushActionContainer container;
            thread_local std::string body, bytes, text;
            fillAck(in, ack);
            tarvo::serializeStructInto(ack, body);
            fillAckContainer(in, container);
            tarvo::encryptActionBodyInto(in.secret, in.iv, body, container.pushAction);
            tarvo::serializeStructInto(container, bytes);
            // Sized beforehand because encryptPayloadTo gets a bare pointer and cannot grow the
            // string.
            text.resize(tarvo::base64EncodedSize(bytes.size()));
            return tarvo::encryptPayloadTo(in.rc4Key, bytes, text.data()) ? text.size() : 0;
        });
        add("sealAck", "returning", n, [](const Inputs& in, B) {
            tarvo::QzPushActionAckMessage ack;
            fillAck(in, ack);
            tarvo::QzPushActionContainer container;
            fillAckContainer(in, container);
            container.pushAction = tarvo::encryptActionBody(in.secret, in.iv, tarvo::serializeStruct(ack));
            return tarvo::encryptPayload(in.rc4Key, tarvo::serializeStruct(container))->size();
        });
        add("sealAck", "openssl", n, [](const Inputs& in, B) {
            // The ack's layers need more room than the message's buffer.
            thread_local std::vector<unsigned char> buffer(4096);
            unsigned char* out = buffer.data();
            const std::string& action = ackBytes(in);
            const std::size_t sealed = rawAes(true, in, u8(action), action.size(), out);
            // The container's other fields are copied around the sealed action.
            const std::string& shell = ackContainerBytes(in);
            unsigned char* container = out + sealed;
            std::copy(shell.begin(), shell.end(), container);
            rawRc4(in.rc4Key, container, shell.size() + sealed, container);
            // Base64 output is a third longer than its input, so it goes into the free space
            // behind the container rather than over it.
            return static_cast<std::size_t>(EVP_EncodeBlock(container + shell.size() + sealed, container,
                                                            static_cast<int>(shell.size() + sealed)));
        });
    }
    add("decodeMessage", "ours", n, [](const Inputs& in, B) {
        tarvo::QzPushActionContainer container;
        tarvo::QzPushActionSendMessage message;
        // The inner message is decoded from the field the first call has just filled; && skips it
        // if the container did not decode.
        return tarvo::deserializeStruct(in.containerBytes, container) &&
               tarvo::deserializeStruct(container.pushAction, message);
    });
    add("decodeMessage", "bare", n, [](const Inputs& in, B) {
        tarvo::QzPushActionContainer container;
        tarvo::QzPushActionSendMessage message;
        return bareDecode(in.containerBytes, container) && bareDecode(container.pushAction, message);
    });
}

// Console output as usual, then ratio lines: ours against the floor/peers.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the fastest repetition stands for the
        // benchmark: on a shared machine noise only ever adds time.
        for (const Run& run : runs) {
            // A run that reported an error has no usable time; leaving it out makes the summary
            // treat it as not measured.
            if (run.error_occurred) continue;
            // The run name carries no aggregate suffix, so the single runs and their minimum land
            // under the same key.
            const std::string name = run.run_name.str();
            // The adjusted time is per iteration in the run's display unit, and the multiplier is
            // that unit's count per second. A time of 250 us gives 250 * 1e9 / 1e6 = 250000 ns.
            const double ns =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                m_ns[name] = ns;
                // Once a minimum is stored, single runs no longer replace it. Without repetitions
                // no minimum comes, and the time of the plain run stands.
                m_fromMin[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !m_fromMin[name]) {
                m_ns[name] = ns;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-14s %6s %12s %10s %14s %14s\n", "operation", "size", "ours ops/s", "ours MB/s",
                    "ours/floor", "cryptopp/ours");
        const char* groups[] = {"base64Encode", "base64Decode",  "rc4",           "aesEncrypt", "aesDecrypt",
                                "openPayload",  "encodeMessage", "decodeMessage", "sealAck"};
        for (const char* group : groups) {
            for (std::size_t n : kSizes) {
                const std::string base = std::string(group) + "/";
                const std::string size = "/" + std::to_string(n);
                const double ours = time(base + "ours" + size);
                // Zero means not measured: excluded by a filter, failed, or not registered, as
                // sealAck is for the larger sizes. Such rows are left out.
                if (ours <= 0) continue;
                // A group has an "openssl" or a "bare" entry, not both, and the missing one reads
                // as 0, so the maximum picks the one that exists. encodeMessage has neither and
                // shows "-".
                const double floor = std::max(time(base + "openssl" + size), time(base + "bare" + size));
                const double peer = time(base + "cryptopp" + size);
                // Times are in ns and megabytes are decimal: 200 bytes in 400 ns make 2500000
                // ops/s and 500 MB/s. In the ratios of times, ours/floor above 1 means slower than
                // the floor, while cryptopp/ours above 1 means faster than Crypto++.
                std::printf("%-14s %6zu %12.0f %10.1f %14s %14s\n", group, n, 1e9 / ours,
                            double(n) * 1e9 / ours / 1e6, ratio(ours, floor).c_str(),
                            ratio(peer, ours).c_str());
            }
        }
    }

private:
    double time(const std::string& name) const {
        // Uses find() rather than operator[], so asking for an unmeasured name does not add an
        // entry.
        auto it = m_ns.find(name);
        return it == m_ns.end() ? 0 : it->second;
    }
    static std::string ratio(double a, double b) {
        // Catches the 0 of an unmeasured side, which also keeps the division defined; otherwise
        // 300 against 200 prints as "1.50x".
        if (a <= 0 || b <= 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", a / b);
        return text;
    }

    std::map<std::string, double> m_ns;
    std::map<std::string, bool> m_fromMin;
};

}  // namespace

int main(int argc, char** argv) {
    for (std::size_t n : kSizes) registerMessages(n);
    for (std::size_t n : kSizes) registerCrypto(n);
    // Takes the flags it knows out of argv, so the check after it sees just the leftovers and must
    // follow it.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
