// A top-level element of one fixed shape read without an element tree: its
// attributes and the text of its one child, in storage reused per parser.
#ifndef TARVO_XML_FLAT_ELEMENT_H
#define TARVO_XML_FLAT_ELEMENT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace xmpp {

class Tag;

// What the parser reports for an element of the shape named by
// Parser::setFlatShape: an unprefixed top-level element without namespace
// declarations, whose content is text and at most one child, itself
// unprefixed and without attributes or children, holding only text. Parts
// obey the same character rule as in a tree: an attribute whose value breaks
// it has neither name nor value, one whose name breaks it has no name; text
// that breaks it is dropped. Owned by the parser and refilled for every such
// element (its strings keep their storage); valid only during the report.
struct FlatElement {
    struct Attribute {
        std::string name;
        std::string value;
    };

    std::string name;
    // The first `attributeCount` entries are the element's, in document
    // order; the rest only keep storage.
    std::vector<Attribute> attributes;
    std::size_t attributeCount = 0;
    // The element's own text pieces (first `pieceCount` entries), and how
    // many of them come before the child.
    std::vector<std::string> pieces;
    std::size_t pieceCount = 0;
    std::size_t piecesBeforeChild = 0;
    bool hasChild = false;
    std::string childName;
    // The child's text; a handler may take it (swap or move).
    std::string childText;

    // Value of the first attribute named `attributeName` (as
    // Tag::findAttribute), or null when there is none.
    const std::string* findAttribute(std::string_view attributeName) const {
        for (std::size_t i = 0; i < attributeCount; ++i)
            if (attributes[i].name == attributeName) return &attributes[i].value;
        return nullptr;
    }

    // The tree the parser would have built for this element, owned by the
    // caller; text pieces are moved out of this record.
    Tag* takeTree();
};

}  // namespace xmpp

#endif  // TARVO_XML_FLAT_ELEMENT_H
