// The generic stream client: connect, receive and dispatch, send, stream
// errors and the orderly disconnect.
#include <boost/lexical_cast.hpp>
#include <optional>
#include <utility>

#include "util/diag.h"
#include "xml/tag.h"
#include "xmpp/client.h"

namespace xmpp {
namespace {

const char* const kStreamsNamespace = "urn:ietf:params:xml:ns:xmpp-streams";

const char* const kStreamErrorConditions[] = {
    "bad-format",
    "bad-namespace-prefix",
    "conflict",
    "connection-timeout",
    "host-gone",
    "host-unknown",
    "improper-addressing",
    "internal-server-error",
    "invalid-from",
    "invalid-id",
    "invalid-namespace",
    "invalid-xml",
    "not-authorized",
    "policy-violation",
    "remote-connection-failed",
    "resource-constraint",
    "restricted-xml",
    "see-other-host",
    "system-shutdown",
    "undefined-condition",
    "unsupported-encoding",
    "unsupported-stanza-type",
    "unsupported-version",
    "xml-not-well-formed",
};
const int kStreamErrorCount = sizeof(kStreamErrorConditions) / sizeof(kStreamErrorConditions[0]);

// Builds a received stanza of type S into `stanza`. A sequence number that is
// not a number leaves nothing to build: the stanza is dropped with a line and
// the stream goes on. Only the building is guarded, so that an exception of a
// handler is never mistaken for a bad stanza.
template <class S>
bool buildStanza(std::optional<S>& stanza, Tag* tag, const StanzaExtensionFactory& extensions) {
    try {
        stanza.emplace(tag);
    } catch (const boost::bad_lexical_cast&) {
        tarvo::diag("dropped a " + tag->name() + " stanza whose seq, mseq or fseq is not a number");
        return false;
    }
    // The tree is dropped after dispatch: its payload text moves into the stanza.
    extensions.takeExtensions(*stanza, tag);
    return true;
}

// A payload text grown past this by an unusually large message is given
// back after dispatch rather than kept for the life of the client.
constexpr std::size_t kKeepPayload = 64 * 1024;

}  // namespace

const char* streamErrorCondition(int error) {
    return error >= 0 && error < kStreamErrorCount ? kStreamErrorConditions[error] : "no condition";
}

ClientBase::ClientBase(ClientConfig config) : m_config(std::move(config)), m_parser(this, true) {
    m_parser.setStreamRoot(streamRoot());
    // A delivered push message is read without an element tree; its payload
    // is the `s` child that MessageS selects.
    m_parser.setFlatShape("message", "s");
}

ClientBase::~ClientBase() {
    if (auto c = connection()) c->setHandler(nullptr);
    for (StanzaExtension* parked : m_parkedPayload) delete parked;
}

std::string ClientBase::getID() { return m_idGenerator.next(); }

bool ClientBase::connect() {
    if (m_config.host.empty() || m_config.port.empty()) return false;
    m_disconnectReason = DisconnectNone;
    m_stopRequested = false;
    m_bytesReceived = 0;
    m_closeRequested = false;
    m_ended = false;
    m_state = Connecting;
    auto c = connection();
    if (!c) {
        c = std::make_shared<Connection>(io());
        c->setWriteQueueLimit(m_config.writeQueueLimit);
        c->setKeepAlive(m_config.keepAlive, m_config.pingTimeout);
        c->setDiagClient(m_config.diagClient);
        c->setProxy(m_config.proxy, m_config.noProxy);
        c->setRace(m_config.happyEyeballsDelay, m_config.connectAttemptBound);
        std::atomic_store(&m_connection, c);
        c->setHandler(this);
    } else {
        c->close();
    }
    if (c->state() == Disconnected) {
        c->setHandler(this);
        c->connect(m_config.host, m_config.port);
    }
    // A stop that came while the connection was being made found none, or
    // found it before its connect() began, when an abort has no attempt to
    // end (connect() starts a new one): it is made again now that the
    // attempt is under way. A second stop of one attempt does nothing (its
    // loss is reported once).
    if (m_stopRequested) {
        claimClose();
        stopConnection();
    }
    return true;
}

bool ClientBase::handleReceivedData(const char* data, std::size_t length) {
    const std::uint64_t offset = m_bytesReceived;
    m_bytesReceived += length;
    if (m_config.counters) tarvo::SessionCounters::bump(m_config.counters->bytesIn, length);
    const std::ptrdiff_t position = m_parser.feed(data, length);
    if (position < 0) return true;
    // Not acceptable XML: tell the server, end the stream, stop reading. The
    // position counts the few bytes the parser held back from the previous
    // read, so it is exact to within those.
    tarvo::diag("stream ended: not acceptable XML from the server near byte " +
                std::to_string(offset + static_cast<std::uint64_t>(position)) + " of the stream");
    Tag error("stream:error", "");
    Tag* condition = new Tag("restricted-xml", "");
    condition->addAttribute("xmlns", kStreamsNamespace);
    error.addChild(condition);
    send(&error);
    disconnect(DisconnectBadXml);
    return false;
}

bool ClientBase::handleTag(Tag* tag) {
    // Once this attempt is being closed (a stream error, a kick, a stop),
    // what follows in the same bytes lies past the end of the stream. It is
    // not dispatched: a message passed on now could only be acknowledged
    // after the closing tag, which no server reads, and would come again.
    if (m_closeRequested) return true;
    if (tag == nullptr) {
        tarvo::diag("stream ended: the server sent no element where one was due");
        disconnect(DisconnectNoElement);
        return true;
    }
    const std::string& name = tag->name();
    if (name == "message") {
        std::optional<Message> message;
        if (!buildStanza(message, tag, *m_extensionFactory)) return true;
        return notifyMessage(&*message);
    }
    if (name == "iq") {
        std::optional<IQ> iq;
        if (!buildStanza(iq, tag, *m_extensionFactory)) return true;
        return notifyIq(&*iq);
    }
    if (name == "presence") {
        std::optional<Presence> presence;
        if (!buildStanza(presence, tag, *m_extensionFactory)) return true;
        return notifyPresence(&*presence);
    }
    if (name == "stream" && tag->xmlns() == "qz") {
        if (!handleStreamStart(tag)) disconnect(DisconnectProtocolError);
        return true;
    }
    if (name == "error" && tag->xmlns() == "qz") {
        handleStreamError(tag);
        tarvo::diag(std::string("stream ended: stream error from the server (") +
                    (m_streamError >= 0 && m_streamError < kStreamErrorCount
                         ? kStreamErrorConditions[m_streamError]
                         : "no condition") +
                    ")");
        disconnect(m_streamError == StreamErrorConflict ? DisconnectConflict : DisconnectStreamError);
        return true;
    }
    if (name == "warning") {
        for (Tag* child : tag->children()) {
            if (child->name() == "multi-login" && child->xmlns() == "qzchat") {
                tarvo::diag("stream ended: the account logged in elsewhere");
                disconnect(DisconnectConflict);
                return true;
            }
        }
        return false;
    }
    return false;
}

bool ClientBase::handleFlat(FlatElement& element) {
    if (m_closeRequested) return true;  // as handleTag
    // The record holds what MessageS takes from a tree; any other
    // extension needs the tree.
    const auto& prototypes = m_extensionFactory->prototypes();
    if (prototypes.size() != 1 || prototypes.front()->extensionType() != ExtMessageS ||
        prototypes.front()->filterString() != "message/s")
        return TagHandler::handleFlat(element);
    if (!m_received) {
        m_received = std::make_unique<Message>(Jid());
        m_receivedPayload = new MessageS();
        m_parkedPayload.push_back(m_receivedPayload);
    }
    Message& message = *m_received;
    try {
        message.readFlat(element);
    } catch (const boost::bad_lexical_cast&) {
        tarvo::diag("dropped a " + element.name + " stanza whose seq, mseq or fseq is not a number");
        return true;
    }
    // The payload extension is in the message exactly when the stanza has
    // an `s`; its text is swapped in, so the buffers go round without a copy.
    const bool payload = element.hasChild;
    if (payload != !message.m_extensions.empty()) {
        if (payload)
            message.m_extensions.splice(message.m_extensions.end(), m_parkedPayload);
        else
            m_parkedPayload.splice(m_parkedPayload.end(), message.m_extensions);
    }
    if (payload) m_receivedPayload->m_payload.swap(element.childText);
    const bool handled = notifyMessage(&message);
    // One text buffer per client goes round: the payload's returns to the
    // parser's record, which the next message fills, and the message keeps
    // none while the client waits.
    std::string& text = m_receivedPayload->m_payload;
    if (payload) element.childText.swap(text);
    std::string().swap(text);
    if (element.childText.capacity() > kKeepPayload) std::string().swap(element.childText);
    return handled;
}

void ClientBase::handleStreamError(Tag* tag) {
    int current = -1;
    for (Tag* child : tag->children()) {
        for (int i = 0; i < kStreamErrorCount; ++i) {
            if (child->name() == kStreamErrorConditions[i]) {
                current = i;
                break;
            }
        }
        if (current >= 0 && child->findAttribute("xmlns") == kStreamsNamespace) m_streamError = current;
    }
}

bool ClientBase::handleStreamStart(Tag*) { return true; }

bool ClientBase::notifyMessage(Message* message) {
    MessageHandler* handler = m_messageHandler.load();
    return handler ? handler->handleMessage(message) : true;
}

bool ClientBase::notifyIq(IQ*) { return true; }
bool ClientBase::notifyPresence(Presence*) { return true; }

bool ClientBase::write(std::string text) { return write(std::move(text), false); }

bool ClientBase::writeNow(std::string text) { return write(std::move(text), true); }

bool ClientBase::write(std::string text, bool now) {
    auto c = connection();
    if (!c || c->state() != Connected) return false;
    if (m_config.counters) tarvo::SessionCounters::bump(m_config.counters->bytesOut, text.size());
    if (now) {
        c->sendNow(std::move(text));
    } else {
        c->send(std::move(text));
    }
    return true;
}

void ClientBase::send(std::string text) {
    if (!write(std::move(text))) tarvo::diag(tarvo::kDiagFalse);
}

void ClientBase::send(Tag* tag) {
    if (tag == nullptr) return;
    addFrom(tag);
    send(tag->xml());
}

void ClientBase::send(const Message& message) { send(message.xml(jid().full())); }

void ClientBase::addFrom(Tag* tag) {
    if (!tag->hasAttribute("from", "")) tag->addAttribute("from", jid().full());
}

void ClientBase::handleConnect() {
    m_state = Connected;
    if (ConnectionListener* listener = m_connectionListener.load()) listener->onConnect();
}

void ClientBase::handleDisconnect(const boost::system::error_code& error) {
    // The connection may report one loss more than once (a close request
    // racing a transport error); the listener hears it once.
    if (m_ended.exchange(true)) return;
    // The listener tells the host, who may ask whether the client is still
    // connected: it is not.
    m_state = Disconnected;
    if (ConnectionListener* listener = m_connectionListener.load()) listener->onDisconnect(error);
}

void ClientBase::disconnect(int reason) {
    // Nothing to stop before connect() or once the loss was reported.
    if (m_state == Disconnected || m_ended) return;
    m_disconnectReason = reason;
    m_stopRequested = true;
    // Without a connection yet, connect() is creating it and stops it.
    if (connection() && claimClose()) stopConnection();
}

void ClientBase::stopConnection() {
    auto c = connection();
    if (!c) return;
    if (c->state() == Connected) {
        c->close("</stream:stream>");
    } else {
        // Still resolving or connecting: nothing was said, nothing is written.
        c->abort(boost::system::error_code());
    }
}

}  // namespace xmpp
