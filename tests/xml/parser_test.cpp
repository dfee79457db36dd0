// The streaming XML parser: pieces split anywhere, entities, CDATA, the stream
// root, error positions, bounds, and agreement between whole and split input.
#include "xml/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "xml/parser.h"
#include "xml/tag.h"

namespace {

using xmpp::ContentNode;
using xmpp::Parser;
using xmpp::StreamRoot;
using xmpp::Tag;

// The framing element of the push stream, as its stream client names it.
const StreamRoot kStream{"stream", "stream", "qz"};

// A structural dump that shows what xml() hides: text piece borders and the
// resolved namespace of every element.
std::string dump(const Tag& tag) {
    // An element without a prefix still gets the colon, so <a>hi</a> dumps as "(:a ns= [hi])".
    // Children are dumped by recursion, so this suits only shallow trees.
    std::string out = "(" + tag.prefix() + ":" + tag.name() + " ns=" + tag.xmlns();
    for (const Tag::Attribute* a : tag.attributes()) out += " @" + a->xml();
    for (const ContentNode& node : tag.content())
        out += node.kind == ContentNode::Text ? " [" + *node.text + "]" : " " + dump(*node.tag);
    return out + ")";
}

// Keeps a copy of every reported tree (the parser deletes its own).
class Collector : public xmpp::TagHandler {
public:
    bool handleTag(Tag* tag) override {
        // The clone is taken during the callback, so it shows the tree as it stood at that moment.
        // For the stream root that means its start tag alone, without children.
        trees.emplace_back(tag->clone());
        return true;
    }
    // Turns the trees into plain strings, which the feeding helpers can return after their local
    // collector and its trees are gone.
    std::vector<std::string> dumps() const {
        std::vector<std::string> out;
        for (const auto& tree : trees) out.push_back(dump(*tree));
        return out;
    }
    std::vector<std::unique_ptr<Tag>> trees;
};

// What feedPieces saw: one result for each piece, in feeding order, and the dumps of the trees
// reported over the whole run.
struct Outcome {
    // -1 for an accepted piece, otherwise the index of the bad byte. That index counts within the
    // piece after feed() has put any kept-back bytes in front of it.
    std::vector<std::ptrdiff_t> results;
    std::vector<std::string> dumps;
};

// Feeds `pieces` to a fresh parser and records every result and tree.
Outcome feedPieces(const std::vector<std::string>& pieces, std::size_t maxDepth = 256,
                   std::size_t maxSize = 8u << 20) {
    // The collector is declared before the parser that holds its address, so it is destroyed after
    // it.
    Collector collector;
    Parser parser(&collector, true, maxDepth, maxSize);
    parser.setStreamRoot(kStream);
    Outcome outcome;
    // The loop variable is a copy because feed() may change its argument. The loop does not stop
    // at an error, so later pieces go to a parser that has started afresh.
    for (std::string piece : pieces) outcome.results.push_back(parser.feed(piece));
    outcome.dumps = collector.dumps();
    return outcome;
}

// The two text bytes arrive in separate calls, yet the dump must show one piece, [hi]. A parser
// that stored text per call would give [h] [i].
TEST(Parser, ByteByByteFeeding) {
    const std::string input = "<message to='a'>hi</message>";
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    Outcome outcome = feedPieces(bytes);
    for (std::ptrdiff_t r : outcome.results) EXPECT_EQ(r, -1);
    ASSERT_EQ(outcome.dumps.size(), 1u);
    EXPECT_EQ(outcome.dumps[0], "(:message ns= @to='a' [hi])");
}

// There is no setStreamRoot() call here, so the element is held until its end tag and reported
// once, with <a/> still inside it as a child.
TEST(Parser, WithoutStreamRootTheStreamElementIsAnOrdinaryElement) {
    Collector collector;
    Parser parser(&collector);
    std::string open = "<stream:stream xmlns='qz' xmlns:stream='qz'><a/>";
    EXPECT_EQ(parser.feed(open), -1);
    EXPECT_TRUE(collector.trees.empty());
    std::string close = "</stream:stream>";
    EXPECT_EQ(parser.feed(close), -1);
    ASSERT_EQ(collector.trees.size(), 1u);
    EXPECT_EQ(collector.trees[0]->name(), "stream");
    ASSERT_EQ(collector.trees[0]->children().size(), 1u);
}

// An empty piece is neither an error nor an end of input, so a caller may pass on whatever a read
// returned.
TEST(Parser, EmptyInputIsAccepted) {
    Collector collector;
    Parser parser(&collector);
    parser.setStreamRoot(kStream);
    std::string empty;
    EXPECT_EQ(parser.feed(empty), -1);
}

// Whole documents and the text of their single top-level element (or the
// index of the bad byte).
struct TextCase {
    // A C string, and the byte loop below stops at the first zero byte, so a row cannot hold a
    // zero byte in its input.
    const char* input;
    const char* text;      // cdata() of the reported element
    std::ptrdiff_t error;  // -1 when accepted
};

// Holds no state of its own. Each row is one test, which builds a new collector and parser for
// each way of feeding.
class ParserText : public testing::TestWithParam<TextCase> {};

TEST_P(ParserText, WholeAndByteByByte) {
    const TextCase& c = GetParam();
    // The first entry is the input as a single piece. The second starts empty and is filled with
    // one piece per byte.
    std::vector<std::vector<std::string>> feeds{{c.input}, {}};
    for (const char* p = c.input; *p; ++p) feeds[1].emplace_back(1, *p);
    for (const auto& pieces : feeds) {
        Collector collector;
        Parser parser(&collector);
        parser.setStreamRoot(kStream);
        std::ptrdiff_t result = -1;
        // Example: "<a>&am" and then "x;</a>" are 6 bytes each. The second piece grows to the 9
        // bytes "&amx;</a>" and fails at 0, so the index in the whole input is 6 + 6 - 9 + 0 = 3,
        // the '&'.
        std::size_t before = 0;  // bytes of earlier pieces, to map a split error back
        for (std::string piece : pieces) {
            // Read before feed(), which may lengthen the piece with bytes kept back from earlier
            // calls.
            std::size_t size = piece.size();
            std::ptrdiff_t r = parser.feed(piece);
            if (r >= 0) {
                // The index counts kept-back bytes too: piece now holds them.
                result = static_cast<std::ptrdiff_t>(before + size - piece.size()) + r;
                break;
            }
            // Adds the original length, not the grown one, or kept-back bytes would be counted
            // twice.
            before += size;
        }
        // A rejected row checks only the index; its text column is not compared.
        if (c.error >= 0) {
            EXPECT_EQ(result, c.error) << c.input << " in " << pieces.size() << " pieces";
        } else {
            EXPECT_EQ(result, -1) << c.input;
            ASSERT_EQ(collector.trees.size(), 1u) << c.input;
            EXPECT_EQ(collector.trees[0]->cdata(), c.text) << c.input;
        }
    }
}

// The expected index names the byte at which the input is refused. A bad entity is refused at its
// '&', so those rows say 3, just after "<a>". A wrong end tag is refused at its '>', so "<a></b>"
// says 6 and "<p:a></q:a>" says 10. In "<a> <b/> x </a>" the blank before <b/> is dropped as
// whitespace alone, while the blanks around x stay.
INSTANTIATE_TEST_SUITE_P(
    EntitiesAndCdata, ParserText,
    testing::Values(
        TextCase{"<a>&amp;&lt;&gt;&quot;&apos;</a>", "&<>\"'", -1},
        TextCase{"<a>&#x41;&#X42;&#67;</a>", "ABC", -1},
        // UTF-8 of U+00E9, U+20AC, U+1F600 and U+10FFFF.
        TextCase{"<a>&#xE9;&#x20AC;&#x1F600;&#x10FFFF;</a>",
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", -1},
        TextCase{"<a>&#9;&#10;&#13;&#x7F;</a>", "\t\n\r\x7F", -1}, TextCase{"<a>&#1;</a>", "", 3},
        TextCase{"<a>&#0;</a>", "", 3}, TextCase{"<a>&#xD800;</a>", "", 3},
        TextCase{"<a>&#xFFFE;</a>", "", 3}, TextCase{"<a>&#x110000;</a>", "", 3},  // distance 10
        TextCase{"<a>&#12a;</a>", "", 3}, TextCase{"<a>&#x;</a>", "", 3}, TextCase{"<a>&#-1;</a>", "", 3},
        TextCase{"<a>&foo;</a>", "", 3}, TextCase{"<a>&a;</a>", "", 3}, TextCase{"<a>&;</a>", "", 3},
        TextCase{"<a>&AMP;</a>", "", 3},
        // No ';' within reach of the longest entity: refused at the '&'.
        TextCase{"<a>&ampampampamp</a>", "", 3}, TextCase{"<a><![CDATA[a<b]]></a>", "a<b", -1},
        TextCase{"<a><![CDATA[x]]y]]]></a>", "x]]y]", -1}, TextCase{"<a><![CDATA[&amp;]]></a>", "&amp;", -1},
        TextCase{"<a>x<![CDATA[y]]>z</a>", "xyz", -1}, TextCase{"<a> <b/> x </a>", " x ", -1},
        TextCase{"<a>\x01</a>", "", -1},  // text breaking the character rule is dropped
        TextCase{"<a><!-- c --></a>", "", 4}, TextCase{"<a><!DOCTYPE a></a>", "", 4},
        TextCase{"<a></a >", "", 7}, TextCase{"<a></b>", "", 6}, TextCase{"<p:a></q:a>", "", 10},
        TextCase{"<a>text</a>x", "text", -1}, TextCase{"hello<a/>", "", 0},
        TextCase{"<a x='1'y='2'/>", "", 8}, TextCase{"<a x=1/>", "", 5}, TextCase{"<a x='<'/>", "", 6},
        TextCase{"<a:b:c/>", "", 4}, TextCase{"<a></a></a>", "", 10}));

// Either quote may stand bare inside the other kind. The dump writes values in single quotes and
// escapes both kinds, so the bare ' in "it's" comes out as &apos;.
TEST(Parser, QuotesInsideAttributeValues) {
    Outcome outcome = feedPieces({"<a x=\"it's\" y='say \"hi\"' z='&apos;&quot;'/>"});
    ASSERT_EQ(outcome.dumps.size(), 1u);
    EXPECT_EQ(outcome.dumps[0], "(:a ns= @x='it&apos;s' @y='say &quot;hi&quot;' @z='&apos;&quot;')");
}

// Breaking the character rule is not a parse error: the result stays -1 and only the offending
// part is lost. Attributes with a refused value or name remain in the list but serialise to
// nothing, hence the two bare @ signs. In <b> the byte in the CDATA section costs the whole joined
// text, not just that section. In the last case index 10 is the '>' of the end tag.
TEST(Parser, CharacterRuleAppliesToNamesValuesAndText) {
    // Long runs too, where the scan looks at sixteen bytes per step.
    const std::string pad(20, 'p');
    Outcome outcome =
        feedPieces({"<a k='" + pad + "\x01' v='" + pad + "\xC3\xA9' n\x02m='x'>" + pad + "\x0B</a><b>" + pad +
                    "\xE2\x82\xAC\t<![CDATA[\xC0]]></b><c>" + pad + "\xF4\x8F\xBF\xBF\r\n</c>"});
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1}));
    ASSERT_EQ(outcome.dumps.size(), 3u);
    EXPECT_EQ(outcome.dumps[0], "(:a ns= @ @v='" + pad + "\xC3\xA9' @)");
    EXPECT_EQ(outcome.dumps[1], "(:b ns=)");
    EXPECT_EQ(outcome.dumps[2], "(:c ns= [" + pad + "\xF4\x8F\xBF\xBF\r\n])");
    // A refused element name leaves the element nameless, so no end tag
    // matches it.
    EXPECT_EQ(feedPieces({"<a\x01"
                          "b></a\x01"
                          "b>"})
                  .results,
              (std::vector<std::ptrdiff_t>{10}));
}

// "&am" alone is incomplete rather than wrong, so each of the four calls returns -1. The character
// appears once the ';' has arrived.
TEST(Parser, SplitEntityAcrossPieces) {
    Outcome outcome = feedPieces({"<a>", "&am", "p;", "</a>"});
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1, -1, -1, -1}));
    ASSERT_EQ(outcome.dumps.size(), 1u);
    EXPECT_EQ(outcome.dumps[0], "(:a ns= [&])");
}

TEST(Parser, ErrorIndexCountsKeptBackBytes) {
    // "&am" is kept back, so the next call sees "&amx;</a>" and fails at 0.
    Outcome outcome = feedPieces({"<a>&am", "x;</a>"});
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1, 0}));
}

// In one piece the comment is refused at index 4, its '!'. Here the first call accepts all 6 bytes
// and keeps "!-" back. The second piece grows from 7 to 9 bytes and fails at 0, which maps to 6 +
// 7 - 9 = 4 again.
TEST(Parser, ShortCommentIsKeptBackThenRejected) {
    Outcome outcome = feedPieces({"<a><!-", "- c -->"});
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1, 0}));
    EXPECT_TRUE(outcome.dumps.empty());
}

TEST(Parser, CdataMarkersSplitAnywhere) {
    const std::string input = "<a><![CDATA[p]]q]]></a>";
    // Runs from 1 to size - 1, so neither piece is empty and each border inside "<![CDATA[" and
    // "]]>" is tried. The inner "]]" is followed by q, so it must stay text even when a cut falls
    // right after it.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        Outcome outcome = feedPieces({input.substr(0, cut), input.substr(cut)});
        EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1, -1})) << cut;
        ASSERT_EQ(outcome.dumps.size(), 1u) << cut;
        EXPECT_EQ(outcome.dumps[0], "(:a ns= [p]]q])") << cut;
    }
}

// One parser is fed three times here, as a live stream would be: the opening tag, one element
// inside it, and the end tag.
TEST(Parser, StreamRootReportedAtItsStartTag) {
    Collector collector;
    Parser parser(&collector);
    parser.setStreamRoot(kStream);
    std::string piece = "<?xml version='1.0'?><stream:stream xmlns:stream='qz' to='x'>";
    EXPECT_EQ(parser.feed(piece), -1);
    ASSERT_EQ(collector.trees.size(), 1u);
    // Later reports may move the vector's storage, but its pointers still lead to the same trees,
    // so this reference stays valid.
    const Tag& root = *collector.trees[0];
    EXPECT_EQ(root.name(), "stream");
    EXPECT_EQ(root.xmlns(), "qz");
    EXPECT_TRUE(root.children().empty());
    // Self-closed because the root was reported with no content, although the stream itself is
    // still open.
    EXPECT_EQ(root.xml(), "<stream:stream xmlns:stream='qz' to='x'/>");

    // Once the root is open, its direct children are reported as trees of their own. The element
    // does not declare the prefix it uses, yet it must still resolve to "qz".
    piece = "<stream:error><conflict xmlns='urn:e'/></stream:error>";
    EXPECT_EQ(parser.feed(piece), -1);
    ASSERT_EQ(collector.trees.size(), 2u);
    const Tag& error = *collector.trees[1];
    EXPECT_EQ(error.name(), "error");
    EXPECT_EQ(error.prefix(), "stream");
    EXPECT_EQ(error.xmlns(), "qz");
    ASSERT_NE(error.findChild("conflict"), nullptr);
    EXPECT_EQ(error.findChild("conflict")->xmlns(), "urn:e");

    piece = "</stream:stream>";
    EXPECT_EQ(parser.feed(piece), -1);
    // The end tag of the root is accepted without a further report, so the count stays at 2.
    EXPECT_EQ(collector.trees.size(), 2u);
}

// The start tag fills indexes 0 to 32, so the 'x' sits at 33, which is root.size(). The root had
// been reported before the error, which is why one dump is still expected.
TEST(Parser, TextDirectlyAfterStreamRootIsAnError) {
    const std::string root = "<stream:stream xmlns:stream='qz'>";
    Outcome outcome = feedPieces({root + "x"});
    EXPECT_EQ(outcome.results[0], static_cast<std::ptrdiff_t>(root.size()));
    EXPECT_EQ(outcome.dumps.size(), 1u);
}

// p:b finds its namespace on its parent. The unprefixed d gets none, although p:a declares a
// default, because a default is not inherited. The undeclared prefix q on an attribute is kept as
// written and is no error.
TEST(Parser, PrefixesResolveThroughAncestors) {
    Outcome outcome = feedPieces({"<p:a xmlns:p='urn:x' xmlns='urn:d'><p:b q:c='1'/><d/></p:a>"});
    ASSERT_EQ(outcome.dumps.size(), 1u);
    EXPECT_EQ(outcome.dumps[0],
              "(p:a ns=urn:x @xmlns:p='urn:x' @xmlns='urn:d' (p:b ns=urn:x @q:c='1') (:d ns=))");
}

// Text after a finished top-level element is skipped, whereas the row "hello<a/>" above shows that
// text before the first one fails at index 0.
TEST(Parser, NonWhitespaceAfterTopLevelElementIsIgnored) {
    Outcome outcome = feedPieces({"<a/> junk <b>t</b>\n"});
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{-1}));
    EXPECT_EQ(outcome.dumps, (std::vector<std::string>{"(:a ns=)", "(:b ns= [t])"}));
}

TEST(Parser, ErrorResetsForANewDocument) {
    Collector collector;
    Parser parser(&collector);
    parser.setStreamRoot(kStream);
    std::string bad = "<a><b></a>";
    // Index 9 is the '>' of "</a>", which cannot close the open <b>.
    EXPECT_EQ(parser.feed(bad), 9);
    std::string good = "<c/>";
    // This works only if the error dropped the open <a> and <b>. Otherwise <c/> would become a
    // child of <b> and not be reported.
    EXPECT_EQ(parser.feed(good), -1);
    ASSERT_EQ(collector.trees.size(), 1u);
    EXPECT_EQ(collector.trees[0]->name(), "c");
}

TEST(Parser, HandlerExceptionPassesThroughAndParserResets) {
    struct Thrower : xmpp::TagHandler {
        bool handleTag(Tag* tag) override {
            // Thrown before the name is stored, so the refused element leaves no entry in names.
            if (tag->name() == "bad") throw std::runtime_error("bad stanza");
            names.push_back(tag->name());
            return true;
        }
        std::vector<std::string> names;
    } handler;
    Parser parser(&handler);
    parser.setStreamRoot(kStream);
    // The trailing "<ok" must be lost along with the exception. Were it kept back, the next call
    // would see "<ok<ok/>" instead of a new document.
    std::string piece = "<bad><x/></bad><ok";
    EXPECT_THROW(parser.feed(piece), std::runtime_error);
    piece = "<ok/>";
    EXPECT_EQ(parser.feed(piece), -1);
    EXPECT_EQ(handler.names, (std::vector<std::string>{"ok"}));
}

// With false as its second argument the parser hands its trees over, so this handler adopts the
// pointer itself where Collector has to clone. Doing that with a deleting parser would free each
// tree twice.
TEST(Parser, WithoutDeleteRootTheHandlerOwnsTrees) {
    struct Owner : xmpp::TagHandler {
        bool handleTag(Tag* tag) override {
            trees.emplace_back(tag);
            return true;
        }
        std::vector<std::unique_ptr<Tag>> trees;
    } handler;
    Parser parser(&handler, false);
    parser.setStreamRoot(kStream);
    std::string piece = "<a><b/></a><c/>";
    EXPECT_EQ(parser.feed(piece), -1);
    ASSERT_EQ(handler.trees.size(), 2u);
    EXPECT_EQ(handler.trees[0]->xml(), "<a><b/></a>");
}

// Documents that exercise every state, for the split and round-trip checks.
const std::vector<std::string>& corpus() {
    // The order matters when the documents are joined: the stream start comes first, so the
    // following ones are children of its root, and the two rejected ones come last.
    static const std::vector<std::string> documents{
        "<?xml version='1.0' encoding='UTF-8'?>\n<stream:stream xmlns='jabber:client' "
        "xmlns:stream='qz' from='push.example' id='c2s_1' version='105'>",
        "<message to='12345@push.example/pc' from='push.example' id='m1' type='chat' chid='5' "
        "s='1'><s>QUJDREVGR0g=</s></message>",
        "<iq type = \"get\" id='p1'  ><ping xmlns='urn:xmpp:ping' /></iq>",
        "<a x='&lt;&amp;&#x41;&#66;&quot;' y=\"'\">t&gt;&#xE9;<![CDATA[<raw> ]] ]>]]>u<b/>v</a>",
        "<p:a xmlns:p='urn:p' p:k='v'><p:b><c xmlns='urn:c'>deep<d>er</d></c></p:b></p:a>",
        "<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
        "<text xml:lang='en'>bye</text></stream:error>",
        "<a>\t\r\n  <b/>  x  <c></c></a>   trailing",
        "</stream:stream>",
        "<a><!-- no --></a>",
        "<a>&bogus;</a>",
    };
    return documents;
}

// Joins without separators, so a random cut can also fall exactly between two documents or take in
// the end of one and the start of the next.
std::string joinedCorpus() {
    std::string all;
    for (const std::string& document : corpus()) all += document;
    return all;
}

// Feeds `input` cut at the given positions and returns the trees and the
// global index of the first error (-1 for none).
std::pair<std::vector<std::string>, std::ptrdiff_t> feedCut(const std::string& input,
                                                            const std::vector<std::size_t>& cuts) {
    Collector collector;
    Parser parser(&collector);
    parser.setStreamRoot(kStream);
    std::size_t from = 0;
    std::ptrdiff_t error = -1;
    // The end of the input is added as a last cut, so an empty list feeds everything as one piece.
    // Cuts must be ascending and no larger than the input.
    std::vector<std::size_t> all = cuts;
    all.push_back(input.size());
    for (std::size_t cut : all) {
        std::string piece = input.substr(from, cut - from);
        const std::size_t size = piece.size();
        std::ptrdiff_t r = parser.feed(piece);
        if (r >= 0) {
            error = static_cast<std::ptrdiff_t>(from + size - piece.size()) + r;
            // Stops at the first error. Feeding on would make the reset parser read the rest as a
            // new document, and the trees would then depend on where the cuts fell.
            break;
        }
        from = cut;
    }
    return {collector.dumps(), error};
}

// The raw results of feeding the pieces through either overload.
std::pair<std::vector<std::string>, std::vector<std::ptrdiff_t>> feedRaw(const std::string& input,
                                                                         const std::vector<std::size_t>& cuts,
                                                                         bool byView) {
    // Differs from feedCut in two ways: it goes on after an error and does not map indexes to the
    // whole input. The overload taking a pointer and a size cannot show the caller a grown piece,
    // so the raw results are what can be compared.
    Collector collector;
    Parser parser(&collector);
    parser.setStreamRoot(kStream);
    std::vector<std::ptrdiff_t> results;
    std::size_t from = 0;
    std::vector<std::size_t> all = cuts;
    all.push_back(input.size());
    for (std::size_t cut : all) {
        std::string piece = input.substr(from, cut - from);
        results.push_back(byView ? parser.feed(piece.data(), piece.size()) : parser.feed(piece));
        from = cut;
    }
    return {collector.dumps(), results};
}

TEST(ParserProperty, BothFeedOverloadsAgree) {
    const std::string input = joinedCorpus();
    // A fixed seed makes a failing round repeat on the next run.
    std::mt19937 random(5);
    for (int round = 0; round < 100; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            // Steps of 1 to 9 bytes. The added 1 rules out empty pieces and guarantees that the
            // loop ends.
            at += 1 + random() % 9;
            if (at >= input.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(feedRaw(input, cuts, true), feedRaw(input, cuts, false)) << "round " << round;
    }
}

TEST(ParserProperty, EverySplitPositionGivesTheSameTrees) {
    for (const std::string& document : corpus()) {
        // The pair holds the trees and the global error index, so rejected documents are compared
        // as strictly as accepted ones.
        const auto whole = feedCut(document, {});
        for (std::size_t cut = 1; cut < document.size(); ++cut)
            ASSERT_EQ(feedCut(document, {cut}), whole) << document << " cut at " << cut;
    }
}

TEST(ParserProperty, RandomPiecesGiveTheSameTrees) {
    // Documents after an error are not read, so the stream stops at the
    // comment; the error index must agree too.
    const std::string input = joinedCorpus();
    const auto whole = feedCut(input, {});
    // Makes sure the run really reaches the rejected comment, or the index would not be tested at
    // all.
    ASSERT_GE(whole.second, 0);
    // The seven are the stream root, message, iq, the first a, p:a, stream:error and the second a.
    // The end tag of the stream adds none.
    ASSERT_EQ(whole.first.size(), 7u);
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + random() % 12;
            if (at >= input.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(feedCut(input, cuts), whole) << "round " << round;
    }
}

TEST(ParserProperty, MutatedInputGivesTheSameOutcomeWholeOrSplit) {
    // Random byte changes reach the error paths; whatever the outcome, the
    // piece borders must not change it (and nothing may crash).
    const std::string base = joinedCorpus();
    // Markup characters that can break the structure, plus two bytes that the character rule
    // refuses.
    const std::string specials = "<>/&;:='\"![]?x# \x01\xC0";
    std::mt19937 random(99);
    for (int round = 0; round < 2000; ++round) {
        std::string input = base;
        // One to four edits. They may hit the same place twice or write the byte already there, so
        // a round can change less than its count says.
        for (int edits = 1 + random() % 4; edits > 0; --edits)
            input[random() % input.size()] = specials[random() % specials.size()];
        // The reference is the changed input fed whole, not the unchanged corpus, so no expected
        // result has to be known beforehand.
        const auto whole = feedCut(input, {});
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + random() % 40;
            if (at >= input.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(feedCut(input, cuts), whole) << input;
    }
}

TEST(ParserProperty, SerialisedTreesParseBackEqual) {
    Collector first;
    Parser parser(&first);
    parser.setStreamRoot(kStream);
    for (const std::string& document : corpus()) {
        std::string piece = document;
        if (parser.feed(piece) >= 0) break;
    }
    // Keeps the loop below from passing with nothing to check.
    ASSERT_GE(first.trees.size(), 5u);
    for (const auto& tree : first.trees) {
        if (tree->name() == "stream") continue;  // reported open, not closable
        Collector again;
        Parser reparser(&again);
        reparser.setStreamRoot(kStream);
        std::string text = tree->xml();
        ASSERT_EQ(reparser.feed(text), -1) << text;
        ASSERT_EQ(again.trees.size(), 1u) << text;
        EXPECT_EQ(dump(*again.trees[0]), dump(*tree)) << text;
        // Writing the reparsed tree must give the same text again. The dump comparison before it
        // also covers text borders and namespaces, which this text alone would not show.
        EXPECT_EQ(again.trees[0]->xml(), text);
    }
}

TEST(ParserBounds, DepthBeyondTheBoundIsMalformed) {
    Collector collector;
    Parser parser(&collector, true, 4);
    parser.setStreamRoot(kStream);
    std::string piece = "<a><a><a><a></a></a></a></a>";
    EXPECT_EQ(parser.feed(piece), -1);  // exactly at the bound
    // Each start tag is 3 bytes, so the fifth one ends at 5 * 3 - 1 = 14.
    piece = "<a><a><a><a><a>";
    EXPECT_EQ(parser.feed(piece), 14);  // the '>' of the fifth level
    piece = "<a><a/></a>";
    EXPECT_EQ(parser.feed(piece), -1);
    // The first and third pieces give one tree each; the second failed before any element was
    // closed.
    EXPECT_EQ(collector.trees.size(), 2u);
}

// A self-closed element counts as a level too. With a bound of 2 the third one fails at index 9,
// the '>' of "<a/>".
TEST(ParserBounds, SelfClosedElementPastTheDepthBoundIsMalformed) {
    Outcome outcome = feedPieces({"<a><a><a/></a></a>"}, 2);
    EXPECT_EQ(outcome.results, (std::vector<std::ptrdiff_t>{9}));
}

TEST(ParserBounds, ElementSizeBoundHoldsAcrossPieces) {
    // A 64-byte bound: the 65th byte of the element is the bad one, wherever
    // the piece borders fall.
    const std::string big = "<a>" + std::string(100, 'x') + "</a>";
    for (std::size_t pieceSize : {1u, 7u, 10u, 64u, 200u}) {
        Collector collector;
        Parser parser(&collector, true, 256, 64);
        parser.setStreamRoot(kStream);
        std::ptrdiff_t error = -1;
        for (std::size_t from = 0; from < big.size() && error < 0; from += pieceSize) {
            std::string piece = big.substr(from, pieceSize);
            std::size_t size = piece.size();
            std::ptrdiff_t r = parser.feed(piece);
            if (r >= 0) error = static_cast<std::ptrdiff_t>(from + size - piece.size()) + r;
        }
        EXPECT_EQ(error, 64) << pieceSize;
        // <b> takes 3 + 50 + 4 = 57 bytes, which fits under 64 only if the error reset the count.
        std::string next = "<b>" + std::string(50, 'y') + "</b>  <c/>";
        EXPECT_EQ(parser.feed(next), -1) << pieceSize;
        EXPECT_EQ(collector.trees.size(), 2u) << pieceSize;
    }
}

TEST(ParserBounds, BoundIsPerTopLevelElement) {
    // Many elements together far beyond the bound, each one within it, and
    // ignored whitespace between them counts for none.
    std::string stream = "<stream:stream xmlns:stream='qz'>";
    // An element is 18 or 19 bytes and fits the bound of 40, but 19 + 80 = 99 would not if the
    // blanks were counted. The start tag of the root, at 33 bytes, fits as well.
    for (int i = 0; i < 50; ++i)
        stream += "<m id='" + std::to_string(i) + "'>body</m>" + std::string(80, ' ');
    Collector collector;
    Parser parser(&collector, true, 256, 40);
    parser.setStreamRoot(kStream);
    EXPECT_EQ(parser.feed(stream), -1);
    // The root and the 50 elements.
    EXPECT_EQ(collector.trees.size(), 51u);
}

TEST(ParserBounds, UnterminatedStartTagHitsTheBound) {
    Collector collector;
    Parser parser(&collector, true, 256, 1000);
    parser.setStreamRoot(kStream);
    std::string piece = "<a";
    EXPECT_EQ(parser.feed(piece), -1);
    std::ptrdiff_t result = -1;
    std::size_t fed = 2;
    // The attributes are 7 to 9 bytes long and 300 of them make 2590 bytes, so the bound of 1000
    // is reached well before the loop ends.
    for (int i = 0; i < 300 && result < 0; ++i) {
        piece = " k" + std::to_string(i) + "='v'";
        std::size_t size = piece.size();
        result = parser.feed(piece);
        if (result >= 0) {
            // Bytes 0 to 999 fit and the next one is refused. The sum has no term for kept-back
            // bytes, so it relies on none being held inside a start tag.
            EXPECT_EQ(fed + static_cast<std::size_t>(result), 1000u);
        }
        fed += size;
    }
    // Without this check the test would also pass if no error came up and the comparison in the
    // loop was not reached.
    EXPECT_GE(result, 0);
}

TEST(ParserCost, BudgetIsPerTopLevelElement) {
    // Together far beyond a small budget, each element within it.
    Collector collector;
    // Ten element costs are enough for one <m> with its three children, but not for the 401
    // elements of the whole stream, so the budget has to start again for each <m>.
    Parser parser(&collector, true, 256, 8u << 20, 10 * Parser::kElementCost);
    parser.setStreamRoot(kStream);
    std::string stream = "<stream:stream xmlns:stream='qz'>";
    for (int i = 0; i < 100; ++i) stream += "<m><a/><b/><c/></m>";
    EXPECT_EQ(parser.feed(stream), -1);
    EXPECT_EQ(collector.trees.size(), 101u);
}

}  // namespace
