// The parser's flat shape: a `message` with one `s` child read without a
// tree must report what the tree reports (trees, failures, their positions,
// bounds), whole or in pieces, and leave the shape for a tree wherever the
// element does.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "xml/flat_element.h"
#include "xml/parser.h"
#include "xml/tag.h"

namespace {

using xmpp::ContentNode;
using xmpp::FlatElement;
using xmpp::Parser;
using xmpp::StreamRoot;
using xmpp::Tag;

const StreamRoot kStream{"stream", "stream", "qz"};

// Shows text piece borders, namespaces and attributes (nameless ones too).
std::string dump(const Tag& tag) {
    std::string out = "(" + tag.prefix() + ":" + tag.name() + " ns=" + tag.xmlns();
    for (const Tag::Attribute* a : tag.attributes()) out += " @" + a->name() + "=" + a->value();
    for (const ContentNode& node : tag.content())
        out += node.kind == ContentNode::Text ? " [" + *node.text + "]" : " " + dump(*node.tag);
    return out + ")";
}

// Records every report; flat ones are marked and dumped through their tree.
class Recorder : public xmpp::TagHandler {
public:
    bool handleTag(Tag* tag) override {
        reports.push_back(dump(*tag));
        return true;
    }
    bool handleFlat(FlatElement& element) override {
        ++flat;
        std::unique_ptr<Tag> tree(element.takeTree());
        reports.push_back(dump(*tree));
        return true;
    }
    std::vector<std::string> reports;
    int flat = 0;
};

struct Bounds {
    std::size_t depth = Parser::kDefaultMaxDepth;
    std::size_t size = Parser::kDefaultMaxElementSize;
    std::size_t cost = Parser::kDefaultMaxNodeCost;
};

struct Outcome {
    std::vector<std::string> reports;
    std::ptrdiff_t error = -1;  // index in the whole input, -1 for none
    int flat = 0;
    bool operator==(const Outcome& o) const { return reports == o.reports && error == o.error; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "error " << o.error << " flat " << o.flat;
    for (const std::string& r : o.reports) out << "\n  " << r;
    return out;
}

// Feeds `input` cut every `step` bytes (0: whole) to a parser with or
// without the flat shape; the stream header (within every bound used
// here) comes first in its own piece.
Outcome run(const std::string& input, bool flat, std::size_t step = 0, const Bounds& bounds = Bounds()) {
    Recorder recorder;
    Parser parser(&recorder, true, bounds.depth, bounds.size, bounds.cost);
    parser.setStreamRoot(kStream);
    if (flat) parser.setFlatShape("message", "s");
    Outcome outcome;
    std::string header = "<stream:stream xmlns:stream='qz'>";
    EXPECT_EQ(parser.feed(header), -1);
    const std::size_t length = step == 0 ? input.size() : step;
    for (std::size_t from = 0; from < input.size(); from += length) {
        std::string piece = input.substr(from, length);
        const std::size_t size = piece.size();
        const std::ptrdiff_t r = parser.feed(piece);
        if (r >= 0) {
            outcome.error = static_cast<std::ptrdiff_t>(from + size - piece.size()) + r;
            break;
        }
    }
    outcome.reports = std::move(recorder.reports);
    outcome.flat = recorder.flat;
    return outcome;
}

struct FlatCase {
    const char* name;
    std::string input;
    int flat;  // reports that must come through handleFlat
};

const std::vector<FlatCase>& cases() {
    static const std::vector<FlatCase> all{
        {"Plain",
         "<message to='12345@push.example/pc' from='push.example' id='m1' type='push' chid='5' s='1'>"
         "<s>QUJDREVGR0g=</s></message>",
         1},
        {"Whitespace", "<message id='a'>\n  <s>x</s>\n</message>", 1},
        {"EntitiesAndCdata", "<message a='&lt;&#x41;'>t&amp;<s>p&gt;<![CDATA[<raw>]]>q</s>u</message>", 1},
        {"SelfClosed", "<message id='a'/>", 1},
        {"EmptyChild", "<message><s/></message><message><s></s></message>", 2},
        {"NoChild", "<message id='x'>text only</message>", 1},
        {"InvalidParts", "<message a='\x01' b\x01='v' c='ok'><s>bad\x02</s>t\x03</message>", 1},
        {"DuplicateAttributes", "<message id='1' id='2'><s>x</s></message>", 1},
        {"SecondChild", "<message id='a'><s>one</s> mid <s>two</s></message>", 0},
        {"OtherChild", "<message id='a'><s>one</s><body>b</body></message>", 0},
        {"OtherChildFirst", "<message><x/><s>p</s></message>", 0},
        {"Grandchild", "<message><s>before<b>in</b>after</s></message>", 0},
        {"ChildAttribute", "<message><s k='v'>p</s></message>", 0},
        {"ChildNamespace", "<message><s xmlns='urn:s'>p</s></message>", 0},
        {"ChildPrefix", "<message xmlns:p='urn:p'><p:s>p</p:s></message>", 0},
        {"PrefixDeclaredLate", "<message id='a' t='b' xmlns:p='urn:p' u='c'><s>p</s></message>", 0},
        {"DefaultNamespace", "<message id='a' xmlns='jabber:client'><s>p</s></message>", 0},
        {"PrefixedAttribute", "<message id='a' p:k='v'><s>p</s></message>", 0},
        {"PrefixedElement", "<x:message xmlns:x='urn:x'><s>p</s></x:message>", 0},
        {"DeclarationInside", "<message><?s?></message>", 0},
        {"OtherElements", "<iq type='get' id='p'><ping xmlns='urn:xmpp:ping'/></iq><presence/>", 0},
        {"StreamEndInside", "<message><s>p</s></stream:stream></message><message/>", 2},
        {"EndTagPrefixIgnored", "<message><s>p</q:s></message>", 1},
        {"WrongEndTag", "<message><s>p</t></message>", 0},
        {"WrongRootEndTag", "<message><s>p</s></massage>", 0},
        {"TextAfterChildThenError", "<message><s>p</s>tail<!-- c --></message>", 0},
        {"Mixed",
         "<message id='1'><s>a</s></message><iq id='2'/><message id='3'><s>b</s><s>c</s></message>"
         "<message id='4'/>",
         2},
    };
    return all;
}

class ParserFlat : public testing::TestWithParam<FlatCase> {};

TEST_P(ParserFlat, ReportsWhatTheTreeReports) {
    const FlatCase& c = GetParam();
    const Outcome tree = run(c.input, false);
    for (std::size_t step : {0u, 1u, 2u, 3u, 7u}) {
        const Outcome flat = run(c.input, true, step);
        EXPECT_EQ(flat, tree) << "step " << step;
        EXPECT_EQ(flat.flat, c.flat) << "step " << step;
        EXPECT_EQ(run(c.input, false, step), tree) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserFlat, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FlatCase>& info) { return info.param.name; });

TEST(ParserFlatBounds, BoundsFailAtTheSameByte) {
    // Bounds met inside the flat element, inside its child, and after it
    // left the shape: the same failures at the same positions.
    const std::string input =
        "<message a='1' b='2' c='3'><s>" + std::string(60, 'p') +
        "</s></message><message><s>x<d><e><f/></e></d></s></message><message>t<s>u</s>v w</message>";
    const std::vector<Bounds> bounds{
        {2, 8u << 20, 4u << 20}, {3, 8u << 20, 4u << 20}, {256, 40, 4u << 20},   {256, 80, 4u << 20},
        {256, 8u << 20, 700},    {256, 8u << 20, 900},    {256, 8u << 20, 1200}, {256, 8u << 20, 1500},
        {256, 8u << 20, 2000},   {256, 8u << 20, 2500},
    };
    int failures = 0;
    for (const Bounds& b : bounds) {
        const Outcome tree = run(input, false, 0, b);
        if (tree.error >= 0) ++failures;
        for (std::size_t step : {0u, 1u, 5u}) {
            EXPECT_EQ(run(input, true, step, b), tree)
                << "depth " << b.depth << " size " << b.size << " cost " << b.cost << " step " << step;
        }
    }
    EXPECT_EQ(failures, 9);  // all but the widest cost bound are met
}

TEST(ParserFlatProperty, MutatedInputReportsWhatTheTreeReports) {
    std::string base;
    for (const FlatCase& c : cases()) base += c.input;
    const std::string specials = "<>/&;:='\"![]?xs# \x01\xC0";
    std::mt19937 random(7);
    for (int round = 0; round < 1500; ++round) {
        std::string input = base;
        for (int edits = 1 + random() % 4; edits > 0; --edits)
            input[random() % input.size()] = specials[random() % specials.size()];
        const Bounds bounds{round % 3 == 0 ? 3u : 256u, round % 5 == 0 ? 200u : 8u << 20,
                            round % 7 == 0 ? 2000u : 4u << 20};
        const Outcome tree = run(input, false, 0, bounds);
        ASSERT_EQ(run(input, true, 1 + random() % 40, bounds), tree) << input;
    }
}

TEST(ParserFlat, RecordHoldsTheMessage) {
    struct : xmpp::TagHandler {
        bool handleTag(Tag*) override {
            ++trees;
            return true;
        }
        bool handleFlat(FlatElement& e) override {
            const std::string* id = e.findAttribute("id");
            seen.push_back(e.name + " " + (id ? *id : "-") + " " + std::to_string(e.attributeCount) + " " +
                           (e.hasChild ? e.childName + "=" + e.childText : "none"));
            return true;
        }
        std::vector<std::string> seen;
        int trees = 0;
    } handler;
    Parser parser(&handler);
    parser.setStreamRoot(kStream);
    parser.setFlatShape("message", "s");
    std::string input =
        "<stream:stream xmlns:stream='qz'><message id='m1' to='a@b/c'><s>one</s></message>"
        "<message id='m2'/><message from='x' id='m3'><s>three</s></message>";
    EXPECT_EQ(parser.feed(input), -1);
    EXPECT_EQ(handler.seen,
              (std::vector<std::string>{"message m1 2 s=one", "message m2 1 none", "message m3 2 s=three"}));
    EXPECT_EQ(handler.trees, 1);  // the stream header
}

TEST(ParserFlat, OffWithoutDeleteRootOrForTheStreamRootsName) {
    struct Owner : xmpp::TagHandler {
        bool handleTag(Tag* tag) override {
            trees.emplace_back(tag);
            return true;
        }
        std::vector<std::unique_ptr<Tag>> trees;
    } owner;
    Parser handedOver(&owner, false);
    handedOver.setFlatShape("message", "s");
    std::string input = "<message><s>p</s></message>";
    EXPECT_EQ(handedOver.feed(input), -1);
    ASSERT_EQ(owner.trees.size(), 1u);
    EXPECT_EQ(owner.trees[0]->xml(), "<message><s>p</s></message>");

    Recorder recorder;
    Parser streamNamed(&recorder);
    streamNamed.setStreamRoot(kStream);
    streamNamed.setFlatShape("stream", "s");
    input = "<stream:stream xmlns:stream='qz'>";
    EXPECT_EQ(streamNamed.feed(input), -1);
    EXPECT_EQ(recorder.flat, 0);
    EXPECT_EQ(recorder.reports.size(), 1u);
}

}  // namespace
