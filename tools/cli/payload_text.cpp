// The CLI's byte-exact payload helpers.
#include "payload_text.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "host_options.h"

namespace cli {

// Checks and loads payload bytes without altering them. isUtf8 walks the text one character at a
// time: the lead byte tells how many continuation bytes follow, and the decoded value is then
// checked against the ranges; an empty text passes.
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
            cp = cp << 6 | (d & 0x3F);
        }
        // Refuses E0 80 80 (overlong), ED A0 80 (surrogate D800) and F4 90 80 80 (110000).
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string readBytes(const std::string& path, const std::string& what) {
    std::ostringstream bytes;
    if (path == "-") {
        bytes << std::cin.rdbuf();
        if (std::cin.bad()) throw UsageError("cannot read the " + what + " from standard input");
        return bytes.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the " + what + " '" + path + "'");
    // An empty file yields an empty string, not an error.
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace cli
