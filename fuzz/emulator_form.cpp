// Fuzzes the emulator's form and query decoding (percentDecode, parseForm):
// the raw input is decoded for crashes and bounds, and a map built from the
// input, percent-encoded by the harness, must decode to the same map.
//
// Input: the bytes; '\x01' separates a name from its value and '\x02' one
// pair from the next for the round trip.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "emulator/http_server.h"
#include "fuzz_support.h"

namespace {

// Every byte but the unreserved ones as %XX, in both letter cases in turn,
// and the space sometimes as '+', so that both decodings are reached.
std::string encode(const std::string& text) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    std::string out;
    std::size_t n = 0;
    for (const char raw : text) {
        const unsigned char c = static_cast<unsigned char>(raw);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && n % 2 == 0) {
            out.push_back('+');
        } else {
            const char* hex = n % 2 == 0 ? kUpper : kLower;
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
        ++n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = emulator::percentDecode(text);
    if (decoded.size() > text.size())
        fuzzsupport::invariantFailed("decoding never grows the text", text, decoded);
    for (const auto& entry : emulator::parseForm(text)) {
        if (entry.first.size() + entry.second.size() > text.size())
            fuzzsupport::invariantFailed("a decoded pair is no longer than the form", text, entry.first);
    }

    std::map<std::string, std::string> expected;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\x02', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const std::size_t split = pair.find('\x01');
        const std::string name = pair.substr(0, split);
        if (!name.empty())
            expected[name] = split == std::string::npos ? std::string() : pair.substr(split + 1);
        start = end + 1;
    }
    std::string form;
    for (const auto& entry : expected) {
        if (!form.empty()) form += '&';
        form += encode(entry.first) + "=" + encode(entry.second);
    }
    const auto got = emulator::parseForm(form);
    if (got != expected) {
        std::string seen;
        for (const auto& entry : got) seen += entry.first + "=" + entry.second + "&";
        fuzzsupport::invariantFailed("an encoded form decodes to what was encoded", form, seen);
    }
    for (const auto& entry : expected) {
        if (emulator::percentDecode(encode(entry.second)) != entry.second)
            fuzzsupport::invariantFailed("percentDecode undoes the encoding", entry.second,
                                         emulator::percentDecode(encode(entry.second)));
    }
    return 0;
}
