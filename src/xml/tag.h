// The XML element tree every sent and received element is held in, with its
// escaping, serialisation and path selection, plus small table helpers.
#ifndef TARVO_XML_TAG_H
#define TARVO_XML_TAG_H

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xmpp {

class Tag;
class Parser;

// Non-owning, ordered lists of elements (the owning lists live in Tag).
using TagList = std::vector<Tag*>;
using StringList = std::list<std::string>;
using StringMap = std::map<std::string, std::string>;

// True when every byte is a tab, line feed, carriage return, or lies in
// 0x20-0xBF or 0xC2-0xF4. The empty text is acceptable. UTF-8 sequences are
// not checked beyond that.
bool isValidXmlText(std::string_view text);

// `text` with & < > ' " replaced by their entities; no other byte changes.
std::string escapeXml(std::string_view text);

// Index of the first of `count` table entries equal to `text`; when none is,
// `fallback` if it is zero or more, else `count`.
int lookupIndex(std::string_view text, const char* const table[], int count, int fallback = -1);

// The table entry at `index` when 0 <= index < count, else `fallback`.
std::string lookupText(int index, const char* const table[], int count,
                       const std::string& fallback = std::string());

// `value` in `base` (2-16, upper-case digits, leading '-' when negative).
// A base outside 2-16, or the value 0, gives "0".
std::string intToString(long long value, int base = 10);

// One entry of an element's mixed content: a child element or a text piece,
// both owned by the element, the node only refers to them.
struct ContentNode {
    enum Kind { Element = 0, Text = 1 };
    Kind kind;
    Tag* tag;                 // set when kind == Element
    const std::string* text;  // set when kind == Text
};
using ContentList = std::vector<ContentNode>;

// An XML element: name, prefix, default namespace, prefix declarations,
// attributes, and mixed content of child elements and text pieces in document
// order. An element owns its whole subtree (children, text, attributes, prefix
// map); deleting it deletes all of them. Deleting, cloning and serialising
// never recurse, so a tree of any depth is safe. Text is bytes in UTF-8 and is
// never decoded. Not thread-safe: one thread at a time uses a tree.
class Tag {
public:
    // One attribute: local name, value, namespace and prefix. Owned by the
    // element it was added to; `parent()` is that element once it was moved
    // in by setAttributes or clone, and is used to resolve an empty namespace
    // or prefix.
    class Attribute {
    public:
        // Each part is stored only when it and the parts before it
        // (namespace, then value, then name) pass isValidXmlText.
        Attribute(const std::string& name, const std::string& value,
                  const std::string& xmlns = std::string());
        // As above and records `parent` (which does not take ownership).
        Attribute(Tag* parent, const std::string& name, const std::string& value,
                  const std::string& xmlns = std::string());
        Attribute(const Attribute& other) = default;
        Attribute& operator=(const Attribute& other) = default;
        virtual ~Attribute();

        static void* operator new(std::size_t size);
        static void operator delete(void* block, std::size_t size);

        const std::string& name() const { return m_name; }
        const std::string& value() const { return m_value; }
        // Stored only when it passes the character rule.
        bool setValue(const std::string& value);
        // Own namespace if set, else the parent's namespace for prefix().
        const std::string& xmlns() const;
        bool setXmlns(const std::string& xmlns);
        // Own prefix if set, else the parent's prefix for the own namespace.
        const std::string& prefix() const;
        bool setPrefix(const std::string& prefix);
        Tag* parent() const { return m_parent; }
        // " prefix:name='escaped value'" (no leading space); empty for an
        // attribute without a name.
        std::string xml() const;

    private:
        friend class Tag;
        friend class Parser;
        Attribute() {}  // the parser fills in checked parts itself
        void appendXml(std::string& out) const;

        Tag* m_parent = nullptr;
        std::string m_name;
        std::string m_value;
        std::string m_xmlns;
        std::string m_prefix;
    };
    using AttributeList = std::vector<Attribute*>;

    // A new element without parent. `name` is stored only when it passes the
    // character rule; `cdata` is set with setCData.
    explicit Tag(const std::string& name, const std::string& cdata = std::string());
    // As above, first appended to `parent` with addChild when not null.
    Tag(Tag* parent, const std::string& name, const std::string& cdata = std::string());
    // Appended to `parent` when not null, with one attribute added by
    // addAttribute; `name` is stored without the character check.
    Tag(Tag* parent, const std::string& name, const std::string& attrib, const std::string& value);
    virtual ~Tag();

    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    const std::string& name() const { return m_name; }
    Tag* parent() const { return m_parent; }

    // --- attributes
    // False when either is empty; otherwise adds (or replaces) the attribute.
    bool addAttribute(const std::string& name, const std::string& value);
    // False when the name is empty; the value is written with intToString.
    bool addAttribute(const std::string& name, long long value);
    // Takes ownership. Null or a nameless attribute gives false (the latter
    // is deleted). An attribute of the same name whose xmlns() or prefix()
    // equals the new one's is deleted and replaced in place; otherwise the
    // new one is appended.
    bool addAttribute(Attribute* attribute);
    // Value of the first attribute named `name`, or the empty text.
    const std::string& findAttribute(const std::string& name) const;
    // False for an empty name; true when `name` exists and `value` is empty
    // or equal to its value.
    bool hasAttribute(const std::string& name, const std::string& value = std::string()) const;
    // Deletes the current attributes and takes over all of `attributes`
    // (the list is left empty), setting each one's parent to this element.
    void setAttributes(AttributeList& attributes);
    const AttributeList& attributes() const { return m_attributes; }

    // --- children and text
    // Appends `child` (null is ignored) and takes ownership.
    void addChild(Tag* child);
    // Removes every occurrence of `child` without deleting it; the caller
    // owns it afterwards.
    void removeChild(Tag* child);
    // First child named `name`, or null.
    Tag* findChild(const std::string& name) const;
    const TagList& children() const { return m_children; }
    // All descendant elements depth-first, each child followed by its own.
    TagList descendants() const;
    // False when `text` is empty or fails the character rule; otherwise
    // appends a text piece.
    bool addCData(const std::string& text);
    bool addCData(std::string&& text);
    // False with nothing changed when `text` is empty or fails the character
    // rule; otherwise replaces every text piece (children stay) with `text`.
    bool setCData(const std::string& text);
    // All text pieces concatenated, unescaped.
    std::string cdata() const;
    // The text, as cdata(), moved out of the element, which is left without
    // text: for a received tree whose text is not read again (a single run,
    // the usual case, is handed over without a copy).
    std::string takeCData();
    const StringList& cdataPieces() const { return m_cdataPieces; }
    const ContentList& content() const { return m_content; }

    // --- names and namespaces
    bool setPrefix(const std::string& prefix);
    const std::string& prefix() const { return m_prefix; }
    // With a prefix: declares prefix -> xmlns and adds the attribute
    // "xmlns:prefix". Without: sets the default namespace and adds "xmlns"
    // (nothing for an empty namespace). False if either fails the rule.
    bool setXmlns(const std::string& xmlns, const std::string& prefix = std::string());
    // Without a prefix: own "xmlns" attribute, else the default namespace
    // (ancestors are not consulted). With one: own declaration, else the
    // nearest ancestor's, else empty.
    const std::string& xmlnsFor(const std::string& prefix) const;
    const std::string& xmlns() const { return xmlnsFor(m_prefix); }
    // First prefix declared on this element for `xmlns`, or empty.
    const std::string& prefixFor(const std::string& xmlns) const;
    // Replaces (and deletes) the prefix map; takes ownership of `map`.
    void setPrefixMap(StringMap* map);
    const StringMap* prefixMap() const { return m_prefixMap; }

    // --- whole tree
    // A deep copy owned by the caller.
    Tag* clone() const;
    // The serialised element: single-quoted attribute values, escaped text,
    // "<name/>" without content, nothing for an element without a name.
    std::string xml() const;
    // Elements selected by a path expression (non-owning, in discovery order,
    // duplicates possible), e.g. "message/s".
    TagList selectTags(const std::string& expression) const;

    // Nodes come from a small per-thread cache of freed blocks, so building
    // and dropping a tree per stanza rarely reaches the general allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

private:
    friend class Parser;
    Tag() {}  // the parser fills in checked parts itself
    void clearCData();

    Tag* m_parent = nullptr;
    TagList m_children;          // owned
    StringList m_cdataPieces;    // stable addresses for ContentNode::text
    AttributeList m_attributes;  // owned
    ContentList m_content;
    std::string m_name;
    std::string m_xmlns;
    StringMap* m_prefixMap = nullptr;  // owned, null until a declaration
    std::string m_prefix;
};

}  // namespace xmpp

#endif  // TARVO_XML_TAG_H
