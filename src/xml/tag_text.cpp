// The character rule, escaping, number and table helpers, and the byte
// searches the parser uses to take whole runs of text at once. The searches
// look at 16 bytes per step where SSE2 is available (every x86-64 machine) and
// fall back to plain loops elsewhere.
#include "xml/tag_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define TARVO_XML_SSE2 1
#endif

namespace xmpp {

namespace {

struct ByteTables {
    std::array<bool, 256> valid{};    // allowed by the character rule
    std::array<bool, 256> special{};  // written as an entity
};

// Built at compile time, so any static initialiser elsewhere may use them.
constexpr ByteTables makeTables() {
    ByteTables t{};
    for (int b = 0; b < 256; ++b)
        t.valid[b] =
            b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0xBF) || (b >= 0xC2 && b <= 0xF4);
    t.special['&'] = t.special['<'] = t.special['>'] = t.special['\''] = t.special['"'] = true;
    return t;
}

constexpr ByteTables s_tables = makeTables();

inline int lowestBit(unsigned mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int n = 0;
    while (!(mask & 1u)) {
        mask >>= 1;
        ++n;
    }
    return n;
#endif
}

}  // namespace

bool isValidXmlText(std::string_view text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
#ifdef TARVO_XML_SSE2
    // A block is plainly valid when every byte lies in 0x20-0xBF, i.e. when
    // (byte - 0x20) is at most 0x9F; other blocks get the exact table.
    const __m128i offset = _mm_set1_epi8(0x20);
    const __m128i top = _mm_set1_epi8(static_cast<char>(0x9F));
    while (end - p >= 16) {
        __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), offset);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top)) != 0xFFFF) {
            for (int i = 0; i < 16; ++i)
                if (!s_tables.valid[p[i]]) return false;
        }
        p += 16;
    }
#endif
    // Eight bytes at a time: plainly valid unless some byte is below 0x20 or
    // at least 0xC0 (both top bits set).
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((((w - kOnes * 0x20) & ~w) | (w & (w << 1))) & kHighs) {
            for (int i = 0; i < 8; ++i)
                if (!s_tables.valid[p[i]]) return false;
        }
        p += 8;
    }
    for (; p < end; ++p)
        if (!s_tables.valid[*p]) return false;
    return true;
}

bool isXmlCharText(std::string_view text) {
    if (!isValidXmlText(text)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // The byte rule has refused 0xC0, 0xC1 and 0xF5-0xFF already; a lone
        // continuation byte is left.
        int length;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0xC2) return false;
        if (lead < 0xE0) {
            length = 2;
        } else if (lead < 0xF0) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // shorter forms exist
            if (lead == 0xED) high = 0x9F;  // U+D800-U+DFFF
        } else {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // shorter forms exist
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        }
        if (end - p < length || p[1] < low || p[1] > high) return false;
        for (int i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF).
        if (lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return false;
        p += length;
    }
    return true;
}

const char* scanRun(const char* begin, const char* end, char a, char b, char c, bool& plain) {
#ifdef TARVO_XML_SSE2
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    const __m128i offset = _mm_set1_epi8(0x20);
    const __m128i top = _mm_set1_epi8(static_cast<char>(0x9F));
    while (end - begin >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
        __m128i shifted = _mm_sub_epi8(v, offset);
        unsigned odd =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(shifted, top), top))) &
            0xFFFFu;
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask) {
            if (odd & ((mask & (0u - mask)) - 1u)) plain = false;
            return begin + lowestBit(mask);
        }
        if (odd) plain = false;
        begin += 16;
    }
#endif
    for (; begin < end; ++begin) {
        const char ch = *begin;
        if (ch == a || ch == b || ch == c) return begin;
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u > 0xBF) plain = false;
    }
    return end;
}

void appendEscaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p < end; ++p) {
        if (!s_tables.special[static_cast<unsigned char>(*p)]) continue;
        out.append(run, p);
        switch (*p) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += "&quot;";
                break;
        }
        run = p + 1;
    }
    out.append(run, end);
}

void appendAttribute(std::string& out, const char* name, const std::string& value) {
    if (value.empty() || !isValidXmlText(value)) return;
    out += ' ';
    out += name;
    out += "='";
    appendEscaped(out, value);
    out += '\'';
}

void appendTextChild(std::string& out, const char* name, const std::string& text) {
    out += '<';
    out += name;
    if (text.empty() || !isValidXmlText(text)) {
        out += "/>";
        return;
    }
    out += '>';
    appendEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

int lookupIndex(std::string_view text, const char* const table[], int count, int fallback) {
    for (int i = 0; i < count; ++i)
        if (table[i] && text == table[i]) return i;
    return fallback >= 0 ? fallback : count;
}

std::string lookupText(int index, const char* const table[], int count, const std::string& fallback) {
    if (index >= 0 && index < count && table[index]) return table[index];
    return fallback;
}

std::string intToString(long long value, int base) {
    if (base < 2 || base > 16 || value == 0) return "0";
    static const char s_digits[] = "0123456789ABCDEF";
    // Work on the magnitude as unsigned so the most negative value is fine.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char buffer[72];
    char* p = buffer + sizeof(buffer);
    while (magnitude) {
        *--p = s_digits[magnitude % static_cast<unsigned>(base)];
        magnitude /= static_cast<unsigned>(base);
    }
    if (value < 0) *--p = '-';
    return std::string(p, buffer + sizeof(buffer));
}

}  // namespace xmpp
