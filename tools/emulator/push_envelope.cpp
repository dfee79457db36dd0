// Outer and inner layers of push actions on the server side.
#include "emulator/push_envelope.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>

#include "emulator/push_crypto.h"
#include "emulator/xmpp_writer.h"

namespace emulator {
namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Turns push actions into stanza text and back, in two layers. Outgoing, encodeStruct makes Thrift
// bytes, sealAction encrypts an action, and containerStanza encodes the container around it,
// applies RC4 and writes Base64 into the message. Incoming, openMessageStanza undoes the outer
// layer and openAction the inner one. Decoding goes through CheckedProtocol, which refuses type
// bytes missing from the list here, such as 5 and 7, and counts that the remaining input cannot
// hold. Both ends must use the same stanza id, since it is part of the RC4 key.
bool knownType(std::int8_t type) {
    switch (type) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
            return true;
        default:
            return false;
    }
}

// The binary protocol that checks every type byte before it becomes a TType
// (the stock reader casts any byte, which is undefined for most values) and
// every container count against the bytes that remain.
class CheckedProtocol : public apache::thrift::protocol::TBinaryProtocolT<TMemoryBuffer> {
public:
    // The same limit bounds strings and containers. The raw pointer stays valid because the base
    // class holds the shared buffer for as long as this reader lives.
    CheckedProtocol(std::shared_ptr<TMemoryBuffer> buffer, std::int32_t limit)
        : TBinaryProtocolT<TMemoryBuffer>(buffer, limit, limit, false, true), m_buffer(buffer.get()) {}

    // The stock skip calls the reader's own functions directly; going through
    // the virtual interface keeps the checks below on that path too.
    uint32_t skip_virt(TType type) override {
        return apache::thrift::protocol::skip(static_cast<apache::thrift::protocol::TProtocol&>(*this), type);
    }
    // The stop marker is a lone type byte with no id after it; reading one would consume bytes of
    // whatever follows the structure.
    uint32_t readFieldBegin_virt(std::string&, TType& fieldType, int16_t& fieldId) override {
        uint32_t n = readType(fieldType);
        fieldId = 0;
        if (fieldType != apache::thrift::protocol::T_STOP) n += readI16(fieldId);
        return n;
    }
    uint32_t readMapBegin_virt(TType& keyType, TType& valueType, uint32_t& size) override {
        uint32_t n = readType(keyType);
        n += readType(valueType);
        // An entry has a key and a value, hence two parts: with 3 bytes left, a count of 2 needs
        // at least 4 and is refused.
        return n + readCount(size, 2);
    }
    uint32_t readListBegin_virt(TType& elementType, uint32_t& size) override {
        return readType(elementType) + readCount(size, 1);
    }
    uint32_t readSetBegin_virt(TType& elementType, uint32_t& size) override {
        return readType(elementType) + readCount(size, 1);
    }

private:
    uint32_t readType(TType& type) {
        std::int8_t raw = 0;
        const uint32_t n = readByte(raw);
        if (!knownType(raw)) throw TProtocolException(TProtocolException::INVALID_DATA, "unknown type");
        type = static_cast<TType>(raw);
        return n;
    }
    // Every element takes at least one byte per part.
    uint32_t readCount(uint32_t& size, std::uint64_t partsPerElement) {
        std::int32_t raw = 0;
        const uint32_t n = readI32(raw);
        if (raw < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
        // Widened to 64 bits before the product, since the largest 32-bit count doubled would not
        // fit in a signed 32-bit value.
        if (std::uint64_t(raw) * partsPerElement > m_buffer->available_read())
            throw TProtocolException(TProtocolException::SIZE_LIMIT);
        size = static_cast<uint32_t>(raw);
        return n;
    }

    TMemoryBuffer* m_buffer;
};

}  // namespace

std::string encodeStruct(const apache::thrift::TBase& value) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

bool decodeStruct(const std::string& bytes, apache::thrift::TBase& value) {
    // The buffer and the reader's limits take 32-bit sizes, so longer input is refused before the
    // casts below could cut its length.
    if (bytes.empty() || bytes.size() > 0x7fffffff) return false;
    try {
        // COPY makes the buffer take its own copy, so the const_cast never leads to a write into
        // the caller's string.
        auto buffer =
            std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                            static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY);
        // No string or container can be longer than the whole input, which makes its size a
        // sufficient limit.
        CheckedProtocol protocol(buffer, static_cast<std::int32_t>(bytes.size()));
        value.read(&protocol);
        return true;
    } catch (...) {
        return false;
    }
}

// The result is raw bytes, not text: security "AQI=" with id "7" gives the bytes 1 and 2, then
// "_7", four in all. RC4 takes at most 256 bytes, which leaves 255 for the decoded security and
// the id together.
std::string payloadKey(const std::string& security, const std::string& stanzaId) {
    return fromBase64(security) + "_" + stanzaId;
}

std::optional<std::string> containerStanza(const tarvo::QzPushActionContainer& container,
                                           const std::string& security, const std::string& stanzaId,
                                           const std::string& to, const std::string& from) {
    const auto sealed = rc4Apply(payloadKey(security, stanzaId), encodeStruct(container));
    if (!sealed) return std::nullopt;
    return XmlOut("message")
        .attr("to", to)
        .attr("from", from)
        .attr("id", stanzaId)
        .attr("type", "push")
        .attr("chid", "5")
        .attr("s", "1")
        .child(XmlOut("s").text(toBase64(*sealed)))
        .str();
}

// `why` is written on failure only, so a caller should read it just when the result is empty.
std::optional<tarvo::QzPushActionContainer> openMessageStanza(const XmlElement& message,
                                                              const std::string& security, std::string& why) {
    const XmlElement* payload = message.child("s");
    if (!payload) {
        why = "message without s";
        return std::nullopt;
    }
    std::string bytes = fromBase64(payload->text);
    // The attribute s marks the encryption, while the child element s holds the payload. With
    // another value the decoded bytes are taken as the container itself.
    if (message.attribute("s") == "1") {
        auto opened = rc4Apply(payloadKey(security, message.attribute("id")), bytes);
        if (!opened) {
            why = "payload key of a bad length";
            return std::nullopt;
        }
        bytes = std::move(*opened);
    }
    tarvo::QzPushActionContainer container;
    // RC4 has no check of its own: a wrong security text or id still gives bytes, and the mistake
    // shows up here at the earliest.
    if (!decodeStruct(bytes, container)) {
        why = "container does not decode";
        return std::nullopt;
    }
    return container;
}

// The decoded secret must be 16, 24 or 32 bytes long. Padding is added even to whole blocks, so a
// 16-byte body becomes 32 bytes.
std::optional<std::string> sealAction(const std::string& regSecret, const std::string& iv,
                                      const std::string& body) {
    return aesEncrypt(fromBase64(regSecret), iv, body);
}

// `body` is the raw ciphertext from the container, without Base64. An empty result covers a bad
// key length, IV, body length or padding alike.
std::optional<std::string> openAction(const std::string& regSecret, const std::string& iv,
                                      const std::string& body) {
    return aesDecrypt(fromBase64(regSecret), iv, body);
}

}  // namespace emulator
