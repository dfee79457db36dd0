// The push stream client: stream header, signed login, the pre-login queue and
// the keep-alive ping.
#include "xmpp/client.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "payload/crypto.h"
#include "util/diag.h"
#include "util/timer_span.h"
#include "xml/tag.h"
#include "xml/tag_text.h"

namespace xmpp {

Client::Client(ClientConfig config) : ClientBase(std::move(config)) {
    m_extensionFactory = std::make_shared<StanzaExtensionFactory>();
    m_extensionFactory->registerExtension(new MessageS());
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
    tarvo::MutexLock lock(m_sendMutex);
    return m_login == Login::Open;
}

bool Client::connect() {
    if (!ClientBase::connect()) return false;
    const auto limit = m_config.loginDeadline;
    // The deadline's timer is the I/O thread's: armed at once there, posted
    // from anywhere else.
    if (io().get_executor().running_in_this_thread()) {
        armDeadline(limit);
        return true;
    }
    std::weak_ptr<Client> weak = weak_from_this();
    boost::asio::post(io(), [weak, limit, client = m_config.diagClient] {
        const tarvo::DiagClientScope scope(client);
        if (auto self = weak.lock()) self->armDeadline(limit);
    });
    return true;
}

void Client::armDeadline(std::chrono::milliseconds limit) {
    if (streamEnded()) return;
    {
        tarvo::MutexLock lock(m_sendMutex);
        if (m_login != Login::Waiting) return;
    }
    m_deadlineTimer = std::make_shared<boost::asio::steady_timer>(io());
    m_deadlineTimer->expires_after(tarvo::timerSpan(limit));
    std::weak_ptr<Client> weak = weak_from_this();
    m_deadlineTimer->async_wait([weak, client = m_config.diagClient](const boost::system::error_code& error) {
        if (error) return;
        const tarvo::DiagClientScope scope(client);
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
        tarvo::MutexLock lock(m_sendMutex);
        if (m_login != Login::Waiting) return;
    }
    // Connect, stream header and login took too long (an address that never
    // answers, a server that is silent or trickles): the attempt ends as a
    // timeout, and the push session's reconnect policy takes over.
    auto c = connection();
    if (streamEnded() || !c || !claimClose()) return;
    tarvo::diag("login timed out after " + std::to_string(m_config.loginDeadline.count()) + " ms");
    c->abort(boost::asio::error::timed_out);
}

void Client::handleConnect() {
    m_transportUp = true;
    // A stop took the close while the connection was being made: nothing
    // was said, so nothing is written; the stop ends the attempt.
    if (closeClaimed()) return;
    // Written at once: nothing else is queued, and the server answers it.
    if (!writeNow("<stream:stream xmlns:stream='qz' to=\"" + domain() + "\" model=\"" + m_config.model +
                  "\" version=\"" + m_config.streamVersion + "\" connpt=\"internet\" host=\"" + server() +
                  "\">"))
        tarvo::diag(tarvo::kDiagFalse);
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
            tarvo::diag(tarvo::kDiagFalse);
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

std::string Client::signedText(const std::string& challenge, const std::string& id) const {
    // The pairs in key order (the order the signature is defined over),
    // joined as key=value with "&", written into one text.
    const std::string from = jid().full();
    const std::string& to = domain();
    std::string text;
    text.reserve(96 + challenge.size() + m_config.channel.size() + m_config.clientAttrs.size() +
                 m_config.cloudAttrs.size() + from.size() + id.size() + to.size() + m_config.token.size() +
                 m_config.security.size());
    text += "ZORVEX-PASS&challenge=";
    text += challenge;
    text += "&chid=";
    text += m_config.channel;
    text += "&client_attrs=";
    text += m_config.clientAttrs;
    text += "&cloud_attrs=";
    text += m_config.cloudAttrs;
    text += "&from=";
    text += from;
    text += "&id=";
    text += id;
    text += "&kick=0&to=";
    text += to;
    text += "&token=";
    text += m_config.token;
    text += '&';
    text += m_config.security;
    return text;
}

std::string Client::signature(const std::string& text) {
    return tarvo::base64Encode(tarvo::sha1Digest(text));
}

void Client::login() {
    tarvo::softAssert(!jid().resource().empty(), "!m_jid.resource().empty()");
    tarvo::softAssert(!jid().username().empty(), "!m_jid.username().empty()");
    tarvo::softAssert(!jid().server().empty(), "!m_jid.server().empty()");
    tarvo::softAssert(!authed(), "!m_authed");

    const std::string id = getID();
    const std::string sig = signature(signedText(m_challenge, id));

    // Written as the element tree would write it (see appendAttribute and
    // appendTextChild), without building one.
    std::string bind;
    bind.reserve(160 + id.size() + 2 * domain().size() + m_config.channel.size() + m_config.token.size() +
                 sig.size() + m_config.clientAttrs.size() + m_config.cloudAttrs.size());
    bind += "<bind";
    appendAttribute(bind, "id", id);
    appendAttribute(bind, "to", domain());
    appendAttribute(bind, "from", jid().full());
    appendAttribute(bind, "chid", m_config.channel);
    bind += '>';
    appendTextChild(bind, "token", m_config.token);
    appendTextChild(bind, "kick", "0");
    appendTextChild(bind, "sig", sig);
    appendTextChild(bind, "method", "ZORVEX-PASS");
    appendTextChild(bind, "client_attrs", m_config.clientAttrs);
    appendTextChild(bind, "cloud_attrs", m_config.cloudAttrs);
    bind += "</bind>";
    if (!writeNow(std::move(bind))) tarvo::diag(tarvo::kDiagFalse);
}

void Client::onLoggedIn() {
    {
        tarvo::MutexLock lock(m_sendMutex);
        // A repeated confirmation (success after a bind result, or twice)
        // must not report the login again nor restart the keep-alive.
        if (m_login != Login::Waiting) return;
        m_login = Login::Confirmed;
    }
    cancelDeadline();
    // The listener hears of the login before the queued texts go out. Texts
    // sent meanwhile (also from inside the callback) join the queue behind the
    // older ones, so none overtakes another.
    ClientBase::handleConnect();
    {
        tarvo::MutexLock lock(m_sendMutex);
        // A loss reported meanwhile ended the login.
        if (m_login == Login::Confirmed) m_login = Login::Open;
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
    tarvo::MutexLock lock(m_sendMutex);
    m_sealed = true;
    std::deque<std::string> taken;
    taken.swap(m_pending);
    return taken;
}

void Client::send(std::string text) {
    bool refused = false;
    {
        tarvo::MutexLock lock(m_sendMutex);
        if (m_sealed && m_login != Login::Open) {
            refused = true;
        } else if (m_login == Login::Open) {
            flushPending();
            refused = !write(std::move(text));
        } else {
            m_pending.push_back(std::move(text));
        }
    }
    // The line is written once the lock is released: the sink is the host's
    // code and may call the library, which takes this lock too.
    if (refused) tarvo::diag(tarvo::kDiagFalse);
}

std::size_t Client::pendingCount() const {
    tarvo::MutexLock lock(m_sendMutex);
    return m_pending.size();
}

bool Client::handleReceivedData(const char* data, std::size_t length) {
    m_lastReceived = std::chrono::steady_clock::now();
    if (m_roundTripFrom != std::chrono::steady_clock::time_point{} && m_config.counters) {
        const auto trip =
            std::chrono::duration_cast<std::chrono::microseconds>(m_lastReceived - m_roundTripFrom);
        m_config.counters->pingRoundTripUs.store(trip.count(), std::memory_order_relaxed);
        m_roundTripFrom = {};
    }
    return ClientBase::handleReceivedData(data, length);
}

void Client::handleDisconnect(const boost::system::error_code& error) {
    if (streamEnded()) return;  // already reported
    schedulePing(true);
    cancelDeadline();
    ClientBase::handleDisconnect(error);
    tarvo::MutexLock lock(m_sendMutex);
    m_login = Login::Ended;
}

void Client::schedulePing(bool cancel) {
    if (cancel) {
        ++m_pingGeneration;
        ++m_answerGeneration;
        if (m_pingTimer) {
            m_pingTimer->cancel();
            m_pingTimer.reset();
        }
        if (m_answerTimer) {
            m_answerTimer->cancel();
            m_answerTimer.reset();
        }
        return;
    }
    armPing(tarvo::timerAt(std::chrono::steady_clock::now(), m_config.keepAlive));
}

void Client::armPing(std::chrono::steady_clock::time_point when) {
    const std::uint64_t generation = ++m_pingGeneration;
    if (!m_pingTimer) {
        m_pingTimer = std::make_shared<boost::asio::steady_timer>(io());
    }
    m_pingTimer->expires_at(when);
    std::weak_ptr<Client> weak = weak_from_this();
    m_pingTimer->async_wait(
        [weak, generation](const boost::system::error_code& error) { onPingTimer(weak, generation, error); });
}

void Client::onPingTimer(const std::weak_ptr<Client>& weak, std::uint64_t generation,
                         const boost::system::error_code& error) {
    if (error) return;
    auto client = weak.lock();
    if (!client) return;
    const tarvo::DiagClientScope scope(client->m_config.diagClient);
    // A wait that had already completed when the keep-alive was stopped or
    // re-armed still arrives with success; it must not start a second round.
    if (generation != client->m_pingGeneration) return;
    client->keepAlive();
}

void Client::keepAlive() {
    const auto now = std::chrono::steady_clock::now();
    // Received bytes prove the stream alive as well as an answer would: a
    // busy stream needs no ping.
    if (now - m_lastReceived < tarvo::timerSpan(m_config.keepAlive)) {
        armPing(tarvo::timerAt(m_lastReceived, m_config.keepAlive));
        return;
    }
    if (sendPing()) armAnswerDeadline();
    schedulePing(false);
}

bool Client::sendPing() {
    auto c = connection();
    if (!c || c->state() != Connected) return false;
    Tag iq("iq", "");
    iq.addAttribute("chid", "0");
    iq.addAttribute("id", getID());
    iq.addAttribute("to", domain());
    iq.addAttribute("from", jid().full());
    iq.addAttribute("type", "get");
    Tag* ping = new Tag(&iq, "ping", "");
    ping->setXmlns("urn:xmpp:ping", "");
    ping->addAttribute("interval", m_config.keepAliveAnnounced);
    if (!write(iq.xml())) return false;
    m_roundTripFrom = std::chrono::steady_clock::now();
    return true;
}

void Client::armAnswerDeadline() {
    if (m_config.pingTimeout.count() <= 0) return;
    if (m_answerTimer && m_lastReceived < m_pingSentAt) return;
    startAnswerDeadline(m_config.pingTimeout);
}

void Client::probe(std::chrono::milliseconds deadline) {
    if (!authed() || streamEnded()) return;
    if (m_config.pingTimeout.count() > 0 && m_config.pingTimeout < deadline) deadline = m_config.pingTimeout;
    if (!sendPing()) return;
    // An older ping's deadline that ends sooner stands.
    if (m_answerTimer && m_lastReceived < m_pingSentAt &&
        m_answerTimer->expiry() <= tarvo::timerAt(std::chrono::steady_clock::now(), deadline))
        return;
    startAnswerDeadline(deadline);
}

void Client::endForNetworkChange() {
    auto c = connection();
    if (streamEnded() || !c || !claimClose()) return;
    tarvo::diag("stream ended: network changed");
    c->abort(boost::asio::error::network_down);
}

bool Client::endpoints(boost::asio::ip::tcp::endpoint& local, boost::asio::ip::tcp::endpoint& remote) const {
    auto c = connection();
    return c && c->endpoints(local, remote);
}

void Client::startAnswerDeadline(std::chrono::milliseconds limit) {
    m_pingSentAt = std::chrono::steady_clock::now();
    m_answerLimit = limit;
    const std::uint64_t generation = ++m_answerGeneration;
    if (!m_answerTimer) m_answerTimer = std::make_shared<boost::asio::steady_timer>(io());
    m_answerTimer->expires_at(tarvo::timerAt(m_pingSentAt, limit));
    std::weak_ptr<Client> weak = weak_from_this();
    m_answerTimer->async_wait([weak, generation](const boost::system::error_code& error) {
        if (error) return;
        auto self = weak.lock();
        if (self && generation == self->m_answerGeneration) self->onAnswerDeadline();
    });
}

void Client::onAnswerDeadline() {
    m_answerTimer.reset();
    if (m_lastReceived >= m_pingSentAt) return;  // something came after the ping
    // The server holds the socket open but says nothing, or the link died
    // without a word: the stream ends as a timeout, and the push session's
    // policy for transport losses takes over.
    auto c = connection();
    if (streamEnded() || !c || !claimClose()) return;
    tarvo::diag("stream ended: ping timeout (nothing received within " +
                std::to_string(m_answerLimit.count()) + " ms of a ping)");
    c->abort(boost::asio::error::timed_out);
}

}  // namespace xmpp
