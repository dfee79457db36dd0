// Stanzas built from element trees and written back, and the extension
// factory.
#include "xmpp/stanza.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xml/tag.h"

namespace {

using xmpp::Tag;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// A child of `parent` (or a root when null) with attributes and text.
Tag* el(Tag* parent, const std::string& name, const Attrs& attrs = {}, const std::string& text = "") {
    // A root belongs to the caller, while a child belongs to its parent, which is why tests wrap
    // roots in a unique_ptr and drop the pointer returned for children.
    Tag* t = new Tag(parent, name, text);
    for (const auto& a : attrs) t->addAttribute(new Tag::Attribute(a.first, a.second));  // keeps ''
    return t;
}

// A stanza of invalid type gives no tree. Turning that into the text "(null)" lets tables list it
// as an expected output like any other.
std::string xmlOf(const xmpp::Stanza& s) {
    std::unique_ptr<Tag> t(s.tag());
    return t ? t->xml() : "(null)";
}

// Keeps a factory that knows one extension kind, the "s" payload, so a received message can only
// hold MessageS extensions.
class Stanzas : public ::testing::Test {
protected:
    Stanzas() { m_factory.registerExtension(new xmpp::MessageS()); }

    // A message built the way the stream client builds one.
    std::unique_ptr<xmpp::Message> receive(const Tag& tree) {
        // Two steps are needed: the constructor reads the message itself but adds no extensions,
        // and the factory then makes one for each child it recognises.
        auto m = std::make_unique<xmpp::Message>(&tree);
        m_factory.addExtensions(*m, &tree);
        return m;
    }

    xmpp::StanzaExtensionFactory m_factory;
};

TEST_F(Stanzas, MessageWithPayload) {
    // The attribute "s" and the child "s" are separate things: the value "1" sets m_encrypted,
    // while the child's text becomes the payload.
    std::unique_ptr<Tag> tree(el(nullptr, "message", {{"id", "7"}, {"s", "1"}}));
    el(tree.get(), "s", {}, "QUJD");
    auto m = receive(*tree);
    EXPECT_TRUE(m->m_encrypted);
    EXPECT_EQ(m->m_id, "7");
    ASSERT_EQ(m->m_extensions.size(), 1u);
    const auto* s = m->findExtension<xmpp::MessageS>(xmpp::ExtMessageS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_payload, "QUJD");
}

TEST_F(Stanzas, TwoPayloadsGiveTwoExtensionsInOrder) {
    std::unique_ptr<Tag> tree(el(nullptr, "message", {{"s", "0"}}));
    el(tree.get(), "s", {}, "first");
    // Stands between the two payloads to show that an unregistered child is skipped without
    // disturbing their order.
    el(tree.get(), "t", {}, "ignored");
    el(tree.get(), "s", {}, "second");
    auto m = receive(*tree);
    EXPECT_FALSE(m->m_encrypted);
    // Must stop the test on a wrong count, since front() and back() below are undefined on an
    // empty list.
    ASSERT_EQ(m->m_extensions.size(), 2u);
    EXPECT_EQ(static_cast<const xmpp::MessageS*>(m->m_extensions.front())->m_payload, "first");
    EXPECT_EQ(static_cast<const xmpp::MessageS*>(m->m_extensions.back())->m_payload, "second");
}

TEST_F(Stanzas, MessageAttributes) {
    std::unique_ptr<Tag> tree(el(nullptr, "message",
                                 {{"from", "u@s/r"},
                                  {"to", "me@s/pc"},
                                  {"type", "chat"},
                                  {"appid", "app"},
                                  {"chid", "5"},
                                  {"status", "read"}}));
    auto m = receive(*tree);
    EXPECT_EQ(m->m_from.full(), "u@s/r");
    EXPECT_EQ(m->m_to.full(), "me@s/pc");
    EXPECT_EQ(m->m_type, "chat");
    EXPECT_EQ(m->m_appId, "app");
    EXPECT_EQ(m->m_chid, "5");
    // Status is read but not written back: the text expected below has no "status", yet it has
    // s='0' although the tree carried no "s".
    EXPECT_EQ(m->m_deliveryStatus, xmpp::DeliveryRead);
    EXPECT_EQ(m->m_mucNick, "");
    EXPECT_TRUE(m->m_extensions.empty());
    // Written back in the fixed attribute order.
    EXPECT_EQ(xmlOf(*m), "<message to='me@s/pc' from='u@s/r' type='chat' appid='app' chid='5' s='0'/>");
}

TEST_F(Stanzas, MucSenderLosesResource) {
    // For type "muc" the resource is moved, not copied: "room@s/nick" leaves "nick" in m_mucNick
    // and "room@s" as the sender. A "chat" message, as in the test above, keeps its sender whole
    // and has no nick.
    std::unique_ptr<Tag> tree(el(nullptr, "message", {{"type", "muc"}, {"from", "room@s/nick"}}));
    auto m = receive(*tree);
    EXPECT_EQ(m->m_mucNick, "nick");
    EXPECT_EQ(m->m_from.full(), "room@s");
    EXPECT_EQ(m->m_from.resource(), "");
}

TEST_F(Stanzas, DeliveryStatusTexts) {
    // An unknown text such as "lost" falls back to DeliverySent, so the result cannot be told
    // apart from a real "sent".
    const std::pair<const char*, xmpp::DeliveryStatus> cases[] = {
        {"sent", xmpp::DeliverySent}, {"received", xmpp::DeliveryReceived},
        {"read", xmpp::DeliveryRead}, {"composing", xmpp::DeliveryComposing},
        {"lost", xmpp::DeliverySent},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Tag> tree(el(nullptr, "message", {{"status", c.first}}));
        EXPECT_EQ(xmpp::Message(tree.get()).m_deliveryStatus, c.second) << c.first;
    }
}

struct SeqCase {
    Attrs attrs;
    std::int64_t mseq;
    std::int64_t fseq;
};

TEST(StanzaSeq, NumbersAreRead) {
    // When both are present "seq" wins over "mseq", so the first row gives 12 and not 5; "mseq"
    // alone is used as it stands. A sign is accepted, the largest 64-bit value still fits, and a
    // missing attribute gives 0.
    const SeqCase cases[] = {
        {{{"seq", "12"}, {"mseq", "5"}}, 12, 0},
        {{{"mseq", "5"}}, 5, 0},
        {{{"seq", "+7"}, {"fseq", "-3"}}, 7, -3},
        {{{"fseq", "9223372036854775807"}}, 0, 9223372036854775807LL},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Tag> tree(el(nullptr, "message", c.attrs));
        xmpp::Message m(tree.get());
        EXPECT_EQ(m.m_mseq, c.mseq);
        EXPECT_EQ(m.m_fseq, c.fseq);
    }
}

// The stream client catches this and drops the stanza; here it must reach
// the caller of every stanza class's constructor.
TEST(StanzaSeq, NonNumberThrowsConversionError) {
    // Each text fails for its own reason: letters, trailing characters, a fraction, a leading
    // space, hex notation, or a value one above the 64-bit maximum of 9223372036854775807. An
    // attribute that is present but empty also throws, whereas a missing one reads as 0.
    const Attrs cases[] = {
        {{"seq", "x"}},    {{"mseq", "12a"}}, {{"fseq", "1.5"}},
        {{"seq", " 1"}},   {{"mseq", ""}},    {{"fseq", "9223372036854775808"}},
        {{"seq", "0x10"}},
    };
    for (const auto& attrs : cases) {
        // Every class is tried with every element name, because the numbers are read whatever the
        // element is called: a Presence built from an "iq" throws too.
        for (const char* name : {"message", "iq", "presence"}) {
            std::unique_ptr<Tag> tree(el(nullptr, name, attrs));
            EXPECT_THROW(xmpp::Message{tree.get()}, boost::bad_lexical_cast) << name << attrs[0].second;
            EXPECT_THROW(xmpp::IQ{tree.get()}, boost::bad_lexical_cast) << name;
            EXPECT_THROW(xmpp::Presence{tree.get()}, boost::bad_lexical_cast) << name;
        }
    }
}

TEST(StanzaBuild, NullTreeGivesEmptyStanza) {
    // The cast names the constructor that takes a tree, since a bare nullptr does not say which
    // one is meant.
    xmpp::Message m(static_cast<const Tag*>(nullptr));
    EXPECT_EQ(m.m_id, "");
    EXPECT_FALSE(m.m_from.isValid());
    xmpp::IQ iq(static_cast<const Tag*>(nullptr));
    EXPECT_EQ(iq.m_iqType, xmpp::IqInvalid);
    xmpp::Presence p(static_cast<const Tag*>(nullptr));
    EXPECT_EQ(p.m_presenceType, xmpp::PresenceInvalid);
    EXPECT_EQ(xmlOf(p), "(null)");
}

TEST(MessageTag, SentPushMessageShape) {
    xmpp::Message m(xmpp::Jid("svc.example"));
    m.m_from.setJid("1000@svc.example/pc");
    m.m_id = "abcde-1";
    m.m_type = "push";
    m.m_chid = "5";
    m.m_encrypted = true;
    auto* s = new xmpp::MessageS();
    // The characters "+", "/" and "=" need no escaping and must come out unchanged.
    s->m_payload = "QUJD+/==";
    m.addExtension(s);
    // Fields left empty, such as m_appId, produce no attribute.
    EXPECT_EQ(xmlOf(m),
              "<message to='svc.example' from='1000@svc.example/pc' id='abcde-1' type='push' chid='5' "
              "s='1'><s>QUJD+/==</s></message>");
}

TEST(MessageTag, InvalidAddressesAreLeftOut) {
    // At 1024 bytes the address is one byte over the limit, so "to" is missing altogether instead
    // of being cut short.
    xmpp::Message m(xmpp::Jid(std::string(1024, 'x')));
    EXPECT_EQ(xmlOf(m), "<message s='0'/>");
    // An empty payload still writes its element.
    m.addExtension(new xmpp::MessageS());
    EXPECT_EQ(xmlOf(m), "<message s='0'><s/></message>");
}

TEST(IqStanza, TypesAndTree) {
    const std::pair<const char*, xmpp::IqType> cases[] = {
        {"get", xmpp::IqGet},     {"set", xmpp::IqSet},       {"result", xmpp::IqResult},
        {"error", xmpp::IqError}, {"bogus", xmpp::IqInvalid}, {"", xmpp::IqInvalid},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Tag> tree(el(nullptr, "iq", {{"id", "a1"}, {"to", "s"}}));
        // The empty row adds no attribute, so it covers a missing type, which is as invalid as
        // "bogus".
        if (*c.first) tree->addAttribute("type", c.first);
        xmpp::IQ iq(tree.get());
        EXPECT_EQ(iq.m_iqType, c.second) << c.first;
        if (c.second == xmpp::IqInvalid)
            EXPECT_EQ(xmlOf(iq), "(null)") << c.first;
        else
            EXPECT_EQ(xmlOf(iq), std::string("<iq to='s' id='a1' type='") + c.first + "'/>");
    }
    // Only an element named iq gets a type.
    std::unique_ptr<Tag> other(el(nullptr, "message", {{"type", "get"}}));
    EXPECT_EQ(xmpp::IQ(other.get()).m_iqType, xmpp::IqInvalid);
}

// Null and empty differ for show: without the child the presence is available, with an empty child
// it is invisible.
struct PresenceCase {
    const char* type;  // nullptr: no attribute
    const char* show;  // nullptr: no child
    xmpp::PresenceType value;
    const char* xml;
};

TEST(PresenceStanza, TypeAndShow) {
    // Show decides the value where type is missing, empty or "available"; next to "unavailable"
    // the "chat" is ignored. Written back, the available kinds carry a show child and no type, the
    // others a type and no show. An unknown word in either place makes the presence invalid, and
    // then nothing is written.
    const PresenceCase cases[] = {
        {nullptr, "dnd", xmpp::PresenceDnd, "<presence chid='1'><show>dnd</show></presence>"},
        {nullptr, "none", xmpp::PresenceAvailable, "<presence chid='1'><show>none</show></presence>"},
        {nullptr, "", xmpp::PresenceInvisible, "<presence chid='1' type='invisible'/>"},
        {nullptr, nullptr, xmpp::PresenceAvailable, "<presence chid='1'><show>none</show></presence>"},
        {"", "away", xmpp::PresenceAway, "<presence chid='1'><show>away</show></presence>"},
        {"available", "xa", xmpp::PresenceXa, "<presence chid='1'><show>xa</show></presence>"},
        {"unavailable", "chat", xmpp::PresenceUnavailable, "<presence chid='1' type='unavailable'/>"},
        {"noti", nullptr, xmpp::PresenceNotification, "<presence chid='1' type='noti'/>"},
        {"probe", nullptr, xmpp::PresenceProbe, "<presence chid='1' type='probe'/>"},
        {"error", nullptr, xmpp::PresenceError, "<presence chid='1' type='error'/>"},
        {"bogus", nullptr, xmpp::PresenceInvalid, "(null)"},
        {nullptr, "sleepy", xmpp::PresenceInvalid, "(null)"},
    };
    for (const auto& c : cases) {
        // The recipient appears in none of the expected texts: a presence is written without "to".
        std::unique_ptr<Tag> tree(el(nullptr, "presence", {{"to", "never@written"}}));
        if (c.type) tree->addAttribute(new Tag::Attribute("type", c.type));  // "" stays present
        if (c.show) el(tree.get(), "show", {}, c.show);
        xmpp::Presence p(tree.get());
        EXPECT_EQ(p.m_presenceType, c.value) << (c.type ? c.type : "-") << "/" << (c.show ? c.show : "-");
        EXPECT_EQ(xmlOf(p), c.xml) << (c.type ? c.type : "-") << "/" << (c.show ? c.show : "-");
    }
    // The element name is checked first: a bare "message" is invalid, where a bare "presence"
    // would count as available.
    std::unique_ptr<Tag> other(el(nullptr, "message"));
    EXPECT_EQ(xmpp::Presence(other.get()).m_presenceType, xmpp::PresenceInvalid);
}

TEST(PresenceStanza, DelayStamp) {
    // The stamp is in seconds since 1970 UTC: 2014-03-01 begins at 1393632000 and 10:20:30 adds
    // 37230, which gives 1393669230. A delay that cannot be read gives 0, not the current time.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2014-03-01T10:20:30Z", 1393669230},
        {"soon", 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Tag> tree(el(nullptr, "presence"));
        el(tree.get(), "delay", {}, c.first);
        EXPECT_EQ(xmpp::Presence(tree.get()).m_stamp, c.second) << c.first;
    }
    // Without a delay the stamp is the time of building (2014 or later).
    std::unique_ptr<Tag> tree(el(nullptr, "presence"));
    EXPECT_GT(xmpp::Presence(tree.get()).m_stamp, 1393669230);
}

TEST(PresenceStanza, UsersAndStatuses) {
    std::unique_ptr<Tag> tree(el(nullptr, "presence", {{"id", "p1"}, {"from", "u@s/r"}}));
    el(tree.get(), "user", {{"id", "a"}, {"status", "busy"}, {"show", "away"}});
    // This user comes out unavailable although its show is "chat", because the delay takes
    // precedence.
    el(tree.get(), "user", {{"id", "b"}, {"delay", "2014-03-01T10:20:30Z"}, {"show", "chat"}});
    el(tree.get(), "user", {{"id", "c"}, {"show", "none"}});
    // With no show and an unreadable delay, the user is unavailable and its m_delay is 0.
    el(tree.get(), "user", {{"id", "d"}, {"delay", "later"}});
    el(tree.get(), "status", {}, "hi");
    el(tree.get(), "status");  // empty: ignored
    for (const char* lang : {"en", "de"}) {
        Tag* status = el(tree.get(), "status", {}, std::string("text-") + lang);
        auto* a = new Tag::Attribute("lang", lang);  // as the parser reads xml:lang
        a->setPrefix("xml");
        status->addAttribute(a);
    }
    xmpp::Presence p(tree.get());

    // Must stop the test on a wrong count, as the lines below index the users directly.
    ASSERT_EQ(p.m_users.size(), 4u);
    EXPECT_EQ(p.m_users[0].m_id, "a");
    EXPECT_EQ(p.m_users[0].m_status, "busy");
    EXPECT_EQ(p.m_users[0].m_type, xmpp::PresenceAway);
    EXPECT_EQ(p.m_users[0].m_delay, 0);
    EXPECT_EQ(p.m_users[1].m_type, xmpp::PresenceUnavailable);
    EXPECT_EQ(p.m_users[1].m_delay, 1393669230);
    EXPECT_EQ(p.m_users[2].m_type, xmpp::PresenceAvailable);
    EXPECT_EQ(p.m_users[3].m_type, xmpp::PresenceUnavailable);
    EXPECT_EQ(p.m_users[3].m_delay, 0);

    // The empty status came after "hi", so taking it would have wiped this text.
    EXPECT_EQ(p.m_status, "hi");
    ASSERT_NE(p.m_statusByLang, nullptr);
    EXPECT_EQ(p.m_statusByLang->size(), 2u);
    EXPECT_EQ(p.m_statusByLang->at("de"), "text-de");

    // Statuses with a language are written in the order of their keys, so "de" precedes "en"
    // although it was added later. The user entries are read only and do not appear in the output.
    EXPECT_EQ(xmlOf(p),
              "<presence chid='1' id='p1' from='u@s/r'><show>none</show><status>hi</status>"
              "<status xml:lang='de'>text-de</status><status xml:lang='en'>text-en</status></presence>");
}

// A second extension kind, to show the factory keeps kinds apart.
class Other : public xmpp::StanzaExtension {
public:
    // Type 99 differs from that of MessageS, and the factory tells kinds apart by this number.
    Other() : StanzaExtension(99) {}
    const std::string& filterString() const override {
        static const std::string s = "message/x";
        return s;
    }
    // Ignores the element it is given, as the test only looks at the type of what is made.
    StanzaExtension* newInstance(const Tag*) const override { return new Other(); }
    Tag* tag() const override { return new Tag("x"); }
    StanzaExtension* clone() const override { return new Other(); }
};

TEST(ExtensionFactory, SameKindIsReplaced) {
    xmpp::StanzaExtensionFactory f;
    auto* first = new xmpp::MessageS();
    auto* other = new Other();
    auto* second = new xmpp::MessageS();
    f.registerExtension(first);
    f.registerExtension(other);
    // A null prototype is ignored, so the count below stays at two.
    f.registerExtension(nullptr);
    f.registerExtension(second);  // deletes `first`
    ASSERT_EQ(f.prototypes().size(), 2u);
    // The replacement goes to the back instead of taking the old place, which leaves "other" in
    // front.
    EXPECT_EQ(f.prototypes().front(), other);
    EXPECT_EQ(f.prototypes().back(), second);

    std::unique_ptr<Tag> tree(el(nullptr, "message"));
    // The child "x" comes before "s", in the same order as the registered prototypes, so the
    // extension of type 99 is expected first.
    el(tree.get(), "x");
    el(tree.get(), "s", {}, "p");
    xmpp::Message m(tree.get());
    f.addExtensions(m, tree.get());
    ASSERT_EQ(m.m_extensions.size(), 2u);
    EXPECT_EQ(m.m_extensions.front()->extensionType(), 99);
    // Lookup goes by type number and returns the object the message holds, not a copy; a number
    // that no extension has gives null.
    EXPECT_EQ(m.findExtension(xmpp::ExtMessageS), m.m_extensions.back());
    EXPECT_EQ(m.findExtension(42), nullptr);
}

TEST(ExtensionFactory, MessageSCloneAndTree) {
    std::unique_ptr<Tag> s(el(nullptr, "s", {}, "a<b&c"));
    // Lives on the stack and is never registered, because a factory would delete it.
    xmpp::MessageS prototype;
    // The new object takes its payload from the element, and the clone must carry that text on by
    // itself.
    std::unique_ptr<xmpp::StanzaExtension> made(prototype.newInstance(s.get()));
    std::unique_ptr<xmpp::StanzaExtension> copy(made->clone());
    EXPECT_EQ(copy->extensionType(), xmpp::ExtMessageS);
    EXPECT_EQ(static_cast<xmpp::MessageS*>(copy.get())->m_payload, "a<b&c");
    // Escaping belongs to writing: m_payload holds the plain characters, and only xml() turns the
    // less-than sign and the ampersand into entities.
    std::unique_ptr<Tag> t(copy->tag());
    EXPECT_EQ(t->xml(), "<s>a&lt;b&amp;c</s>");
    EXPECT_EQ(prototype.filterString(), "message/s");
}

}  // namespace
