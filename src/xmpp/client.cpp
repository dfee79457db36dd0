// The push stream client: stream header, signed login, the pre-login queue and
// the keep-alive ping.
#include "xmpp/client.h"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "payload/crypto.h"
#include "util/diag.h"
#include "util/params.h"
#include "api/settings.h"
#include "xml/tag.h"

namespace xmpp {

Client::Client(const Jid& jid) : ClientBase("", "") {
    auto settings = tarvo::currentSettings();
    m_jid = jid;
    m_extensionFactory = std::make_shared<StanzaExtensionFactory>();
    m_extensionFactory->registerExtension(new MessageS());
    m_domain = settings->m_serviceDomain;
    m_model = settings->m_model;
    m_chid = settings->m_channel;
}

Client::~Client() {
    // Detach first: from here on no connection callback may reach this
    // half-destroyed object. A connection still open would otherwise stay
    // open, with nobody reading it, until the server gives up on it.
    if (auto c = connection()) {
        c->setHandler(nullptr);
        if (c->state() != Disconnected && claimClose()) c->close();
    }
    schedulePing(true);
    cancelDeadline();
}

bool Client::authed() const {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_authed;
}

bool Client::connect() {
    if (!ClientBase::connect()) return false;
    const auto limit = std::chrono::milliseconds(tarvo::currentSettings()->m_loginTimeoutMs);
    std::weak_ptr<Client> weak = weak_from_this();
    boost::asio::post(ConnectionService::instance()->ioService(), [weak, limit] {
        if (auto self = weak.lock()) self->armDeadline(limit);
    });
    return true;
}

void Client::armDeadline(std::chrono::milliseconds limit) {
    if (streamEnded() || m_loggedIn) return;
    m_deadlineTimer = std::make_shared<boost::asio::steady_timer>(ConnectionService::instance()->ioService());
    m_deadlineTimer->expires_after(limit);
    std::weak_ptr<Client> weak = weak_from_this();
    m_deadlineTimer->async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->onDeadline();
    });
}

void Client::cancelDeadline() {
    if (!m_deadlineTimer) return;
    m_deadlineTimer->cancel();
    m_deadlineTimer.reset();
}

void Client::onDeadline() {
    m_deadlineTimer.reset();
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_loggedIn) return;
    }
    // Connect, stream header and login took too long (an address that never
    // answers, a server that is silent or trickles): the attempt ends as a
    // timeout, and the push session's reconnect policy takes over.
    auto c = connection();
    if (streamEnded() || !c || !claimClose()) return;
    tarvo::diag("login timed out after " + std::to_string(tarvo::currentSettings()->m_loginTimeoutMs) + " ms");
    c->abort(boost::asio::error::timed_out);
}

void Client::handleConnect() {
    // A stop took the close while the connection was being made: nothing
    // was said, so nothing is written; the stop ends the attempt.
    if (closeClaimed()) return;
    ClientBase::send("<stream:stream xmlns:stream='qz' to=\"" + m_domain + "\" model=\"" + m_model +
                     "\" version=\"" + tarvo::currentSettings()->m_streamVersion +
                     "\" connpt=\"internet\" host=\"" + m_server + "\">");
}

bool Client::handleTag(Tag* tag) {
    if (ClientBase::handleTag(tag)) return true;
    const std::string& name = tag->name();
    if (name == "failure") {
        tarvo::diag("stream ended: the server refused the login");
        disconnect(DisconnectAuthFailed);
        return true;
    }
    if (name == "success") {
        onLoggedIn();
        return true;
    }
    if (name == "bind") {
        if (!tag->hasAttribute("type", "")) {
            tarvo::diag("false");
            disconnect(DisconnectProtocolError);
        } else {
            const std::string type = tag->findAttribute("type");
            if (type == "result") {
                onLoggedIn();
            } else if (type == "error") {
                tarvo::diag("stream ended: the server refused the login");
                disconnect(DisconnectAuthFailed);
            }
        }
        return true;
    }
    return false;
}

bool Client::handleStreamStart(Tag* tag) {
    // One stream, one header, one login: a repeated header would make this
    // client log in again and again on the server's say.
    if (m_streamStarted) {
        tarvo::diag("stream ended: the server sent a second stream header");
        return false;
    }
    m_streamStarted = true;
    const std::string challenge = tag->findAttribute("challenge");
    if (challenge.empty()) {
        tarvo::diag("stream ended: the server's stream header carries no challenge");
        return false;
    }
    m_challenge = challenge;
    login();
    return true;
}

std::string Client::signedText(const std::string& id) const {
    tarvo::ParamList params;
    params.add("challenge", m_challenge, false);
    params.add("chid", m_chid, false);
    params.add("client_attrs", m_clientAttrs, false);
    params.add("cloud_attrs", m_cloudAttrs, false);
    params.add("from", m_jid.full(), false);
    params.add("id", id, false);
    params.add("kick", "0", false);
    params.add("to", domain(), false);
    params.add("token", m_token, false);
    params.sortByKey();
    return "ZORVEX-PASS&" + params.join() + "&" + m_security;
}

std::string Client::signature(const std::string& text) { return tarvo::base64Encode(tarvo::sha1Digest(text)); }

void Client::login() {
    tarvo::softAssert(!m_jid.resource().empty(), "!m_jid.resource().empty()");
    tarvo::softAssert(!m_jid.username().empty(), "!m_jid.username().empty()");
    tarvo::softAssert(!m_jid.server().empty(), "!m_jid.server().empty()");
    tarvo::softAssert(!authed(), "!m_authed");

    const std::string id = getID();
    const std::string kick = "0";
    const std::string sig = signature(signedText(id));

    Tag bind("bind", "");
    bind.addAttribute("id", id);
    bind.addAttribute("to", domain());
    bind.addAttribute("from", m_jid.full());
    bind.addAttribute("chid", m_chid);
    new Tag(&bind, "token", m_token);
    new Tag(&bind, "kick", kick);
    new Tag(&bind, "sig", sig);
    new Tag(&bind, "method", "ZORVEX-PASS");
    new Tag(&bind, "client_attrs", m_clientAttrs);
    new Tag(&bind, "cloud_attrs", m_cloudAttrs);
    ClientBase::send(bind.xml());
}

void Client::onLoggedIn() {
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // A repeated confirmation (success after a bind result, or twice)
        // must not report the login again nor restart the keep-alive.
        if (m_authed || m_loggedIn) return;
        m_loggedIn = true;
    }
    cancelDeadline();
    // The listener hears of the login before the queued texts go out. Texts
    // sent meanwhile (also from inside the callback) join the queue behind the
    // older ones, so none overtakes another.
    ClientBase::handleConnect();
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_authed = true;
        flushPending();
    }
    schedulePing(false);
}

void Client::flushPending() {
    auto c = connection();
    for (const std::string& text : m_pending) {
        if (c) c->send(text);
    }
    m_pending.clear();
}

std::deque<std::string> Client::takePending() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sealed = true;
    std::deque<std::string> taken;
    taken.swap(m_pending);
    return taken;
}

void Client::send(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_sealed && !m_authed) {
        tarvo::diag("false");
        return;
    }
    if (m_authed) {
        flushPending();
        ClientBase::send(text);
    } else {
        m_pending.push_back(text);
    }
}

void Client::handleDisconnect(const boost::system::error_code& error) {
    if (streamEnded()) return;  // already reported
    schedulePing(true);
    cancelDeadline();
    ClientBase::handleDisconnect(error);
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_authed = false;
}

void Client::schedulePing(bool cancel) {
    const std::uint64_t generation = ++m_pingGeneration;
    if (cancel) {
        if (m_pingTimer) {
            m_pingTimer->cancel();
            m_pingTimer.reset();
        }
        return;
    }
    const auto interval = std::chrono::milliseconds(tarvo::currentSettings()->m_keepAliveMs);
    if (!m_pingTimer) {
        m_pingTimer = std::make_shared<boost::asio::steady_timer>(ConnectionService::instance()->ioService());
    }
    m_pingTimer->expires_after(interval);
    std::weak_ptr<Client> weak = weak_from_this();
    m_pingTimer->async_wait(
        [weak, generation](const boost::system::error_code& error) { onPingTimer(weak, generation, error); });
}

void Client::onPingTimer(const std::weak_ptr<Client>& weak, std::uint64_t generation,
                         const boost::system::error_code& error) {
    if (error) return;
    auto client = weak.lock();
    if (!client) return;
    // A wait that had already completed when the keep-alive was stopped or
    // re-armed still arrives with success; it must not start a second round.
    if (generation != client->m_pingGeneration) return;
    client->sendPing();
    client->schedulePing(false);
}

void Client::sendPing() {
    auto c = connection();
    if (!c || c->state() != Connected) return;
    Tag iq("iq", "");
    iq.addAttribute("chid", "0");
    iq.addAttribute("id", getID());
    iq.addAttribute("to", domain());
    iq.addAttribute("from", m_jid.full());
    iq.addAttribute("type", "get");
    Tag* ping = new Tag(&iq, "ping", "");
    ping->setXmlns("urn:xmpp:ping", "");
    ping->addAttribute("interval", tarvo::currentSettings()->m_keepAliveAnnounced);
    ClientBase::send(iq.xml());
}

}  // namespace xmpp
