// Incremental reader of a client's XMPP stream (expat underneath): reports the
// stream header, every complete top-level element and the end of the stream.
#ifndef TARVO_EMULATOR_XMPP_READER_H
#define TARVO_EMULATOR_XMPP_READER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace emulator {

// One received element: qualified name as written (e.g. "stream:error"),
// attributes in document order (xmlns declarations included), the
// concatenated text of the element itself and its child elements.
struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlElement> children;

    bool hasAttribute(const std::string& key) const;
    // The attribute's value, empty when absent.
    std::string attribute(const std::string& key) const;
    // The first child of that name, or null.
    const XmlElement* child(const std::string& childName) const;
    // The text of the first child of that name, empty when absent.
    std::string childText(const std::string& childName) const;
};

// Feeds bytes as they arrive (split anywhere) and calls the handlers from
// inside feed(). Not thread-safe; one reader per connection. Input past the
// nesting or element-size bound, or one piece of markup (a start tag, a
// comment, ...) still unfinished past kMaxMarkupBytes, is reported like
// malformed XML. Each byte costs the same however the input is split.
class XmppReader {
public:
    struct Handlers {
        std::function<void(const XmlElement& header)> onStreamStart;
        std::function<void(const XmlElement& element)> onElement;
        std::function<void()> onStreamEnd;
    };

    static constexpr std::size_t kMaxDepth = 64;
    static constexpr std::size_t kMaxElementBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxMarkupBytes = 64 * 1024;

    explicit XmppReader(Handlers handlers);
    ~XmppReader();
    XmppReader(const XmppReader&) = delete;
    XmppReader& operator=(const XmppReader&) = delete;

    // False once the input is not acceptable XML; error() then says why and
    // every later feed() returns false without calling a handler.
    bool feed(const char* data, std::size_t length);
    const std::string& error() const { return m_error; }
    bool streamEnded() const { return m_ended; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::string m_error;
    bool m_ended = false;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_XMPP_READER_H
