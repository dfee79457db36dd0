// Addresses of the stream: user part, server part and resource.
#ifndef TARVO_XMPP_JID_H
#define TARVO_XMPP_JID_H

#include <cstddef>
#include <string>

namespace xmpp {

// An address `user@server/resource` (user part and resource optional). A
// plain, copyable value; one thread at a time. Parts are bytes, compared and
// stored as given; each part must be shorter than kMaxPartLength bytes.
class Jid {
public:
    static constexpr std::size_t kMaxPartLength = 1024;

    Jid() = default;
    // Parsed with setJid.
    explicit Jid(const std::string& text) { setJid(text); }

    // Parses `text`. Empty text clears every part and gives false. The user
    // part is what precedes the first '@' (empty without one), the server
    // part runs to the first '/' after it, the resource is everything after
    // that '/' (empty without one). A part of kMaxPartLength bytes or more
    // stops the parse: it and the later parts, bare() and full() keep their
    // old values and the address is not valid. Returns isValid().
    bool setJid(const std::string& text);

    // Each stores one part under the same length rule (an overlong part is
    // not stored and makes the address invalid) and rebuilds bare() and
    // full(). Return isValid().
    bool setUsername(const std::string& username);
    bool setServer(const std::string& server);
    bool setResource(const std::string& resource);

    const std::string& username() const { return m_username; }
    const std::string& server() const { return m_server; }
    const std::string& serverRaw() const { return m_serverRaw; }
    const std::string& resource() const { return m_resource; }
    // "user@server", or "server" without a user part.
    const std::string& bare() const { return m_bare; }
    // bare(), then "/resource" when there is a resource.
    const std::string& full() const { return m_full; }
    bool isValid() const { return m_valid; }

    bool operator==(const Jid& other) const { return m_full == other.m_full; }
    bool operator!=(const Jid& other) const { return !(*this == other); }

private:
    void rebuild();

    std::string m_resource;
    std::string m_username;
    std::string m_server;
    std::string m_serverRaw;
    std::string m_bare;
    std::string m_full;
    bool m_valid = false;
};

}  // namespace xmpp

#endif  // TARVO_XMPP_JID_H
