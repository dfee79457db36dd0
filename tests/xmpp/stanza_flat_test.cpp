// A received message refilled from the parser's flat record must read as the
// message built from the tree of the same stanza, whatever the message it
// reused held before.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <memory>
#include <string>
#include <vector>

#include "xml/flat_element.h"
#include "xml/parser.h"
#include "xml/tag.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace {

using xmpp::FlatElement;
using xmpp::Message;
using xmpp::Tag;

std::string jidOf(const xmpp::Jid& j) {
    return j.full() + "|" + j.bare() + "|" + j.username() + "|" + j.server() + "|" + j.serverRaw() + "|" +
           j.resource() + "|" + (j.isValid() ? "valid" : "invalid");
}

// Every field a received message carries, or what building it threw.
std::string fieldsOf(const Message& m) {
    return "to=" + jidOf(m.m_to) + " from=" + jidOf(m.m_from) + " id=" + m.m_id + " type=" + m.m_type +
           " mseq=" + std::to_string(m.m_mseq) + " fseq=" + std::to_string(m.m_fseq) +
           " nick=" + m.m_mucNick + " status=" + std::to_string(m.m_deliveryStatus) + " appid=" + m.m_appId +
           " chid=" + m.m_chid + " s=" + (m.m_encrypted ? "1" : "0");
}

// Reads each flat report into one reused message and into a fresh message
// from its tree, and records both.
class Compare : public xmpp::TagHandler {
public:
    bool handleTag(Tag*) override {
        ++trees;
        return true;
    }
    bool handleFlat(FlatElement& element) override {
        std::string flat;
        try {
            m_reused.readFlat(element);
            flat = fieldsOf(m_reused);
        } catch (const boost::bad_lexical_cast&) {
            flat = "threw";
        }
        std::unique_ptr<Tag> tree(element.takeTree());
        std::string fromTree;
        try {
            fromTree = fieldsOf(Message(tree.get()));
        } catch (const boost::bad_lexical_cast&) {
            fromTree = "threw";
        }
        results.emplace_back(flat, fromTree);
        return true;
    }
    std::vector<std::pair<std::string, std::string>> results;
    int trees = 0;

private:
    Message m_reused{xmpp::Jid()};
};

TEST(StanzaFlat, ReusedMessageReadsAsTheTree) {
    // Each stanza follows one that set other fields, so that nothing may
    // be left over from it.
    const std::vector<std::string> stanzas{
        "<message to='12345@push.example/pc' from='push.example' id='m1' type='push' chid='5' s='1' "
        "seq='7' fseq='-3' status='read' appid='app'><s>QUJD</s></message>",
        "<message id='m2'/>",
        "<message to='a@b/c' from='room@muc.example/nick' type='muc' mseq='9' status='composing'/>",
        "<message from='" + std::string(1100, 'u') + "@x' to='u@" + std::string(1100, 's') + "' s='0'/>",
        "<message to='' from='' id='' type='' status='bogus' s='2'><s/></message>",
        "<message seq='x1' to='q@r'/>",
        "<message mseq='12' fseq='99999999999999999999'/>",
        "<message id='1' id='2' to='first@a' to='second@b' type='chat' type=''/>",
        "<message type='muc' from='plain.example'><s>p</s></message>",
        "<message to='@/' from='a@' s='1' chid='c&amp;d' appid='&#x41;'><s>x</s></message>",
    };
    std::string input = "<stream:stream xmlns:stream='qz'>";
    for (const std::string& s : stanzas) input += s;
    Compare compare;
    xmpp::Parser parser(&compare);
    parser.setStreamRoot(xmpp::streamRoot());
    parser.setFlatShape("message", "s");
    ASSERT_EQ(parser.feed(input), -1);
    EXPECT_EQ(compare.trees, 1);  // the stream header
    ASSERT_EQ(compare.results.size(), stanzas.size());
    for (std::size_t i = 0; i < stanzas.size(); ++i)
        EXPECT_EQ(compare.results[i].first, compare.results[i].second) << stanzas[i];
    EXPECT_EQ(compare.results[5].first, "threw");
    EXPECT_EQ(compare.results[6].first, "threw");
}

}  // namespace
