// The parser's tree building: completed attributes, start and end tags, text
// pieces, reports to the handler and the reset after each tree or error.
#include <memory>

#include "xmpp/parser.h"

namespace xmpp {

namespace {

// A text buffer that grew past this is given back after use, so one large
// element does not pin its size for the life of the connection.
constexpr std::size_t kKeepCapacity = 64 * 1024;

void trim(std::string& buffer) {
    buffer.clear();
    if (buffer.capacity() > kKeepCapacity) buffer.shrink_to_fit();
}

}  // namespace

bool Parser::completeAttribute() {
    auto* attribute = new Tag::Attribute(m_attributeName, m_attributeValue);
    if (m_namespaceDeclaration) {
        if (!m_pendingPrefixes) m_pendingPrefixes = new StringMap;
        (*m_pendingPrefixes)[m_attributeName] = m_attributeValue;
        attribute->setPrefix("xmlns");  // serialises back as xmlns:p='v'
    } else {
        if (m_hasAttributePrefix) attribute->setPrefix(m_attributePrefix);
        if (m_attributeName == "xmlns") m_defaultXmlns = m_attributeValue;
    }
    m_pendingAttributes.push_back(attribute);
    m_attributeName.clear();
    trim(m_attributeValue);
    m_attributePrefix.clear();
    m_hasAttributePrefix = false;
    m_namespaceDeclaration = false;
    return true;
}

bool Parser::createElement() {
    if (m_depth >= m_maxDepth) return false;
    Tag* tag = m_root ? new Tag(m_current, m_name) : new Tag(m_name);
    if (!m_root) m_root = tag;
    m_current = tag;
    ++m_depth;
    if (m_hasElementPrefix) {
        tag->setPrefix(m_elementPrefix);
        m_hasElementPrefix = false;  // the prefix itself is kept for the end tag
    }
    if (!m_pendingAttributes.empty()) tag->setAttributes(m_pendingAttributes);
    tag->setPrefixMap(m_pendingPrefixes);
    m_pendingPrefixes = nullptr;
    tag->setXmlns(m_defaultXmlns);
    m_defaultXmlns.clear();

    if (tag->name() == "stream" && m_root->xmlns() == "qz") {
        // The stream header: reported at its start tag, never closed here.
        Tag* root = m_root;
        reset(false);
        report(root);
        return true;
    }
    // A stream-level element after the header resolves "stream" to "qz"; one
    // that declares it already keeps its own declaration, so that it does not
    // serialise with the attribute twice.
    if (tag == m_root && tag->prefix() == "stream" && tag->xmlns() != "qz") m_root->setXmlns("qz", "stream");
    if (tag->name() == "xml" && m_declaration == 2) reset(true);  // an XML declaration
    return true;
}

bool Parser::closeElement() {
    if (m_name == "stream" && m_elementPrefix == "stream") {
        // The end of the stream: accepted, nothing is reported.
        m_elementPrefix.clear();
        m_hasElementPrefix = false;
        if (!m_root) m_inElement = false;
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

void Parser::flushText() {
    if (m_current && !m_text.empty()) m_current->addCData(m_text);  // refused when it breaks the rule
    trim(m_text);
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
    m_depth = 0;
    m_inElement = false;
    m_elementBytes = 0;
}

}  // namespace xmpp
