// ParamList and urlEncode.
#include "util/params.h"

#include <algorithm>

#include "util/diag.h"

namespace tarvo {
namespace {

// Builds "key=value" lists and percent-encodes values byte by byte. Pairs are added, optionally
// sorted, then joined; the choice to encode is made per pair in add, and keys and join's output
// are written as they stand.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, so the loop never reallocates.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: 0xE4 gives "%E4". A negative char would index outside kHex, hence
            // the unsigned copy.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

void ParamList::add(const std::string& key, const std::string& value, bool encode) {
    softAssert(!key.empty(), "pcszKey != NULL && *pcszKey != 0");
    m_pairs.emplace_back(key, encode && !value.empty() ? urlEncode(value) : value);
}

void ParamList::sortByKey() {
    // std::string::compare goes through char_traits<char>, which compares as
    // unsigned char: byte order, with a prefix first.
    std::stable_sort(m_pairs.begin(), m_pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.first.compare(b.first) < 0; });
}

std::string ParamList::join() const {
    std::string out;
    for (const Pair& p : m_pairs) {
        // Compares addresses, as equal pairs may repeat.
        if (&p != &m_pairs.front()) out.push_back('&');
        out += p.first;
        out.push_back('=');
        out += p.second;
    }
    return out;
}

}  // namespace tarvo
