// Builds the XML text the emulator's push server writes: escaped values,
// single-quoted attributes, no declaration and no whitespace.
#ifndef TARVO_EMULATOR_XMPP_WRITER_H
#define TARVO_EMULATOR_XMPP_WRITER_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

// The five XML special characters as entities; every other byte as it is.
std::string xmlEscape(std::string_view text);

// A small element under construction. Attributes are written in the order
// they are added, empty values included; an element without content is
// written self-closing. Plain value, no sharing.
class XmlOut {
public:
    explicit XmlOut(std::string name) : m_name(std::move(name)) {}

    XmlOut& attr(std::string name, std::string value);
    // Appends text (escaped on output); text and children keep their order.
    XmlOut& text(std::string value);
    XmlOut& child(XmlOut element);

    std::string str() const;
    // Only the start tag (for a stream header), never self-closing.
    std::string startTag() const;

private:
    void writeStart(std::string& out) const;

    std::string m_name;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    // Content in order: a child (first non-empty) or a text piece (second).
    std::vector<std::pair<std::vector<XmlOut>, std::string>> m_content;
};

// Stream-level texts the server sends.
// `<stream:error><{condition} xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>
// [<text xmlns='...'>{text}</text>]</stream:error>`; without the namespace the
// condition child carries no xmlns (the text child keeps it).
std::string streamErrorXml(const std::string& condition, bool withNamespace = true,
                           const std::string& text = std::string());
// `<warning><multi-login xmlns='qzchat'/></warning>`.
std::string multiLoginWarningXml();
// `<warning><{child} xmlns='{ns}'/></warning>`, or `<warning/>` for an empty child.
std::string warningXml(const std::string& child, const std::string& ns);
// Bytes that no XML reader accepts at the top level of a stream.
std::string garbageText();

}  // namespace emulator

#endif  // TARVO_EMULATOR_XMPP_WRITER_H
