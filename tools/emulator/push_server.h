// The emulator's push server: the server end of the client's XMPP dialect
// (stream header with challenge, signed bind login, pings, push actions),
// scriptable per connection so that tests can provoke every client path.
#ifndef TARVO_EMULATOR_PUSH_SERVER_H
#define TARVO_EMULATOR_PUSH_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/json_text.h"
#include "emulator/push_records.h"
#include "emulator/xmpp_reader.h"

namespace tarvo {
class QzPushActionContainer;
}

namespace emulator {

class EventLog;
class PushSession;
struct PushServerIo;

struct PushServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;  // 0: a free port
    // Empty: the library's settings in force when the server starts (service
    // domain and action IV), so that a client with the same settings matches.
    std::string domain;
    std::string actionIv;
    // Every change of a connection or device is written here as it happens
    // (not owned; must outlive the server). Null: none.
    EventLog* log = nullptr;
    // Called after each change of a device's application registration,
    // topics or aliases (on the server's thread, no server lock held).
    std::function<void()> onRegistrationChange;
    // A message that asked for an acknowledgement and got none is written
    // again, under its own id, at the device's next login (as the service
    // does, and as the emulator's program does), the oldest first; false:
    // never again. setRedeliver() changes it later.
    bool redeliver = false;
    // Unacknowledged messages kept per device for that; past it the oldest
    // is given up.
    std::size_t keptUnacknowledged = 100000;
};

// A TCP push server on its own I/O thread. Every public operation may be
// called from any thread except that I/O thread; results of network activity
// are observed through the snapshots and waitFor(). Scripts apply to
// connections that reach the point where the script is read (header answer at
// accept, login answer at the bind). The device registry must outlive it.
class PushServer {
public:
    // Listens before it returns; throws boost::system::system_error when the
    // address cannot be bound.
    explicit PushServer(DeviceRegistry& registry, PushServerOptions options = PushServerOptions());
    ~PushServer();
    PushServer(const PushServer&) = delete;
    PushServer& operator=(const PushServer&) = delete;

    // Closes every connection and the listener and joins the I/O thread.
    // Idempotent; the destructor calls it. Not from two threads at once.
    void stop();
    unsigned short port() const { return m_port; }
    const std::string& host() const { return m_options.host; }
    const std::string& domain() const { return m_options.domain; }
    DeviceRegistry& registry() { return m_registry; }

    // --- Scripts -----------------------------------------------------------
    // The script of connections that have no other one.
    void setDefaultScript(const PushScript& script);
    // One script per upcoming connection, taken in order at accept; it then
    // governs that connection whole, whoever logs in on it.
    void scriptNextConnection(const PushScript& script);
    // Governs the login answer and what follows (answer, refusal, afterLogin,
    // closeAfterLogin, bytewise, answerPings) for this user's logins on
    // connections without a next-connection script, until cleared.
    void setScript(const std::string& userId, const PushScript& script);
    void clearScript(const std::string& userId);

    // --- Pushing to a device -----------------------------------------------
    // Writes raw text to the device's newest logged-in connection. False when
    // the device has none.
    bool send(const std::string& userId, const std::string& rawXml);
    // Makes the device's newest logged-in connection misbehave now.
    bool trigger(const std::string& userId, Fault fault);
    // Delivers a QzPushActionSendMessage (with metaInfo in its container) to
    // every logged-in device the target names that has registered its app.
    // needAck false writes the field as false; true leaves it out, so that
    // its default (true) applies. A non-empty `messageId` writes the message
    // under that id (a message sent again, as the service resends one)
    // instead of a new one.
    SendReport sendMessage(const DeliveryTarget& target, const std::string& payload,
                           const std::string& category = std::string(), int notifyType = 0,
                           int passThrough = 0, bool needAck = true,
                           const std::string& messageId = std::string());
    // Sends a QzPushActionNotification of that type (AES-sealed when the
    // device has a registration secret, plain otherwise). False when the
    // device has no logged-in connection.
    bool notify(const std::string& userId, const std::string& notificationType = "Registration Id Expired");
    // Answers this user's later actions of this type (1..4, 10 for both alias
    // commands) with the error code and reason; code 0 restores success.
    void setActionError(const std::string& userId, int action, std::int64_t errorCode,
                        const std::string& reason = std::string());
    // Turns the writing again of unacknowledged messages at a login on or off
    // (PushServerOptions::redeliver); what is held stays held.
    void setRedeliver(bool on) { m_redeliver = on; }
    // Puts back an application registration kept from an earlier run: the
    // registered flag, appId, packageName, regId, regSecret, topics and
    // aliases of `saved`, for the device `saved.userId`.
    void restoreRegistration(const DeviceState& saved);

    // --- Observation -------------------------------------------------------
    // The records of the live connections and of the newest kKeptClosed
    // closed ones, in accept order; older closed ones are dropped.
    static constexpr std::size_t kKeptClosed = 256;
    std::vector<ConnectionRecord> connections() const;
    // The record of one connection (ids start at 1 in accept order), or nullopt.
    std::optional<ConnectionRecord> connection(int id) const;
    // Reads one connection's record in place, under the server's lock,
    // instead of copying it (its byte logs and elements can be long): false
    // when it has no record. `read` must not call into the server.
    bool readConnection(int id, const std::function<void(const ConnectionRecord&)>& read) const;
    // The same for one device's state (its histories grow with every message).
    bool readDevice(const std::string& userId, const std::function<void(const DeviceState&)>& read) const;
    // Connections accepted so far: their ids are 1 to this.
    int acceptedConnections() const;
    // The newest connection on which this user sent a bind, or nullopt.
    std::optional<ConnectionRecord> lastConnectionOf(const std::string& userId) const;
    // Every registered device and one device, with their histories (each
    // at most DeviceState::kKeptHistory long).
    std::vector<DeviceState> devices() const;
    std::optional<DeviceState> device(const std::string& userId) const;
    // The same without the histories (DeviceState::withoutHistory, with the
    // newest `newestIds` delivered and acked ids): what listings, checks and
    // the saved state read, at a cost independent of the devices' traffic.
    std::vector<DeviceState> deviceSummaries(std::size_t newestIds = 0) const;
    std::optional<DeviceState> deviceSummary(const std::string& userId) const;
    // Re-evaluates the predicate (without any server lock held) whenever the
    // server's state changes, until it holds or the timeout passes.
    bool waitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Until the user has a logged-in connection.
    bool waitForLogin(const std::string& userId,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    friend class PushSession;

    // Called by sessions on the I/O thread.
    PushScript scriptForAccept();
    std::optional<PushScript> scriptForUser(const std::string& userId) const;
    void update(int connectionId, const std::function<void(ConnectionRecord&)>& change);
    void loggedIn(int connectionId, const std::string& userId, const std::string& resource);
    // The server ended the stream (the socket may still drain the client's
    // last bytes); the device no longer counts as connected through it.
    void sessionEnded(int connectionId);
    // The socket is closed; the session leaves the table of live sessions.
    void sessionClosed(int connectionId);
    // A session went deaf and mute under the freeze fault (I/O thread).
    void sessionFroze();
    // Push actions of a logged-in session (push_actions.cpp).
    void handleMessageStanza(PushSession& session, const XmlElement& message);
    std::string nextStanzaId();
    // Writes one event to the options' log (any thread, no server lock held).
    void emit(const char* event, const JsonValue& fields) const;
    // The events of what one change of the device did to its application
    // registration, topics and aliases; then the options' change hook.
    void emitChanges(const std::string& userId, const DeviceState& before, const DeviceState& after) const;
    // The "registration id expired" notification, then the end of that
    // registration (the regId no longer reaches the device).
    void expireRegistration(const std::string& userId);

    void startAccept();
    void notifyChange();
    std::shared_ptr<PushSession> liveSession(const std::string& userId);
    // Queues a stanza on one connection (any thread).
    void writeTo(int connectionId, const std::string& stanza);
    // A container from the server to a device, filled with its target.
    tarvo::QzPushActionContainer replyContainer(const DeviceState& device, int action, bool encrypted,
                                                const std::string& body) const;
    // The stanza carrying a container to the session's device.
    std::string stanzaFor(const PushSession& session, const tarvo::QzPushActionContainer& container);
    // The answer to one opened request; empty when none is due.
    std::string answerAction(const PushSession& session, const tarvo::QzPushActionContainer& container,
                             const std::string& body, std::string& why);
    // What a delivered message needs to be written again.
    struct HeldMessage {
        std::string id;
        std::string payload;
        std::string category;
        DeliveryTarget target;
        int notifyType = 0;
        int passThrough = 0;
        std::int32_t notifyId = 0;
        std::int64_t messageTs = 0;
        int writes = 0;
    };
    // The stanza of `message` for `device`, or nullopt when it cannot be sealed.
    std::optional<std::string> messageStanza(const DeviceState& device, const HeldMessage& message,
                                             bool needAck);
    // Writes again what the device left unacknowledged (at a login).
    void redeliver(int connectionId, const std::string& userId);

    DeviceRegistry& m_registry;
    PushServerOptions m_options;
    // By user id, oldest first; guarded by m_mutex.
    std::map<std::string, std::deque<HeldMessage>> m_unacked;
    std::atomic<bool> m_redeliver{false};
    unsigned short m_port = 0;
    std::unique_ptr<PushServerIo> m_io;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint64_t m_version = 0;
    PushScript m_defaultScript;
    std::deque<PushScript> m_nextScripts;
    std::map<std::string, PushScript> m_userScripts;
    std::map<int, ConnectionRecord> m_connections;
    std::deque<int> m_closedOrder;  // ids of closed connections still kept, oldest first
    std::map<std::string, DeviceState> m_devices;
    std::map<std::pair<std::string, int>, std::pair<std::int64_t, std::string>> m_actionErrors;
    std::uint64_t m_stanzaCounter = 0;
    std::uint64_t m_messageCounter = 0;
    int m_nextConnectionId = 1;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_PUSH_SERVER_H
