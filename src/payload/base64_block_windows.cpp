// The Base64 block coder without OpenSSL, with EVP_EncodeBlock's and
// EVP_DecodeBlock's results.
#include <array>
#include <cstdint>

#include "payload/base64_block.h"

namespace tarvo {

namespace {

// A character's index here is its sextet: encoding indexes this string directly, and makeSextets()
// inverts it for decoding.
const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of each character; 64 for "=", 0xff for anything else.
constexpr std::array<std::uint8_t, 256> makeSextets() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = 0xff;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kLetters[i])] = static_cast<std::uint8_t>(i);
    // 64 lies outside the sextet range yet differs from 0xff, so the decoder accepts "=" and its
    // mask with 63 turns it into zero.
    table['='] = 64;
    return table;
}
constexpr std::array<std::uint8_t, 256> kSextets = makeSextets();

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int base64EncodeBlock(unsigned char* out, const unsigned char* in, int length) {
    int written = 0;
    for (int i = 0; i < length; i += 3) {
        const int left = length - i;
        // Bytes missing from a short last group stay zero: the single byte 0x4D gives sextets 19
        // and 16, then two pads, so "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16;
        if (left > 1) group |= static_cast<std::uint32_t>(in[i + 1]) << 8;
        if (left > 2) group |= in[i + 2];
        out[written++] = static_cast<unsigned char>(kLetters[(group >> 18) & 63]);
        out[written++] = static_cast<unsigned char>(kLetters[(group >> 12) & 63]);
        out[written++] = static_cast<unsigned char>(left > 1 ? kLetters[(group >> 6) & 63] : '=');
        out[written++] = static_cast<unsigned char>(left > 2 ? kLetters[group & 63] : '=');
    }
    // `out` needs one byte beyond the returned count, even for empty input.
    out[written] = '\0';
    return written;
}

int base64DecodeBlock(unsigned char* out, const unsigned char* in, int length) {
    while (length > 0 && isBlank(*in)) {
        ++in;
        --length;
    }
    while (length > 3 && isBlank(in[length - 1])) --length;
    // Checked after trimming, so blanks at the ends do not count; an all-blank text has shrunk to
    // zero and returns 0.
    if (length % 4 != 0) return -1;
    int written = 0;
    for (int i = 0; i < length; i += 4) {
        std::uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint8_t sextet = kSextets[in[i + k]];
            // Groups before the bad character are already in `out` by now.
            if (sextet == 0xff) return -1;
            group = (group << 6) | (sextet & 63);
        }
        // Padding still yields bytes: "TQ==" writes 0x4D, 0, 0 and counts 3, leaving the caller to
        // cut the surplus.
        out[written++] = static_cast<unsigned char>(group >> 16);
        out[written++] = static_cast<unsigned char>(group >> 8);
        out[written++] = static_cast<unsigned char>(group);
    }
    return written;
}

}  // namespace tarvo
