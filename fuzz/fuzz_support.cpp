// Shared pieces of the fuzz targets.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "tarvo/push.h"

namespace fuzzsupport {
namespace {

// Ignores its context argument, which is why quietDiagnostics can register it with a null one.
void dropLine(const char*, std::size_t, void*) {}

}  // namespace

void quietDiagnostics() {
    if (std::getenv("TARVO_FUZZ_VERBOSE") == nullptr) tarvo::setDiagnosticSink(&dropLine, nullptr);
}

std::string printable(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The cap counts input bytes, not output: 2000 unprintable bytes become 8000 characters, plus
    // the dots.
    const std::size_t n = bytes.size() < 2000 ? bytes.size() : 2000;
    for (std::size_t i = 0; i < n; ++i) {
        // Where char is signed, byte 0xe9 would be negative and c >> 4 would index before kHex.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Doubled so that a literal backslash in the input can't be mistaken for an escaped byte.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            // Newline gives \x0a; escaping NUL also keeps %s in invariantFailed from stopping
            // early.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (n < bytes.size()) out += "...";
    return out;
}

void invariantFailed(const char* what, std::string_view expected, std::string_view actual) {
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n  expected: %s\n  actual:   %s\n", what,
                 printable(expected).c_str(), printable(actual).c_str());
    // abort need not flush stdio buffers, so the report goes out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzzsupport
