// Fuzzes the emulator's stream reader against plain expat: the input, fed in
// pieces of a size taken from the input, must give exactly the headers,
// elements and stream end that expat reports for the whole input at once
// (the reader only defers markup, it never loses or invents an event).
//
// Input: byte 0 = piece size (0 means one byte per piece), the rest is the
// stream as a client writes it.
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/xmpp_reader.h"
#include "fuzz_support.h"

namespace {

// Events as the reader counts them: the header at depth 1, elements ending
// at depth 2, the end of the root; nesting past the reader's bound stops.
struct Reference {
    XML_Parser parser = nullptr;
    std::size_t depth = 0;
    std::string events;
    bool failed = false;

    static void onStart(void* data, const XML_Char*, const XML_Char**) {
        auto* r = static_cast<Reference*>(data);
        if (++r->depth > emulator::XmppReader::kMaxDepth) {
            r->failed = true;
            XML_StopParser(r->parser, XML_FALSE);
        } else if (r->depth == 1) {
            r->events += 'H';
        }
    }
    static void onEnd(void* data, const XML_Char*) {
        auto* r = static_cast<Reference*>(data);
        const std::size_t depth = r->depth--;
        if (depth == 1) r->events += 'Z';
        if (depth == 2) r->events += 'E';
    }

    explicit Reference(std::string_view text) {
        parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &onStart, &onEnd);
        if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_FALSE) != XML_STATUS_OK)
            failed = true;
    }
    ~Reference() { XML_ParserFree(parser); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::InputReader in(data, size);
    const std::size_t piece = std::max<std::size_t>(1, in.byte());
    const std::string_view text = in.rest();

    std::string events;
    emulator::XmppReader reader(
        emulator::XmppReader::Handlers{[&](const emulator::XmlElement&) { events += 'H'; },
                                       [&](const emulator::XmlElement& e) {
                                           events += 'E';
                                           (void)e.childText("s");
                                       },
                                       [&] { events += 'Z'; }});
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += piece)
        ok = reader.feed(text.data() + at, std::min(piece, text.size() - at));

    const Reference expected(text);
    // Every event the reader reports, expat reports in the same order; when
    // expat reads the whole input without fault, the reader reports all of
    // them. (A fault the reader finds may come later than expat's, inside
    // markup it still holds, and its events are a prefix of expat's.)
    if (expected.events.compare(0, events.size(), events) != 0)
        fuzzsupport::invariantFailed("reader events are a prefix of expat's", expected.events, events);
    if (ok && !expected.failed && events != expected.events)
        fuzzsupport::invariantFailed("reader events equal expat's", expected.events, events);
    return 0;
}
