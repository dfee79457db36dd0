// The common part of all stanzas, the push payload extension and the
// extension factory.
#include "xmpp/stanza.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <string_view>

#include "xml/flat_element.h"
#include "xml/tag.h"

namespace xmpp {
namespace {

// Signed 64-bit decimal with an optional sign; anything else throws
// boost::bad_lexical_cast.
std::int64_t toInt64(const std::string& text) { return boost::lexical_cast<std::int64_t>(text); }

// An unknown text leaves the status at the value it had before the call.
void readDeliveryStatus(const std::string& text, DeliveryStatus& status) {
    if (text == "sent")
        status = DeliverySent;
    else if (text == "received")
        status = DeliveryReceived;
    else if (text == "read")
        status = DeliveryRead;
    else if (text == "composing")
        status = DeliveryComposing;
}

// Function-local, so that a client made during static initialisation (a
// host's global) finds it built.
const std::string& emptyText() {
    static const std::string s_empty;
    return s_empty;
}

// The attributes of a tree or of a flat element: the first of a name, or null.
const std::string* find(const Tag& tag, std::string_view name) {
    for (const Tag::Attribute* attribute : tag.attributes())
        if (attribute->name() == name) return &attribute->value();
    return nullptr;
}
const std::string* find(const FlatElement& element, std::string_view name) {
    return element.findAttribute(name);
}

template <class Source>
const std::string& text(const Source& source, std::string_view name) {
    const std::string* value = find(source, name);
    return value ? *value : emptyText();
}

// The fields every stanza reads, from either form of a received element.
template <class Source>
void readStanza(Stanza& s, const Source& source) {
    s.m_to.setJid(text(source, "to"));
    s.m_id = text(source, "id");
    if (const std::string* type = find(source, "type")) s.m_type = *type;
    if (const std::string* seq = find(source, "seq"))
        s.m_mseq = toInt64(*seq);
    else if (const std::string* mseq = find(source, "mseq"))
        s.m_mseq = toInt64(*mseq);
    if (const std::string* fseq = find(source, "fseq")) s.m_fseq = toInt64(*fseq);
    if (const std::string* status = find(source, "status")) readDeliveryStatus(*status, s.m_deliveryStatus);
    // The sender as parsed: its full form, or for a room its bare form with
    // the resource as the nickname; an address that does not parse leaves
    // the sender wholly empty.
    if (!s.m_from.setJid(text(source, "from"))) s.m_from.setJid(emptyText());
    if (s.m_type == "muc") {
        s.m_mucNick = s.m_from.resource();
        const std::string bare = s.m_from.bare();
        s.m_from.setJid(bare);
    }
}

}  // namespace

Stanza::Stanza(const Tag* tag) {
    if (tag) readStanza(*this, *tag);
}

void Stanza::readFlat(const FlatElement& element) {
    // As a fresh stanza: an address that stops parsing keeps empty parts,
    // never those of the previous stanza.
    m_to.setJid(emptyText());
    m_from.setJid(emptyText());
    m_type.clear();
    m_mseq = 0;
    m_fseq = 0;
    m_mucNick.clear();
    m_deliveryStatus = DeliverySent;
    m_id.clear();
    readStanza(*this, element);
}

Stanza::Stanza(const Jid& to) : m_to(to) {}

Stanza::~Stanza() { removeExtensions(); }

// The stanza takes ownership and deletes the extension in removeExtensions(), so it must come from
// new and be added to one stanza only. Null is ignored.
void Stanza::addExtension(StanzaExtension* extension) {
    if (extension) m_extensions.push_back(extension);
}

// Gives the first extension of the type in order of adding. The pointer stays owned by the stanza
// and is invalid once the extensions are removed.
const StanzaExtension* Stanza::findExtension(int type) const {
    for (const StanzaExtension* e : m_extensions)
        if (e->extensionType() == type) return e;
    return nullptr;
}

void Stanza::removeExtensions() {
    for (StanzaExtension* e : m_extensions) delete e;
    m_extensions.clear();
}

// An address that is not valid writes no attribute; a missing from is what lets
// ClientBase::addFrom() fill in the own address later.
void Stanza::addAddressing(Tag* t) const {
    if (m_to.isValid()) t->addAttribute("to", m_to.full());
    if (m_from.isValid()) t->addAttribute("from", m_from.full());
    if (!m_id.empty()) t->addAttribute("id", m_id);
}

void Stanza::addExtensionTags(Tag* t) const {
    for (const StanzaExtension* e : m_extensions) t->addChild(e->tag());
}

MessageS::MessageS(const Tag* tag) : StanzaExtension(ExtMessageS) {
    if (tag) m_payload = tag->cdata();
}

// Takes the text out of the tree instead of copying it as the constructor does, so the element
// must not be read for its payload afterwards.
StanzaExtension* MessageS::takeInstance(Tag* tag) const {
    auto* extension = new MessageS();
    if (tag) extension->m_payload = tag->takeCData();
    return extension;
}

// The string is static so that the returned reference outlives the call.
const std::string& MessageS::filterString() const {
    static const std::string s_filter = "message/s";
    return s_filter;
}

Tag* MessageS::tag() const { return new Tag("s", m_payload); }

StanzaExtensionFactory::~StanzaExtensionFactory() {
    for (StanzaExtension* p : m_prototypes) delete p;
}

// The factory owns its prototypes and keeps one per type: a new one replaces the old and goes to
// the end of the list. The predicate deletes the object itself, since the list would free only its
// node.
void StanzaExtensionFactory::registerExtension(StanzaExtension* extension) {
    if (!extension) return;
    const int type = extension->extensionType();
    m_prototypes.remove_if([type](StanzaExtension* p) {
        if (p->extensionType() != type) return false;
        delete p;
        return true;
    });
    m_prototypes.push_back(extension);
}

// Extensions are added in order of registration, then in the order the matches are returned. The
// tree is left unchanged, unlike with takeExtensions().
void StanzaExtensionFactory::addExtensions(Stanza& stanza, const Tag* tag) const {
    if (!tag) return;
    for (const StanzaExtension* prototype : m_prototypes) {
        for (const Tag* match : tag->selectTags(prototype->filterString()))
            stanza.addExtension(prototype->newInstance(match));
    }
}

void StanzaExtensionFactory::takeExtensions(Stanza& stanza, Tag* tag) const {
    if (!tag) return;
    for (const StanzaExtension* prototype : m_prototypes) {
        for (Tag* match : tag->selectTags(prototype->filterString()))
            stanza.addExtension(prototype->takeInstance(match));
    }
}

}  // namespace xmpp
