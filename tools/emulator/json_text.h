// The tools' JSON text: the one place the JSON library's reader is set up for
// outside input and its failures are translated, and the byte layouts the
// tools write (files, event lines, answers) that stored files and peers read.
#ifndef TARVO_EMULATOR_JSON_TEXT_H
#define TARVO_EMULATOR_JSON_TEXT_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace emulator {

// Objects keep their members in name order, so every text lists them so.
using JsonValue = nlohmann::json;

// One line without spaces. Strings escape the quote, the backslash and the
// control characters (\b \f \n \r \t, else \u00XX) and write every character
// past ASCII as \uXXXX (a surrogate pair beyond the first plane); a byte that
// is not part of valid UTF-8 becomes \ufffd. DEL and '/' stay as they are.
// Floating numbers have 17 significant digits. Never throws.
std::string jsonLine(const JsonValue& value);

// The indented layout of stored files: two spaces a level, "name" : value,
// a non-empty object or array opening on a line of its own, one element per
// line, no line end after the last brace. Strings keep their bytes as they
// are (UTF-8 or not); only the quote, the backslash and control characters
// are escaped, so the text reads back unchanged. Never throws.
std::string jsonIndented(const JsonValue& value);

struct JsonReadOptions {
    std::size_t maxDepth = 1000;  // deeper nesting is refused
    bool containerRoot = true;    // the document must be an object or an array
};

// Strict reading of one whole document: no comments, nothing after it, no
// member named twice in one object. A string may hold bytes that are not
// UTF-8 and raw control characters; they are kept as they are. False with a
// one-line `error` (its position where the reader knows it) otherwise.
// Never throws.
bool readJson(const std::string& text, JsonValue& out, std::string& error,
              const JsonReadOptions& options = JsonReadOptions());

// The member `name` of an object; null when it has none or `value` is not an
// object.
const JsonValue& jsonMember(const JsonValue& value, const char* name);
// The text of a string value; empty for any other value.
std::string jsonString(const JsonValue& value);
// True for an integer (not a floating number) that fits in 32 bits.
bool jsonIsInt32(const JsonValue& value);

}  // namespace emulator

#endif  // TARVO_EMULATOR_JSON_TEXT_H
