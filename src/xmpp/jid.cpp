// Jid parsing and the 1024-byte part rule.
#include "xmpp/jid.h"

#include <string_view>

namespace xmpp {
namespace {

bool fits(std::string_view part) { return part.size() < Jid::kMaxPartLength; }

// `out` = `a`, or `a` + separator + `b` when `b` is not empty, in place (a
// reused Jid keeps its storage; a received stanza's address costs one
// allocation per long part instead of a temporary per step).
void join(std::string& out, std::string_view a, char separator, std::string_view b) {
    if (b.empty()) {
        out.assign(a.data(), a.size());
        return;
    }
    out.clear();
    out.reserve(a.size() + 1 + b.size());
    out.append(a.data(), a.size());
    out += separator;
    out.append(b.data(), b.size());
}

}  // namespace

void Jid::rebuild() {
    if (m_username.empty())
        m_bare = m_server;
    else
        join(m_bare, m_username, '@', m_server);
    join(m_full, m_bare, '/', m_resource);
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
    const std::string_view all(text);
    const std::string::size_type at = all.find('@');
    const std::string::size_type serverStart = at == std::string::npos ? 0 : at + 1;
    const std::string::size_type slash = all.find('/', serverStart);

    // A part missing from the text is empty rather than left over from an
    // earlier address, so reusing a Jid never mixes two addresses.
    const std::string_view user = at == std::string::npos ? std::string_view() : all.substr(0, at);
    if (!(m_valid = fits(user))) return false;
    m_username.assign(user.data(), user.size());

    const std::string_view server =
        all.substr(serverStart, slash == std::string::npos ? std::string::npos : slash - serverStart);
    if (!(m_valid = fits(server))) return false;
    m_serverRaw.assign(server.data(), server.size());
    m_server.assign(server.data(), server.size());

    const std::string_view resource = slash == std::string::npos ? std::string_view() : all.substr(slash + 1);
    if (!(m_valid = fits(resource))) return false;
    m_resource.assign(resource.data(), resource.size());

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
    join(m_full, m_bare, '/', m_resource);
    return m_valid;
}

}  // namespace xmpp
