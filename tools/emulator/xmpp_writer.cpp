// XML text output of the emulator's push server.
#include "emulator/xmpp_writer.h"

namespace emulator {

namespace {
const char* const kStreamsNs = "urn:ietf:params:xml:ns:xmpp-streams";
}

// Each input byte is looked at once, so text that is already escaped gets escaped again: "&lt;"
// becomes "&amp;lt;". Bytes of multi-byte UTF-8 characters are all 0x80 or above, match no case
// and pass through unchanged.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

XmlOut& XmlOut::attr(std::string name, std::string value) {
    m_attributes.emplace_back(std::move(name), std::move(value));
    return *this;
}

XmlOut& XmlOut::text(std::string value) {
    // An empty piece is dropped so that m_content stays empty and str() still writes the element
    // self-closing.
    if (!value.empty()) m_content.push_back({{}, std::move(value)});
    return *this;
}

XmlOut& XmlOut::child(XmlOut element) {
    // The one-element vector gives the node a non-empty first, which is how str() tells a child
    // from text.
    std::vector<XmlOut> one;
    one.push_back(std::move(element));
    m_content.push_back({std::move(one), std::string()});
    return *this;
}

void XmlOut::writeStart(std::string& out) const {
    out += '<';
    out += m_name;
    // Only values are escaped; element and attribute names go out as given, so callers must pass
    // valid XML names.
    for (const auto& a : m_attributes) {
        out += ' ';
        out += a.first;
        out += "='";
        out += xmlEscape(a.second);
        out += '\'';
    }
}

std::string XmlOut::startTag() const {
    std::string out;
    writeStart(out);
    out += '>';
    return out;
}

// Children are written by recursion, one call level per nesting level. For example, name "a",
// attribute b = "1<2" and text "x" give <a b='1&lt;2'>x</a>.
std::string XmlOut::str() const {
    std::string out;
    writeStart(out);
    if (m_content.empty()) return out += "/>";
    out += '>';
    for (const auto& node : m_content) {
        if (!node.first.empty())
            out += node.first.front().str();
        else
            out += xmlEscape(node.second);
    }
    out += "</";
    out += m_name;
    out += '>';
    return out;
}

std::string streamErrorXml(const std::string& condition, bool withNamespace, const std::string& text) {
    XmlOut error("stream:error");
    XmlOut cond(condition);
    if (withNamespace) cond.attr("xmlns", kStreamsNs);
    error.child(std::move(cond));
    // The chained calls return a reference to the temporary, so child() receives a copy, made
    // before the temporary is destroyed.
    if (!text.empty()) error.child(XmlOut("text").attr("xmlns", kStreamsNs).text(text));
    return error.str();
}

std::string multiLoginWarningXml() { return warningXml("multi-login", "qzchat"); }

std::string warningXml(const std::string& child, const std::string& ns) {
    XmlOut warning("warning");
    if (!child.empty()) {
        XmlOut c(child);
        // attr() also writes empty values, so without this test an empty ns would come out as
        // xmlns=''.
        if (!ns.empty()) c.attr("xmlns", ns);
        warning.child(std::move(c));
    }
    return warning.str();
}

// Markup the stream never allows (a declaration), so it is refused wherever
// it arrives, before or after the login.
std::string garbageText() { return "<!garbage>"; }

}  // namespace emulator
