// The text form of a message stanza (acknowledgements and actions go out this
// way) holds the exact bytes of the element tree the stanza builds, whose
// shape stanza_test.cpp pins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xml/tag.h"
#include "xmpp/stanza.h"

namespace {

using xmpp::Jid;
using xmpp::Message;
using xmpp::Tag;

// What ClientBase::send(Tag*) writes: the tree, with `from` added if missing.
std::string treeBytes(const Message& message, const std::string& fallbackFrom) {
    // The caller owns the tree that tag() builds, so the unique_ptr frees it once xml() has made
    // the string.
    std::unique_ptr<Tag> tag(message.tag());
    if (!tag->hasAttribute("from", "")) tag->addAttribute("from", fallbackFrom);
    return tag->xml();
}

// An extension whose tree is given by a function: none, nameless, nested.
class TreeExtension : public xmpp::StanzaExtension {
public:
    // The kind picks the tree in tag(); newInstance and clone pass it on, so a copy builds the
    // same tree as its source.
    explicit TreeExtension(int kind) : StanzaExtension(99), m_kind(kind) {}
    const std::string& filterString() const override {
        static const std::string s_filter = "message/x";
        return s_filter;
    }
    StanzaExtension* newInstance(const Tag*) const override { return new TreeExtension(m_kind); }
    Tag* tag() const override {
        if (m_kind == 0) return nullptr;
        if (m_kind == 1) return new Tag("");
        // The text and the attribute value hold characters that XML escapes, so a text form that
        // escapes an extension's tree differently shows up as a byte difference.
        Tag* x = new Tag("x", "a<b");
        x->addAttribute("xmlns", "urn:x&'\"");
        // The pointer is not kept because the constructor is given x as the parent, which is what
        // makes this tree nested.
        new Tag(x, "y");
        return x;
    }
    StanzaExtension* clone() const override { return new TreeExtension(m_kind); }

private:
    int m_kind;
};

// One row describes one stanza and the `from` to fall back on. An empty `to` or `from` skips
// setJid, while the other strings are assigned even when empty.
struct Case {
    // Becomes the test's name suffix, so it has to be unique, not empty and made of letters and
    // digits.
    const char* name;
    const char* to;
    const char* from;  // the stanza's own; empty leaves it unset
    const char* fallbackFrom;
    const char* id;
    const char* type;
    const char* appId;
    const char* chid;
    bool encrypted;
    std::vector<std::string> payloads;  // one `s` extension each
    std::vector<int> trees;             // TreeExtension kinds
};

// In InvalidPayload the literal is split after \x01, since the b would otherwise be read as a
// further hex digit of the escape.
const Case kCases[] = {
    {"Acknowledgement",
     "push.example",
     "u1@push.example/r",
     "",
     "m17",
     "push",
     "",
     "5",
     true,
     {"QUJD+/=="},
     {}},
    {"Escaped", "a&b<c>'\"", "u'1\"@d&x/<r>", "", "i&'<>\"", "t\"'", "app&<", "c>", false, {"<&>'\""}, {}},
    {"Utf8",
     "d\xC3\xA9",
     "\xE2\x82\xAC@d/\xF0\x9F\x98\x80",
     "",
     "\xC3\xA9",
     "",
     "",
     "",
     true,
     {"\xC3\xA9t\xC3\xA9"},
     {}},
    {"FromFallback", "d", "", "me@d/res&", "1", "push", "", "5", true, {"x"}, {}},
    {"NoFromAtAll", "d", "", "", "1", "", "", "", false, {"x"}, {}},
    {"NoRecipient", "", "u@d", "", "", "", "", "", false, {}, {}},
    {"EmptyPayload", "d", "u@d", "", "1", "", "", "", true, {""}, {}},
    {"InvalidPayload",
     "d",
     "u@d",
     "",
     "1",
     "",
     "",
     "",
     true,
     {std::string("a\x01"
                  "b")},
     {}},
    {"InvalidAttributes", "d", "u@d", "x", "\x02", "\xFF", "ok", "\x0B", true, {"p"}, {}},
    {"TwoPayloads", "d", "u@d", "", "1", "", "", "", true, {"one", "two"}, {}},
    {"NullTreeOnly", "d", "u@d", "", "1", "", "", "", true, {}, {0}},
    {"NamelessTree", "d", "u@d", "", "1", "", "", "", true, {}, {1}},
    {"NestedTreeAfterPayload", "d", "u@d", "", "1", "", "", "", true, {"p"}, {0, 2}},
};

class MessageText : public ::testing::TestWithParam<Case> {};

TEST_P(MessageText, HoldsTheTreeBytes) {
    const Case& c = GetParam();
    Jid to;
    if (*c.to) to.setJid(c.to);
    Message message(to);
    if (*c.from) message.m_from.setJid(c.from);
    message.m_id = c.id;
    message.m_type = c.type;
    message.m_appId = c.appId;
    message.m_chid = c.chid;
    message.m_encrypted = c.encrypted;
    for (const std::string& payload : c.payloads) {
        auto* s = new xmpp::MessageS();
        s->m_payload = payload;
        message.addExtension(s);
    }
    // Trees go in after all payloads, so NestedTreeAfterPayload adds the payload p, then an
    // extension with a null tree, then the nested one.
    for (int kind : c.trees) message.addExtension(new TreeExtension(kind));
    EXPECT_EQ(message.xml(c.fallbackFrom), treeBytes(message, c.fallbackFrom));
}

// The form written around a payload to be filled in (an action's Base64
// text) gives the tree's bytes of the stanza with that one payload.
class MessageTextAround : public ::testing::TestWithParam<Case> {};

// The cases with one payload of Base64 characters and nothing else.
std::vector<Case> base64Cases() {
    std::vector<Case> cases;
    // The size check comes first, so payloads[0] is never read from an empty list. Only the
    // characters are tested, not the length or padding: "x" qualifies, and so does the empty
    // payload, which has no character outside the set. Acknowledgement, FromFallback, NoFromAtAll,
    // EmptyPayload and InvalidAttributes are picked.
    for (const Case& c : kCases)
        if (c.payloads.size() == 1 && c.trees.empty() &&
            c.payloads[0].find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos)
            cases.push_back(c);
    return cases;
}

TEST_P(MessageTextAround, HoldsTheTreeBytes) {
    const Case& c = GetParam();
    Jid to;
    if (*c.to) to.setJid(c.to);
    Message message(to);
    if (*c.from) message.m_from.setJid(c.from);
    message.m_id = c.id;
    message.m_type = c.type;
    message.m_appId = c.appId;
    message.m_chid = c.chid;
    message.m_encrypted = c.encrypted;
    // base64Cases lets through only rows with exactly one payload, so the index is valid.
    const std::string& payload = c.payloads[0];
    std::size_t at = 0;
    // The message has no extension yet: xmlAround gets just the payload's size and reports through
    // `at` where its bytes belong.
    std::string text = message.xmlAround(c.fallbackFrom, payload.size(), at);
    // Checked before the replace, which throws if `at` lies past the end and would lengthen the
    // text if too few bytes were left there.
    ASSERT_LE(at + payload.size(), text.size());
    // Overwrites as many bytes as it inserts, 8 for "QUJD+/==", so the length stays as written.
    // The payload goes in unescaped, which suits these characters because XML escapes none of
    // them.
    text.replace(at, payload.size(), payload);
    // Added only now, so that the tree has the payload as an extension while the text above was
    // written without one.
    auto* s = new xmpp::MessageS();
    s->m_payload = payload;
    message.addExtension(s);
    EXPECT_EQ(text, treeBytes(message, c.fallbackFrom));
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Messages, MessageTextAround, ::testing::ValuesIn(base64Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
