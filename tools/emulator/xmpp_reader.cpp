// The emulator's stream reader: expat builds the elements, this file keeps the
// stream-level view (header at depth 1, stanzas at depth 2).
#include "emulator/xmpp_reader.h"

#include <expat.h>

#include <algorithm>
#include <climits>

namespace emulator {
namespace {

// Finds where the markup a client is writing ends. Expat keeps an unfinished
// token and scans it again from its start on every later parse call, so a
// start tag that never ends, fed 8 KB at a time, costs time quadratic in its
// length; given only whole pieces of markup, expat reads each byte once.
// Text may be cut anywhere. The scanner may see an end early (a '>' in a
// document type's internal subset), which costs expat one more scan, but
// never misses a real one.
class MarkupScanner {
public:
    // The number of leading bytes of `data` after which the input is
    // outside any markup: everything up to there can be parsed.
    std::size_t scan(const char* data, std::size_t length) {
        std::size_t safe = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (step(data[i]))
                safe = i + 1;
            else if (m_state == Open)
                safe = i;
        }
        return safe;
    }

private:
    enum State { Text, Open, Tag, Bang, BangDash, Comment, CData, Instruction, Declaration };

    // Consumes one byte; true when the input after it is outside markup, or
    // when expat is to see it at once because it makes the markup malformed
    // (a '<' inside a tag, a control character), so that the fault is
    // reported when it arrives, not when the markup would have ended.
    bool step(char c) {
        if (m_state != Text && m_state != Open && malformed(c)) return true;
        switch (m_state) {
            case Text:
                if (c != '<') return true;
                m_state = Open;
                return false;
            case Open:
                if (c == '!') {
                    m_state = Bang;
                } else if (c == '?') {
                    m_state = Instruction;
                    m_run = 0;
                } else {
                    m_state = Tag;
                    m_quote = 0;
                    return step(c);
                }
                return false;
            case Tag:
                if (m_quote != 0) {
                    if (c == m_quote) m_quote = 0;
                } else if (c == '\'' || c == '"') {
                    m_quote = c;
                } else if (c == '>') {
                    return end();
                }
                return false;
            case Bang:
                if (c == '-') {
                    m_state = BangDash;
                } else if (c == '[') {
                    m_state = CData;
                    m_run = 0;
                } else {
                    m_state = Declaration;
                    return step(c);
                }
                return false;
            case BangDash:
                if (c == '-') {
                    m_state = Comment;
                    m_run = 0;
                    return false;
                }
                m_state = Declaration;
                return step(c);
            case Comment:
                return closes(c, '-');
            case CData:
                return closes(c, ']');
            case Instruction:
                if (c == '>' && m_run > 0) return end();
                m_run = c == '?' ? 1 : 0;
                return false;
            case Declaration:
                return c == '>' ? end() : false;
        }
        return false;
    }

    bool malformed(char c) const {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || (m_state == Tag && c == '<');
    }

    // "-->" and "]]>": two of `mark`, then '>'.
    bool closes(char c, char mark) {
        if (c == '>' && m_run >= 2) return end();
        m_run = c == mark ? std::min(m_run + 1, 2) : 0;
        return false;
    }

    bool end() {
        m_state = Text;
        return true;
    }

    State m_state = Text;
    char m_quote = 0;
    int m_run = 0;
};

}  // namespace

bool XmlElement::hasAttribute(const std::string& key) const {
    for (const auto& a : attributes)
        if (a.first == key) return true;
    return false;
}

std::string XmlElement::attribute(const std::string& key) const {
    for (const auto& a : attributes)
        if (a.first == key) return a.second;
    return std::string();
}

const XmlElement* XmlElement::child(const std::string& childName) const {
    for (const auto& c : children)
        if (c.name == childName) return &c;
    return nullptr;
}

std::string XmlElement::childText(const std::string& childName) const {
    const XmlElement* c = child(childName);
    return c ? c->text : std::string();
}

struct XmppReader::State {
    XML_Parser parser = nullptr;
    XmppReader* owner = nullptr;
    Handlers handlers;
    // Open elements below the stream root; front is the top-level element.
    std::vector<XmlElement> open;
    std::size_t depth = 0;
    std::size_t elementBytes = 0;
    MarkupScanner scanner;
    // The unfinished markup at the end of the input, not yet given to expat.
    std::string held;

    bool parse(const char* data, std::size_t length) {
        while (length > 0) {
            const int piece = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
            if (XML_Parse(parser, data, piece, XML_FALSE) != XML_STATUS_OK) {
                if (owner->m_error.empty()) {
                    owner->m_error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at byte " +
                                     std::to_string(XML_GetCurrentByteIndex(parser));
                }
                return false;
            }
            data += piece;
            length -= static_cast<std::size_t>(piece);
        }
        return true;
    }

    void fail(const std::string& why) {
        if (owner->m_error.empty()) owner->m_error = why;
        XML_StopParser(parser, XML_FALSE);
    }

    static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<State*>(data);
        ++s->depth;
        if (s->depth > kMaxDepth) return s->fail("element nesting too deep");
        XmlElement e;
        e.name = name;
        std::size_t size = e.name.size();
        for (std::size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
            e.attributes.emplace_back(attrs[i], attrs[i + 1]);
            size += e.attributes.back().first.size() + e.attributes.back().second.size();
        }
        if (s->depth == 1) {
            if (s->handlers.onStreamStart) s->handlers.onStreamStart(e);
            return;
        }
        if (s->depth == 2) s->elementBytes = 0;
        s->elementBytes += size;
        if (s->elementBytes > kMaxElementBytes) return s->fail("element too large");
        s->open.push_back(std::move(e));
    }

    static void onEnd(void* data, const XML_Char*) {
        auto* s = static_cast<State*>(data);
        const std::size_t depth = s->depth--;
        if (depth == 1) {
            s->owner->m_ended = true;
            if (s->handlers.onStreamEnd) s->handlers.onStreamEnd();
            return;
        }
        if (s->open.empty()) return;
        XmlElement done = std::move(s->open.back());
        s->open.pop_back();
        if (!s->open.empty()) {
            s->open.back().children.push_back(std::move(done));
        } else if (s->handlers.onElement) {
            s->handlers.onElement(done);
        }
    }

    static void onText(void* data, const XML_Char* text, int length) {
        auto* s = static_cast<State*>(data);
        // Text directly inside the stream root (whitespace between stanzas) is
        // not part of any element.
        if (s->open.empty()) return;
        s->elementBytes += static_cast<std::size_t>(length);
        if (s->elementBytes > kMaxElementBytes) return s->fail("element too large");
        s->open.back().text.append(text, static_cast<std::size_t>(length));
    }
};

XmppReader::XmppReader(Handlers handlers) : m_state(new State) {
    m_state->owner = this;
    m_state->handlers = std::move(handlers);
    m_state->parser = XML_ParserCreate(nullptr);
    XML_SetUserData(m_state->parser, m_state.get());
    XML_SetElementHandler(m_state->parser, &State::onStart, &State::onEnd);
    XML_SetCharacterDataHandler(m_state->parser, &State::onText);
}

XmppReader::~XmppReader() {
    if (m_state->parser) XML_ParserFree(m_state->parser);
}

bool XmppReader::feed(const char* data, std::size_t length) {
    if (!m_error.empty()) return false;
    if (length == 0) return true;
    if (m_ended) {
        m_error = "data after the end of the stream";
        return false;
    }
    State& s = *m_state;
    const std::size_t whole = s.scanner.scan(data, length);
    if (whole > 0) {
        if (!s.held.empty()) {
            const bool ok = s.parse(s.held.data(), s.held.size());
            s.held.clear();
            if (!ok) return false;
        }
        if (!s.parse(data, whole)) return false;
    }
    s.held.append(data + whole, length - whole);
    if (s.held.size() > kMaxMarkupBytes) {
        m_error = "markup too large";
        s.held = std::string();
        return false;
    }
    return true;
}

}  // namespace emulator
