// Message and IQ stanzas: reading them from trees and writing them back.
#include <memory>

#include "xml/flat_element.h"
#include "xml/tag.h"
#include "xml/tag_text.h"
#include "xmpp/stanza.h"

namespace xmpp {
namespace {

// The position in this table is the IqType value: the constructor casts the index it finds to the
// enum and tag() indexes back with it, so the entries must keep the order of the enumerators.
const char* const kIqTypeText[] = {"get", "set", "result", "error"};
constexpr int kIqTypeCount = 4;

}  // namespace

Message::Message(const Tag* tag) : Stanza(tag) {
    // The base constructor has already read the shared attributes here, so a tree of another name
    // still yields addressing and id, with these three fields left at their defaults.
    if (!tag || tag->name() != "message") return;
    m_appId = tag->findAttribute("appid");
    m_chid = tag->findAttribute("chid");
    // The flag needs exactly "1"; other texts such as "0" or "true" read as not encrypted.
    m_encrypted = tag->findAttribute("s") == "1";
}

Message::Message(const Jid& to) : Stanza(to) {}

void Message::readFlat(const FlatElement& element) {
    m_encrypted = false;
    m_appId.clear();
    m_chid.clear();
    Stanza::readFlat(element);
    if (element.name != "message") return;
    const std::string* appId = element.findAttribute("appid");
    const std::string* chid = element.findAttribute("chid");
    const std::string* encrypted = element.findAttribute("s");
    if (appId) m_appId = *appId;
    if (chid) m_chid = *chid;
    m_encrypted = encrypted && *encrypted == "1";
}

Tag* Message::tag() const {
    Tag* t = new Tag("message");
    addAddressing(t);
    if (!m_type.empty()) t->addAttribute("type", m_type);
    if (!m_appId.empty()) t->addAttribute("appid", m_appId);
    if (!m_chid.empty()) t->addAttribute("chid", m_chid);
    t->addAttribute("s", m_encrypted ? "1" : "0");
    addExtensionTags(t);
    return t;
}

std::size_t Message::headSize(const std::string& fallbackFrom) const {
    std::size_t size = 96 + m_id.size() + m_type.size() + m_appId.size() + m_chid.size();
    if (m_to.isValid()) size += m_to.full().size();
    return size + (m_from.isValid() ? m_from.full().size() : fallbackFrom.size());
}

void Message::appendHead(std::string& out, const std::string& fallbackFrom) const {
    out += "<message";
    if (m_to.isValid()) appendAttribute(out, "to", m_to.full());
    const bool hasFrom = m_from.isValid() && !m_from.full().empty() && isValidXmlText(m_from.full());
    if (hasFrom) appendAttribute(out, "from", m_from.full());
    appendAttribute(out, "id", m_id);
    appendAttribute(out, "type", m_type);
    appendAttribute(out, "appid", m_appId);
    appendAttribute(out, "chid", m_chid);
    out += m_encrypted ? " s='1'" : " s='0'";
    // The sender's address, added behind the others when the stanza has none.
    if (!hasFrom) appendAttribute(out, "from", fallbackFrom);
}

std::string Message::xml(const std::string& fallbackFrom) const {
    // Written straight from the fields, in the order tag() adds them; the
    // pinned-bytes test holds the two forms equal.
    std::string out;
    std::size_t reserve = headSize(fallbackFrom);
    for (const StanzaExtension* e : m_extensions)
        if (e->extensionType() == ExtMessageS)
            reserve += static_cast<const MessageS*>(e)->m_payload.size() + 8;
    out.reserve(reserve);
    appendHead(out, fallbackFrom);
    const std::size_t headEnd = out.size();
    bool content = false;
    for (const StanzaExtension* e : m_extensions) {
        if (!content) out += '>';
        if (e->extensionType() == ExtMessageS) {
            const std::string& payload = static_cast<const MessageS*>(e)->m_payload;
            content = true;
            if (payload.empty() || !isValidXmlText(payload)) {
                out += "<s/>";
            } else {
                out += "<s>";
                appendEscaped(out, payload);
                out += "</s>";
            }
            continue;
        }
        std::unique_ptr<Tag> child(e->tag());
        if (child) {
            content = true;
            out += child->xml();
        } else if (!content) {
            out.resize(headEnd);
        }
    }
    out += content ? "</message>" : "/>";
    return out;
}

std::string Message::xmlAround(const std::string& fallbackFrom, std::size_t payloadSize,
                               std::size_t& payloadAt) const {
    static constexpr char kClose[] = "</s></message>";
    std::string out;
    out.reserve(headSize(fallbackFrom) + payloadSize + sizeof kClose + 4);
    appendHead(out, fallbackFrom);
    if (payloadSize == 0) {
        out += "><s/></message>";
        payloadAt = out.size();
        return out;
    }
    out += "><s>";
    payloadAt = out.size();
    out.append(payloadSize, '\0');
    out += kClose;
    return out;
}

IQ::IQ(const Tag* tag) : Stanza(tag) {
    if (!tag || tag->name() != "iq") return;
    m_iqType = static_cast<IqType>(lookupIndex(tag->findAttribute("type"), kIqTypeText, kIqTypeCount));
}

IQ::IQ(IqType type, const Jid& to) : Stanza(to), m_iqType(type) {}

Tag* IQ::tag() const {
    // A type outside the range has no text to write. The result is then null, which
    // ClientBase::send(Tag*) ignores.
    if (m_iqType < IqGet || m_iqType >= IqInvalid) return nullptr;
    Tag* t = new Tag("iq");
    addAddressing(t);
    t->addAttribute("type", kIqTypeText[m_iqType]);
    addExtensionTags(t);
    return t;
}

}  // namespace xmpp
