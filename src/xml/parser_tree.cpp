// The parser's tree building: completed attributes, start and end tags, text
// pieces, reports to the handler and the reset after each tree or error.
#include <memory>
#include <string_view>
#include <utility>

#include "xml/parser.h"
#include "xml/tag_text.h"

namespace xmpp {

using namespace std::string_view_literals;

namespace {

// A text buffer that grew past this is given back after use, so one large
// element does not pin its size for the life of the connection.
constexpr std::size_t kKeepCapacity = 64 * 1024;

void trim(std::string& buffer) {
    buffer.clear();
    if (buffer.capacity() > kKeepCapacity) buffer.shrink_to_fit();
}

void clearAttributeBuffers(std::string& name, std::string& value, std::string& prefix, bool& hasPrefix,
                           bool& declaration) {
    name.clear();
    value.clear();
    prefix.clear();
    hasPrefix = false;
    declaration = false;
}

}  // namespace

bool TagHandler::handleFlat(FlatElement& element) {
    std::unique_ptr<Tag> tree(element.takeTree());
    return handleTag(tree.get());
}

Tag* FlatElement::takeTree() {
    // As the parser builds it: every part here already passed the character
    // rule (or is empty), so the checking constructors store it unchanged.
    auto* root = new Tag(name);
    Tag::AttributeList list;
    list.reserve(attributeCount);
    for (std::size_t i = 0; i < attributeCount; ++i)
        list.push_back(new Tag::Attribute(attributes[i].name, attributes[i].value));
    root->setAttributes(list);
    for (std::size_t i = 0; i < pieceCount; ++i) {
        if (hasChild && i == piecesBeforeChild) {
            Tag* child = new Tag(root, childName);
            child->addCData(std::move(childText));
        }
        root->addCData(std::move(pieces[i]));
    }
    if (hasChild && piecesBeforeChild == pieceCount) {
        Tag* child = new Tag(root, childName);
        child->addCData(std::move(childText));
    }
    return root;
}

void Parser::setStreamRoot(StreamRoot root) {
    m_streamRoot = std::move(root);
    updateFlatActive();
}

void Parser::setFlatShape(std::string element, std::string child) {
    m_flat.name = std::move(element);
    m_flat.childName = std::move(child);
    updateFlatActive();
}

void Parser::updateFlatActive() {
    // An unprefixed stream would give every top-level element the stream's
    // namespace, which the flat record does not carry.
    m_flatActive = m_deleteRoot && !m_flat.name.empty() && m_flat.name != m_streamRoot.name &&
                   (m_streamRoot.name.empty() || !m_streamRoot.prefix.empty());
}

void Parser::refuseFlatStartTag() {
    m_flatRefused = true;
    if (!m_flatTag) return;
    m_flatTag = false;
    for (std::size_t i = 0; i < m_flat.attributeCount; ++i) {
        auto* attribute = new Tag::Attribute();
        attribute->m_name = std::move(m_flat.attributes[i].name);
        attribute->m_value = std::move(m_flat.attributes[i].value);
        m_pendingAttributes.push_back(attribute);
    }
    m_flat.attributeCount = 0;
}

void Parser::leaveFlat() {
    const bool inChild = m_flatDepth == 2;
    m_flatDepth = 0;
    m_root = m_flat.takeTree();
    m_current = inChild ? m_root->children().back() : m_root;
}

bool Parser::completeAttribute() {
    if (m_flatDepth > 0) {
        leaveFlat();  // the child has attributes
    } else if (flatStartTag()) {
        if (!m_namespaceDeclaration && !m_hasAttributePrefix && m_attributeName != "xmlns"sv) {
            // Kept in the flat record, by swapping buffers: their storage
            // goes round between the record and the parser.
            if (!m_flatTag) {
                m_flatTag = true;
                m_flat.attributeCount = 0;
            }
            if (m_flat.attributes.size() == m_flat.attributeCount) m_flat.attributes.emplace_back();
            FlatElement::Attribute& slot = m_flat.attributes[m_flat.attributeCount++];
            if (m_valuePlain || isValidXmlText(m_attributeValue)) {
                slot.value.swap(m_attributeValue);
                if (m_attributeNameValid)
                    slot.name.swap(m_attributeName);
                else
                    slot.name.clear();
            } else {
                slot.name.clear();
                slot.value.clear();
            }
            clearAttributeBuffers(m_attributeName, m_attributeValue, m_attributePrefix, m_hasAttributePrefix,
                                  m_namespaceDeclaration);
            return true;
        }
        refuseFlatStartTag();
    }
    // As Attribute(name, value) with an empty namespace: the value only when
    // it passes the character rule, the name only when both do.
    auto* attribute = new Tag::Attribute();
    if (m_namespaceDeclaration) {
        if (!m_pendingPrefixes) m_pendingPrefixes = new StringMap;
        (*m_pendingPrefixes)[m_attributeName] = m_attributeValue;
        attribute->m_prefix = "xmlns";  // serialises back as xmlns:p='v'
    } else {
        if (m_hasAttributePrefix) attribute->setPrefix(m_attributePrefix);
        if (m_attributeName == "xmlns"sv) m_defaultXmlns = m_attributeValue;
    }
    // The buffers are handed over rather than copied; both start empty again.
    if (m_valuePlain || isValidXmlText(m_attributeValue)) {
        attribute->m_value = std::move(m_attributeValue);
        if (m_attributeNameValid) attribute->m_name = std::move(m_attributeName);
    }
    m_pendingAttributes.push_back(attribute);
    clearAttributeBuffers(m_attributeName, m_attributeValue, m_attributePrefix, m_hasAttributePrefix,
                          m_namespaceDeclaration);
    return true;
}

bool Parser::createElement() {
    if (m_depth >= m_maxDepth) return false;
    if (m_flatActive) {
        if (m_flatDepth == 0 && flatStartTag()) {
            if (!m_flatTag) m_flat.attributeCount = 0;
            m_flatTag = false;
            m_flatDepth = 1;
            ++m_depth;
            m_flat.pieceCount = 0;
            m_flat.piecesBeforeChild = 0;
            m_flat.hasChild = false;
            m_flat.childText.clear();
            return true;
        }
        // Attributes and declarations on the child already left the shape.
        if (m_flatDepth == 1 && !m_flat.hasChild && m_nameValid && !m_hasElementPrefix &&
            m_declaration == 0 && m_name == m_flat.childName) {
            m_flatDepth = 2;
            ++m_depth;
            m_flat.hasChild = true;
            m_flat.piecesBeforeChild = m_flat.pieceCount;
            return true;
        }
        if (m_flatDepth > 0) leaveFlat();
        m_flatTag = false;
        m_flatRefused = false;
    }
    // As Tag(parent, name): the name only when it passes the character rule.
    // The name buffer stays as it is, a self-closing tag is checked with it.
    Tag* tag = new Tag();
    if (m_nameValid) tag->m_name = m_name;
    if (m_root)
        m_current->addChild(tag);
    else
        m_root = tag;
    m_current = tag;
    ++m_depth;
    if (m_hasElementPrefix) {
        tag->setPrefix(m_elementPrefix);
        m_hasElementPrefix = false;  // the prefix itself is kept for the end tag
    }
    if (!m_pendingAttributes.empty()) tag->setAttributes(m_pendingAttributes);
    tag->setPrefixMap(m_pendingPrefixes);
    m_pendingPrefixes = nullptr;
    // setXmlns with an empty namespace would change nothing on a new element.
    if (!m_defaultXmlns.empty()) {
        tag->setXmlns(m_defaultXmlns);
        m_defaultXmlns.clear();
    }

    if (!m_streamRoot.name.empty() && tag->name() == m_streamRoot.name &&
        m_root->xmlns() == m_streamRoot.xmlns) {
        // The stream header: reported at its start tag, never closed here.
        Tag* root = m_root;
        reset(false);
        report(root);
        return true;
    }
    // A stream-level element after the header resolves the stream prefix to
    // the stream namespace; one that declares it already keeps its own
    // declaration, so that it does not serialise with the attribute twice.
    if (tag == m_root && !m_streamRoot.name.empty() && tag->prefix() == m_streamRoot.prefix &&
        tag->xmlns() != m_streamRoot.xmlns)
        m_root->setXmlns(m_streamRoot.xmlns, m_streamRoot.prefix);
    if (m_declaration == 2 && tag->name() == "xml"sv) reset(true);  // an XML declaration
    return true;
}

bool Parser::closeElement() {
    if (!m_streamRoot.name.empty() && m_name == m_streamRoot.name && m_elementPrefix == m_streamRoot.prefix) {
        // The end of the stream: accepted, nothing is reported.
        m_elementPrefix.clear();
        m_hasElementPrefix = false;
        if (!m_root && m_flatDepth == 0) m_inElement = false;
        return true;
    }
    if (m_flatDepth > 0) {
        // Neither element of the shape has a prefix, so the end tag's is not
        // compared (as for a tree element without one).
        if (m_name != (m_flatDepth == 2 ? m_flat.childName : m_flat.name)) return false;
        m_elementPrefix.clear();
        m_hasElementPrefix = false;
        --m_depth;
        if (--m_flatDepth > 0) return true;
        reset(false);
        reportFlat();
        return true;
    }
    if (!m_current || m_name != m_current->name()) return false;
    if (!m_current->prefix().empty() && m_current->prefix() != m_elementPrefix) return false;
    m_elementPrefix.clear();
    m_hasElementPrefix = false;
    --m_depth;
    if (Tag* parent = m_current->parent()) {
        m_current = parent;
        return true;
    }
    Tag* root = m_root;
    reset(false);
    report(root);
    return true;
}

bool Parser::flushText() {
    // As addCData, whose check the scan has mostly done already: text that
    // breaks the character rule is dropped.
    const bool added =
        (m_current || m_flatDepth > 0) && !m_text.empty() && (m_textPlain || isValidXmlText(m_text));
    // The child of a flat element holds one piece at most: a second one
    // could only follow an element inside it, which leaves the shape first.
    if (added && m_flatDepth == 2 && !m_flat.childText.empty()) leaveFlat();
    if (added && m_flatDepth > 0) {
        if (m_flatDepth == 2) {
            m_flat.childText.swap(m_text);
        } else {
            if (m_flat.pieces.size() == m_flat.pieceCount) m_flat.pieces.emplace_back();
            m_flat.pieces[m_flat.pieceCount++].swap(m_text);
        }
        m_text.clear();
    } else if (added) {
        // Moved, not copied: the buffer starts again empty either way.
        m_current->m_cdataPieces.emplace_back(std::move(m_text));
        m_text.clear();
        m_current->m_content.push_back(
            ContentNode{ContentNode::Text, nullptr, &m_current->m_cdataPieces.back()});
    }
    trim(m_text);
    m_textPlain = true;
    return added;
}

void Parser::report(Tag* root) {
    // With m_deleteRoot the tree goes away even when the handler throws.
    std::unique_ptr<Tag> owned(m_deleteRoot ? root : nullptr);
    if (m_handler) {
        m_handler->handleTag(root);
    } else if (!m_deleteRoot) {
        delete root;
    }
}

void Parser::reportFlat() {
    if (m_handler) m_handler->handleFlat(m_flat);
    // One unusually large element does not pin its size in the record.
    trim(m_flat.childText);
    for (std::size_t i = 0; i < m_flat.pieceCount; ++i) trim(m_flat.pieces[i]);
    for (std::size_t i = 0; i < m_flat.attributeCount; ++i) trim(m_flat.attributes[i].value);
}

void Parser::reset(bool deleteTree) {
    if (deleteTree) delete m_root;
    m_root = nullptr;
    m_current = nullptr;
    for (Tag::Attribute* attribute : m_pendingAttributes) delete attribute;
    m_pendingAttributes.clear();
    delete m_pendingPrefixes;
    m_pendingPrefixes = nullptr;
    m_state = Start;
    m_name.clear();
    trim(m_text);
    m_attributeName.clear();
    trim(m_attributeValue);
    m_defaultXmlns.clear();
    m_elementPrefix.clear();
    m_hasElementPrefix = false;
    m_attributePrefix.clear();
    m_hasAttributePrefix = false;
    m_declaration = 0;
    m_quote = 0;
    m_namespaceDeclaration = false;
    m_nameValid = true;
    m_attributeNameValid = true;
    m_valuePlain = true;
    m_textPlain = true;
    m_depth = 0;
    m_nodeCost = 0;
    m_inElement = false;
    m_elementBytes = 0;
    m_flatDepth = 0;
    m_flatTag = false;
    m_flatRefused = false;
}

}  // namespace xmpp
