// Jid parsing and the 1024-byte part rule.
#include "xmpp/jid.h"

namespace xmpp {
namespace {

bool fits(const std::string& part) { return part.size() < Jid::kMaxPartLength; }

}  // namespace

void Jid::rebuild() {
    m_bare = m_username.empty() ? m_server : m_username + "@" + m_server;
    m_full = m_resource.empty() ? m_bare : m_bare + "/" + m_resource;
}

bool Jid::setJid(const std::string& text) {
    if (text.empty()) {
        m_resource.clear();
        m_username.clear();
        m_server.clear();
        m_serverRaw.clear();
        m_bare.clear();
        m_full.clear();
        m_valid = false;
        return false;
    }
    const std::string::size_type at = text.find('@');
    const std::string::size_type serverStart = at == std::string::npos ? 0 : at + 1;
    const std::string::size_type slash = text.find('/', serverStart);

    // A part missing from the text is empty rather than left over from an
    // earlier address, so reusing a Jid never mixes two addresses.
    const std::string user = at == std::string::npos ? std::string() : text.substr(0, at);
    if (!(m_valid = fits(user))) return false;
    m_username = user;

    const std::string server =
        text.substr(serverStart, slash == std::string::npos ? std::string::npos : slash - serverStart);
    if (!(m_valid = fits(server))) return false;
    m_serverRaw = server;
    m_server = server;

    const std::string resource = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    if (!(m_valid = fits(resource))) return false;
    m_resource = resource;

    rebuild();
    return m_valid;
}

bool Jid::setUsername(const std::string& username) {
    if ((m_valid = fits(username))) m_username = username;
    rebuild();
    return m_valid;
}

bool Jid::setServer(const std::string& server) {
    if ((m_valid = fits(server))) {
        m_serverRaw = server;
        m_server = server;
    }
    rebuild();
    return m_valid;
}

bool Jid::setResource(const std::string& resource) {
    if ((m_valid = fits(resource))) m_resource = resource;
    m_full = m_resource.empty() ? m_bare : m_bare + "/" + m_resource;
    return m_valid;
}

}  // namespace xmpp
