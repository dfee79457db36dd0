// The parser's node budget in front of the stanzas: hostile elements are
// refused before any part of them reaches a message, normal ones pass whole.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "xml/parser.h"
#include "xml/tag.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace {

using xmpp::Parser;
using xmpp::Tag;

// Hostile top-level elements within the byte bound whose nodes would cost far
// more memory than their bytes. Each is refused at the first byte of the
// markup whose charge passes the node budget, wherever the pieces are cut,
// long before its end; the stream goes on with a normal message.
struct CostCase {
    const char* name;
    const char* head;  // the element's start, before the repeated unit
    const char* unit;
    std::size_t count;
    const char* tail;
    std::size_t chargedAt;  // offset in the unit of the byte the failure names
};

void PrintTo(const CostCase& c, std::ostream* out) { *out << c.name; }

class ParserCost : public testing::TestWithParam<CostCase> {};

// Counts reports by element name and makes a message's extensions the way
// the stream client does, so nothing the budget refuses reaches a stanza.
class StanzaCounter : public xmpp::TagHandler {
public:
    StanzaCounter() { m_factory.registerExtension(new xmpp::MessageS()); }
    bool handleTag(Tag* tag) override {
        ++reports[tag->name()];
        if (tag->name() == "message") {
            xmpp::Message message(tag);
            m_factory.addExtensions(message, tag);
            extensions += message.extensions().size();
        }
        return true;
    }
    std::map<std::string, int> reports;
    std::size_t extensions = 0;

private:
    xmpp::StanzaExtensionFactory m_factory;
};

TEST_P(ParserCost, RefusedAtTheBudgetWholeOrInPieces) {
    const CostCase& c = GetParam();
    std::string element = c.head;
    const std::string unit = c.unit;
    element.reserve(element.size() + unit.size() * c.count + 16);
    for (std::size_t i = 0; i < c.count; ++i) element += unit;
    element += c.tail;
    ASSERT_LT(element.size(), Parser::kDefaultMaxElementSize);

    for (std::size_t pieceSize : {element.size(), std::size_t(4096), std::size_t(1)}) {
        StanzaCounter counter;
        Parser parser(&counter);
        parser.setStreamRoot(xmpp::streamRoot());
        std::string header = "<stream:stream xmlns:stream='qz'>";
        ASSERT_EQ(parser.feed(header), -1);
        std::ptrdiff_t error = -1;
        for (std::size_t from = 0; from < element.size() && error < 0; from += pieceSize) {
            std::string piece = element.substr(from, pieceSize);
            const std::size_t size = piece.size();
            const std::ptrdiff_t r = parser.feed(piece);
            if (r >= 0) error = static_cast<std::ptrdiff_t>(from + size - piece.size()) + r;
        }
        const std::size_t head = std::strlen(c.head);
        ASSERT_GT(error, static_cast<std::ptrdiff_t>(head)) << c.name << " in pieces of " << pieceSize;
        const std::size_t at = static_cast<std::size_t>(error);
        EXPECT_LT(at, element.size() / 8) << c.name << " in pieces of " << pieceSize;
        EXPECT_EQ((at - head) % unit.size(), c.chargedAt) << c.name << " in pieces of " << pieceSize;
        EXPECT_EQ(counter.reports.count("message"), 0u) << c.name;
        EXPECT_EQ(counter.extensions, 0u) << c.name;

        std::string next = "<message id='2' s='1'><s>QUJD</s></message>";
        EXPECT_EQ(parser.feed(next), -1) << c.name;
        EXPECT_EQ(counter.reports["message"], 1) << c.name;
        EXPECT_EQ(counter.extensions, 1u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HostileElements, ParserCost,
    testing::Values(CostCase{"ManyChildren", "<message>", "<a/>", 2000000, "</message>", 1},
                    CostCase{"ManyPayloadChildren", "<message id='1' s='1'>", "<s/>", 1900000, "</message>",
                             1},
                    CostCase{"ManyAttributes", "<message", " a=''", 1600000, "/>", 1},
                    CostCase{"ManyNamespaceDeclarations", "<message", " xmlns:p=''", 700000, "/>", 1},
                    CostCase{"ManyTextPieces", "<message>", "x<a/>", 1600000, "</message>", 2}),
    [](const testing::TestParamInfo<CostCase>& info) { return std::string(info.param.name); });

TEST(ParserCost, LargeNormalMessageParses) {
    // Far beyond real push traffic in every measure, within every bound: a
    // 6 MB payload, 32 attributes, 1000 children with text between them.
    std::string message = "<message id='1' s='1'";
    for (int i = 0; i < 32; ++i) message += " k" + std::to_string(i) + "='v'";
    message += "><s>" + std::string(6u << 20, 'Q') + "</s>";
    for (int i = 0; i < 1000; ++i) message += "<t n='" + std::to_string(i) + "'>x</t> ";
    message += "</message>";
    StanzaCounter counter;
    Parser parser(&counter);
    parser.setStreamRoot(xmpp::streamRoot());
    for (std::size_t from = 0; from < message.size(); from += 65536)
        ASSERT_EQ(parser.feed(std::string_view(message).substr(from, 65536)), -1) << from;
    EXPECT_EQ(counter.reports["message"], 1);
    EXPECT_EQ(counter.extensions, 1u);
}

}  // namespace
