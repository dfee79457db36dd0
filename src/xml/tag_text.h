// Byte-level text helpers shared by the element tree and the parser: the
// character rule, escaping, and fast searches for the next byte that matters.
#ifndef TARVO_XML_TAG_TEXT_H
#define TARVO_XML_TAG_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "xml/tag.h"

namespace xmpp {

// True when `text` can travel in an XML 1.0 document byte for byte: it
// passes isValidXmlText (the rule the element tree applies to every value it
// stores) and is well-formed UTF-8 in shortest form of characters XML 1.0
// allows (no surrogates, nothing past U+10FFFF, neither U+FFFE nor U+FFFF).
// The empty text is acceptable.
bool isXmlCharText(std::string_view text);

// Appends `text` to `out` with the five special characters as entities.
void appendEscaped(std::string& out, std::string_view text);

// Appends " name='value'" as the element tree writes an attribute: an empty
// value, or one that breaks the character rule (isValidXmlText), writes
// nothing.
void appendAttribute(std::string& out, const char* name, const std::string& value);

// Appends <name>text</name> as the element tree writes a child with text: an
// empty text, or one that breaks the character rule, gives <name/>.
void appendTextChild(std::string& out, const char* name, const std::string& text);

// First byte in [begin, end) equal to `a`, `b` or `c`, or `end`; clears
// `plain` when a byte before the result lies outside 0x20-0xBF: such a run
// may break the character rule and needs the exact check, every other run
// passes it.
const char* scanRun(const char* begin, const char* end, char a, char b, char c, bool& plain);

}  // namespace xmpp

#endif  // TARVO_XML_TAG_TEXT_H
