// The common part of all stanzas, the push payload extension and the
// extension factory.
#include "xmpp/stanza.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>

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

}  // namespace

// A sequence number that is not a number throws out of this constructor, and buildStanza() catches
// it. No extension has been added by then, so nothing is left to free.
Stanza::Stanza(const Tag* tag) {
    if (!tag) return;
    m_to.setJid(tag->findAttribute("to"));
    m_id = tag->findAttribute("id");
    if (tag->hasAttribute("type")) m_type = tag->findAttribute("type");
    // seq takes precedence over mseq: with seq 7 and mseq 9 the result is 7, and mseq is not even
    // parsed.
    if (tag->hasAttribute("seq"))
        m_mseq = toInt64(tag->findAttribute("seq"));
    else if (tag->hasAttribute("mseq"))
        m_mseq = toInt64(tag->findAttribute("mseq"));
    if (tag->hasAttribute("fseq")) m_fseq = toInt64(tag->findAttribute("fseq"));
    if (tag->hasAttribute("status")) readDeliveryStatus(tag->findAttribute("status"), m_deliveryStatus);
    // The sender as parsed: its full form, or for a room its bare form with
    // the resource as the nickname; an address that does not parse leaves
    // the sender wholly empty.
    if (!m_from.setJid(tag->findAttribute("from"))) m_from.setJid(std::string());
    // For a room, "room@host/nick" is split into the nickname "nick" and the sender "room@host".
    // The bare form is copied first because setJid() rewrites the very object that holds it.
    if (m_type == "muc") {
        m_mucNick = m_from.resource();
        const std::string bare = m_from.bare();
        m_from.setJid(bare);
    }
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
