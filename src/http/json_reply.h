// Reading a service's JSON reply body: the one place the JSON library's reader
// is set up and its failures are translated, and the reading rules both
// service replies rely on.
#ifndef TARVO_HTTP_JSON_REPLY_H
#define TARVO_HTTP_JSON_REPLY_H

#include <nlohmann/json.hpp>
#include <string>

namespace tarvo {

using JsonValue = nlohmann::json;

// Parses the first JSON document of `body` into `root`: comments are allowed
// and dropped, text after the document is ignored, and duplicate members keep
// the last value. False for a body that does not start with a JSON document,
// including one nested deeper than 1000 levels and a number too large for a
// double. Never throws.
bool readJsonReply(const std::string& body, JsonValue& root);

// The member `name` of an object value; null when it has none or `value` is
// not an object.
const JsonValue& jsonMember(const JsonValue& value, const char* name);

// True for a number with an integral value that fits in 32 bits (2 and 2.0
// alike).
bool jsonIsInt(const JsonValue& value);
// The number's value as a 32-bit integer; call after jsonIsInt.
int jsonAsInt(const JsonValue& value);

// A scalar as text: a string as it is, an integer in decimal, a floating
// number with 17 significant digits (and ".0" where it would read as an
// integer), a boolean as true or false; empty for anything else.
std::string jsonAsText(const JsonValue& value);

}  // namespace tarvo

#endif  // TARVO_HTTP_JSON_REPLY_H
