// The element tree: attributes, mixed content, namespaces, serialisation,
// path selection, the small helpers, and trees too deep for recursion.
#include "xml/tag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using xmpp::Tag;
using xmpp::TagList;

// The refused empty text must not leave an empty piece behind, as any content would turn the
// output into <name></name>.
TEST(Tag, EmptyElementSerialisesSelfClosed) {
    Tag tag("name");
    EXPECT_FALSE(tag.addCData(""));
    EXPECT_EQ(tag.xml(), "<name/>");
}

TEST(Tag, ConstructorsAndSerialisation) {
    Tag iq("iq");
    EXPECT_TRUE(iq.addAttribute("id", "a1"));
    EXPECT_TRUE(iq.addAttribute("type", "get"));
    // Constructing with a parent attaches the child at the end of that parent's content and leaves
    // it to the parent, so the test does not delete it.
    Tag* ping = new Tag(&iq, "ping");
    EXPECT_TRUE(ping->setXmlns("urn:xmpp:ping"));
    EXPECT_EQ(iq.xml(), "<iq id='a1' type='get'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_EQ(ping->parent(), &iq);

    // With four arguments the last two are an attribute's name and value; with three, as below,
    // the last one is text. A null parent makes a free-standing element.
    Tag bind(nullptr, "bind", "chid", "5");
    EXPECT_EQ(bind.xml(), "<bind chid='5'/>");
    Tag text(nullptr, "s", "payload");
    EXPECT_EQ(text.xml(), "<s>payload</s>");
}

TEST(Tag, AttributeValueIsEscaped) {
    Tag tag("a");
    tag.addAttribute("v", "a<'b'>&\"c\"");
    EXPECT_EQ(tag.xml(), "<a v='a&lt;&apos;b&apos;&gt;&amp;&quot;c&quot;'/>");
    // Escaping does not validate: the control byte passes through unchanged. Refusing such bytes
    // is left to the checks made when values are set.
    EXPECT_EQ(xmpp::escapeXml("x&y<z>'\"\x01"), "x&amp;y&lt;z&gt;&apos;&quot;\x01");
}

TEST(Tag, AddAttributeRules) {
    Tag tag("a");
    EXPECT_FALSE(tag.addAttribute("", "v"));
    EXPECT_FALSE(tag.addAttribute("n", ""));
    EXPECT_FALSE(tag.addAttribute("", 5));
    // The cast selects the overload that takes an attribute pointer; a null one is refused.
    EXPECT_FALSE(tag.addAttribute(static_cast<Tag::Attribute*>(nullptr)));
    EXPECT_FALSE(tag.addAttribute(new Tag::Attribute("", "v")));
    EXPECT_TRUE(tag.addAttribute("first", "1"));
    EXPECT_TRUE(tag.addAttribute("second", -42));
    // Replacing a value keeps the attribute's place, so "first" is still written before "second".
    EXPECT_TRUE(tag.addAttribute("first", "replaced"));
    EXPECT_EQ(tag.xml(), "<a first='replaced' second='-42'/>");
    EXPECT_EQ(tag.findAttribute("first"), "replaced");
    EXPECT_EQ(tag.findAttribute("missing"), "");
    EXPECT_TRUE(tag.hasAttribute("second"));
    EXPECT_TRUE(tag.hasAttribute("second", "-42"));
    EXPECT_FALSE(tag.hasAttribute("second", "42"));
    EXPECT_FALSE(tag.hasAttribute(""));
}

// Attributes are told apart by name and namespace together, so the second lang is added beside the
// first instead of replacing it.
TEST(Tag, SameNameInOtherNamespaceIsAppended) {
    Tag tag("a");
    tag.addAttribute("lang", "x");
    auto* other = new Tag::Attribute("lang", "en", "urn:other");
    other->setPrefix("xml");
    EXPECT_TRUE(tag.addAttribute(other));
    EXPECT_EQ(tag.xml(), "<a lang='x' xml:lang='en'/>");
}

// The checks run namespace, value, name, and the first failure ends them. A bad namespace
// therefore leaves all else empty, a bad value keeps the namespace but not the name, and a bad
// name keeps the value. In the last case \x01 is the byte refused, as \x7F is allowed.
TEST(Tag, AttributeConstructorChecksInOrder) {
    Tag::Attribute badNamespace("n", "v", "\x01");
    EXPECT_EQ(badNamespace.name(), "");
    EXPECT_EQ(badNamespace.value(), "");
    Tag::Attribute badValue("n", "\x02", "ns");
    EXPECT_EQ(badValue.xmlns(), "ns");
    EXPECT_EQ(badValue.value(), "");
    EXPECT_EQ(badValue.name(), "");
    Tag::Attribute badName("n\x7F\x01", "v");
    EXPECT_EQ(badName.value(), "v");
    EXPECT_EQ(badName.name(), "");
}

// Validation comes before the old text is removed, so a refusal loses nothing. On success both
// earlier pieces go and the new one is placed at the end, after the child.
TEST(Tag, SetCDataKeepsTextWhenRefused) {
    Tag tag("a", "old");
    EXPECT_FALSE(tag.setCData(""));
    EXPECT_FALSE(tag.setCData("bad\x01"));
    EXPECT_EQ(tag.cdata(), "old");
    new Tag(&tag, "child");
    EXPECT_TRUE(tag.addCData("more"));
    EXPECT_TRUE(tag.setCData("new"));
    EXPECT_EQ(tag.xml(), "<a><child/>new</a>");
}

// Text is stored unescaped and escaped only on writing, so cdata() returns the plain '<'. It joins
// the pieces and skips the child between them.
TEST(Tag, MixedContentKeepsItsOrder) {
    Tag tag("a");
    tag.addCData("one<");
    new Tag(&tag, "b");
    tag.addCData("two");
    EXPECT_EQ(tag.xml(), "<a>one&lt;<b/>two</a>");
    EXPECT_EQ(tag.cdata(), "one<two");
    EXPECT_EQ(tag.cdataPieces().size(), 2u);
}

TEST(Tag, RemoveChildLeavesItToTheCaller) {
    Tag tag("a");
    Tag* b = new Tag(&tag, "b");
    new Tag(&tag, "c");
    tag.removeChild(b);
    // removeChild() only detaches, so from here on this pointer must free the element.
    std::unique_ptr<Tag> owned(b);
    EXPECT_EQ(tag.xml(), "<a><c/></a>");
    EXPECT_EQ(tag.findChild("b"), nullptr);
    ASSERT_NE(tag.findChild("c"), nullptr);
    tag.addChild(nullptr);
    EXPECT_EQ(tag.children().size(), 1u);
}

TEST(Tag, InvalidNameGivesEmptySerialisation) {
    Tag tag("bad\x01name");
    EXPECT_EQ(tag.name(), "");
    EXPECT_EQ(tag.xml(), "");
    Tag parent("p");
    new Tag(&parent, "x\x01");
    // The nameless child writes nothing but still counts as content, so the parent is not
    // self-closed.
    EXPECT_EQ(parent.xml(), "<p></p>");
}

TEST(Tag, NamespacesAndPrefixes) {
    Tag root("root");
    root.setXmlns("urn:default");
    root.setXmlns("urn:p", "p");
    Tag* plain = new Tag(&root, "plain");
    Tag* prefixed = new Tag(plain, "item");
    prefixed->setPrefix("p");
    EXPECT_EQ(root.xmlns(), "urn:default");
    EXPECT_EQ(plain->xmlns(), "");  // a default namespace is not inherited here
    EXPECT_EQ(prefixed->xmlns(), "urn:p");
    EXPECT_EQ(root.prefixFor("urn:p"), "p");
    // prefixFor() looks at the element's own declarations only, whereas xmlns() of the prefixed
    // item finds the one on the root two levels up.
    EXPECT_EQ(plain->prefixFor("urn:p"), "");
    EXPECT_EQ(root.xml(), "<root xmlns='urn:default' xmlns:p='urn:p'><plain><p:item/></plain></root>");
    EXPECT_FALSE(root.setXmlns("urn:\x01"));
    EXPECT_FALSE(root.setPrefix("\x01"));
}

TEST(Tag, AttributeResolvesThroughItsParent) {
    Tag tag("a");
    tag.setXmlns("urn:q", "q");
    Tag::AttributeList list{new Tag::Attribute("k", "v", "urn:q")};
    // The call takes the attributes over and empties the list. It also replaces the written
    // xmlns:q declaration, which is missing from the output below, yet the prefix can still be
    // looked up from the namespace.
    tag.setAttributes(list);
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(tag.attributes().size(), 1u);
    EXPECT_EQ(tag.attributes()[0]->parent(), &tag);
    EXPECT_EQ(tag.attributes()[0]->prefix(), "q");
    EXPECT_EQ(tag.xml(), "<a k='v'/>");  // only the own prefix is written
}

TEST(Tag, CloneIsDeepAndEqual) {
    Tag root("message");
    root.addAttribute("to", "x@y");
    root.setXmlns("urn:m", "m");
    root.addCData("lead");
    Tag* s = new Tag(&root, "s", "payload");
    s->setPrefix("m");
    root.addCData("tail");
    std::unique_ptr<Tag> copy(root.clone());
    EXPECT_EQ(copy->xml(), root.xml());
    EXPECT_EQ(copy->findChild("s")->xmlns(), "urn:m");
    // Copied attributes must point at the copy. Left pointing at the original, they would resolve
    // through an element that may be gone.
    EXPECT_EQ(copy->attributes()[0]->parent(), copy.get());
    EXPECT_NE(copy->findChild("s"), s);
    s->setCData("changed");
    EXPECT_EQ(copy->findChild("s")->cdata(), "payload");
}

TEST(Tag, DescendantsDepthFirst) {
    Tag a("a");
    Tag* b = new Tag(&a, "b");
    new Tag(b, "c");
    new Tag(&a, "d");
    std::string names;
    for (Tag* t : a.descendants()) names += t->name();
    // Parents come before their children and siblings in order; the starting element is not part
    // of the result.
    EXPECT_EQ(names, "bcd");
}

TEST(Tag, DeepTreeNeedsNoRecursion) {
    // Far deeper than any stack could take with one frame per level.
    constexpr int kDepth = 200000;
    auto* root = new Tag("n");
    Tag* leaf = root;
    for (int i = 0; i < kDepth; ++i) leaf = new Tag(leaf, "n");
    leaf->addCData("end");
    EXPECT_EQ(root->descendants().size(), static_cast<std::size_t>(kDepth));
    const std::string text = root->xml();
    // Each of the kDepth + 1 elements has content, so each is written as the 7 characters of
    // <n></n>; the 3 are "end". That makes 200001 * 7 + 3 = 1400010.
    EXPECT_EQ(text.size(), (kDepth + 1) * 7u + 3u);
    std::unique_ptr<Tag> copy(root->clone());
    EXPECT_EQ(copy->xml(), text);
    // Destruction has to manage without recursion as well, here and when the copy goes out of
    // scope.
    delete root;
}

struct PathCase {
    const char* expression;
    const char* selected;  // ids of the selected elements, in order
};

class TagPath : public testing::TestWithParam<PathCase> {
protected:
    // <message id=m><s id=s1>x</s><t id=t1 k=v><s id=s3/></t><s id=s2 k=w>y</s></message>
    TagPath() : m_message("message") {
        m_message.addAttribute("id", "m");
        auto* s1 = new Tag(&m_message, "s", "x");
        s1->addAttribute("id", "s1");
        // Children are attached in creation order, and that order is what the expected id lists
        // rely on. The nested s3 sits between s1 and s2.
        auto* t = new Tag(&m_message, "t");
        t->addAttribute("id", "t1");
        t->addAttribute("k", "v");
        (new Tag(t, "s"))->addAttribute("id", "s3");
        auto* s2 = new Tag(&m_message, "s", "y");
        s2->addAttribute("id", "s2");
        s2->addAttribute("k", "w");
    }
    Tag m_message;
};

TEST_P(TagPath, Selects) {
    const PathCase& c = GetParam();
    std::string ids;
    // The first step of a path is matched against the element it is called on, which is why the
    // expressions begin with "message".
    for (Tag* tag : m_message.selectTags(c.expression)) {
        if (!ids.empty()) ids += ',';
        ids += tag->findAttribute("id");
    }
    EXPECT_EQ(ids, c.selected) << c.expression;
}

// A // step yields document order, so s3 comes between s1 and s2. A union lists the whole left
// side before the right, giving "s1,s2,t1" although t1 stands before s2. Names are compared in
// full and by case, so Message, ss and messag select nothing.
INSTANTIATE_TEST_SUITE_P(
    Expressions, TagPath,
    testing::Values(PathCase{"message/s", "s1,s2"}, PathCase{"other/s", ""}, PathCase{"/", ""},
                    PathCase{"//", ""}, PathCase{"message", "m"}, PathCase{"/message/t", "t1"},
                    PathCase{"*/*", "s1,t1,s2"}, PathCase{"message/*/s", "s3"},
                    PathCase{"message//s", "s1,s3,s2"}, PathCase{"//s", "s1,s3,s2"},
                    PathCase{"message/s[@k]", "s2"}, PathCase{"message/*[@k='v']", "t1"},
                    PathCase{"message/*[@k=@k]", "t1,s2"}, PathCase{"message/*[@*]", "s1,t1,s2"},
                    PathCase{"message[1]", "m"}, PathCase{"message[2]", ""},
                    PathCase{"message/s|message/t", "s1,s2,t1"}, PathCase{"./message/t", "t1"},
                    PathCase{"message/t/..", "t1"}, PathCase{"message/s/..", "m,m"},
                    PathCase{"message[message/t]", "m"}, PathCase{"message[message/u]", ""},
                    PathCase{"message/s[@k<'z']", ""}, PathCase{"message/(s)", "s1,s2"},
                    // "name/child" forms: the first name must be this element's.
                    PathCase{"message/t", "t1"}, PathCase{"t/s", ""}, PathCase{"Message/s", ""},
                    PathCase{"message/S", ""}, PathCase{"message/ss", ""}, PathCase{"messag/s", ""}));

TEST(Tag, TakeCDataLeavesTheElementWithoutText) {
    struct Case {
        std::vector<const char*> pieces;
        const char* taken;
    };
    // Covers one piece, several pieces that must be joined, and none at all, which gives an empty
    // string.
    const Case cases[] = {{{"one"}, "one"}, {{"one", "two"}, "onetwo"}, {{}, ""}};
    for (const Case& c : cases) {
        Tag tag("s");
        (new Tag(&tag, "x"))->addAttribute("k", "v");
        for (const char* piece : c.pieces) tag.addCData(piece);
        EXPECT_EQ(tag.takeCData(), c.taken);
        EXPECT_EQ(tag.cdata(), "");
        EXPECT_EQ(tag.xml(), "<s><x k='v'/></s>");
    }
}

// A leading slash goes up to the root even when called on a grandchild. Without it, the path
// starts with the name of the element itself, so "c" selects c.
TEST(Tag, PathFromAChildStartsAtTheRoot) {
    Tag root("a");
    Tag* b = new Tag(&root, "b");
    Tag* c = new Tag(b, "c");
    EXPECT_EQ(c->selectTags("/a/b"), (TagList{b}));
    EXPECT_EQ(c->selectTags("c"), (TagList{c}));
    EXPECT_EQ(b->selectTags("b/c"), (TagList{c}));
}

TEST(TagHelpers, IsValidXmlText) {
    EXPECT_TRUE(xmpp::isValidXmlText(""));
    // The text ends in a lone continuation byte and is still accepted: bytes are judged one by
    // one, not as whole UTF-8 sequences.
    EXPECT_TRUE(xmpp::isValidXmlText("plain text\t\r\n \xC2\xA9 \xF4\x8F\xBF\xBF \xBF"));
    for (int b : {0x00, 0x01, 0x08, 0x0B, 0x0C, 0x0E, 0x1F, 0xC0, 0xC1, 0xF5, 0xFF}) {
        // In a long text too, where blocks of sixteen are checked at once.
        std::string text(40, 'a');
        // Index 33 comes after two blocks of sixteen valid bytes, so the scan has to carry on past
        // them to find it.
        text[33] = static_cast<char>(b);
        EXPECT_FALSE(xmpp::isValidXmlText(text)) << b;
        EXPECT_FALSE(xmpp::isValidXmlText(std::string(1, static_cast<char>(b)))) << b;
    }
}

TEST(TagHelpers, IntToString) {
    EXPECT_EQ(xmpp::intToString(0), "0");
    EXPECT_EQ(xmpp::intToString(1234567890), "1234567890");
    // The sign goes in front of the magnitude and the digits are upper case: 255 = 15 * 16 + 15.
    // Bases 1 and 17, tried below, lie outside the range and give "0".
    EXPECT_EQ(xmpp::intToString(-255, 16), "-FF");
    EXPECT_EQ(xmpp::intToString(5, 2), "101");
    EXPECT_EQ(xmpp::intToString(5, 1), "0");
    EXPECT_EQ(xmpp::intToString(5, 17), "0");
    // The smallest 64-bit value has no positive counterpart, so plain negation would overflow. It
    // is written as a subtraction because its digits alone do not fit the signed type.
    EXPECT_EQ(xmpp::intToString(-9223372036854775807LL - 1), "-9223372036854775808");
}

TEST(TagHelpers, LookupIndexAndText) {
    const char* const table[] = {"available", "chat", "away"};
    EXPECT_EQ(xmpp::lookupIndex("chat", table, 3), 1);
    // A missing text gives the table size unless a fallback is passed. A fallback of 0 cannot be
    // told from a match on the first entry.
    EXPECT_EQ(xmpp::lookupIndex("none", table, 3), 3);
    EXPECT_EQ(xmpp::lookupIndex("none", table, 3, 0), 0);
    EXPECT_EQ(xmpp::lookupText(2, table, 3), "away");
    EXPECT_EQ(xmpp::lookupText(3, table, 3, "fallback"), "fallback");
    EXPECT_EQ(xmpp::lookupText(-1, table, 3, "fallback"), "fallback");
}

}  // namespace
