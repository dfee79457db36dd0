// The element tree: construction, attributes, content, namespaces, and the
// whole-tree operations (deletion, clone, serialisation) done without
// recursion so that no tree depth can exhaust the stack.
#include "xml/tag.h"

#include <algorithm>
#include <utility>

#include "xml/tag_text.h"

namespace xmpp {

using namespace std::string_view_literals;

namespace {

// The lookups below return references, so a miss needs a string that outlives the call. A caller
// therefore can't tell a miss from a stored empty value.
const std::string s_empty;

}  // namespace

// ---------------------------------------------------------------- Attribute

Tag::Attribute::Attribute(const std::string& name, const std::string& value, const std::string& xmlns)
    : Attribute(nullptr, name, value, xmlns) {}

// The checks run namespace, value, name and stop at the first failure, so a bad namespace or value
// also leaves the name empty. That empty name marks the attribute as rejected: addAttribute
// deletes it and appendXml writes nothing.
Tag::Attribute::Attribute(Tag* parent, const std::string& name, const std::string& value,
                          const std::string& xmlns)
    : m_parent(parent) {
    if (!isValidXmlText(xmlns)) return;
    m_xmlns = xmlns;
    if (!isValidXmlText(value)) return;
    m_value = value;
    if (!isValidXmlText(name)) return;
    m_name = name;
}

Tag::Attribute::~Attribute() = default;

// A rejected value leaves the old one in place. setXmlns and setPrefix below keep to the same
// rule.
bool Tag::Attribute::setValue(const std::string& value) {
    if (!isValidXmlText(value)) return false;
    m_value = value;
    return true;
}

// The attribute's own namespace wins. Without one, its prefix is resolved through the owning
// element and that element's ancestors, which works only once m_parent is set, as setAttributes
// does.
const std::string& Tag::Attribute::xmlns() const {
    if (!m_xmlns.empty()) return m_xmlns;
    if (m_parent) return m_parent->xmlnsFor(m_prefix);
    return s_empty;
}

bool Tag::Attribute::setXmlns(const std::string& xmlns) {
    if (!isValidXmlText(xmlns)) return false;
    m_xmlns = xmlns;
    return true;
}

// The reverse lookup asks just the owning element's prefix map, not its ancestors'.
const std::string& Tag::Attribute::prefix() const {
    if (!m_prefix.empty()) return m_prefix;
    if (m_parent) return m_parent->prefixFor(m_xmlns);
    return s_empty;
}

bool Tag::Attribute::setPrefix(const std::string& prefix) {
    if (!isValidXmlText(prefix)) return false;
    m_prefix = prefix;
    return true;
}

std::string Tag::Attribute::xml() const {
    std::string out;
    appendXml(out);
    // appendXml starts with the space that separates attributes inside a tag; standing alone, "
    // id='1'" becomes "id='1'".
    if (!out.empty()) out.erase(0, 1);
    return out;
}

void Tag::Attribute::appendXml(std::string& out) const {
    // setAttributes takes over parsed attributes without looking at their names, so rejected ones
    // can sit in an element's list and are held back here.
    if (m_name.empty()) return;
    out += ' ';
    if (!m_prefix.empty()) {
        out += m_prefix;
        out += ':';
    }
    out += m_name;
    out += "='";
    appendEscaped(out, m_value);
    out += '\'';
}

// ---------------------------------------------------------------- Tag

Tag::Tag(const std::string& name, const std::string& cdata) {
    // A name that breaks the character rule leaves the element nameless, and xml() then produces
    // nothing for it.
    if (isValidXmlText(name)) m_name = name;
    setCData(cdata);
}

// The parent takes ownership through addChild and later deletes the element, so it has to be
// allocated with new.
Tag::Tag(Tag* parent, const std::string& name, const std::string& cdata) : Tag(name, cdata) {
    if (parent) parent->addChild(this);
}

Tag::Tag(Tag* parent, const std::string& name, const std::string& attrib, const std::string& value)
    : m_name(name) {
    addAttribute(attrib, value);
    if (parent) parent->addChild(this);
}

Tag::~Tag() {
    // Children are taken apart level by level into one work list instead of
    // being deleted recursively, so a deep tree cannot overflow the stack.
    TagList pending;
    pending.swap(m_children);
    while (!pending.empty()) {
        Tag* tag = pending.back();
        pending.pop_back();
        // Grandchildren move to the work list and the child's own list is emptied before the
        // delete. The nested destructor then finds no children, so for a chain a > b > c deleting
        // a runs b's and c's destructors one after the other, never one inside the other.
        pending.insert(pending.end(), tag->m_children.begin(), tag->m_children.end());
        tag->m_children.clear();
        delete tag;
    }
    for (Attribute* attribute : m_attributes) delete attribute;
    delete m_prefixMap;
}

bool Tag::addAttribute(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return false;
    return addAttribute(new Attribute(name, value));
}

bool Tag::addAttribute(const std::string& name, long long value) {
    if (name.empty()) return false;
    return addAttribute(new Attribute(name, intToString(value)));
}

// Takes ownership whatever the result: the attribute is deleted, replaces an existing one or is
// appended. After false the pointer must not be used again. A replacement keeps its position, so
// adding id='2' to id='1' to='x' gives id='2' to='x'.
bool Tag::addAttribute(Attribute* attribute) {
    if (!attribute) return false;
    if (attribute->m_name.empty()) {
        delete attribute;
        return false;
    }
    for (Attribute*& existing : m_attributes) {
        // Either match is enough. In an element with xmlns='a', a parsed id has a parent and
        // resolves to 'a', while a newly built id has no parent and resolves to empty; their equal
        // empty prefixes still make the new one replace the old.
        if (existing->m_name == attribute->m_name &&
            (existing->xmlns() == attribute->xmlns() || existing->prefix() == attribute->prefix())) {
            delete existing;
            existing = attribute;
            return true;
        }
    }
    m_attributes.push_back(attribute);
    return true;
}

// Matches by local name alone, whatever the prefix, and the first hit wins. An absent attribute
// and an empty value look the same here; hasAttribute tells them apart.
const std::string& Tag::findAttribute(const std::string& name) const {
    for (const Attribute* attribute : m_attributes)
        if (attribute->m_name == name) return attribute->m_value;
    return s_empty;
}

// An empty `value` asks only whether the name is present. Otherwise the first attribute of that
// name decides, even if a later one would match.
bool Tag::hasAttribute(const std::string& name, const std::string& value) const {
    if (name.empty()) return false;
    for (const Attribute* attribute : m_attributes)
        if (attribute->m_name == name) return value.empty() || attribute->m_value == value;
    return false;
}

// Takes over the pointers and empties the caller's list, so that the parser's reset does not
// delete them a second time. Names and duplicates are not checked, unlike in addAttribute.
void Tag::setAttributes(AttributeList& attributes) {
    for (Attribute* attribute : m_attributes) delete attribute;
    m_attributes.clear();
    m_attributes.reserve(attributes.size());
    for (Attribute* attribute : attributes) {
        attribute->m_parent = this;
        m_attributes.push_back(attribute);
    }
    attributes.clear();
}

// An element child is recorded twice: m_children serves searches and deletion, m_content keeps its
// place among the text. Both must change together. A child that already has a parent must be
// removed there first, or both would delete it.
void Tag::addChild(Tag* child) {
    if (!child) return;
    m_children.push_back(child);
    child->m_parent = this;
    m_content.push_back(ContentNode{ContentNode::Element, child, nullptr});
}

// Unlinks the child from both lists without deleting it, so ownership goes back to the caller.
void Tag::removeChild(Tag* child) {
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
    m_content.erase(std::remove_if(m_content.begin(), m_content.end(),
                                   [child](const ContentNode& node) {
                                       return node.kind == ContentNode::Element && node.tag == child;
                                   }),
                    m_content.end());
}

Tag* Tag::findChild(const std::string& name) const {
    for (Tag* child : m_children)
        if (child->m_name == name) return child;
    return nullptr;
}

TagList Tag::descendants() const {
    // Preorder with an explicit stack of (element, next child index).
    TagList out;
    std::vector<std::pair<const Tag*, std::size_t>> stack;
    stack.emplace_back(this, 0);
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second == top.first->m_children.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the push, because emplace_back may reallocate the stack and
        // invalidate `top`. For a(b(c), d) the result is b, c, d; the starting element is not
        // included.
        Tag* child = top.first->m_children[top.second++];
        out.push_back(child);
        stack.emplace_back(child, 0);
    }
    return out;
}

bool Tag::addCData(const std::string& text) { return addCData(std::string(text)); }

bool Tag::addCData(std::string&& text) {
    if (text.empty() || !isValidXmlText(text)) return false;
    m_cdataPieces.push_back(std::move(text));
    // The content node stores the address of the piece, so the container of pieces must not move
    // its elements when it grows.
    m_content.push_back(ContentNode{ContentNode::Text, nullptr, &m_cdataPieces.back()});
    return true;
}

void Tag::clearCData() {
    // Text nodes point into m_cdataPieces and have to go along with them; child elements keep
    // their order.
    m_content.erase(std::remove_if(m_content.begin(), m_content.end(),
                                   [](const ContentNode& node) { return node.kind == ContentNode::Text; }),
                    m_content.end());
    m_cdataPieces.clear();
}

bool Tag::setCData(const std::string& text) {
    // Checked before clearing, so refused text leaves the old content intact. Empty text is
    // refused too, which means that emptying an element takes clearCData. New text lands after the
    // children: x<b/>y set to z becomes <b/>z.
    if (text.empty() || !isValidXmlText(text)) return false;
    clearCData();
    return addCData(text);
}

std::string Tag::takeCData() {
    // A single piece is moved out without copying; several pieces, or none, go through cdata().
    std::string out = m_cdataPieces.size() == 1 ? std::move(m_cdataPieces.front()) : cdata();
    clearCData();
    return out;
}

std::string Tag::cdata() const {
    std::string out;
    std::size_t size = 0;
    for (const std::string& piece : m_cdataPieces) size += piece.size();
    out.reserve(size);
    for (const std::string& piece : m_cdataPieces) out += piece;
    return out;
}

bool Tag::setPrefix(const std::string& prefix) {
    if (!isValidXmlText(prefix)) return false;
    m_prefix = prefix;
    return true;
}

// Both strings are checked before anything changes. The declaration is stored twice: the field or
// prefix map answers lookups, while xml() writes only attributes and would otherwise lose it.
bool Tag::setXmlns(const std::string& xmlns, const std::string& prefix) {
    if (!isValidXmlText(xmlns) || !isValidXmlText(prefix)) return false;
    if (prefix.empty()) {
        m_xmlns = xmlns;
        addAttribute("xmlns", xmlns);
    } else {
        if (!m_prefixMap) m_prefixMap = new StringMap;
        (*m_prefixMap)[prefix] = xmlns;
        addAttribute("xmlns:" + prefix, xmlns);
    }
    return true;
}

const std::string& Tag::xmlnsFor(const std::string& prefix) const {
    // For the empty prefix an xmlns attribute takes precedence over m_xmlns, and ancestors are not
    // consulted. A named prefix is searched upwards instead, so the nearest declaration hides
    // those further out.
    if (prefix.empty()) {
        for (const Attribute* attribute : m_attributes)
            if (attribute->m_name == "xmlns"sv) return attribute->m_value;
        return m_xmlns;
    }
    // Walk up the ancestors iteratively.
    for (const Tag* tag = this; tag; tag = tag->m_parent) {
        if (tag->m_prefixMap) {
            auto it = tag->m_prefixMap->find(prefix);
            if (it != tag->m_prefixMap->end()) return it->second;
        }
    }
    return s_empty;
}

// Searches this element's own map only; if several prefixes share the namespace, the first in map
// order is returned.
const std::string& Tag::prefixFor(const std::string& xmlns) const {
    if (m_prefixMap)
        for (const auto& entry : *m_prefixMap)
            if (entry.second == xmlns) return entry.first;
    return s_empty;
}

void Tag::setPrefixMap(StringMap* map) {
    // Passing the map already held must do nothing, or it would be deleted and then kept.
    // Otherwise the element takes ownership, and null just drops the old map.
    if (map == m_prefixMap) return;
    delete m_prefixMap;
    m_prefixMap = map;
}

// The copy has no parent, so a prefix declared only on an ancestor of the original no longer
// resolves in it.
Tag* Tag::clone() const {
    // Breadth of work kept in a list of (original, copy) pairs: each copy
    // gets its content in order, its child copies are filled in later.
    auto shallow = [](const Tag& from) {
        Tag* copy = new Tag(std::string());
        copy->m_name = from.m_name;
        copy->m_xmlns = from.m_xmlns;
        copy->m_prefix = from.m_prefix;
        copy->m_attributes.reserve(from.m_attributes.size());
        for (const Attribute* attribute : from.m_attributes) {
            Attribute* c = new Attribute(*attribute);
            // The copied attribute still points to the original element; without this its lookups
            // would go there, even after that element is deleted.
            c->m_parent = copy;
            copy->m_attributes.push_back(c);
        }
        if (from.m_prefixMap) copy->m_prefixMap = new StringMap(*from.m_prefixMap);
        return copy;
    };
    Tag* root = shallow(*this);
    std::vector<std::pair<const Tag*, Tag*>> work;
    work.emplace_back(this, root);
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        to->m_children.reserve(from->m_children.size());
        to->m_content.reserve(from->m_content.size());
        for (const ContentNode& node : from->m_content) {
            if (node.kind == ContentNode::Element) {
                Tag* child = shallow(*node.tag);
                // Attaching the child now fixes its place among its siblings, so the order in
                // which `work` is later emptied does not matter.
                to->addChild(child);
                work.emplace_back(node.tag, child);
            } else {
                to->addCData(*node.text);
            }
        }
    }
    return root;
}

std::string Tag::xml() const {
    std::string out;
    if (m_name.empty()) return out;
    // Explicit stack of (element, next content index); an element is opened
    // when pushed and closed when its content is exhausted.
    std::vector<std::pair<const Tag*, std::size_t>> stack;
    auto open = [&out, &stack](const Tag* tag) {
        out += '<';
        if (!tag->m_prefix.empty()) {
            out += tag->m_prefix;
            out += ':';
        }
        out += tag->m_name;
        for (const Attribute* attribute : tag->m_attributes) attribute->appendXml(out);
        // An element without content is finished here and never pushed, so the loop writes no end
        // tag for it.
        if (tag->m_content.empty()) {
            out += "/>";
            return;
        }
        out += '>';
        stack.emplace_back(tag, 0);
    };
    open(this);
    while (!stack.empty()) {
        auto& top = stack.back();
        const Tag* tag = top.first;
        if (top.second == tag->m_content.size()) {
            out += "</";
            if (!tag->m_prefix.empty()) {
                out += tag->m_prefix;
                out += ':';
            }
            out += tag->m_name;
            out += '>';
            stack.pop_back();
            continue;
        }
        const ContentNode& node = tag->m_content[top.second++];
        // A nameless child is skipped with its whole subtree, since it is never opened. `node`
        // lives in the element, not in `stack`, so it stays valid while open() pushes.
        if (node.kind == ContentNode::Text)
            appendEscaped(out, *node.text);
        else if (!node.tag->m_name.empty())
            open(node.tag);  // may reallocate `stack`; `top` is not used after
    }
    return out;
}

}  // namespace xmpp
