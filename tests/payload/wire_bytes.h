// Test helpers: hex conversion and a builder that hand-assembles Thrift binary
// protocol bytes, so decoding is checked against bytes our serializer never made.
#ifndef TARVO_TESTS_PAYLOAD_WIRE_BYTES_H
#define TARVO_TESTS_PAYLOAD_WIRE_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::test {

// Turns hex text into bytes and back, and builds binary-protocol messages piece by piece. The
// larger writers rest on the smaller ones: a typed field calls field() for its header, then text()
// or a big-endian writer, and these end in byte() or raw(), which append to one buffer. Pieces go
// out in the order they are chained, so the caller picks the field order and closes a message with
// stop(). Nothing is validated, which lets tests build malformed input too.
inline std::string fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::string bytes;
    // -1 means no digit is waiting. A first digit is held here until its partner arrives, so
    // blanks may even split a pair, and a leftover digit is caught after the loop.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            bytes.push_back(static_cast<char>(high * 16 + nibble(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

inline std::string toHex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Reading as unsigned char keeps both indexes in 0 to 15: 0xff gives 15 and 15, while a signed
    // char of -1 would index before the table.
    for (unsigned char b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// Thrift type codes of the wire format.
enum WireType : std::uint8_t {
    kStop = 0,
    kBool = 2,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kMap = 13,
    kList = 15
};

// Appends binary-protocol pieces: field headers, big-endian numbers, length-
// prefixed strings, map and list headers. Nested structs are a field header
// of type kStruct, their fields, then stop().
class Wire {
public:
    Wire& byte(std::uint8_t b) {
        m_bytes.push_back(static_cast<char>(b));
        return *this;
    }
    // The high part goes first: 0x0102 becomes 01 02, and the wider writers split down to this
    // one.
    Wire& be16(std::uint16_t v) { return byte(v >> 8).byte(v & 0xff); }
    Wire& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xffff); }
    Wire& be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)).be32(v & 0xffffffffu); }
    Wire& raw(std::string_view bytes) {
        m_bytes.append(bytes.data(), bytes.size());
        return *this;
    }
    // The prefix counts the bytes of s and not itself, so "app" becomes 00 00 00 03 61 70 70.
    Wire& text(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())).raw(s); }

    // A negative id goes out as two's complement: -3 becomes ff fd.
    Wire& field(WireType type, std::int16_t id) { return byte(type).be16(static_cast<std::uint16_t>(id)); }
    Wire& i32(std::int16_t id, std::int32_t v) { return field(kI32, id).be32(static_cast<std::uint32_t>(v)); }
    Wire& i64(std::int16_t id, std::int64_t v) { return field(kI64, id).be64(static_cast<std::uint64_t>(v)); }
    Wire& boolean(std::int16_t id, bool v) { return field(kBool, id).byte(v ? 1 : 0); }
    Wire& string(std::int16_t id, std::string_view s) { return field(kString, id).text(s); }
    Wire& structBegin(std::int16_t id) { return field(kStruct, id); }
    Wire& map(std::int16_t id, std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
        field(kMap, id).byte(kString).byte(kString).be32(static_cast<std::uint32_t>(entries.size()));
        // Entries keep the caller's order and duplicates, so a repeated key can reach the decoder.
        for (const auto& [key, value] : entries) text(key).text(value);
        return *this;
    }
    Wire& list(std::int16_t id, std::initializer_list<std::string_view> elements) {
        field(kList, id).byte(kString).be32(static_cast<std::uint32_t>(elements.size()));
        for (std::string_view element : elements) text(element);
        return *this;
    }
    Wire& stop() { return byte(kStop); }

    // A Target with the five fields as the client writes them.
    Wire& target(std::int16_t id, std::int64_t channel, std::string_view user, std::string_view server,
                 std::string_view resource, bool preview) {
        return structBegin(id)
            .i64(1, channel)
            .string(2, user)
            .string(3, server)
            .string(4, resource)
            .boolean(5, preview)
            .stop();
    }

    // Refers into the builder, so a result that must outlive a temporary Wire has to be copied.
    const std::string& bytes() const { return m_bytes; }
    operator std::string_view() const { return m_bytes; }

private:
    std::string m_bytes;
};

}  // namespace tarvo::test

#endif  // TARVO_TESTS_PAYLOAD_WIRE_BYTES_H
