// Throughput of the streaming XML parser building element trees from a push
// stream, side by side with expat and libxml2's push parser building
// equivalent trees, for three payload sizes; and of the stream client's
// reading of that stream into messages, from trees or from the flat record.
// Prints MB/s and the ratios.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "xml/flat_element.h"
#include "xml/parser.h"
#include "xml/tag.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace {

// Stands in for one network read: each benchmark loop hands its parser the stream in pieces of
// this size, so tags and text get split across calls. A 10000-byte stream would go in as 4096,
// 4096 and 1808 bytes.
constexpr std::size_t kPieceSize = 4096;
constexpr std::size_t kStreamSize = 8u << 20;  // bytes of stanzas per run
// The rows of the closing table. Keep these in step with the Arg() values at the registrations
// below, since a size listed here without a matching run prints zeros.
const std::vector<int> kPayloads{200, 2048, 16384};

// The alphabet holds no '<' or '&', so the text can go into an element unescaped. A text of two or
// more characters ends in one '=' whatever its length; it resembles Base64 but is not meant to be
// decoded.
std::string base64Text(std::size_t length, std::mt19937& random) {
    static const char s_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(length, 'A');
    for (char& c : text) c = s_alphabet[random() % 64];
    if (length >= 2) text[length - 1] = '=';
    return text;
}

// A server's stream: header, then push messages with `payload` bytes of
// Base64 text, and a keep-alive ping after every tenth message.
std::string makeStream(int payload) {
    // The fixed seed gives every parser and every run the same bytes, which keeps the figures
    // comparable.
    std::mt19937 random(7);
    std::string stream =
        "<?xml version='1.0' encoding='UTF-8'?><stream:stream xmlns='jabber:client' "
        "xmlns:stream='qz' from='push.example' id='c2s_4f2a19' version='105'>";
    // The size is tested before a message is added, so the stream ends on a whole stanza and runs
    // slightly past kStreamSize. The root is left open, as on a live connection, which is why the
    // parsers are never told that the input is final.
    for (int i = 0; stream.size() < kStreamSize; ++i) {
        const std::string n = std::to_string(i);
        stream += "<message to='1234567890@push.example/pc' from='push.example' id='msg-" + n +
                  "' type='chat' appid='1000000123' chid='5' s='1' mseq='" + n + "'><s>" +
                  base64Text(static_cast<std::size_t>(payload), random) + "</s></message>";
        if (i % 10 == 9)
            stream +=
                "<iq type='get' id='ping-" + n + "' from='push.example'><ping xmlns='urn:xmpp:ping'/></iq>";
    }
    return stream;
}

// Builds each stream on first use and keeps it for the benchmarks that follow. The callers fetch
// it before their timed loop, so generation is not measured. The returned reference stays valid
// when other sizes are added, because std::map does not move its elements.
const std::string& streamFor(int payload) {
    static std::map<int, std::string> s_streams;
    auto it = s_streams.find(payload);
    if (it == s_streams.end()) it = s_streams.emplace(payload, makeStream(payload)).first;
    return it->second;
}

// The tree the peers build: name, attributes, text, children.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<std::unique_ptr<Node>> children;
    // Not owning: a parent holds its children through unique_ptr, so freeing a stanza frees
    // everything below it.
    Node* parent = nullptr;
};

// Builds Nodes from start/text/end events; a finished top-level element (a
// child of the stream root) is handed over and freed, as our parser does.
struct TreeBuilder {
    std::unique_ptr<Node> stanza;
    Node* current = nullptr;
    // Open elements, the stream root included: 1 is inside the root, 2 inside a stanza. For a
    // message holding <s>, depth goes 2, 3, 2, 1, and the return to 1 marks the stanza as
    // complete.
    int depth = 0;
    std::size_t finished = 0;

    // Returns the new node for the caller to add attributes to, or null for the stream root, which
    // gets no node.
    Node* open(const char* name) {
        ++depth;
        if (depth == 1) {  // the stream root: reported at once
            ++finished;
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->name = name;
        Node* raw = node.get();
        if (depth == 2) {
            stanza = std::move(node);
        } else {
            // Here depth is at least 3, so current is the enclosing element and cannot be null.
            raw->parent = current;
            current->children.push_back(std::move(node));
        }
        current = raw;
        return raw;
    }
    void text(const char* data, int length) {
        // Appends because a parser may deliver one text in several calls, as happens when a
        // payload spans pieces. Text directly under the root has no current node and is dropped.
        if (current) current->text.append(data, static_cast<std::size_t>(length));
    }
    void close() {
        --depth;
        if (depth == 1) {
            benchmark::DoNotOptimize(stanza->children.size());
            stanza.reset();
            // Must be cleared together with the stanza, or text arriving between stanzas would be
            // written to a freed node.
            current = nullptr;
            ++finished;
        } else if (current) {
            current = current->parent;
        }
    }
};

// ---------------------------------------------------------------- ours

struct CountingHandler : xmpp::TagHandler {
    std::size_t trees = 0;
    bool handleTag(xmpp::Tag* tag) override {
        benchmark::DoNotOptimize(tag->children().size());
        ++trees;
        return true;
    }
};

void BM_Ours(benchmark::State& state) {
    const std::string& stream = streamFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CountingHandler handler;
        // A fresh parser per iteration, since each pass starts again at the XML header and the
        // previous pass left its root open.
        xmpp::Parser parser(&handler, true);
        parser.setStreamRoot(xmpp::streamRoot());
        for (std::size_t at = 0; at < stream.size(); at += kPieceSize) {
            const std::size_t n = std::min(kPieceSize, stream.size() - at);
            // A negative result means the piece was accepted; zero or more is treated as a parse
            // error.
            if (parser.feed(stream.data() + at, n) >= 0) state.SkipWithError("malformed");
        }
        benchmark::DoNotOptimize(handler.trees);
    }
    // The library derives the bytes_per_second counter from this, which TableReporter reads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// The same stream read the way the stream client reads it: every message
// becomes a Message with its payload extension, either from its tree (as for
// any stanza) or from the parser's flat record into one reused Message.
struct StanzaHandler : xmpp::TagHandler {
    StanzaHandler() : reused(xmpp::Jid()) {
        factory.registerExtension(new xmpp::MessageS());
        reused.addExtension(payload);
    }
    bool handleTag(xmpp::Tag* tag) override {
        if (tag->name() == "message") {
            xmpp::Message message(tag);
            factory.takeExtensions(message, tag);
            benchmark::DoNotOptimize(message.m_extensions.size());
        }
        ++stanzas;
        return true;
    }
    bool handleFlat(xmpp::FlatElement& element) override {
        reused.readFlat(element);
        payload->m_payload.swap(element.childText);
        benchmark::DoNotOptimize(payload->m_payload.size());
        ++stanzas;
        return true;
    }
    xmpp::StanzaExtensionFactory factory;
    xmpp::Message reused;
    xmpp::MessageS* payload = new xmpp::MessageS();  // owned by `reused`
    std::size_t stanzas = 0;
};

void runStanzas(benchmark::State& state, bool flat) {
    const std::string& stream = streamFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        StanzaHandler handler;
        xmpp::Parser parser(&handler, true);
        parser.setStreamRoot(xmpp::streamRoot());
        if (flat) parser.setFlatShape("message", "s");
        for (std::size_t at = 0; at < stream.size(); at += kPieceSize) {
            const std::size_t n = std::min(kPieceSize, stream.size() - at);
            if (parser.feed(stream.data() + at, n) >= 0) state.SkipWithError("malformed");
        }
        benchmark::DoNotOptimize(handler.stanzas);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_OursStanzaTree(benchmark::State& state) { runStanzas(state, false); }
void BM_OursStanzaFlat(benchmark::State& state) { runStanzas(state, true); }

// ---------------------------------------------------------------- expat

void XMLCALL expatStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    Node* node = static_cast<TreeBuilder*>(data)->open(name);
    if (!node) return;
    // Expat passes names and values alternately, ended by a null pointer.
    for (const XML_Char** a = attributes; *a; a += 2) node->attributes.emplace_back(a[0], a[1]);
}

void XMLCALL expatEnd(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->close(); }

void XMLCALL expatText(void* data, const XML_Char* text, int length) {
    static_cast<TreeBuilder*>(data)->text(text, length);
}

void BM_Expat(benchmark::State& state) {
    const std::string& stream = streamFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TreeBuilder builder;
        // With namespace processing on, expat reports a name as URI, space, local name, so the
        // ping arrives as "urn:xmpp:ping ping". Its xmlns declaration is not listed among the
        // attributes.
        XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
        XML_SetUserData(parser, &builder);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        XML_SetCharacterDataHandler(parser, expatText);
        for (std::size_t at = 0; at < stream.size(); at += kPieceSize) {
            const std::size_t n = std::min(kPieceSize, stream.size() - at);
            if (XML_Parse(parser, stream.data() + at, static_cast<int>(n), 0) != XML_STATUS_OK)
                state.SkipWithError("malformed");
        }
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(builder.finished);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// ---------------------------------------------------------------- libxml2

void libxmlStart(void* data, const xmlChar* localname, const xmlChar*, const xmlChar*, int namespaceCount,
                 const xmlChar** namespaces, int attributeCount, int, const xmlChar** attributes) {
    Node* node = static_cast<TreeBuilder*>(data)->open(reinterpret_cast<const char*>(localname));
    if (!node) return;
    // libxml2 reports namespace declarations apart from the attributes, so they are added here as
    // attributes. A null prefix is the default namespace: the ping gets the attribute "xmlns".
    for (int i = 0; i < namespaceCount; ++i) {
        const char* prefix = reinterpret_cast<const char*>(namespaces[2 * i]);
        node->attributes.emplace_back(prefix ? std::string("xmlns:") + prefix : std::string("xmlns"),
                                      reinterpret_cast<const char*>(namespaces[2 * i + 1]));
    }
    // Five pointers per attribute: local name, prefix, URI, value, value end.
    for (int i = 0; i < attributeCount; ++i) {
        const xmlChar** a = attributes + 5 * i;
        // The value is not null-terminated, so it is copied from its start and end pointers.
        node->attributes.emplace_back(
            reinterpret_cast<const char*>(a[0]),
            std::string(reinterpret_cast<const char*>(a[3]), reinterpret_cast<const char*>(a[4])));
    }
}

void libxmlEnd(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<TreeBuilder*>(data)->close();
}

void libxmlText(void* data, const xmlChar* text, int length) {
    static_cast<TreeBuilder*>(data)->text(reinterpret_cast<const char*>(text), length);
}

// Keeps libxml2 from printing errors; a failure still shows in the result of xmlParseChunk.
void libxmlError(void*, xmlErrorPtr) {}

void BM_Libxml2(benchmark::State& state) {
    const std::string& stream = streamFor(static_cast<int>(state.range(0)));
    xmlSAXHandler sax{};
    // Without this mark libxml2 ignores the namespace-aware element callbacks and serror.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = libxmlStart;
    sax.endElementNs = libxmlEnd;
    sax.characters = libxmlText;
    sax.cdataBlock = libxmlText;
    sax.serror = libxmlError;
    for (auto _ : state) {
        TreeBuilder builder;
        xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, &builder, nullptr, 0, nullptr);
        for (std::size_t at = 0; at < stream.size(); at += kPieceSize) {
            const std::size_t n = std::min(kPieceSize, stream.size() - at);
            if (xmlParseChunk(parser, stream.data() + at, static_cast<int>(n), 0) != 0)
                state.SkipWithError("malformed");
        }
        xmlFreeParserCtxt(parser);
        benchmark::DoNotOptimize(builder.finished);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Ours)->ArgName("payload")->Arg(200)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursStanzaTree)
    ->ArgName("payload")
    ->Arg(200)
    ->Arg(2048)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursStanzaFlat)
    ->ArgName("payload")
    ->Arg(200)
    ->Arg(2048)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expat)->ArgName("payload")->Arg(200)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2)->ArgName("payload")->Arg(200)->Arg(2048)->Arg(16384)->Unit(benchmark::kMillisecond);

// Console output as usual, plus the figures kept for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end() || run.error_occurred) continue;
            // With --benchmark_repetitions the median stands for the runs.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            m_rates[run.run_name.function_name][run.run_name.args] = it->second.value / 1e6;
        }
    }
    void printTable() const {
        auto rate = [this](const char* name, const std::string& args) {
            auto f = m_rates.find(name);
            if (f == m_rates.end()) return 0.0;
            auto a = f->second.find(args);
            return a == f->second.end() ? 0.0 : a->second;
        };
        std::printf("\nMB/s building trees, %zu-byte pieces\n", kPieceSize);
        std::printf("%-10s %10s %10s %10s %12s %12s\n", "payload", "ours", "expat", "libxml2", "ours/expat",
                    "ours/libxml2");
        for (int payload : kPayloads) {
            const std::string args = "payload:" + std::to_string(payload);
            const double ours = rate("BM_Ours", args);
            const double expat = rate("BM_Expat", args);
            const double libxml = rate("BM_Libxml2", args);
            std::printf("%-10d %10.0f %10.0f %10.0f %11.2fx %11.2fx\n", payload, ours, expat, libxml,
                        expat > 0 ? ours / expat : 0.0, libxml > 0 ? ours / libxml : 0.0);
        }
        std::printf("\nMB/s to received messages (parse + Message), %zu-byte pieces\n", kPieceSize);
        std::printf("%-10s %10s %10s %12s\n", "payload", "tree", "flat", "flat/tree");
        for (int payload : kPayloads) {
            const std::string args = "payload:" + std::to_string(payload);
            const double tree = rate("BM_OursStanzaTree", args);
            const double flat = rate("BM_OursStanzaFlat", args);
            std::printf("%-10d %10.0f %10.0f %11.2fx\n", payload, tree, flat, tree > 0 ? flat / tree : 0.0);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Global libxml2 setup, done once before any parser exists so that it stays out of the
    // timings; the matching cleanup comes after the last benchmark.
    xmlInitParser();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows from argv, so whatever is left is a mistyped or
    // unknown one and ends the program before any run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable();
    benchmark::Shutdown();
    xmlCleanupParser();
    return 0;
}
