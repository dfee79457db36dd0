// Message and IQ stanzas: reading them from trees and writing them back.
#include "xml/tag.h"
#include "xmpp/stanza.h"

namespace xmpp {
namespace {

const char* const kIqTypeText[] = {"get", "set", "result", "error"};
constexpr int kIqTypeCount = 4;

}  // namespace

Message::Message(const Tag* tag) : Stanza(tag) {
    if (!tag || tag->name() != "message") return;
    m_appId = tag->findAttribute("appid");
    m_chid = tag->findAttribute("chid");
    m_encrypted = tag->findAttribute("s") == "1";
}

Message::Message(const Jid& to) : Stanza(to) {}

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

IQ::IQ(const Tag* tag) : Stanza(tag) {
    if (!tag || tag->name() != "iq") return;
    m_iqType = static_cast<IqType>(lookupIndex(tag->findAttribute("type"), kIqTypeText, kIqTypeCount));
}

IQ::IQ(IqType type, const Jid& to) : Stanza(to), m_iqType(type) {}

Tag* IQ::tag() const {
    if (m_iqType < IqGet || m_iqType >= IqInvalid) return nullptr;
    Tag* t = new Tag("iq");
    addAddressing(t);
    t->addAttribute("type", kIqTypeText[m_iqType]);
    addExtensionTags(t);
    return t;
}

}  // namespace xmpp
