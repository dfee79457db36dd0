// The emulator's stream reader: expat builds the elements, this file keeps the
// stream-level view (header at depth 1, stanzas at depth 2).
#include "emulator/xmpp_reader.h"

#include <expat.h>

namespace emulator {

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
    if (XML_Parse(m_state->parser, data, static_cast<int>(length), XML_FALSE) == XML_STATUS_OK)
        return true;
    if (m_error.empty()) {
        m_error = std::string(XML_ErrorString(XML_GetErrorCode(m_state->parser))) + " at byte " +
                  std::to_string(XML_GetCurrentByteIndex(m_state->parser));
    }
    return false;
}

}  // namespace emulator
