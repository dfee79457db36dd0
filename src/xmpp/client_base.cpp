// The generic stream client: connect, receive and dispatch, send, stream
// errors and the orderly disconnect.
#include <boost/lexical_cast.hpp>

#include <exception>

#include "util/diag.h"
#include "util/settings.h"
#include "xmpp/client.h"
#include "xmpp/tag.h"

namespace xmpp {
namespace {

const char* const kStreamsNamespace = "urn:ietf:params:xml:ns:xmpp-streams";

const char* const kStreamErrorConditions[] = {
    "bad-format",           "bad-namespace-prefix",
    "conflict",             "connection-timeout",
    "host-gone",            "host-unknown",
    "improper-addressing",  "internal-server-error",
    "invalid-from",         "invalid-id",
    "invalid-namespace",    "invalid-xml",
    "not-authorized",       "policy-violation",
    "remote-connection-failed", "resource-constraint",
    "restricted-xml",       "see-other-host",
    "system-shutdown",      "undefined-condition",
    "unsupported-encoding", "unsupported-stanza-type",
    "unsupported-version",  "xml-not-well-formed",
};
const int kStreamErrorCount = sizeof(kStreamErrorConditions) / sizeof(kStreamErrorConditions[0]);

}  // namespace

ClientBase::ClientBase(const std::string& server, const std::string& port)
    : m_server(server),
      m_port(port),
      m_serviceDomain(tarvo::currentSettings()->m_serviceDomain),
      m_parser(this, true) {}

ClientBase::~ClientBase() {
    if (auto c = connection()) c->setHandler(nullptr);
}

void ClientBase::setServer(const std::string& host, const std::string& port) {
    m_server = host;
    m_port = port;
}

std::string ClientBase::getID() { return m_idGenerator.next(); }

bool ClientBase::connect() {
    if (m_server.empty() || m_port.empty()) return false;
    m_disconnectReason = DisconnectNone;
    m_state = Connecting;
    auto c = connection();
    if (!c) {
        c = std::make_shared<Connection>(ConnectionService::instance()->ioService());
        std::atomic_store(&m_connection, c);
        c->setHandler(this);
    } else {
        c->close();
    }
    if (c->state() == Disconnected) {
        c->setHandler(this);
        c->connect(m_server, m_port);
    }
    return true;
}

bool ClientBase::handleReceivedData(const char* data, std::size_t length) {
    std::string piece(data, length);
    if (m_parser.feed(piece) < 0) return true;
    // Not acceptable XML: tell the server, end the stream, stop reading.
    Tag error("stream:error", "");
    Tag* condition = new Tag("restricted-xml", "");
    condition->addAttribute("xmlns", kStreamsNamespace);
    error.addChild(condition);
    send(&error);
    disconnect(DisconnectBadXml);
    return false;
}

bool ClientBase::handleTag(Tag* tag) {
    if (tag == nullptr) {
        disconnect(DisconnectNoElement);
        return true;
    }
    const std::string& name = tag->name();
    try {
        if (name == "message") {
            Message message(tag);
            m_extensionFactory->addExtensions(message, tag);
            return notifyMessage(&message);
        }
        if (name == "iq") {
            IQ iq(tag);
            m_extensionFactory->addExtensions(iq, tag);
            return notifyIq(&iq);
        }
        if (name == "presence") {
            Presence presence(tag);
            m_extensionFactory->addExtensions(presence, tag);
            return notifyPresence(&presence);
        }
    } catch (const boost::bad_lexical_cast&) {
        // A sequence number that is not a number: the stanza cannot be built.
        // Drop it and keep the stream.
        tarvo::diag("dropped a " + name + " stanza with a malformed sequence number");
        return true;
    }
    if (name == "stream" && tag->xmlns() == "qz") {
        if (!handleStreamStart(tag)) disconnect(DisconnectProtocolError);
        return true;
    }
    if (name == "error" && tag->xmlns() == "qz") {
        handleStreamError(tag);
        disconnect(m_streamError == StreamErrorConflict ? DisconnectConflict : DisconnectStreamError);
        return true;
    }
    if (name == "warning") {
        for (Tag* child : tag->children()) {
            if (child->name() == "multi-login" && child->xmlns() == "qzchat") {
                disconnect(DisconnectConflict);
                return true;
            }
        }
        return false;
    }
    return false;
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

void ClientBase::send(const std::string& text) {
    auto c = connection();
    if (c && c->state() == Connected) {
        c->send(text);
        return;
    }
    tarvo::diag("false");
}

void ClientBase::send(Tag* tag) {
    if (tag == nullptr) return;
    addFrom(tag);
    send(tag->xml());
}

void ClientBase::addFrom(Tag* tag) {
    if (!tag->hasAttribute("from", "")) tag->addAttribute("from", m_jid.full());
}

void ClientBase::handleConnect() {
    m_state = Connected;
    if (ConnectionListener* listener = m_connectionListener.load()) listener->onConnect();
}

void ClientBase::handleDisconnect(const boost::system::error_code& error) {
    if (ConnectionListener* listener = m_connectionListener.load()) listener->onDisconnect(error);
    m_state = Disconnected;
}

void ClientBase::disconnect(int reason) {
    auto c = connection();
    if (!c || c->state() == Disconnected) return;
    m_disconnectReason = reason;
    if (c->state() == Connecting) {
        // Nothing was written yet: close the attempt as soon as it connects
        // instead of holding the stream header up behind a closing tag.
        m_stopWhenConnected = true;
        return;
    }
    c->send("</stream:stream>");
    c->close();
}

}  // namespace xmpp
