// Presence stanzas: type and show texts, statuses, users and time stamps.
#include <chrono>

#include "util/time.h"
#include "xml/tag.h"
#include "xmpp/stanza.h"

namespace xmpp {
namespace {

// Both tables are indexed by the PresenceType value and must stay parallel. A state travels either
// as a type or as a show: index 4 has an empty type text and the show "away", index 7 the type
// "unavailable" and no show.
constexpr int kPresenceCount = 11;
const char* const kTypeText[kPresenceCount] = {"invisible", "available",   "",     "",      "",     "",
                                               "",          "unavailable", "noti", "probe", "error"};
const char* const kShowText[kPresenceCount] = {"", "", "none", "chat", "away", "dnd", "xa", "", "", "", ""};

std::int64_t now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// "none" means plain availability.
PresenceType showType(const std::string& text) {
    const int v = lookupIndex(text, kShowText, kPresenceCount);
    return v == PresenceShowNone ? PresenceAvailable : static_cast<PresenceType>(v);
}

// The parser keeps `xml:lang` as attribute "lang" with prefix "xml"; a tree
// built by hand may carry the whole name.
const Tag::Attribute* findLang(const Tag* tag) {
    for (const Tag::Attribute* a : tag->attributes())
        if ((a->name() == "lang" && a->prefix() == "xml") || a->name() == "xml:lang") return a;
    return nullptr;
}

}  // namespace

// The stamp starts as the time of construction, in whole seconds, and stands unless a delay child
// replaces it below.
Presence::Presence(const Tag* tag) : Stanza(tag), m_stamp(now()) {
    if (!tag) return;
    if (tag->name() == "presence") {
        const std::string& type = tag->findAttribute("type");
        m_presenceType = type.empty()
                             ? PresenceAvailable
                             : static_cast<PresenceType>(lookupIndex(type, kTypeText, kPresenceCount));
        // A show only refines plain availability. With no type and show "dnd" the result is index
        // 5, while type "unavailable" stays as it is whatever the show says.
        if (m_presenceType == PresenceAvailable) {
            if (const Tag* show = tag->findChild("show")) m_presenceType = showType(show->cdata());
        }
    }
    for (const Tag* child : tag->children()) {
        const std::string& name = child->name();
        if (name == "status") {
            const std::string text = child->cdata();
            // Skipping an empty status keeps it from wiping a text read from an earlier one.
            if (text.empty()) continue;
            if (const Tag::Attribute* lang = findLang(child)) {
                // The map exists only once a status with a language was seen, so it must be tested
                // for null before use. A second status in the same language replaces the first.
                if (!m_statusByLang) m_statusByLang = std::make_unique<StatusMap>();
                (*m_statusByLang)[lang->value()] = text;
            } else {
                m_status = text;
            }
        } else if (name == "user") {
            UserPresence user;
            if (child->hasAttribute("id")) user.m_id = child->findAttribute("id");
            if (child->hasAttribute("status")) user.m_status = child->findAttribute("status");
            if (child->hasAttribute("show")) user.m_type = showType(child->findAttribute("show"));
            // Must come after show: a user with show "away" and a delay ends as unavailable, with
            // the delay kept beside it.
            if (child->hasAttribute("delay")) {
                user.m_delay = tarvo::delayToSeconds(child->findAttribute("delay"));
                user.m_type = PresenceUnavailable;
            }
            m_users.push_back(std::move(user));
        } else if (name == "delay") {
            m_stamp = tarvo::delayToSeconds(child->cdata());
        }
    }
}

Presence::Presence(PresenceType type, const Jid& to) : Stanza(to), m_presenceType(type), m_stamp(now()) {}

Tag* Presence::tag() const {
    // Values outside the enum's usable range have no entry in the tables, so there is no tree to
    // build and the caller gets null.
    if (m_presenceType < PresenceInvisible || m_presenceType >= PresenceInvalid) return nullptr;
    Tag* t = new Tag("presence");
    t->addAttribute("chid", "1");
    if (!m_id.empty()) t->addAttribute("id", m_id);
    if (m_from.isValid()) t->addAttribute("from", m_from.full());

    // The type text decides first. Index 1 gives "available" and is written as show "none", which
    // showType() turns back into availability on reading; index 4 has no type text and falls
    // through to show "away".
    const std::string type = lookupText(m_presenceType, kTypeText, kPresenceCount);
    if (type == "available") {
        new Tag(t, "show", "none");
    } else if (!type.empty()) {
        t->addAttribute("type", type);
    } else {
        const std::string show = lookupText(m_presenceType, kShowText, kPresenceCount);
        if (!show.empty()) new Tag(t, "show", show);
    }

    if (!m_status.empty()) new Tag(t, "status", m_status);
    if (m_statusByLang) {
        for (const auto& entry : *m_statusByLang) {
            Tag* status = new Tag(t, "status", entry.second);
            // Name and prefix are set apart, as the parser does it, so that findLang() recognises
            // the attribute again.
            auto* lang = new Tag::Attribute("lang", entry.first);
            lang->setPrefix("xml");
            status->addAttribute(lang);
        }
    }
    addExtensionTags(t);
    return t;
}

}  // namespace xmpp
