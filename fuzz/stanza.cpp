// Fuzzes stanza building: every tree the parser reports from the input
// becomes a Message, an IQ and a Presence (the documented conversion error
// of seq/mseq/fseq is the only exception allowed), each written back with
// tag(); the input text is also read as an address. A message the parser
// reads flat must refill a reused Message exactly as its tree builds one.
#include "xmpp/stanza.h"

#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "xml/flat_element.h"
#include "xml/parser.h"
#include "xml/tag.h"
#include "xmpp/client.h"
#include "xmpp/jid.h"

namespace {

// Serialises what a stanza writes back, if it writes anything.
void writeBack(const xmpp::Stanza& stanza) {
    std::unique_ptr<xmpp::Tag> tree(stanza.tag());
    if (tree) (void)tree->xml();
}

template <class StanzaType>
void build(const xmpp::StanzaExtensionFactory& factory, const xmpp::Tag* tag) {
    try {
        StanzaType stanza(tag);
        factory.addExtensions(stanza, tag);
        writeBack(stanza);
    } catch (const boost::bad_lexical_cast&) {
        // A seq, mseq or fseq that is not a number: the stanza is not built.
    }
}

class StanzaBuilder : public xmpp::TagHandler {
public:
    StanzaBuilder() { m_factory.registerExtension(new xmpp::MessageS()); }

    bool handleTag(xmpp::Tag* tag) override {
        build<xmpp::Message>(m_factory, tag);
        build<xmpp::IQ>(m_factory, tag);
        build<xmpp::Presence>(m_factory, tag);
        return true;
    }

    bool handleFlat(xmpp::FlatElement& element) override {
        std::string flat;
        try {
            m_reused.readFlat(element);
            flat = fieldsOf(m_reused);
        } catch (const boost::bad_lexical_cast&) {
            flat = "threw";
        }
        std::unique_ptr<xmpp::Tag> tree(element.takeTree());
        std::string fromTree;
        try {
            fromTree = fieldsOf(xmpp::Message(tree.get()));
        } catch (const boost::bad_lexical_cast&) {
            fromTree = "threw";
        }
        if (flat != fromTree)
            fuzzsupport::invariantFailed("a flat message reads as its tree", fromTree, flat);
        return handleTag(tree.get());
    }

private:
    static std::string jidOf(const xmpp::Jid& j) {
        return j.full() + "|" + j.bare() + "|" + j.username() + "|" + j.server() + "|" + j.resource() + "|" +
               (j.isValid() ? "1" : "0");
    }
    static std::string fieldsOf(const xmpp::Message& m) {
        return jidOf(m.m_to) + " " + jidOf(m.m_from) + " " + m.m_id + " " + m.m_type + " " +
               std::to_string(m.m_mseq) + " " + std::to_string(m.m_fseq) + " " + m.m_mucNick + " " +
               std::to_string(m.m_deliveryStatus) + " " + m.m_appId + " " + m.m_chid + " " +
               (m.m_encrypted ? "1" : "0");
    }

    xmpp::StanzaExtensionFactory m_factory;
    xmpp::Message m_reused{xmpp::Jid()};
};

// A valid address must be exactly its parts with the separators the text had.
void checkAddress(const std::string& text) {
    xmpp::Jid jid;
    if (!jid.setJid(text)) return;
    const std::size_t at = text.find('@');
    const std::size_t slash = text.find('/', at == std::string::npos ? 0 : at + 1);
    std::string rebuilt;
    if (at != std::string::npos) rebuilt += jid.username() + "@";
    rebuilt += jid.server();
    if (slash != std::string::npos) rebuilt += "/" + jid.resource();
    if (rebuilt != text) fuzzsupport::invariantFailed("a valid address is its parts", text, rebuilt);
    if (jid.full().compare(0, jid.bare().size(), jid.bare()) != 0)
        fuzzsupport::invariantFailed("full() starts with bare()", jid.bare(), jid.full());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkAddress(text);

    StanzaBuilder builder;
    xmpp::Parser parser(&builder);
    parser.setStreamRoot(xmpp::streamRoot());
    parser.setFlatShape("message", "s");
    parser.feed(text);
    return 0;
}
