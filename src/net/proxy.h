// Proxies on the way to the push server: the proxy a setting or the
// environment names, the hosts that bypass it, and the HTTP CONNECT and
// SOCKS5 handshakes spoken on the proxy's connection.
#ifndef TARVO_NET_PROXY_H
#define TARVO_NET_PROXY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace xmpp {

// A proxy as read from `http://[user:pass@]host:port` (HTTP CONNECT) or
// `socks5h://[user:pass@]host:port` (SOCKS5, the server's name resolved by
// the proxy; `socks5://` is taken the same way, since only the proxy may know
// the name). No proxy when `kind` is None.
struct ProxyConfig {
    enum Kind { None, HttpConnect, Socks5 } kind = None;
    std::string host;
    std::string port;
    std::string user;
    std::string password;

    // The proxy's address for diagnostic lines: never its credentials.
    std::string shown() const;
};

// Reads a proxy text; false with `error` set (naming no credential) when it
// is not one of the forms above. An empty text is no proxy.
bool parseProxy(const std::string& text, ProxyConfig& proxy, std::string& error);

// True when `host` bypasses the proxy by the comma list `noProxy`: "*"
// matches every host; an entry matches the host itself and, with or without
// a leading dot, every name below it ("example.org" and ".example.org" both
// match "push.example.org"); an address matches itself. Case does not count.
bool bypassesProxy(const std::string& host, const std::string& noProxy);

// The proxy settings of a process from its environment: https_proxy, then
// all_proxy (lower case first, then upper case), and no_proxy.
void proxyFromEnvironment(std::string& proxy, std::string& noProxy);

// One handshake with a proxy, as a state machine over the bytes: request()
// is what to write first; each feed() of what the proxy answered says what
// follows. The proxy's answer is untrusted: it is read within kMaxReply
// bytes, and anything malformed ends the handshake with an error text.
class ProxyHandshake {
public:
    static constexpr std::size_t kMaxReply = 16 * 1024;

    enum class Step {
        More,    // nothing decided yet: read more
        Write,   // write `out`, then read more
        Done,    // the tunnel stands; `leftover` already belongs to the stream
        Failed,  // error() says why
    };

    // `host` and `port` are those of the push server behind the proxy.
    ProxyHandshake(const ProxyConfig& proxy, const std::string& host, const std::string& port);

    std::string request();
    Step feed(const char* data, std::size_t length, std::string& out);
    const std::string& error() const { return m_error; }
    const std::string& leftover() const { return m_leftover; }

private:
    Step feedHttp(std::string& out);
    Step feedSocks(std::string& out);
    std::string socksConnect() const;
    Step fail(std::string text);

    ProxyConfig m_proxy;
    std::string m_host;
    std::uint16_t m_port = 0;
    std::string m_reply;
    std::string m_error;
    std::string m_leftover;
    enum Phase { Greeting, Authenticating, Connecting, Finished } m_phase = Greeting;
};

}  // namespace xmpp

#endif  // TARVO_NET_PROXY_H
