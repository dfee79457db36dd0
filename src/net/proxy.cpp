// Proxy texts, the bypass list and the two handshakes.
#include "net/proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace xmpp {

namespace {

// Turns a proxy's text into a ProxyConfig, decides from a comma-separated list which hosts go
// direct, and opens a tunnel through an HTTP or SOCKS5 proxy. ProxyHandshake does no input or
// output itself. The caller sends what request() returns, then hands each piece received to
// feed(), whose Step says to read more, to send `out`, or that the exchange succeeded or failed.
// Replies gather in m_reply, so they may be split or joined at any byte. Bytes that follow the
// proxy's last reply already belong to the tunnelled stream and are kept in m_leftover.
std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts decimal digits only, so signs, spaces and an empty text fail, and `port` is written only
// on success. The five-character limit keeps the sum at 99999 or less, so it cannot overflow
// before the range check. Leading zeros pass: "0080" gives 80.
bool numericPort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "%41" and friends in the credentials of a proxy text.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands, so "50%" stays "50%". The
        // check on i + 2 comes first and guards both look-aheads.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            // Skips the two digits; the loop's own step passes the '%'. Decoded output is not
            // scanned again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Standard Base64 of the proxy credentials (short: no library needed).
std::string base64(const std::string& text) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((text.size() + 2) / 3));
    // Three bytes fill a 24-bit group that is cut into four 6-bit indexes; missing bytes count as
    // zero and their letters become '='. For "a" alone the group is 0x610000, the indexes are 24
    // and 16, and the result is "YQ==".
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t left = text.size() - i;
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16;
        if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
        if (left > 2) group |= static_cast<unsigned char>(text[i + 2]);
        out += kLetters[(group >> 18) & 63];
        out += kLetters[(group >> 12) & 63];
        out += left > 1 ? kLetters[(group >> 6) & 63] : '=';
        out += left > 2 ? kLetters[group & 63] : '=';
    }
    return out;
}

// The reply texts of RFC 1928's REP field.
const char* socksReply(unsigned char code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "connection not allowed by ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown reply";
    }
}

// A variable that is set but empty counts as unset, so an empty lower-case one falls through to
// the upper-case one. The result points into the environment and must be copied before the
// environment changes.
const char* getenvEither(const char* lowerName, const char* upperName) {
    const char* value = std::getenv(lowerName);
    if (value && *value) return value;
    value = std::getenv(upperName);
    return value && *value ? value : nullptr;
}

}  // namespace

// Built from kind, host and port alone, so the user name and password stay out of the text. The
// brackets that parseProxy took off an IPv6 host are put back, since its colons would otherwise
// run into the port. Both SOCKS5 spellings are shown as socks5h.
std::string ProxyConfig::shown() const {
    if (kind == None) return "no proxy";
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kind == HttpConnect ? "http://" : "socks5h://") + (v6 ? "[" + host + "]" : host) +
           ":" + port;
}

// Empty text is valid and leaves the default configuration. On failure `proxy` is back at its
// defaults, so no half-parsed host or credentials remain; `error` is written only then. The port
// is mandatory for both kinds.
bool parseProxy(const std::string& text, ProxyConfig& proxy, std::string& error) {
    proxy = ProxyConfig();
    if (text.empty()) return true;
    const std::size_t scheme = text.find("://");
    // Text without "://" gets an empty name and fails below, which is what makes `scheme + 3`
    // valid further down.
    const std::string name = scheme == std::string::npos ? std::string() : lower(text.substr(0, scheme));
    if (name == "http") {
        proxy.kind = ProxyConfig::HttpConnect;
    } else if (name == "socks5h" || name == "socks5") {
        proxy.kind = ProxyConfig::Socks5;
    } else {
        error = "proxy: the scheme must be http:// or socks5h://";
        return false;
    }
    std::string rest = text.substr(scheme + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' ends the credentials, so a password may contain a bare '@': "u:p@x@h:3128"
    // gives password "p@x" and host "h".
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Split at the first colon and decoded only afterwards: "a:b:c" is user "a" with password
        // "b:c", and a colon within the user name has to be written "%3A". Without a colon the
        // password stays empty.
        const std::size_t colon = credentials.find(':');
        proxy.user = percentDecoded(credentials.substr(0, colon));
        if (colon != std::string::npos) proxy.password = percentDecoded(credentials.substr(colon + 1));
    }
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "proxy: an IPv6 address needs its closing bracket";
            proxy = ProxyConfig();
            return false;
        }
        proxy.host = rest.substr(1, close - 1);
        // Anything but a colon after the bracket leaves `port` empty, which numericPort then
        // rejects.
        if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.rfind(':');
        proxy.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    std::uint16_t number = 0;
    if (proxy.host.empty() || proxy.host.find('/') != std::string::npos || !numericPort(port, number)) {
        error = "proxy: expected host:port after the scheme";
        proxy = ProxyConfig();
        return false;
    }
    proxy.port = port;
    // SOCKS5 sends each length in one byte, so feedSocks relies on this limit. It is checked after
    // decoding because the decoded bytes are what is sent.
    if (proxy.kind == ProxyConfig::Socks5 && (proxy.user.size() > 255 || proxy.password.size() > 255)) {
        error = "proxy: a SOCKS5 user name or password is at most 255 bytes";
        proxy = ProxyConfig();
        return false;
    }
    return true;
}

// Matches by text only: names are not resolved and address ranges are not understood. Case, blanks
// around an entry and brackets around an address are ignored on either side where they apply, and
// an empty list matches nothing.
bool bypassesProxy(const std::string& host, const std::string& noProxy) {
    std::string name = lower(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        std::size_t end = noProxy.find(',', start);
        if (end == std::string::npos) end = noProxy.size();
        std::string entry = noProxy.substr(start, end - start);
        // Moved on before any `continue`. For the last entry `end` is the list's size, so `start`
        // passes it and the loop ends.
        start = end + 1;
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        entry = lower(entry);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        // With its leading dot gone, ".example.org" matches "example.org" itself as well as the
        // names below it.
        if (entry.front() == '.') entry.erase(0, 1);
        if (name == entry) return true;
        // A suffix counts only at a label boundary. With entry "example.org", "a.example.org"
        // matches because the character before the suffix is a dot, while "badexample.org" has a
        // 'd' there and does not.
        if (name.size() > entry.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// Both outputs are assigned in every case, empty when nothing is set. The https variables win over
// the all_proxy ones, whatever their case.
void proxyFromEnvironment(std::string& proxy, std::string& noProxy) {
    const char* value = getenvEither("https_proxy", "HTTPS_PROXY");
    if (!value) value = getenvEither("all_proxy", "ALL_PROXY");
    proxy = value ? value : "";
    const char* bypass = getenvEither("no_proxy", "NO_PROXY");
    noProxy = bypass ? bypass : "";
}

// A constructor has no Step to return, so a port that does not parse is stored as 0, which
// numericPort never yields, and feed() reports it.
ProxyHandshake::ProxyHandshake(const ProxyConfig& proxy, const std::string& host, const std::string& port)
    : m_proxy(proxy), m_host(host) {
    if (!numericPort(port, m_port)) m_port = 0;
}

// Gives the opening bytes, to be sent before the first feed(). For HTTP that is the whole request;
// for SOCKS5 it is only the greeting, and the later messages come through feed()'s `out`.
std::string ProxyHandshake::request() {
    if (m_proxy.kind == ProxyConfig::HttpConnect) {
        const std::string target = (m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host) +
                                   ":" + std::to_string(m_port);
        std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        if (!m_proxy.user.empty())
            text += "Proxy-Authorization: Basic " + base64(m_proxy.user + ":" + m_proxy.password) + "\r\n";
        m_phase = Connecting;
        return text + "\r\n";
    }
    // Version 5; no authentication, or user name and password as well.
    if (m_proxy.user.empty()) return std::string("\x05\x01\x00", 3);
    return std::string("\x05\x02\x00\x02", 4);
}

ProxyHandshake::Step ProxyHandshake::fail(std::string text) {
    m_error = std::move(text);
    m_phase = Finished;
    return Step::Failed;
}

// `out` is emptied first, so it holds only what this call wants sent. Once the phase is Finished,
// by success or failure, further bytes are an error, so the caller must take later stream data
// elsewhere.
ProxyHandshake::Step ProxyHandshake::feed(const char* data, std::size_t length, std::string& out) {
    out.clear();
    if (m_phase == Finished) return fail("proxy: bytes after the handshake ended");
    if (m_port == 0) return fail("proxy: the push server's port must be a number");
    m_reply.append(data, length);
    return m_proxy.kind == ProxyConfig::HttpConnect ? feedHttp(out) : feedSocks(out);
}

ProxyHandshake::Step ProxyHandshake::feedHttp(std::string&) {
    const std::size_t end = m_reply.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Bounds what is buffered while the blank line that ends the headers has not arrived.
        if (m_reply.size() > kMaxReply)
            return fail("proxy: reply longer than " + std::to_string(kMaxReply) + " bytes");
        return Step::More;
    }
    const std::size_t lineEnd = m_reply.find("\r\n");
    const std::string status = m_reply.substr(0, lineEnd);
    // "HTTP/1.1 200 Connection established"
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(status[9])) ||
        !std::isdigit(static_cast<unsigned char>(status[10])) ||
        !std::isdigit(static_cast<unsigned char>(status[11])))
        return fail("proxy: not an HTTP reply");
    // Any 2xx status opens the tunnel. Otherwise the text from the status code on is quoted, cut
    // to 120 characters and with non-printable bytes replaced, since it comes from the other side
    // and ends up in an error message.
    if (status[9] != '2') {
        std::string shown;
        for (char c : status.substr(9, 120))
            shown +=
                (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
        return fail("proxy refused: " + shown);
    }
    m_leftover = m_reply.substr(end + 4);
    m_phase = Finished;
    return Step::Done;
}

std::string ProxyHandshake::socksConnect() const {
    std::string text("\x05\x01\x00", 3);
    // An address literal goes as an address, a name as a name for the proxy
    // to resolve.
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(m_host, error);
    if (!error && address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        text += '\x01';
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (!error) {
        const auto bytes = address.to_v6().to_bytes();
        text += '\x04';
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        text += '\x03';
        // The length has one byte; both callers refuse a host over 255 bytes before they get here.
        text += static_cast<char>(m_host.size());
        text += m_host;
    }
    // The port goes high byte first: 5223 is 0x1467, sent as 0x14 0x67.
    text += static_cast<char>(m_port >> 8);
    text += static_cast<char>(m_port & 0xff);
    return text;
}

ProxyHandshake::Step ProxyHandshake::feedSocks(std::string& out) {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(m_reply[i]); };
    // One read may hold several replies, so the loop goes on with the next phase while bytes
    // remain. Each phase removes its own reply from m_reply, which keeps byte(0) at the start of
    // the current one.
    for (;;) {
        switch (m_phase) {
            case Greeting: {
                if (m_reply.size() < 2) return Step::More;
                if (byte(0) != 5) return fail("SOCKS5 proxy: not a SOCKS5 reply");
                const unsigned char method = byte(1);
                m_reply.erase(0, 2);
                if (method == 0) {
                    m_phase = Connecting;
                    if (m_host.size() > 255) return fail("SOCKS5 proxy: the server's name is over 255 bytes");
                    out += socksConnect();
                } else if (method == 2 && !m_proxy.user.empty()) {
                    m_phase = Authenticating;
                    out += '\x01';
                    out += static_cast<char>(m_proxy.user.size());
                    out += m_proxy.user;
                    out += static_cast<char>(m_proxy.password.size());
                    out += m_proxy.password;
                } else {
                    return fail("SOCKS5 proxy: no acceptable authentication method");
                }
                if (m_reply.empty()) return Step::Write;
                break;
            }
            case Authenticating: {
                if (m_reply.size() < 2) return out.empty() ? Step::More : Step::Write;
                if (byte(1) != 0) return fail("SOCKS5 proxy: user name or password refused");
                m_reply.erase(0, 2);
                m_phase = Connecting;
                if (m_host.size() > 255) return fail("SOCKS5 proxy: the server's name is over 255 bytes");
                out += socksConnect();
                if (m_reply.empty()) return Step::Write;
                break;
            }
            case Connecting: {
                // `out` may still hold a message queued by an earlier phase in this same call;
                // answering More would leave it unsent.
                const Step waiting = out.empty() ? Step::More : Step::Write;
                // Each field is judged as soon as it is in.
                if (m_reply.size() < 2) return waiting;
                if (byte(0) != 5) return fail("SOCKS5 proxy: not a SOCKS5 reply");
                if (byte(1) != 0) return fail(std::string("SOCKS5 proxy: ") + socksReply(byte(1)));
                if (m_reply.size() < 4) return waiting;
                // Full reply length: four fixed bytes, the address, and a two-byte port. That is
                // 10 for IPv4 and 22 for IPv6; a name adds its own length byte, so a 9-byte name
                // gives 4 + 1 + 9 + 2 = 16. The address is not used, but its length must be known
                // to find where the stream begins.
                std::size_t size;
                switch (byte(3)) {
                    case 1:
                        size = 4 + 4 + 2;
                        break;
                    case 4:
                        size = 4 + 16 + 2;
                        break;
                    case 3:
                        if (m_reply.size() < 5) return waiting;
                        size = 4 + 1 + byte(4) + 2;
                        break;
                    default:
                        return fail("SOCKS5 proxy: reply with an unknown address type");
                }
                if (m_reply.size() < size) return waiting;
                m_leftover = m_reply.substr(size);
                m_phase = Finished;
                // Anything still to write (nothing, in a well-formed exchange)
                // would be out of order here.
                return out.empty() ? Step::Done : fail("SOCKS5 proxy: replied before it was asked");
            }
            case Finished:
                return fail("proxy: bytes after the handshake ended");
        }
    }
}

}  // namespace xmpp
