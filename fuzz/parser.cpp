// Fuzzes the streaming XML parser: the document is fed once whole and once in
// pieces cut where the input says; both feeds must report the same trees, and
// so must a feed in the same pieces that reads push messages flat (the
// stream client's shape).
//
// Input: byte 0 = flags (bits 0-3 number of cuts, bit 4 small bounds, bit 5
// the string& overload for every other piece), then one byte per cut giving
// the piece length (0-255), then the document.
#include "xml/parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml/tag.h"
#include "xmpp/client.h"

namespace {

// Records each reported tree as its serialised text; also clones it, which
// must serialise the same.
class Recorder : public xmpp::TagHandler {
public:
    bool handleTag(xmpp::Tag* tag) override {
        std::string text = tag->xml();
        xmpp::Tag* copy = tag->clone();
        const std::string copied = copy->xml();
        delete copy;
        if (copied != text) fuzzsupport::invariantFailed("clone serialises like its original", text, copied);
        m_trees.push_back(std::move(text));
        return true;
    }
    std::vector<std::string> m_trees;
};

struct Outcome {
    std::vector<std::string> trees;
    bool failed = false;
};

std::string describe(const Outcome& outcome) {
    std::string out = outcome.failed ? "[failed] " : "[ok] ";
    for (const std::string& tree : outcome.trees) out += "{" + tree + "}";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::uint8_t flags = in.byte();
    std::vector<std::size_t> cuts(flags & 15u);
    for (std::size_t& cut : cuts) cut = in.byte();
    const bool smallBounds = (flags & 16u) != 0;
    const bool handOver = (flags & 32u) != 0;
    const std::string_view document = in.rest();
    const std::size_t depth = smallBounds ? 8 : xmpp::Parser::kDefaultMaxDepth;
    const std::size_t elementSize = smallBounds ? 300 : xmpp::Parser::kDefaultMaxElementSize;
    const std::size_t nodeCost =
        smallBounds ? 5 * xmpp::Parser::kElementCost : xmpp::Parser::kDefaultMaxNodeCost;

    Outcome whole;
    {
        Recorder recorder;
        xmpp::Parser parser(&recorder, true, depth, elementSize, nodeCost);
        parser.setStreamRoot(xmpp::streamRoot());
        whole.failed = parser.feed(document) != -1;
        whole.trees = std::move(recorder.m_trees);
    }

    const auto feedPieces = [&](bool flat) {
        Outcome pieces;
        Recorder recorder;
        xmpp::Parser parser(&recorder, true, depth, elementSize, nodeCost);
        parser.setStreamRoot(xmpp::streamRoot());
        if (flat) parser.setFlatShape("message", "s");
        std::size_t pos = 0;
        for (std::size_t i = 0; i <= cuts.size() && !pieces.failed; ++i) {
            const std::size_t left = document.size() - pos;
            const std::size_t length = i < cuts.size() ? std::min(cuts[i], left) : left;
            const std::string_view piece = document.substr(pos, length);
            pos += length;
            std::ptrdiff_t result;
            if (handOver && i % 2 == 1) {
                std::string owned(piece);
                result = parser.feed(owned);
            } else {
                result = parser.feed(piece);
            }
            pieces.failed = result != -1;
        }
        pieces.trees = std::move(recorder.m_trees);
        return pieces;
    };

    const Outcome pieces = feedPieces(false);
    if (whole.failed != pieces.failed || whole.trees != pieces.trees)
        fuzzsupport::invariantFailed("split feed reports what the whole feed reports", describe(whole),
                                     describe(pieces));
    // The flat record's tree (TagHandler::handleFlat) is what the tree
    // parser reports, failures and bounds included.
    const Outcome flat = feedPieces(true);
    if (whole.failed != flat.failed || whole.trees != flat.trees)
        fuzzsupport::invariantFailed("flat feed reports what the tree feed reports", describe(whole),
                                     describe(flat));
    return 0;
}
