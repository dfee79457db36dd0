// The parser's state machine. Each state either handles one byte or, for
// names, text, attribute values and CDATA, takes the whole run up to the next
// byte that matters with one block search and one append.
#include "xml/parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "xml/tag_text.h"

namespace xmpp {

using namespace std::string_view_literals;

namespace {

// The longest entity, "&#x10FFFF;", spans 9 bytes from '&' to ';'.
constexpr std::size_t kMaxEntityDistance = 9;

// Both marks are compared with memcmp, so the lengths leave out the terminating zero: 8 bytes for
// the opening mark, which starts after the '<', and 3 for the closing one.
constexpr char kCdataOpen[] = "![CDATA[";
constexpr std::size_t kCdataOpenLength = sizeof(kCdataOpen) - 1;
constexpr char kCdataClose[] = "]]>";
constexpr std::size_t kCdataCloseLength = sizeof(kCdataClose) - 1;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Per byte and kind of name: kStop for the bytes that end a run of name
// characters, kInvalid for those the character rule refuses.
constexpr unsigned char kStop = 1;
// A separate bit from kStop, so scanName can gather it over a whole run and test it once at the
// end.
constexpr unsigned char kInvalid = 2;

struct NameTables {
    std::array<unsigned char, 256> element{};
    std::array<unsigned char, 256> attribute{};
    std::array<unsigned char, 256> endTag{};
};

constexpr NameTables makeNameTables() {
    NameTables t{};
    for (int b = 0; b < 256; ++b) {
        // The rule looks at single bytes, not at whole UTF-8 sequences: control bytes below 0x20
        // other than tab, line feed and carriage return are refused, and so are 0xC0, 0xC1 and
        // 0xF5 to 0xFF, which cannot occur in UTF-8.
        const bool valid =
            b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0xBF) || (b >= 0xC2 && b <= 0xF4);
        t.element[b] = t.attribute[b] = t.endTag[b] = valid ? 0 : kInvalid;
    }
    // The stop sets replace the validity value and differ by table: '=' ends just an attribute
    // name, and whitespace is absent from endTag, where it is read as part of the name.
    for (unsigned char c : {' ', '\t', '\n', '\r', '!', '&', '<', '?', '/', ':', '>'}) t.element[c] = kStop;
    for (unsigned char c : {' ', '\t', '\n', '\r', '!', '&', '/', '<', '>', '?', ':', '='})
        t.attribute[c] = kStop;
    for (unsigned char c : {'!', '&', '/', '<', '?', ':', '>'}) t.endTag[c] = kStop;
    return t;
}

constexpr NameTables s_names = makeNameTables();

// The run of name characters from `p`; clears `valid` on a refused byte.
inline const char* scanName(const char* p, const char* end, const std::array<unsigned char, 256>& table,
                            bool& valid) {
    // A refused byte does not end the run: the name is read on to its stop byte. The flag is
    // cleared here but not set, so a name that arrives over several feeds stays refused once one
    // part was bad.
    unsigned char seen = 0;
    for (; p < end; ++p) {
        const unsigned char t = table[static_cast<unsigned char>(*p)];
        if (t & kStop) break;
        seen |= t;
    }
    if (seen & kInvalid) valid = false;
    return p;
}

// The refused bytes are the same in all three tables, so any of them would give this answer.
inline bool validByte(char c) { return !(s_names.endTag[static_cast<unsigned char>(c)] & kInvalid); }

inline std::size_t skipSpace(const char* data, std::size_t pos, std::size_t end) {
    while (pos < end && isSpace(data[pos])) ++pos;
    return pos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes of a character reference; false for a value the rule
// does not allow.
bool appendCodePoint(std::uint32_t v, std::string& out) {
    // The range picks the UTF-8 length. For example 0x20AC takes three bytes: 0xE0 | 0x02 = 0xE2,
    // 0x80 | 0x02 = 0x82 and 0x80 | 0x2C = 0xAC. Zero, the surrogates 0xD800 to 0xDFFF, 0xFFFE,
    // 0xFFFF and values above 0x10FFFF match no range, and nothing is appended for them.
    if (v == 0x09 || v == 0x0A || v == 0x0D || (v >= 0x20 && v <= 0x7F)) {
        out += static_cast<char>(v);
    } else if (v >= 0x80 && v <= 0x7FF) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if ((v >= 0x800 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD)) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v >= 0x10000 && v <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        return false;
    }
    return true;
}

// Decodes the entity body between '&' and ';'.
bool decodeEntity(std::string_view body, std::string& out) {
    // "#65" and "#x41" both give 65, the letter A. `out` is touched after the whole body has been
    // accepted, so a false return leaves it as it was.
    if (!body.empty() && body[0] == '#') {
        std::string_view digits = body.substr(1);
        int base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return false;
        std::uint32_t value = 0;  // at most 7 digits fit the distance bound
        for (char c : digits) {
            int d = base == 16 ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (d < 0) return false;
            // Seven decimal digits reach 9999999 and six hex digits 0xFFFFFF, so the value cannot
            // wrap into an allowed one before appendCodePoint checks its range.
            value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        }
        return appendCodePoint(value, out);
    }
    if (body == "amp")
        out += '&';
    else if (body == "apos")
        out += '\'';
    else if (body == "quot")
        out += '"';
    else if (body == "lt")
        out += '<';
    else if (body == "gt")
        out += '>';
    else
        return false;
    return true;
}

}  // namespace

static_assert(sizeof(Tag) < Parser::kElementCost && sizeof(Tag::Attribute) < Parser::kAttributeCost &&
                  sizeof(std::string) + sizeof(ContentNode) < Parser::kTextCost,
              "a node is charged less than it holds");

Parser::Parser(TagHandler* handler, bool deleteRoot, std::size_t maxDepth, std::size_t maxElementSize,
               std::size_t maxNodeCost)
    : m_handler(handler),
      m_deleteRoot(deleteRoot),
      m_maxDepth(maxDepth),
      m_maxElementSize(maxElementSize),
      m_maxNodeCost(maxNodeCost) {}

Parser::~Parser() { reset(true); }

// Bytes held back by the last call go in front of the new data, inside the caller's string, so a
// returned index counts from the start of that longer string. -1 means no failure; an element may
// still be unfinished. m_pending is emptied before parse, which may fill it again.
std::ptrdiff_t Parser::feed(std::string& data) {
    if (data.empty()) return -1;
    if (!m_pending.empty()) {
        data.insert(0, m_pending);
        m_pending.clear();
    }
    return parse(data.data(), data.size());
}

std::ptrdiff_t Parser::feed(std::string_view data) {
    if (data.empty()) return -1;
    // With nothing held back the view is parsed in place, without a copy. Otherwise a returned
    // index counts from the start of the joined text and so includes the held-back bytes.
    if (m_pending.empty()) return parse(data.data(), data.size());
    std::string joined;
    joined.reserve(m_pending.size() + data.size());
    joined.append(m_pending).append(data);
    m_pending.clear();
    return parse(joined.data(), joined.size());
}

// Reads one reference with `pos` at its '&'. On Matched the decoded bytes are in `out` and `pos`
// is past the ';'. On the other two results both are unchanged, which lets the caller hold the
// input back from the '&' and try again with more data.
Parser::Lookahead Parser::readEntity(const char* data, std::size_t length, std::size_t& pos,
                                     std::string& out) {
    // Only a bounded tail is ever kept back: once more bytes than the longest
    // entity follow the '&' without a ';', no later byte can make it valid.
    const std::size_t window = std::min(length - pos, kMaxEntityDistance + 1);
    const void* semicolon = std::memchr(data + pos, ';', window);
    // "&amp" at the end of the input is NeedMore; "&abcdefghi", ten bytes without a ';', is
    // Malformed.
    if (!semicolon) return window > kMaxEntityDistance ? Malformed : NeedMore;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(semicolon) - data);
    // The shortest references, such as "&lt;" and "&#9;", have their ';' three bytes after the
    // '&'.
    if (at - pos < 3) return Malformed;
    if (!decodeEntity(std::string_view(data + pos + 1, at - pos - 1), out)) return Malformed;
    pos = at + 1;
    return Matched;
}

// Runs the state machine over one stretch of input and returns -1 when it is used up, or the index
// of the byte that failed. The state and partly read names, values and text live in members, so an
// element may be spread over several calls; marks that must be seen whole wait in m_pending. A
// case that changes the state without moving `pos` has the same byte read again in the new state.
std::ptrdiff_t Parser::parse(const char* data, std::size_t length) {
    constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    std::size_t pos = 0;
    // `limit` is the index of the first byte past the size bound of the
    // top-level element in progress; `end` is where runs must stop.
    std::ptrdiff_t elementStart = m_inElement ? -static_cast<std::ptrdiff_t>(m_elementBytes) : 0;
    std::size_t limit = kNoLimit;
    // With a bound of 100 and 30 bytes counted earlier, elementStart is -30 and 70 more bytes are
    // allowed. The count can pass the bound, because references and CDATA marks are read up to
    // `length` rather than `end`; a limit of 0 then fails the next call at its first byte.
    if (m_inElement) limit = m_elementBytes < m_maxElementSize ? m_maxElementSize - m_elementBytes : 0;
    std::size_t end = std::min(length, limit);

    auto fail = [this](std::size_t at) {
        reset(true);
        return static_cast<std::ptrdiff_t>(at);
    };
    auto keepBack = [&](std::size_t from) {
        // The kept bytes return at the front of the next call, so the element's count stops at
        // `from`; otherwise they would be counted twice.
        m_pending.assign(data + from, length - from);
        if (m_inElement)
            m_elementBytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) - elementStart);
        return std::ptrdiff_t(-1);
    };
    auto beginElement = [&](std::size_t at) {
        m_inElement = true;
        m_elementBytes = 0;
        elementStart = static_cast<std::ptrdiff_t>(at);
        // The '<' itself counts. The comparison keeps a very large bound from wrapping the sum,
        // which would put the limit before `at`.
        limit = m_maxElementSize > kNoLimit - at ? kNoLimit : at + m_maxElementSize;
        end = std::min(length, limit);
    };
    // After a report or a reset the bound no longer applies.
    auto refreshLimit = [&]() {
        if (!m_inElement) {
            limit = kNoLimit;
            end = length;
        }
    };

    for (;;) {
        // Runs stop at `end`, so two cases meet here: the input is used up and the state waits for
        // the next call, or the bound is reached with bytes left. An element of exactly
        // m_maxElementSize bytes passes, since its last '>' lies just before `limit`.
        if (pos >= end) {
            if (pos >= length) break;
            return fail(pos);  // the element outgrew its bound
        }
        const char c = data[pos];
        switch (m_state) {
            case Start:
                // Before the first element only whitespace is accepted, unlike in BetweenElements,
                // which skips stray text.
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                } else if (c == '<') {
                    beginElement(pos);
                    m_state = AfterOpenBracket;
                    ++pos;
                } else {
                    return fail(pos);
                }
                break;

            case BetweenElements:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                } else if (c == '<') {
                    // A '<' inside an open element goes on with the count of the top-level one, so
                    // many small children together still meet the bound.
                    if (!m_current && !m_inElement) beginElement(pos);
                    m_state = AfterOpenBracket;
                    ++pos;
                } else if (m_current) {
                    m_state = Text;
                } else {
                    // Text outside any element is dropped unread.
                    const void* lt = std::memchr(data + pos, '<', end - pos);
                    pos = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : end;
                }
                break;

            case AfterOpenBracket:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                if (c == '!') {
                    // Too few bytes to tell CDATA from another mark: the '!' is held back and the
                    // state stays, so the next call resumes on it. With eight bytes at hand,
                    // comments and DOCTYPE fail on the comparison.
                    if (length - pos < kCdataOpenLength) return keepBack(pos);
                    if (std::memcmp(data + pos, kCdataOpen, kCdataOpenLength) != 0) return fail(pos);
                    // m_text is not flushed, so "a<![CDATA[b]]>c" becomes the single piece "abc".
                    pos += kCdataOpenLength;
                    m_state = CdataSection;  // the text run goes on
                    break;
                }
                if (c == '&' || c == '<' || c == '>') return fail(pos);
                // Not CDATA: the text before the '<' is one finished piece.
                // A piece and a start tag are charged here, so the failure
                // names this byte however the input was cut.
                if (flushText() && !charge(kTextCost)) return fail(pos);
                // An end tag creates no node, so it costs nothing.
                if (c != '/' && !charge(kElementCost)) return fail(pos);
                m_name.clear();
                m_nameValid = true;
                if (c == '/') {
                    m_state = AfterEndSlash;
                } else if (c == '?') {
                    // 1 means "<?" was read and the closing '?' is still due; 2 means it came.
                    // InStartTag and AfterAttributeValue refuse '>' while this is 1, so <?xml
                    // version="1.0"> fails at its '>'.
                    m_declaration = 1;
                    m_state = ElementName;
                } else {
                    m_name += c;
                    // scanName starts at the next byte, so the first one is checked here.
                    m_nameValid = validByte(c);
                    m_state = ElementName;
                }
                ++pos;
                break;

            case ElementName: {
                const char* stop = scanName(data + pos, data + end, s_names.element, m_nameValid);
                // Appended, not assigned: the first byte is already in m_name, and a name cut by
                // the end of the input goes on in the next call.
                m_name.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                const char s = data[pos];
                if (isSpace(s)) {
                    m_state = InStartTag;
                } else if (s == '/') {
                    m_state = SelfCloseSlash;
                } else if (s == ':') {
                    if (m_hasElementPrefix) return fail(pos);
                    // What was read so far turns out to be the prefix: for "stream:features"
                    // m_elementPrefix takes "stream" and m_name then collects "features".
                    m_elementPrefix.swap(m_name);
                    m_name.clear();
                    m_nameValid = true;  // setPrefix checks the prefix itself
                    m_hasElementPrefix = true;
                } else if (s == '>') {
                    m_state = Text;
                    if (!createElement()) return fail(pos);
                    refreshLimit();
                } else {
                    return fail(pos);  // ! & < ?
                }
                ++pos;
                break;
            }

            case InStartTag:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                if (c == '!' || c == '&' || c == '<') return fail(pos);
                if (c == '/') {
                    m_state = SelfCloseSlash;
                } else if (c == '>') {
                    if (m_declaration == 1) return fail(pos);
                    m_state = Text;
                    if (!createElement()) return fail(pos);
                    refreshLimit();
                } else if (c == '?') {
                    if (m_declaration != 1) return fail(pos);
                    m_declaration = 2;
                } else {
                    // Charged at the name's first byte, before the name or value is read, so a
                    // long attribute list stops at the budget.
                    if (!charge(kAttributeCost)) return fail(pos);
                    m_attributeName.clear();
                    m_attributeName.push_back(c);
                    m_attributeNameValid = validByte(c);
                    m_state = AttributeName;
                }
                ++pos;
                break;

            case AttributeName: {
                const char* stop = scanName(data + pos, data + end, s_names.attribute, m_attributeNameValid);
                m_attributeName.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                const char s = data[pos];
                if (isSpace(s)) {
                    m_state = BeforeEquals;
                } else if (s == '=') {
                    m_state = BeforeValue;
                } else if (s == ':') {
                    // "xml:lang" moves "xml" to the prefix and reads "lang" as the name. "xmlns:s"
                    // sets the declaration flag instead and reads "s" as the name. After a prefix
                    // another ':' is accepted just behind "xmlns", so "a:b:c" fails at its second
                    // ':'.
                    if (m_hasAttributePrefix || m_attributeName == "xmlns"sv) {
                        if (m_attributeName != "xmlns"sv) return fail(pos);
                        m_namespaceDeclaration = true;
                    } else {
                        m_attributePrefix.swap(m_attributeName);
                        m_hasAttributePrefix = true;
                    }
                    m_attributeName.clear();
                    m_attributeNameValid = true;
                } else {
                    return fail(pos);  // ! & / < > ?
                }
                ++pos;
                break;
            }

            case BeforeEquals:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                if (c != '=') return fail(pos);
                m_state = BeforeValue;
                ++pos;
                break;

            case BeforeValue:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                if (c != '"' && c != '\'') return fail(pos);
                // Remembered so that the other kind of quote is plain text: in a='say "hi"' the
                // double quotes belong to the value.
                m_quote = c;
                m_attributeValue.clear();
                m_valuePlain = true;
                m_state = AttributeValue;
                ++pos;
                break;

            case AttributeValue: {
                const char* stop = scanRun(data + pos, data + end, m_quote, '&', '<', m_valuePlain);
                m_attributeValue.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                const char s = data[pos];
                if (s == m_quote) {
                    completeAttribute();
                    m_state = AfterAttributeValue;
                    ++pos;
                } else if (s == '&') {
                    Lookahead result = readEntity(data, length, pos, m_attributeValue);
                    // The text before the '&' is already in m_attributeValue and `pos` is still at
                    // the '&', so just the reference is read again and nothing is appended twice.
                    // A decoded "&quot;" does not end the value, as it does not pass through the
                    // quote test.
                    if (result == NeedMore) return keepBack(pos);
                    if (result == Malformed) return fail(pos);
                } else {
                    return fail(pos);  // '<'
                }
                break;
            }

            case AfterAttributeValue:
                // Attributes need whitespace between them: in a="1"b="2" the b fails in this
                // state.
                if (isSpace(c)) {
                    m_state = InStartTag;
                } else if (c == '/') {
                    m_state = SelfCloseSlash;
                } else if (c == '>') {
                    if (m_declaration == 1) return fail(pos);
                    m_state = Text;
                    if (!createElement()) return fail(pos);
                    refreshLimit();
                } else if (c == '?') {
                    if (m_declaration != 1) return fail(pos);
                    m_declaration = 2;
                } else {
                    return fail(pos);
                }
                ++pos;
                break;

            case SelfCloseSlash:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                if (c != '>') return fail(pos);
                // An empty element is opened and closed in one step; if createElement fails,
                // closeElement is not called.
                if (!createElement() || !closeElement()) return fail(pos);
                m_state = BetweenElements;
                refreshLimit();
                ++pos;
                break;

            case Text: {
                // Text has two stop bytes, so '<' is passed twice to fill scanRun's three. '>' and
                // quotes are ordinary text here.
                const char* stop = scanRun(data + pos, data + end, '<', '&', '<', m_textPlain);
                m_text.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                if (data[pos] == '<') {
                    m_state = AfterOpenBracket;  // the piece ends unless CDATA follows
                    ++pos;
                } else {
                    // A decoded "&lt;" goes straight into m_text, so "a&lt;b" gives the text "a<b"
                    // and does not open a tag.
                    Lookahead result = readEntity(data, length, pos, m_text);
                    if (result == NeedMore) return keepBack(pos);
                    if (result == Malformed) return fail(pos);
                }
                break;
            }

            case AfterEndSlash:
                if (isSpace(c)) {
                    pos = skipSpace(data, pos + 1, end);
                    break;
                }
                // An end tag needs a name, so "</>" fails here.
                if (c == '/' || c == '<' || c == '>') return fail(pos);
                m_name.clear();
                m_name.push_back(c);
                m_state = EndTagName;
                ++pos;
                break;

            case EndTagName: {
                // Whitespace belongs to the name here, so "</a >" does not match.
                bool unused = true;  // an end-tag name is only compared
                const char* stop = scanName(data + pos, data + end, s_names.endTag, unused);
                m_name.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                const char s = data[pos];
                if (s == ':') {
                    if (m_hasElementPrefix) return fail(pos);
                    // Split as in a start tag: for "</stream:stream>" closeElement finds the
                    // prefix and the name apart.
                    m_elementPrefix.swap(m_name);
                    m_name.clear();
                    m_hasElementPrefix = true;
                } else if (s == '>') {
                    if (!closeElement()) return fail(pos);
                    m_state = BetweenElements;
                    refreshLimit();
                } else {
                    return fail(pos);  // ! & / < ?
                }
                ++pos;
                break;
            }

            case CdataSection: {
                // A single stop byte, passed three times: inside CDATA '<' and '&' have no meaning
                // and are copied as text.
                const char* stop = scanRun(data + pos, data + end, ']', ']', ']', m_textPlain);
                m_text.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
                pos = static_cast<std::size_t>(stop - data);
                if (pos >= end) break;
                // A ']' this close to the end of the input may be the start of "]]>", so it waits
                // for more bytes rather than being taken as text.
                if (length - pos < kCdataCloseLength) return keepBack(pos);
                if (std::memcmp(data + pos, kCdataClose, kCdataCloseLength) == 0) {
                    pos += kCdataCloseLength;
                    m_state = Text;
                } else {
                    // Just one byte is taken as text, because the mark may start at the next one:
                    // in "]]]>" the first ']' is text and the other three bytes close the section.
                    m_text += ']';
                    ++pos;
                }
                break;
            }
        }
    }
    // elementStart is negative when the element began in an earlier call: 30 bytes counted before
    // and a call of 20 give 20 - (-30) = 50.
    if (m_inElement)
        m_elementBytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length) - elementStart);
    return -1;
}

}  // namespace xmpp
