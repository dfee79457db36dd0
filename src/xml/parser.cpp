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

constexpr char kCdataOpen[] = "![CDATA[";
constexpr std::size_t kCdataOpenLength = sizeof(kCdataOpen) - 1;
constexpr char kCdataClose[] = "]]>";
constexpr std::size_t kCdataCloseLength = sizeof(kCdataClose) - 1;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Per byte and kind of name: kStop for the bytes that end a run of name
// characters, kInvalid for those the character rule refuses.
constexpr unsigned char kStop = 1;
// A separate bit from kStop, so that scanName can OR the flags of a run together and test them
// once at its end.
constexpr unsigned char kInvalid = 2;

// The three tables share their kInvalid marks and differ in their stops: whitespace ends an
// element or attribute name but not an end-tag name, and '=' ends only an attribute name.
struct NameTables {
    std::array<unsigned char, 256> element{};
    std::array<unsigned char, 256> attribute{};
    std::array<unsigned char, 256> endTag{};
};

constexpr NameTables makeNameTables() {
    NameTables t{};
    for (int b = 0; b < 256; ++b) {
        // Judged byte by byte, not by sequence: control characters below 0x20 other than tab, line
        // feed and carriage return are refused, and so are 0xC0, 0xC1 and 0xF5 to 0xFF, which no
        // UTF-8 text contains.
        const bool valid =
            b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0xBF) || (b >= 0xC2 && b <= 0xF4);
        t.element[b] = t.attribute[b] = t.endTag[b] = valid ? 0 : kInvalid;
    }
    // The stops overwrite only entries the rule allows, so no kInvalid mark is lost.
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
    unsigned char seen = 0;
    for (; p < end; ++p) {
        const unsigned char t = table[static_cast<unsigned char>(*p)];
        if (t & kStop) break;
        seen |= t;
    }
    // `valid` is cleared but never set here, so the verdict on a name split over several feeds
    // adds up. The byte that stopped the run has no part in it.
    if (seen & kInvalid) valid = false;
    return p;
}

// Any of the tables would do, as they refuse the same bytes. Needed for the first byte of a name,
// which is appended before scanName runs.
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
    if (v == 0x09 || v == 0x0A || v == 0x0D || (v >= 0x20 && v <= 0x7F)) {
        out += static_cast<char>(v);
    } else if (v >= 0x80 && v <= 0x7FF) {
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if ((v >= 0x800 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD)) {
        // The range leaves out the surrogates 0xD800 to 0xDFFF, and also 0xFFFE and 0xFFFF. U+20AC
        // becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v >= 0x10000 && v <= 0x10FFFF) {
        // U+1F600 becomes F0 9F 98 80.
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
    if (!body.empty() && body[0] == '#') {
        std::string_view digits = body.substr(1);
        int base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
            base = 16;
            digits.remove_prefix(1);
        }
        // Reached by "&#x;", which is long enough for readEntity but holds no digit.
        if (digits.empty()) return false;
        std::uint32_t value = 0;  // at most 7 digits fit the distance bound
        for (char c : digits) {
            int d = base == 16 ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (d < 0) return false;
            // Leading zeros do no harm: "0065" gives 65, an 'A'. Seven decimal digits reach at
            // most 9999999, which fits the type and is then refused by appendCodePoint as beyond
            // 0x10FFFF.
            value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        }
        return appendCodePoint(value, out);
    }
    // Only these five names, in lower case; any other name is malformed.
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

// A field that makes one of these types outgrow its charge stops the build, since the node budget
// would then no longer bound the memory used.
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

// Input may end inside an element, so an unfinished tree is dropped here.
Parser::~Parser() { reset(true); }

// Kept-back bytes go in front of the caller's own string, which is therefore changed; a returned
// index refers to it in that form. With "&a" kept and "mp;" given, `data` becomes "&amp;".
std::ptrdiff_t Parser::feed(std::string& data) {
    if (data.empty()) return -1;
    if (!m_pending.empty()) {
        data.insert(0, m_pending);
        // Cleared before parsing, as parse may store a new tail in it.
        m_pending.clear();
    }
    return parse(data.data(), data.size());
}

// A view cannot be extended, so a joined copy is made only when a tail was kept; otherwise the
// caller's bytes are parsed in place.
std::ptrdiff_t Parser::feed(std::string_view data) {
    if (data.empty()) return -1;
    if (m_pending.empty()) return parse(data.data(), data.size());
    std::string joined;
    joined.reserve(m_pending.size() + data.size());
    joined.append(m_pending).append(data);
    m_pending.clear();
    return parse(joined.data(), joined.size());
}

// `pos` stands on the '&' and moves, to just past the ';', only on a match. A failure thus names
// the '&', and a tail that needs more input is kept from there.
Parser::Lookahead Parser::readEntity(const char* data, std::size_t length, std::size_t& pos,
                                     std::string& out) {
    // Only a bounded tail is ever kept back: once more bytes than the longest
    // entity follow the '&' without a ';', no later byte can make it valid.
    const std::size_t window = std::min(length - pos, kMaxEntityDistance + 1);
    const void* semicolon = std::memchr(data + pos, ';', window);
    // Ten bytes without a ';' cannot be completed, fewer still may be: "&am" waits, "&abcdefghi"
    // fails.
    if (!semicolon) return window > kMaxEntityDistance ? Malformed : NeedMore;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(semicolon) - data);
    // The shortest entities, such as "&lt;" and "&#9;", have their ';' three bytes after the '&'.
    if (at - pos < 3) return Malformed;
    if (!decodeEntity(std::string_view(data + pos + 1, at - pos - 1), out)) return Malformed;
    pos = at + 1;
    return Matched;
}

namespace {
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
}  // namespace

// The steps are inlined into parse()'s loop, so that the cursor lives in
// registers: called, they cost the 200-byte payload stream about a sixth of
// its rate (bench_xml_parser).
#define TARVO_PARSER_STEP [[gnu::always_inline]] inline

// `limit` is the index of the first byte past the size bound of the
// top-level element in progress; `end` is where runs must stop.
struct Parser::Cursor {
    const char* data;
    std::size_t length;
    std::size_t pos;
    std::size_t end;
    std::size_t limit;
    // Index of the element's '<' relative to this call's data; signed because it is negative when
    // the element began in an earlier call.
    std::ptrdiff_t elementStart;

    char byte() const { return data[pos]; }
    // Starts one past the cursor, as the callers have already seen a space there.
    void skipSpace() { pos = xmpp::skipSpace(data, pos + 1, end); }
    // Appends the run up to `stop` to `out` and moves past it; false when
    // the run reached the end of what may be read.
    bool take(const char* stop, std::string& out) {
        out.append(data + pos, static_cast<std::size_t>(stop - (data + pos)));
        pos = static_cast<std::size_t>(stop - data);
        // On false the steps return with their state unchanged, so the next call goes on appending
        // to the same buffer.
        return pos < end;
    }
};

TARVO_PARSER_STEP void Parser::beginElement(Cursor& at) {
    m_inElement = true;
    m_elementBytes = 0;
    at.elementStart = static_cast<std::ptrdiff_t>(at.pos);
    // Compared by subtraction, since `pos` plus a huge bound would wrap. With `pos` 5 and a bound
    // of 10 the limit is 15, so bytes 5 to 14 may belong to the element.
    at.limit = m_maxElementSize > kNoLimit - at.pos ? kNoLimit : at.pos + m_maxElementSize;
    at.end = std::min(at.length, at.limit);
}

TARVO_PARSER_STEP void Parser::refreshLimit(Cursor& at) {
    if (!m_inElement) {
        at.limit = kNoLimit;
        at.end = at.length;
    }
}

TARVO_PARSER_STEP Parser::Step Parser::openElement(Cursor& at) {
    m_state = Text;
    if (!createElement()) return Fail;
    // createElement may have reported the stream root, which ends the size bound although no end
    // tag was read.
    refreshLimit(at);
    ++at.pos;
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::betweenElements(Cursor& at) {
    const char c = at.byte();
    if (isSpace(c)) {
        at.skipSpace();
    } else if (c == '<') {
        // A flat element is read without a tree, so m_current alone cannot tell its child's '<'
        // from that of a new top-level element; m_inElement does.
        if (m_state == Start || (!m_current && !m_inElement)) beginElement(at);
        m_state = AfterOpenBracket;
        ++at.pos;
    } else if (m_state == Start) {
        return Fail;
    } else if (m_current || m_flatDepth > 0) {
        // The byte is not consumed here: content() takes it as the start of the text.
        m_state = Text;
    } else {
        // Text outside any element is dropped unread.
        const void* lt = std::memchr(at.data + at.pos, '<', at.end - at.pos);
        at.pos = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - at.data) : at.end;
    }
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::afterOpenBracket(Cursor& at) {
    const char c = at.byte();
    if (isSpace(c)) {
        at.skipSpace();
        return Go;
    }
    if (c == '!') {
        // Too short to tell, so the state stays and the bytes from the '!' on are read again with
        // the next piece. This tests `length`, not `end`: a marker may run over the size bound,
        // which parse checks before the next step.
        if (at.length - at.pos < kCdataOpenLength) return KeepBack;
        // Comments and document type declarations fail here too.
        if (std::memcmp(at.data + at.pos, kCdataOpen, kCdataOpenLength) != 0) return Fail;
        at.pos += kCdataOpenLength;
        m_state = CdataSection;  // the text run goes on
        return Go;
    }
    if (c == '&' || c == '<' || c == '>') return Fail;
    // Not CDATA: the text before the '<' is one finished piece. A piece and
    // a start tag are charged here, so the failure names this byte however
    // the input was cut.
    if (flushText() && !charge(kTextCost)) return Fail;
    // An end tag makes no node and is free; a declaration is charged like an element.
    if (c != '/' && !charge(kElementCost)) return Fail;
    m_name.clear();
    m_nameValid = true;
    if (c == '/') {
        m_state = AfterEndSlash;
    } else if (c == '?') {
        m_declaration = 1;
        m_state = ElementName;
    } else {
        m_name += c;
        m_nameValid = validByte(c);
        m_state = ElementName;
    }
    ++at.pos;
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::elementName(Cursor& at) {
    if (!at.take(scanName(at.data + at.pos, at.data + at.end, s_names.element, m_nameValid), m_name))
        return Go;
    const char s = at.byte();
    if (isSpace(s)) {
        m_state = InStartTag;
    } else if (s == '/') {
        m_state = SelfCloseSlash;
    } else if (s == ':') {
        // What was read so far turns out to be the prefix: "stream:features" leaves "stream" in
        // m_elementPrefix and "features" to be read into m_name. A second ':' fails.
        if (m_hasElementPrefix) return Fail;
        m_elementPrefix.swap(m_name);
        m_name.clear();
        m_nameValid = true;  // setPrefix checks the prefix itself
        m_hasElementPrefix = true;
    } else if (s == '>') {
        return openElement(at);
    } else {
        return Fail;  // ! & < ?
    }
    ++at.pos;
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::inStartTag(Cursor& at) {
    const char c = at.byte();
    if (m_state == SelfCloseSlash) {
        if (isSpace(c)) {
            at.skipSpace();
            return Go;
        }
        if (c != '>') return Fail;
        // An empty element goes through the same two calls as a start tag and its end tag, so the
        // same checks apply; both happen at this '>'.
        if (!createElement() || !closeElement()) return Fail;
        m_state = BetweenElements;
        refreshLimit(at);
        ++at.pos;
        return Go;
    }
    // Straight after a value only whitespace, '/', '>' or a declaration's '?' may follow:
    // a='1'b='2' fails at the b.
    const bool afterValue = m_state == AfterAttributeValue;
    if (isSpace(c)) {
        if (afterValue) {
            m_state = InStartTag;
            ++at.pos;
        } else {
            at.skipSpace();
        }
        return Go;
    }
    if (c == '/') {
        m_state = SelfCloseSlash;
    } else if (c == '>') {
        if (m_declaration == 1) return Fail;
        return openElement(at);
    } else if (c == '?') {
        if (m_declaration != 1) return Fail;
        m_declaration = 2;
    } else if (afterValue || c == '!' || c == '&' || c == '<') {
        return Fail;
    } else {
        // Charged at the first byte of the name, so a start tag with too many attributes is
        // stopped while it is being read.
        if (!charge(kAttributeCost)) return Fail;
        m_attributeName.clear();
        m_attributeName.push_back(c);
        m_attributeNameValid = validByte(c);
        m_state = AttributeName;
    }
    ++at.pos;
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::attribute(Cursor& at) {
    switch (m_state) {
        case AttributeName: {
            const char* stop =
                scanName(at.data + at.pos, at.data + at.end, s_names.attribute, m_attributeNameValid);
            if (!at.take(stop, m_attributeName)) return Go;
            const char s = at.byte();
            if (isSpace(s)) {
                m_state = BeforeEquals;
            } else if (s == '=') {
                m_state = BeforeValue;
            } else if (s == ':') {
                // A ':' has two roles: "xml:lang" keeps "xml" as the prefix and reads "lang" as
                // the name, while "xmlns:x" marks a namespace declaration and reads "x". A further
                // ':' as in "a:b:c" fails.
                if (m_hasAttributePrefix || m_attributeName == "xmlns"sv) {
                    if (m_attributeName != "xmlns"sv) return Fail;
                    m_namespaceDeclaration = true;
                } else {
                    m_attributePrefix.swap(m_attributeName);
                    m_hasAttributePrefix = true;
                }
                m_attributeName.clear();
                m_attributeNameValid = true;
            } else {
                return Fail;  // ! & / < > ?
            }
            ++at.pos;
            return Go;
        }
        case BeforeEquals:
        case BeforeValue: {
            const char c = at.byte();
            if (isSpace(c)) {
                at.skipSpace();
                return Go;
            }
            if (m_state == BeforeEquals) {
                if (c != '=') return Fail;
                m_state = BeforeValue;
            } else {
                if (c != '"' && c != '\'') return Fail;
                // Remembered so that the other kind of quote is ordinary text within the value.
                m_quote = c;
                m_attributeValue.clear();
                m_valuePlain = true;
                m_state = AttributeValue;
            }
            ++at.pos;
            return Go;
        }
        default: {  // AttributeValue
            const char* stop = scanRun(at.data + at.pos, at.data + at.end, m_quote, '&', '<', m_valuePlain);
            if (!at.take(stop, m_attributeValue)) return Go;
            const char s = at.byte();
            if (s == m_quote) {
                completeAttribute();
                m_state = AfterAttributeValue;
                ++at.pos;
                return Go;
            }
            if (s != '&') return Fail;  // '<'
            // Decoded bytes go straight into the value and are not scanned, so &quot; cannot end
            // it.
            const Lookahead result = readEntity(at.data, at.length, at.pos, m_attributeValue);
            return result == NeedMore ? KeepBack : result == Malformed ? Fail : Go;
        }
    }
}

TARVO_PARSER_STEP Parser::Step Parser::content(Cursor& at) {
    if (m_state == Text) {
        // Only two bytes matter in text, so '<' is passed twice to fill the three stops.
        if (!at.take(scanRun(at.data + at.pos, at.data + at.end, '<', '&', '<', m_textPlain), m_text))
            return Go;
        if (at.byte() == '<') {
            m_state = AfterOpenBracket;  // the piece ends unless CDATA follows
            ++at.pos;
            return Go;
        }
        const Lookahead result = readEntity(at.data, at.length, at.pos, m_text);
        return result == NeedMore ? KeepBack : result == Malformed ? Fail : Go;
    }
    // CdataSection
    if (!at.take(scanRun(at.data + at.pos, at.data + at.end, ']', ']', ']', m_textPlain), m_text)) return Go;
    // A ']' near the end of the input may begin the closing marker; three bytes are needed to
    // decide.
    if (at.length - at.pos < kCdataCloseLength) return KeepBack;
    if (std::memcmp(at.data + at.pos, kCdataClose, kCdataCloseLength) == 0) {
        at.pos += kCdataCloseLength;
        // No flush here, so "a<![CDATA[b]]>c" gives the single piece "abc".
        m_state = Text;
    } else {
        // Only one ']' is taken, since the marker may start at the next: "]]]>" yields "]" and
        // then closes the section.
        m_text += ']';
        ++at.pos;
    }
    return Go;
}

TARVO_PARSER_STEP Parser::Step Parser::endTag(Cursor& at) {
    if (m_state == AfterEndSlash) {
        const char c = at.byte();
        // Whitespace is skipped between the '/' and the name, unlike after the name.
        if (isSpace(c)) {
            at.skipSpace();
            return Go;
        }
        if (c == '/' || c == '<' || c == '>') return Fail;
        m_name.clear();
        m_name.push_back(c);
        m_state = EndTagName;
        ++at.pos;
        return Go;
    }
    // Whitespace belongs to the name here, so "</a >" does not match.
    bool unused = true;  // an end-tag name is only compared
    if (!at.take(scanName(at.data + at.pos, at.data + at.end, s_names.endTag, unused), m_name)) return Go;
    const char s = at.byte();
    if (s == ':') {
        if (m_hasElementPrefix) return Fail;
        m_elementPrefix.swap(m_name);
        m_name.clear();
        m_hasElementPrefix = true;
    } else if (s == '>') {
        if (!closeElement()) return Fail;
        m_state = BetweenElements;
        // Lifts the bound if this end tag finished the top-level element; after a nested one it
        // stays.
        refreshLimit(at);
    } else {
        return Fail;  // ! & / < ?
    }
    ++at.pos;
    return Go;
}

// `at` holds indexes into this one buffer, while whatever must outlive the call is in members. An
// element begun earlier therefore has to be placed anew relative to `data`.
std::ptrdiff_t Parser::parse(const char* data, std::size_t length) {
    Cursor at{data, length, 0, length, kNoLimit, 0};
    if (m_inElement) {
        // With 100 bytes read earlier the element starts at index -100; if it is still open after
        // 50 more, the count becomes 50 - (-100) = 150.
        at.elementStart = -static_cast<std::ptrdiff_t>(m_elementBytes);
        // An entity or marker may have carried the cursor past the bound, where the subtraction
        // would wrap; zero makes the next byte fail at once.
        at.limit = m_elementBytes < m_maxElementSize ? m_maxElementSize - m_elementBytes : 0;
        at.end = std::min(length, at.limit);
    }
    for (;;) {
        // `end` is the end of the input or the size bound, whichever comes first; bytes left over
        // mean it was the bound.
        if (at.pos >= at.end) {
            if (at.pos >= length) break;
            reset(true);  // the element outgrew its bound
            return static_cast<std::ptrdiff_t>(at.pos);
        }
        Step step = Go;
        // A step that returns Go has moved the cursor or changed the state; one that did neither
        // would keep this loop running forever.
        switch (m_state) {
            case Start:
            case BetweenElements:
                step = betweenElements(at);
                break;
            case AfterOpenBracket:
                step = afterOpenBracket(at);
                break;
            case ElementName:
                step = elementName(at);
                break;
            case InStartTag:
            case AfterAttributeValue:
            case SelfCloseSlash:
                step = inStartTag(at);
                break;
            case AttributeName:
            case BeforeEquals:
            case BeforeValue:
            case AttributeValue:
                step = attribute(at);
                break;
            case Text:
            case CdataSection:
                step = content(at);
                break;
            case AfterEndSlash:
            case EndTagName:
                step = endTag(at);
                break;
        }
        if (step == Go) continue;
        if (step == Fail) {
            // Steps leave the cursor on the byte they refuse, so `pos` is already the index to
            // return.
            reset(true);
            return static_cast<std::ptrdiff_t>(at.pos);
        }
        // The state is unchanged, so the next call enters the same step with these bytes first.
        // They are left out of m_elementBytes because they will be read again.
        m_pending.assign(data + at.pos, length - at.pos);
        if (m_inElement)
            m_elementBytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at.pos) - at.elementStart);
        return -1;
    }
    if (m_inElement)
        m_elementBytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(length) - at.elementStart);
    return -1;
}

}  // namespace xmpp
