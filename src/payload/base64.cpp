// Base64 on a block coder (base64_block.h): single-line encoding, tolerant
// decoding.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "payload/base64_block.h"
#include "payload/crypto.h"

namespace tarvo {

namespace {

// The block coder takes int lengths: longer texts go in
// pieces (multiples of 3 input bytes and 4 characters, so groups never split).
constexpr std::size_t kEncodePiece = std::size_t(3) << 28;
constexpr std::size_t kDecodePiece = std::size_t(4) << 28;

constexpr std::array<bool, 256> makeAlphabet() {
    std::array<bool, 256> alphabet{};
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const char* c = letters; *c != '\0'; ++c) alphabet[static_cast<unsigned char>(*c)] = true;
    return alphabet;
}
constexpr std::array<bool, 256> kAlphabet = makeAlphabet();

bool inAlphabet(char c) { return kAlphabet[static_cast<unsigned char>(c)]; }

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytesOf(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Decodes text that consists of alphabet characters followed by any number of
// "=" into `out`. Returns false when anything else appears (`out` is then
// meaningless), so that the caller can strip the foreign characters first.
// The block coder decodes "=" as a zero sextet and silently strips leading
// and trailing blanks; both would shift or corrupt groups, hence the checks.
bool decodeClean(std::string_view text, std::string& out) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    const std::string_view body = text.substr(0, end);
    if (std::memchr(body.data(), '=', body.size()) != nullptr) return false;

    const std::size_t tail = body.size() % 4;
    const std::size_t length = body.size() / 4 * 3 + (tail > 1 ? tail - 1 : 0);
    // Correctly padded text (the usual case) decodes in one pass, "=" as
    // zero sextets whose bytes are then cut off; otherwise the short last
    // group is completed by hand.
    const bool padded = tail > 1 && text.size() == body.size() + 4 - tail;
    const std::size_t groups = padded ? text.size() : body.size() - tail;
    out.assign(groups / 4 * 3, '\0');
    std::size_t written = 0;
    for (std::size_t done = 0; done < groups;) {
        const std::size_t piece = std::min(groups - done, kDecodePiece);
        const int produced =
            base64DecodeBlock(bytesOf(out) + written, bytesOf(text.data() + done), static_cast<int>(piece));
        if (produced != static_cast<int>(piece / 4 * 3)) return false;
        written += static_cast<std::size_t>(produced);
        done += piece;
    }
    if (padded || tail == 0) {
        out.resize(length);
        return true;
    }
    if (tail == 1) return inAlphabet(body.back());
    char group[4] = {'A', 'A', 'A', 'A'};
    std::memcpy(group, body.data() + body.size() - tail, tail);
    unsigned char bytes[3];
    if (base64DecodeBlock(bytes, bytesOf(group), 4) != 3) return false;
    out.append(reinterpret_cast<const char*>(bytes), tail - 1);
    return true;
}

}  // namespace

std::string base64Encode(std::string_view data) {
    std::string text;
    base64EncodeInto(data, text);
    return text;
}

void base64EncodeInto(std::string_view data, std::string& text) {
    text.resize(base64EncodedSize(data.size()));
    // The byte after the text is the string's own terminator.
    base64EncodeTo(data, text.data());
}

void base64EncodeTo(std::string_view data, char* text) {
    // Each call writes a terminating NUL after its output: the next piece
    // overwrites it, and the byte after the last one is put back.
    unsigned char* out = reinterpret_cast<unsigned char*>(text);
    const char after = text[base64EncodedSize(data.size())];
    std::size_t written = 0;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t piece = std::min(data.size() - done, kEncodePiece);
        written += static_cast<std::size_t>(
            base64EncodeBlock(out + written, bytesOf(data.data() + done), static_cast<int>(piece)));
        done += piece;
    }
    text[base64EncodedSize(data.size())] = after;
}

void base64DecodeInto(std::string_view text, std::string& data) {
    if (text.empty()) {
        data.clear();
        return;
    }
    if (decodeClean(text, data)) return;
    std::string significant;
    significant.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(significant), inAlphabet);
    decodeClean(significant, data);  // only alphabet characters left: cannot fail
}

std::string base64Decode(std::string_view text) {
    std::string data;
    base64DecodeInto(text, data);
    return data;
}

}  // namespace tarvo
