// The stream client: opens the stream, logs in with a signed bind, dispatches
// received stanzas, queues sends until login, keeps the stream alive and ends
// it with a reason.
#ifndef TARVO_XMPP_CLIENT_H
#define TARVO_XMPP_CLIENT_H

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "net/connection.h"
#include "util/ids.h"
#include "util/session_counters.h"
#include "util/thread_annotations.h"
#include "xml/parser.h"
#include "xmpp/jid.h"
#include "xmpp/stanza.h"

namespace xmpp {

class Tag;
class Message;

// Receives message stanzas from the stream client.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // `message` is valid only during the call.
    virtual bool handleMessage(Message* message) = 0;
};

// Hears when the stream client is logged in and when it is gone.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void onConnect() = 0;
    virtual void onDisconnect(const boost::system::error_code& error) = 0;
};

// What one stream client needs for its attempt, given at construction and
// fixed for its life.
struct ClientConfig {
    // The device's address; its server part is the service domain.
    Jid jid;
    // The service domain: `to` of the stream header, the login and the ping.
    std::string domain;
    // The push server to connect to.
    std::string host;
    std::string port;
    // The stream header's model and version, and the login's channel (chid).
    std::string model;
    std::string streamVersion;
    std::string channel;
    // The login's credentials and attributes.
    std::string token;
    std::string security;
    std::string clientAttrs;
    std::string cloudAttrs;
    // Time between keep-alive pings, and the interval the ping announces.
    std::chrono::milliseconds keepAlive{0};
    std::int32_t keepAliveAnnounced = 0;
    // From connect() to the login confirmation; past it the attempt ends as a
    // timeout.
    std::chrono::milliseconds loginDeadline{0};
    // How long a ping waits for a sign of life (any received byte); past it
    // the stream ends as a timeout. It also bounds the socket's TCP user
    // timeout and keep-alive probes. Zero: pings await nothing.
    std::chrono::milliseconds pingTimeout{0};
    // Bytes queued for writing beyond this end the connection as a loss.
    std::size_t writeQueueLimit = static_cast<std::size_t>(-1);
    // The I/O context the connection and the timers run on; null means the
    // I/O service's first one.
    boost::asio::io_context* io = nullptr;
    // The client id its diagnostic lines carry (tarvo::DiagClientScope).
    std::uint64_t diagClient = 0;
    // The proxy of the stream ("http://..." or "socks5h://...", empty for
    // none) and the hosts that bypass it; see Connection::setProxy.
    std::string proxy;
    std::string noProxy;
    // Happy Eyeballs: the pause before the next address of a name is tried,
    // and how long one address may take to connect. The bound is below the
    // login deadline, so that one black-holed address leaves time for the
    // others.
    std::chrono::milliseconds happyEyeballsDelay{250};
    std::chrono::milliseconds connectAttemptBound{10000};
    // Where the bytes read and written and the pings' round trips are
    // counted; null for nowhere.
    std::shared_ptr<tarvo::SessionCounters> counters;
};

// The framing element of the push stream, <stream:stream xmlns="qz">.
inline StreamRoot streamRoot() { return StreamRoot{"stream", "stream", "qz"}; }

// Why a stream client ended its stream; read by the push session after
// onDisconnect.
enum DisconnectReason {
    DisconnectNone = 0,
    DisconnectStreamError = 1,
    DisconnectProtocolError = 2,
    DisconnectNoElement = 3,
    DisconnectBadXml = 5,
    DisconnectAuthFailed = 7,
    DisconnectStopped = 8,
    DisconnectConflict = 10,
};

// Stream error conditions in alphabetical order; StreamErrorUndefined (24)
// means none was received.
enum StreamError {
    StreamErrorBadFormat = 0,
    StreamErrorBadNamespacePrefix,
    StreamErrorConflict,
    StreamErrorConnectionTimeout,
    StreamErrorHostGone,
    StreamErrorHostUnknown,
    StreamErrorImproperAddressing,
    StreamErrorInternalServerError,
    StreamErrorInvalidFrom,
    StreamErrorInvalidId,
    StreamErrorInvalidNamespace,
    StreamErrorInvalidXml,
    StreamErrorNotAuthorized,
    StreamErrorPolicyViolation,
    StreamErrorRemoteConnectionFailed,
    StreamErrorResourceConstraint,
    StreamErrorRestrictedXml,
    StreamErrorSeeOtherHost,
    StreamErrorSystemShutdown,
    StreamErrorUndefinedCondition,
    StreamErrorUnsupportedEncoding,
    StreamErrorUnsupportedStanzaType,
    StreamErrorUnsupportedVersion,
    StreamErrorXmlNotWellFormed,
    StreamErrorUndefined = 24,
};

// The condition name of a StreamError ("conflict", ...); "no condition" for
// StreamErrorUndefined.
const char* streamErrorCondition(int error);

// The generic part of the stream client: connection, parser, dispatch,
// sending and identifiers. Everything that reacts to the network runs on the
// I/O thread; send() and disconnect() may be called from any thread. A client
// serves one connection attempt and reports its loss once.
class ClientBase : public TagHandler, public ConnectionDataHandler {
public:
    explicit ClientBase(ClientConfig config);
    ~ClientBase() override;

    ClientBase(const ClientBase&) = delete;
    ClientBase& operator=(const ClientBase&) = delete;

    bool handleTag(Tag* tag) override;
    // A received `message` read without a tree (see Parser::setFlatShape):
    // dispatched as handleTag would, through one message object kept for
    // this client and refilled per stanza.
    bool handleFlat(FlatElement& element) override;
    // Orderly end of the stream: records `reason`, writes the closing tag and
    // closes the connection (once, however often it is asked). Does nothing
    // before connect() and after the loss was reported. While the TCP
    // connection is still being made, the attempt is closed as soon as it
    // connects (or ends by itself when it fails); it never goes on to log in.
    virtual void disconnect(int reason);
    // Writes `text` when the connection is up; otherwise reports "false" and
    // drops it.
    virtual void send(std::string text);
    // Adds a `from` when missing and sends the element's text through the
    // virtual text send. The caller keeps ownership of `tag`.
    virtual void send(Tag* tag);
    // As send(message.tag()), with the same bytes, written without a tree.
    void send(const Message& message);
    virtual bool handleStreamStart(Tag* tag);
    virtual void handleStreamError(Tag* tag);
    virtual bool notifyMessage(Message* message);
    virtual bool notifyIq(IQ* iq);
    virtual bool notifyPresence(Presence* presence);

    bool handleReceivedData(const char* data, std::size_t length) override;
    void handleConnect() override;
    void handleDisconnect(const boost::system::error_code& error) override;

    // Starts the connection attempt; false when host or port is empty.
    virtual bool connect();
    // True once the loss of this attempt was reported (any thread).
    bool ended() const { return m_ended.load(); }
    std::string getID();

    // Who hears of received messages and of the login and the loss; null for
    // nobody. Any thread; a callback already running finishes.
    void setMessageHandler(MessageHandler* handler) { m_messageHandler = handler; }
    void setConnectionListener(ConnectionListener* listener) { m_connectionListener = listener; }

    const ClientConfig& config() const { return m_config; }
    const Jid& jid() const { return m_config.jid; }
    // The push server host of this attempt.
    const std::string& server() const { return m_config.host; }
    ConnectionState state() const { return m_state.load(); }
    // Why this client ended its stream (DisconnectReason); any thread.
    int disconnectReason() const { return m_disconnectReason.load(); }
    // The last stream error condition received (StreamError). I/O thread.
    int streamError() const { return m_streamError; }
    // The prefix of this client's stanza identifiers.
    const std::string& idPrefix() const { return m_idGenerator.prefix(); }

protected:
    std::shared_ptr<Connection> connection() const { return std::atomic_load(&m_connection); }
    // Writes `text` when the connection is up; false (and nothing written,
    // nothing reported) otherwise.
    bool write(std::string text);
    // As write(), through Connection::sendNow: for a login's texts, written
    // from the handler that the answer before each arrives in.
    bool writeNow(std::string text);
    void addFrom(Tag* tag);
    // The service domain of the configuration.
    const std::string& domain() const { return m_config.domain; }
    // True for the one caller that may close the connection of this attempt.
    bool claimClose() { return !m_closeRequested.exchange(true); }
    // True once some caller took the close of this attempt.
    bool closeClaimed() const { return m_closeRequested.load(); }
    // Ends the attempt in one step on the I/O thread: an open stream with its
    // closing tag, an attempt still connecting at once; the loss is reported
    // with code 0. The caller holds the close (claimClose).
    void stopConnection();
    // True once the connection reported the loss of this attempt.
    bool streamEnded() const { return m_ended.load(); }
    // The I/O context of this client (see ClientConfig::io).
    boost::asio::io_context& io() const {
        return m_config.io ? *m_config.io : ConnectionService::instance()->ioService();
    }

    const ClientConfig m_config;
    std::atomic<ConnectionState> m_state{Disconnected};
    tarvo::IdGenerator m_idGenerator;
    std::shared_ptr<StanzaExtensionFactory> m_extensionFactory;
    std::atomic<int> m_disconnectReason{DisconnectNone};
    int m_streamError = StreamErrorUndefined;
    // Set by disconnect(): a connect() still creating the connection stops
    // it once it exists.
    std::atomic<bool> m_stopRequested{false};

private:
    // write() and writeNow(): `now` picks Connection::sendNow.
    bool write(std::string text, bool now);
    std::atomic<ConnectionListener*> m_connectionListener{nullptr};
    std::atomic<MessageHandler*> m_messageHandler{nullptr};
    std::atomic<bool> m_closeRequested{false};
    std::atomic<bool> m_ended{false};
    // Bytes of this attempt's stream read so far (I/O thread).
    std::uint64_t m_bytesReceived = 0;
    std::shared_ptr<Connection> m_connection;
    // The received message handleFlat refills, its payload extension
    // (owned by it, or parked in m_parkedPayload for a stanza without one).
    std::unique_ptr<Message> m_received;
    MessageS* m_receivedPayload = nullptr;
    StanzaExtensionList m_parkedPayload;
    Parser m_parser;
};

// The stream client the push session uses for one connection attempt: adds
// the login, the queue of texts sent before login and the keep-alive. Always
// owned through a shared pointer (the keep-alive timer holds a weak one).
// m_sendMutex keeps "queue or send" and "log in and flush" each one step, so
// no text is lost or overtakes an older one; no diagnostic line is written
// and no listener is called while it is held. The listener hears onConnect
// before any queued text is written; a send made from inside that callback
// queues behind the older ones. Must not be destroyed from inside one of its
// own connection's callbacks.
class Client : public ClientBase, public std::enable_shared_from_this<Client> {
public:
    explicit Client(ClientConfig config);
    ~Client() override;

    bool handleTag(Tag* tag) override;
    void send(std::string text) override EXCLUDES(m_sendMutex);
    using ClientBase::send;
    bool handleReceivedData(const char* data, std::size_t length) override;
    bool handleStreamStart(Tag* tag) override;
    bool connect() override;
    void handleConnect() override;
    void handleDisconnect(const boost::system::error_code& error) override EXCLUDES(m_sendMutex);
    virtual void onLoggedIn() EXCLUDES(m_sendMutex);

    // cancel true stops the keep-alive (and a ping's answer deadline); false
    // (re)arms it one interval ahead. I/O thread (and the destructor).
    void schedulePing(bool cancel);
    // True while a keep-alive ping is scheduled. I/O thread only.
    bool pingScheduled() const { return m_pingTimer != nullptr; }
    // A logged-in stream that may have died unseen (the host woke from
    // sleep): a ping now, whose answer must come within `deadline` (or the
    // ping timeout, when shorter). Nothing for a stream not logged in. I/O
    // thread only.
    void probe(std::chrono::milliseconds deadline);
    // Ends the stream at once as a transport loss (`network_down`) with the
    // diagnostic line "stream ended: network changed": the host lost the
    // route to the server or the stream's own address. I/O thread only.
    void endForNetworkChange();
    // The stream's local and remote addresses while its connection is up;
    // false otherwise. I/O thread only.
    bool endpoints(boost::asio::ip::tcp::endpoint& local, boost::asio::ip::tcp::endpoint& remote) const;
    bool authed() const EXCLUDES(m_sendMutex);
    // True once the TCP connection of this attempt is up (any thread).
    bool transportUp() const { return m_transportUp.load(); }
    // Takes the texts queued for after the login, which this attempt will
    // never write; texts sent afterwards are reported and dropped.
    std::deque<std::string> takePending() EXCLUDES(m_sendMutex);
    // Texts queued for after the login (any thread).
    std::size_t pendingCount() const EXCLUDES(m_sendMutex);

    // The text the login signs for the bind with this `id` in answer to
    // `challenge`: the method, the nine pairs sorted by key with their values
    // as configured, and the secret.
    std::string signedText(const std::string& challenge, const std::string& id) const;
    // Base64 of the SHA-1 digest of `text` (28 characters).
    static std::string signature(const std::string& text);

private:
    // Where the login stands.
    enum class Login {
        Waiting,    // no confirmation yet
        Confirmed,  // confirmed; the listener is hearing of it, texts still queue
        Open,       // queued texts flushed; sends go straight out
        Ended,      // the stream is gone; a confirmation is ignored
    };

    void login();
    void flushPending() REQUIRES(m_sendMutex);
    // The keep-alive's turn: a stream that received nothing for one interval
    // gets a ping (and its answer deadline); one that did waits one interval
    // from its last received byte.
    void keepAlive();
    // True when a ping was written.
    bool sendPing();
    void armPing(std::chrono::steady_clock::time_point when);
    // Starts the answer deadline of the ping just written, unless an older
    // ping is still waiting for its answer (its deadline stands).
    void armAnswerDeadline();
    // Starts the answer deadline of a ping written now: `limit` from now.
    void startAnswerDeadline(std::chrono::milliseconds limit);
    void onAnswerDeadline();
    // The login deadline: an attempt not logged in when it passes ends as a
    // timeout. Armed on the I/O thread by connect().
    void armDeadline(std::chrono::milliseconds limit);
    void cancelDeadline();
    void onDeadline();
    static void onPingTimer(const std::weak_ptr<Client>& client, std::uint64_t generation,
                            const boost::system::error_code& error);

    Login m_login GUARDED_BY(m_sendMutex) = Login::Waiting;
    // The stream header's challenge, signed by the login.
    std::string m_challenge;
    std::shared_ptr<boost::asio::steady_timer> m_pingTimer;
    // Bumped by every schedulePing: a wait that completed before it was
    // cancelled or re-armed finds a newer value and does nothing.
    std::uint64_t m_pingGeneration = 0;
    // How long the ping waiting for its answer was given.
    std::chrono::milliseconds m_answerLimit{0};
    // When bytes last arrived on this stream (I/O thread): every received
    // byte is a sign of life, a ping's answer among them.
    std::chrono::steady_clock::time_point m_lastReceived;
    // The answer deadline of the oldest ping that nothing has followed yet,
    // and when that ping went out. Same generation rule as the ping timer.
    std::shared_ptr<boost::asio::steady_timer> m_answerTimer;
    std::chrono::steady_clock::time_point m_pingSentAt;
    // When the last ping went out, until the first byte after it arrives
    // (the epoch then): its round trip for the counters. I/O thread.
    std::chrono::steady_clock::time_point m_roundTripFrom{};
    std::uint64_t m_answerGeneration = 0;
    std::deque<std::string> m_pending GUARDED_BY(m_sendMutex);
    // Set by takePending: the pre-login queue is closed.
    bool m_sealed GUARDED_BY(m_sendMutex) = false;
    // The stream header of this attempt was received; a second one is a
    // protocol error.
    bool m_streamStarted = false;
    std::shared_ptr<boost::asio::steady_timer> m_deadlineTimer;
    mutable tarvo::Mutex m_sendMutex;
    std::atomic<bool> m_transportUp{false};
};

}  // namespace xmpp

#endif  // TARVO_XMPP_CLIENT_H
