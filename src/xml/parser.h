// The streaming XML parser: turns the bytes of the push connection, in pieces
// split anywhere, into element trees for a TagHandler.
#ifndef TARVO_XML_PARSER_H
#define TARVO_XML_PARSER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "xml/flat_element.h"
#include "xml/tag.h"

namespace xmpp {

// Called by the XML parser with each complete element tree.
class TagHandler {
public:
    virtual ~TagHandler() = default;
    // `tag` stays owned by the caller; true means it was dealt with.
    virtual bool handleTag(Tag* tag) = 0;
    // Called instead of handleTag for an element of the parser's flat shape
    // (Parser::setFlatShape); `element` stays the parser's. By default its
    // tree goes to handleTag.
    virtual bool handleFlat(FlatElement& element);
};

// The element that frames a whole stream of documents, as its user names it.
// Its start tag is reported at once (it is never closed by the parser), its
// end tag closes nothing, and a top-level element carrying `prefix` without a
// namespace of its own is given `xmlns` for that prefix. An empty `name`
// means no framing element.
struct StreamRoot {
    std::string name;    // local name of the framing element
    std::string prefix;  // the prefix of its end tag and of stream-level elements
    std::string xmlns;   // the default namespace that marks its start tag
};

// Reads the subset of XML the stream uses (elements, attributes, prefixes and
// namespace declarations, text, the five named entities, character
// references, CDATA, an XML declaration) and reports to its handler the
// stream root (see StreamRoot) as soon as its start tag is complete, and every
// other top-level element when it is complete. State is kept between pieces, so a name,
// attribute value, entity or CDATA marker may be split anywhere.
//
// Input is bounded: an element nested deeper than `maxDepth`, a top-level
// element longer than `maxElementSize` bytes (counted from its `<`), or one
// whose nodes are charged more than `maxNodeCost`, is malformed input like
// any other. Every element, attribute and text piece is charged what it holds
// in memory beyond its bytes of input (an element also what a stanza may build
// from it), so a top-level element within the bounds never costs more than a
// small multiple of them; the failure names the first byte of the markup that
// passed the budget. All defaults lie far beyond real traffic.
//
// Runs of text, attribute values and CDATA are taken with block searches for
// the next byte that matters; only an undecided tail (at most a few bytes of
// an entity or marker) is kept between pieces. Not thread-safe: one parser
// serves one connection on its I/O thread.
class Parser {
public:
    static constexpr std::size_t kDefaultMaxDepth = 256;
    static constexpr std::size_t kDefaultMaxElementSize = 8u << 20;
    static constexpr std::size_t kDefaultMaxNodeCost = 4u << 20;

    // Charges per node, measured as peak memory per node over trees of a
    // million nodes (64-bit): an element ~250 bytes with its place in its
    // parent's lists, plus ~100 for the payload extension a message builds
    // from an `s` child; an attribute ~170; a text piece ~90.
    static constexpr std::size_t kElementCost = 384;
    static constexpr std::size_t kAttributeCost = 192;
    static constexpr std::size_t kTextCost = 96;

    // `handler` is not owned. With `deleteRoot` each reported tree is deleted
    // once the handler returns (it is valid only during handleTag); without
    // it the handler owns each tree it is given.
    explicit Parser(TagHandler* handler, bool deleteRoot = true, std::size_t maxDepth = kDefaultMaxDepth,
                    std::size_t maxElementSize = kDefaultMaxElementSize,
                    std::size_t maxNodeCost = kDefaultMaxNodeCost);
    virtual ~Parser();

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Parses `data` after any bytes kept back by the previous call. Returns
    // -1 when every byte was consumed or kept back, otherwise the index
    // (within kept-back plus new bytes) of the first unacceptable byte; the
    // parser has then reset itself and can take a new document. An exception
    // thrown by the handler passes through, with the parser reset.
    std::ptrdiff_t feed(std::string& data);
    std::ptrdiff_t feed(std::string_view data);
    std::ptrdiff_t feed(const char* data, std::size_t length) { return feed(std::string_view(data, length)); }
    // Names the framing element of the stream; before the first feed.
    void setStreamRoot(StreamRoot root);
    // Top-level elements named `element` whose shape FlatElement describes,
    // with at most one child named `child`, go to the handler's handleFlat
    // without a tree; any other element, or one that leaves the shape midway,
    // is built as a tree as before (what was read is carried over). Bounds,
    // failures and their positions are those of the tree. Only with
    // `deleteRoot`, and not for the stream root's name or an unprefixed
    // stream; an empty `element` turns it off. Before the first feed.
    void setFlatShape(std::string element, std::string child);

private:
    enum State {
        Start,
        BetweenElements,
        AfterOpenBracket,
        ElementName,
        InStartTag,
        AttributeName,
        BeforeEquals,
        BeforeValue,
        AttributeValue,
        AfterAttributeValue,
        SelfCloseSlash,
        Text,
        AfterEndSlash,
        EndTagName,
        CdataSection,
    };
    // What an entity or marker lookahead decided.
    enum Lookahead { Matched, NotMatched, NeedMore, Malformed };
    // What one step of the state machine decided: go on at the cursor, or
    // end the call failing at the cursor's byte, or keeping the bytes from
    // the cursor on back for the next call.
    enum Step { Go, Fail, KeepBack };
    // One call's input, position and the bounds in force (parser.cpp).
    struct Cursor;

    std::ptrdiff_t parse(const char* data, std::size_t length);
    // The steps, one per group of states; each handles the byte at the
    // cursor (or the run from it) and moves the cursor past what it took.
    Step betweenElements(Cursor& at);   // Start, BetweenElements
    Step afterOpenBracket(Cursor& at);  // AfterOpenBracket
    Step elementName(Cursor& at);       // ElementName
    Step inStartTag(Cursor& at);        // InStartTag, AfterAttributeValue, SelfCloseSlash
    Step attribute(Cursor& at);         // AttributeName, BeforeEquals, BeforeValue, AttributeValue
    Step content(Cursor& at);           // Text, CdataSection
    Step endTag(Cursor& at);            // AfterEndSlash, EndTagName
    // A top-level element begins at the cursor: its size bound applies.
    void beginElement(Cursor& at);
    // Sets the size bound that applies at the cursor: none between elements
    // (after a reported element or a reset).
    void refreshLimit(Cursor& at);
    // Ends a start tag at the cursor's '>' (the element opens).
    Step openElement(Cursor& at);
    Lookahead readEntity(const char* data, std::size_t length, std::size_t& pos, std::string& out);
    bool completeAttribute();
    // The start tag in progress is a top-level element of the flat shape.
    bool flatStartTag() const {
        return m_flatActive && !m_flatRefused && !m_root && m_flatDepth == 0 && m_declaration == 0 &&
               !m_hasElementPrefix && m_nameValid && m_name == m_flat.name;
    }
    // Attributes kept in the flat record become the start tag's pending ones.
    void refuseFlatStartTag();
    // The flat element in progress left its shape: it becomes a tree.
    void leaveFlat();
    void updateFlatActive();
    // False when the start tag is unacceptable (depth bound).
    bool createElement();
    bool closeElement();
    // True when a text piece was added to the current element.
    bool flushText();
    // Adds `cost` to the node charges of the element in progress; false once
    // they pass the budget.
    bool charge(std::size_t cost) {
        m_nodeCost += cost;
        return m_nodeCost <= m_maxNodeCost;
    }
    void report(Tag* root);
    void reportFlat();
    void reset(bool deleteTree);

    TagHandler* m_handler;
    StreamRoot m_streamRoot;
    Tag* m_current = nullptr;
    Tag* m_root = nullptr;
    StringMap* m_pendingPrefixes = nullptr;
    State m_state = Start;
    Tag::AttributeList m_pendingAttributes;
    std::string m_name;
    std::string m_text;
    std::string m_attributeName;
    std::string m_attributeValue;
    std::string m_defaultXmlns;
    std::string m_elementPrefix;
    bool m_hasElementPrefix = false;
    std::string m_attributePrefix;
    bool m_hasAttributePrefix = false;
    std::string m_pending;
    int m_declaration = 0;  // 0 none, 1 inside "<?", 2 closing '?' seen
    char m_quote = 0;
    bool m_namespaceDeclaration = false;
    bool m_deleteRoot;

    // Whether the buffers pass the character rule, learnt while scanning so
    // that they need no second pass: exact for names, and for text and values
    // "no byte outside 0x20-0xBF" (otherwise they get the exact check).
    bool m_nameValid = true;
    bool m_attributeNameValid = true;
    bool m_valuePlain = true;
    bool m_textPlain = true;

    // Bounds and the running measures they are checked against.
    std::size_t m_maxDepth;
    std::size_t m_maxElementSize;
    std::size_t m_maxNodeCost;
    std::size_t m_depth = 0;
    std::size_t m_nodeCost = 0;      // charges of the element in progress
    bool m_inElement = false;        // a top-level element has begun
    std::size_t m_elementBytes = 0;  // its bytes consumed by earlier calls

    // The flat shape (setFlatShape) and the element in progress in it:
    // depth 1 inside the element, 2 inside its child.
    bool m_flatActive = false;
    int m_flatDepth = 0;
    bool m_flatTag = false;      // the start tag's attributes are in m_flat
    bool m_flatRefused = false;  // the start tag in progress left the shape
    FlatElement m_flat;
};

}  // namespace xmpp

#endif  // TARVO_XML_PARSER_H
