// The emulator's stream reader on its own: elements split anywhere, and the
// bounds that keep a hostile client's unfinished markup cheap.
#include "emulator/xmpp_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using emulator::XmlElement;
using emulator::XmppReader;

namespace {

const char kHeader[] = "<stream:stream xmlns:stream='qz' to='push.tarvo.invalid' version='105'>";

struct Collected {
    std::vector<std::string> headers;
    std::vector<XmlElement> elements;
    bool ended = false;
};

XmppReader::Handlers collectInto(Collected& out) {
    return XmppReader::Handlers{[&out](const XmlElement& h) { out.headers.push_back(h.attribute("to")); },
                                [&out](const XmlElement& e) { out.elements.push_back(e); },
                                [&out] { out.ended = true; }};
}

// Feeds `text` in pieces of `piece` bytes; false at the first refusal.
bool feedInPieces(XmppReader& reader, const std::string& text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (!reader.feed(text.data() + at, std::min(piece, text.size() - at))) return false;
    }
    return true;
}

TEST(XmppReader, MarkupSplitAnywhereReadsTheSame) {
    // Quotes, '>' inside values, comments, a processing instruction, CDATA
    // and references: every cut point must give the same elements.
    const std::string stream = std::string("<?xml version='1.0'?>") + kHeader +
                               "<message id='a>b' to=\"x'y\"><s>t&amp;u<!-- c>- ->--></s>"
                               "<![CDATA[<not/>]]><e/></message>"
                               "<iq id='2'><ping xmlns='urn:xmpp:ping'/></iq></stream:stream>";
    for (std::size_t piece :
         {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), stream.size()}) {
        Collected got;
        XmppReader reader(collectInto(got));
        ASSERT_TRUE(feedInPieces(reader, stream, piece)) << "piece " << piece << ": " << reader.error();
        ASSERT_EQ(got.headers, std::vector<std::string>{"push.tarvo.invalid"}) << "piece " << piece;
        ASSERT_EQ(got.elements.size(), 2u) << "piece " << piece;
        const XmlElement& message = got.elements[0];
        EXPECT_EQ(message.attribute("id"), "a>b");
        EXPECT_EQ(message.attribute("to"), "x'y");
        EXPECT_EQ(message.childText("s"), "t&u");
        EXPECT_EQ(message.text, "<not/>");
        EXPECT_NE(message.child("e"), nullptr);
        EXPECT_NE(got.elements[1].child("ping"), nullptr);
        EXPECT_TRUE(got.ended) << "piece " << piece;
    }
}

TEST(XmppReader, ElementIsReportedOnceItsLastByteArrives) {
    Collected got;
    XmppReader reader(collectInto(got));
    ASSERT_TRUE(reader.feed(kHeader, sizeof kHeader - 1));
    ASSERT_EQ(got.headers.size(), 1u);
    const std::string stanza = "<presence id='p1'/>";
    ASSERT_TRUE(reader.feed(stanza.data(), stanza.size() - 1));
    EXPECT_TRUE(got.elements.empty());
    ASSERT_TRUE(reader.feed(">", 1));
    ASSERT_EQ(got.elements.size(), 1u);
    EXPECT_EQ(got.elements[0].attribute("id"), "p1");
}

// Unfinished markup of every kind is refused once it passes the bound, long
// before the 16 MB a hostile client offers; a '>' inside a quoted value, a
// comment or an instruction does not end it.
TEST(XmppReader, UnfinishedMarkupPastTheBoundIsRefused) {
    struct Case {
        const char* what;
        std::string prefix;
        char filler;
    };
    const std::string header = kHeader;
    const Case cases[] = {
        {"stream header", "<stream:stream xmlns:stream='qz' to='", 'a'},
        {"stream header, '>' in a value", "<stream:stream xmlns:stream='qz' to='", '>'},
        {"stanza start tag", header + "<message id='", 'm'},
        {"stanza start tag, '>' in a value", header + "<message id=\"", '>'},
        {"comment", header + "<!-- ", '>'},
        {"processing instruction", header + "<?pi ", '>'},
        {"CDATA section", header + "<message><![CDATA[", '>'},
    };
    const std::size_t piece = 8192;
    const std::string chunk(piece, '\0');
    for (const Case& c : cases) {
        Collected got;
        XmppReader reader(collectInto(got));
        ASSERT_TRUE(reader.feed(c.prefix.data(), c.prefix.size())) << c.what;
        const std::string filler(piece, c.filler);
        std::size_t fed = 0;
        while (fed < 16u * 1024 * 1024 && reader.feed(filler.data(), filler.size())) fed += piece;
        EXPECT_LE(fed, XmppReader::kMaxMarkupBytes) << c.what;
        EXPECT_EQ(reader.error(), "markup too large") << c.what;
        EXPECT_TRUE(got.elements.empty()) << c.what;
        EXPECT_FALSE(reader.feed("/>", 2)) << c.what;
    }
}

// Held markup does not hide a fault: the byte that makes it malformed is
// reported as it arrives, before the markup could end.
TEST(XmppReader, MalformedMarkupIsReportedWhenItArrives) {
    const char* cases[] = {"<iq <", "<iq id='<", "<iq \x01", "<!-- \x02", "<?pi \x03", "<<"};
    for (const char* tail : cases) {
        Collected got;
        XmppReader reader(collectInto(got));
        const std::string text = std::string(kHeader) + tail;
        EXPECT_FALSE(reader.feed(text.data(), text.size())) << tail;
        EXPECT_NE(reader.error().find("at byte"), std::string::npos) << tail << ": " << reader.error();
    }
}

TEST(XmppReader, LongTextIsNotMarkup) {
    // Text is handed on as it arrives: a 2 MB payload below the element
    // bound is read, although it is far larger than one piece of markup.
    Collected got;
    XmppReader reader(collectInto(got));
    const std::string stanza =
        std::string(kHeader) + "<message id='big'><s>" + std::string(2 * 1024 * 1024, 'Q') + "</s></message>";
    ASSERT_TRUE(feedInPieces(reader, stanza, 8192)) << reader.error();
    ASSERT_EQ(got.elements.size(), 1u);
    EXPECT_EQ(got.elements[0].childText("s").size(), 2u * 1024 * 1024);
}

}  // namespace
