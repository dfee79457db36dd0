// The tools' JSON writers and their strict reader.
#include "emulator/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "util/json_tree.h"

namespace emulator {
namespace {

// The length of the valid UTF-8 sequence at `i` (and its code point), or 0.
std::size_t utf8Sequence(const std::string& s, std::size_t i, std::uint32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) return 0;
        codePoint = (codePoint << 6) | (c & 0x3f);
    }
    return length;
}

void appendEscape(std::string& out, std::uint32_t unit) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit));
    out += text;
}

// `ascii`: characters past ASCII as escapes; otherwise bytes as they are.
void writeString(std::string& out, const std::string& s, bool ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    appendEscape(out, c);
                } else if (c < 0x80 || !ascii) {
                    out += static_cast<char>(c);
                } else {
                    std::uint32_t codePoint = 0;
                    const std::size_t length = utf8Sequence(s, i, codePoint);
                    if (length == 0) {
                        appendEscape(out, 0xfffd);
                    } else if (codePoint >= 0x10000) {
                        codePoint -= 0x10000;
                        appendEscape(out, 0xd800 + (codePoint >> 10));
                        appendEscape(out, 0xdc00 + (codePoint & 0x3ff));
                    } else {
                        appendEscape(out, codePoint);
                    }
                    if (length > 1) i += length - 1;
                }
        }
        ++i;
    }
    out += '"';
}

void writeScalar(std::string& out, const JsonValue& value, bool ascii) {
    switch (value.type()) {
        case JsonValue::value_t::string:
            writeString(out, value.get_ref<const std::string&>(), ascii);
            break;
        case JsonValue::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case JsonValue::value_t::number_integer:
            out += std::to_string(value.get<JsonValue::number_integer_t>());
            break;
        case JsonValue::value_t::number_unsigned:
            out += std::to_string(value.get<JsonValue::number_unsigned_t>());
            break;
        case JsonValue::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) {
                out += "null";
                break;
            }
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", number);
            std::string digits(text);
            std::replace(digits.begin(), digits.end(), ',', '.');  // a host's locale may write a comma
            if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
            out += digits;
            break;
        }
        default:
            out += "null";
    }
}

void writeLine(std::string& out, const JsonValue& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& member : value.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, member.key(), true);
            out += ':';
            writeLine(out, member.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const JsonValue& element : value) {
            if (!first) out += ',';
            first = false;
            writeLine(out, element);
        }
        out += ']';
    } else {
        writeScalar(out, value, true);
    }
}

void newLine(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
}

// `out` ends where the value starts: after "name" : or at a line's indent.
void writeIndented(std::string& out, const JsonValue& value, std::size_t depth, bool afterName) {
    const bool container = value.is_object() || value.is_array();
    if (!container || value.empty()) {
        if (value.is_object())
            out += "{}";
        else if (value.is_array())
            out += "[]";
        else
            writeScalar(out, value, false);
        return;
    }
    if (afterName) newLine(out, depth);
    out += value.is_object() ? '{' : '[';
    bool first = true;
    if (value.is_object()) {
        for (const auto& member : value.items()) {
            if (!first) out += ',';
            first = false;
            newLine(out, depth + 1);
            writeString(out, member.key(), false);
            out += " : ";
            writeIndented(out, member.value(), depth + 1, true);
        }
    } else {
        for (const JsonValue& element : value) {
            if (!first) out += ',';
            first = false;
            newLine(out, depth + 1);
            writeIndented(out, element, depth + 1, false);
        }
    }
    newLine(out, depth);
    out += value.is_object() ? '}' : ']';
}

// True when nlohmann's reader takes the string's bytes: valid UTF-8 and no
// raw control character.
bool readerTakes(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, i, codePoint);
        if (length == 0 || i + length > to) return false;
        i += length;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readUnit(const std::string& text, std::size_t at, std::uint32_t& unit) {
    if (at + 4 > text.size()) return false;
    unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hexValue(text[at + k]);
        if (digit < 0) return false;
        unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The value of the string literal text[from, to) (inside the quotes), its
// escapes read as JSON reads them; false for a bad escape.
bool decodeString(const std::string& text, std::size_t from, std::size_t to, std::string& out) {
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= to) return false;
        switch (text[i]) {
            case '"':
            case '\\':
            case '/':
                out += text[i];
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (i + 4 >= to || !readUnit(text, i + 1, unit)) return false;
                i += 4;
                if (unit >= 0xdc00 && unit <= 0xdfff) return false;
                if (unit >= 0xd800 && unit <= 0xdbff) {
                    std::uint32_t low = 0;
                    if (i + 6 >= to || text[i + 1] != '\\' || text[i + 2] != 'u' ||
                        !readUnit(text, i + 3, low) || low < 0xdc00 || low > 0xdfff)
                        return false;
                    i += 6;
                    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                }
                appendUtf8(out, unit);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// The text nlohmann's reader is given: every string literal it would refuse
// for its bytes is blanked to "" (spaces keep the positions), its value kept
// in `values` at the literal's ordinal.
std::string blankRawStrings(const std::string& text,
                            std::vector<std::pair<std::size_t, std::string>>& values) {
    std::string out(text);
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) break;  // unterminated: the reader reports it
        std::string value;
        if (!readerTakes(text, i + 1, end) && decodeString(text, i + 1, end, value)) {
            values.emplace_back(ordinal, std::move(value));
            out[i + 1] = '"';
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                      out.begin() + static_cast<std::ptrdiff_t>(end) + 1, ' ');
        }
        ++ordinal;
        i = end;
    }
    return out;
}

// Builds the tree of one document; a callback returning false ends the
// parse with `m_error` set.
class StrictBuilder {
public:
    using number_integer_t = JsonValue::number_integer_t;
    using number_unsigned_t = JsonValue::number_unsigned_t;
    using number_float_t = JsonValue::number_float_t;
    using string_t = JsonValue::string_t;
    using binary_t = JsonValue::binary_t;

    StrictBuilder(JsonValue& root, std::size_t maxDepth,
                  std::vector<std::pair<std::size_t, std::string>>& raw)
        : m_tree(root), m_maxDepth(maxDepth), m_raw(raw) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) {
        if (!std::isfinite(value)) return fail("a number too large for a double");
        return put(value);
    }
    bool string(string_t& value) { return put(literal(value)); }
    bool binary(binary_t&) { return fail("binary data"); }
    bool start_object(std::size_t) { return open(JsonValue::object()); }
    bool key(string_t& name) {
        m_tree.setKey(literal(name));
        if (m_tree.innermost().contains(m_tree.key()))
            return fail("the member '" + m_tree.key() + "' is named twice");
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_array() { return close(); }
    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        std::string text = error.what();
        const std::size_t start = text.find("] ");  // past the library's error id
        m_error = start == std::string::npos ? text : text.substr(start + 2);
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    // The value of the next string literal, as the text holds it.
    string_t literal(string_t& parsed) {
        const std::size_t ordinal = m_strings++;
        if (m_nextRaw < m_raw.size() && m_raw[m_nextRaw].first == ordinal)
            return std::move(m_raw[m_nextRaw++].second);
        return std::move(parsed);
    }
    bool fail(const std::string& why) {
        m_error = why;
        return false;
    }
    bool put(JsonValue value) {
        m_tree.place(std::move(value));
        return true;
    }
    bool open(JsonValue empty) {
        if (!m_tree.open(std::move(empty), m_maxDepth))
            return fail("nesting deeper than " + std::to_string(m_maxDepth) + " levels");
        return true;
    }
    bool close() {
        m_tree.close();
        return true;
    }

    tarvo::JsonTree<JsonValue> m_tree;
    const std::size_t m_maxDepth;
    std::vector<std::pair<std::size_t, std::string>>& m_raw;
    std::size_t m_nextRaw = 0;
    std::size_t m_strings = 0;
    std::string m_error;
};

}  // namespace

std::string jsonLine(const JsonValue& value) {
    std::string out;
    writeLine(out, value);
    return out;
}

std::string jsonIndented(const JsonValue& value) {
    std::string out;
    writeIndented(out, value, 0, false);
    return out;
}

bool readJson(const std::string& text, JsonValue& out, std::string& error, const JsonReadOptions& options) {
    try {
        std::vector<std::pair<std::size_t, std::string>> raw;
        const std::string readable = blankRawStrings(text, raw);
        JsonValue tree;
        StrictBuilder builder(tree, options.maxDepth, raw);
        if (!JsonValue::sax_parse(readable, &builder, JsonValue::input_format_t::json, true, false)) {
            error = builder.error().empty() ? "not a JSON document" : builder.error();
            return false;
        }
        if (options.containerRoot && !tree.is_object() && !tree.is_array()) {
            error = "a JSON document must be an object or an array";
            return false;
        }
        out = std::move(tree);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

const JsonValue& jsonMember(const JsonValue& value, const char* name) {
    static const JsonValue s_null;
    if (!value.is_object()) return s_null;
    const auto found = value.find(name);
    return found == value.end() ? s_null : *found;
}

std::string jsonString(const JsonValue& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool jsonIsInt32(const JsonValue& value) {
    if (value.is_number_unsigned())
        return value.get<JsonValue::number_unsigned_t>() <=
               static_cast<JsonValue::number_unsigned_t>(std::numeric_limits<std::int32_t>::max());
    if (value.is_number_integer()) {
        const auto number = value.get<JsonValue::number_integer_t>();
        return number >= std::numeric_limits<std::int32_t>::min() &&
               number <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

}  // namespace emulator
