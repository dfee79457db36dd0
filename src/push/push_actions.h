// PushActions: the push actions a session sends and receives, their envelope,
// and the records and lists the results change.
#ifndef TARVO_PUSH_PUSH_ACTIONS_H
#define TARVO_PUSH_PUSH_ACTIONS_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "push/delivery_store.h"
#include "push/session_context.h"
#include "push/session_links.h"
#include "util/ids.h"
#include "util/thread_annotations.h"

namespace xmpp {
class Client;
class Message;
}  // namespace xmpp

namespace tarvo {

class QzPushActionContainer;
class QzPushActionRegistrationResult;
class QzPushActionUnRegistrationResult;
class QzPushActionSubscriptionResult;
class QzPushActionUnSubscriptionResult;
class QzPushActionSendMessage;
class QzPushActionCommandResult;
class QzPushActionNotification;

// The actions of one session. Host threads call the sending operations;
// received stanzas are opened and dispatched on the session's I/O context.
// While a login is under way (from login() until its stream client exists,
// and after a loss until the next one) an action is held and sent on the
// next stream instead. The registration record, the registered flag, the
// duplicate filter and the held actions are guarded by m_mutex, which is
// never held while the host is called; it may be held while the session's
// records are read (never the other way round). With a delivery store (the
// durable mode) the store replaces the one-id filter and the
// acknowledgement follows the callback instead of preceding it. The whole
// order of the client's locks is in docs/INTERNALS.md.
class PushActions : public ActionHold {
public:
    PushActions(SessionContext& context, SessionView& session) : m_context(context), m_session(session) {}
    ~PushActions() override;

    const std::vector<std::string>& aliases() { return m_aliases; }
    const std::vector<std::string>& topics() { return m_topics; }
    void registerApp();
    void unregisterApp();
    void setAlias(const std::string& alias, const std::string& category);
    void unsetAlias(const std::string& alias, const std::string& category);
    void subscribe(const std::string& topic, const std::string& category);
    void unsubscribe(const std::string& topic, const std::string& category);

    // Opens the envelope of a received message stanza.
    bool handleMessage(xmpp::Message* message);

    // Messages not passed to the host because the delivery store holds their
    // id (each acknowledged again). Any thread.
    std::uint64_t duplicatesDropped() const { return m_duplicatesDropped.load(); }

    // ActionHold
    void beginLogin(const PushRegInfo& regInfo) override;
    void openStore(const std::string& appId) override;
    void holdUnsent(xmpp::Client& client) override;
    void handOverHeld(const std::shared_ptr<xmpp::Client>& client) override;
    std::size_t dropHeld() override;
    // Actions held for the next stream.
    std::size_t heldCount() const;

private:
    // A copy of the records an action is built from, taken in one step.
    struct Snapshot {
        PushAppInfo appInfo;
        PushLoginInfo loginInfo;
        PushRegInfo regInfo;
        bool appRegistered = false;
        std::shared_ptr<xmpp::Client> client;
        // Which state of the session's records and of the registration
        // record the texts above hold (readSnapshot); 0: none known.
        std::uint64_t recordsStamp = 0;
        std::uint64_t regStamp = 0;
    };
    Snapshot snapshot() const EXCLUDES(m_mutex);
    // snapshot() assigned to `s`, whose texts keep their storage.
    void readSnapshot(Snapshot& s) const EXCLUDES(m_mutex);

    std::string nextActionId();
    // The subscription (true) or unsubscription of `topic`.
    void sendTopicAction(bool subscribe, const std::string& topic, const std::string& category);
    void sendCommand(const std::string& cmdName, const std::vector<std::string>& args,
                     const std::string& category);
    // Wraps and sends one action; false (with a diagnostic line) when it could
    // not be enveloped or sent. Never throws.
    bool sendAction(int type, const std::string& body);
    // The same with the records the action was built from, so that an action
    // and its container always name the same application and login.
    bool sendAction(int type, const std::string& body, const Snapshot& state);
    // Envelopes the action for state.client and hands it over.
    bool deliverAction(int type, const std::string& body, const Snapshot& state);
    // Holds the action for the next stream and returns true when there is no
    // stream to send it on now but a login is wanted; otherwise points
    // state.client at the current stream client. Locks m_mutex.
    bool holdAction(int type, const std::string& body, Snapshot& state);
    // The text of the enveloped message into `text`; false (with a
    // diagnostic line) when the container cannot be enveloped.
    bool buildPushMessage(const QzPushActionContainer& container, const Snapshot& state,
                          const PushSettings& current, std::string& text);
    // `state` is the one copy of the records taken for a received message;
    // its acknowledgement is built from it.
    void dispatchAction(const QzPushActionContainer& container, Snapshot& state);
    // `routed` says that state.client is already the stream the
    // acknowledgement goes out on (routeAck found it live, or no login is
    // wanted); otherwise holdAction decides.
    void sendAck(const QzPushActionContainer& container, Snapshot& state, bool routed = false);
    // What holdAction decides for an acknowledgement, under m_mutex held by
    // the caller: true when it goes out on state.client now (pointed at the
    // live stream when a login is wanted), false when it may have to be held.
    bool routeAck(Snapshot& state) REQUIRES(m_mutex);
    // Durable delivery: a message is acknowledged only once its id is
    // committed to the store. The acknowledgements of one batch (the
    // messages of one read) wait for the commit posted behind the batch.
    void handleStoredMessage(const QzPushActionContainer& container, QzPushActionSendMessage& message,
                             Snapshot& state);
    void queueAck(const QzPushActionContainer& container, const Snapshot& state);
    static void fillDelivered(const QzPushActionContainer& container, QzPushActionSendMessage& message,
                              TarvoMessage& delivered);
    // Posted behind a batch; waits for the reads that add to it, then
    // finishBatch(): the commit, then the acknowledgements.
    void commitBatch();
    void finishBatch();
    // Posts finishBatch() (a login is about to replace the stream).
    void flushBatchSoon();
    void handleRegistrationResult(const QzPushActionRegistrationResult& result);
    void handleUnRegistrationResult(const QzPushActionUnRegistrationResult& result);
    void handleSubscriptionResult(const QzPushActionSubscriptionResult& result);
    void handleUnSubscriptionResult(const QzPushActionUnSubscriptionResult& result);
    void handleCommandResult(const QzPushActionCommandResult& result);
    void handleNotification(const QzPushActionNotification& notification);
    // Moves the texts out of `message` into the delivered message.
    void handleSendMessage(const QzPushActionContainer& container, QzPushActionSendMessage& message,
                           Snapshot& state);
    void addTopics(const std::string& text);
    void removeTopics(const std::string& text);

    std::shared_ptr<const PushSettings> settings() const { return m_context.settings(); }
    // The channel setting as a number (the container's Target.channelId); 0
    // when it is not one.
    static std::int32_t channelNumber(const std::string& channel);

    SessionContext& m_context;
    SessionView& m_session;

    // Guards every field from here to m_held.
    mutable Mutex m_mutex;
    PushRegInfo m_regInfo GUARDED_BY(m_mutex);
    // Renewed with every change of m_regInfo (newRecordsStamp).
    std::uint64_t m_regStamp GUARDED_BY(m_mutex) = newRecordsStamp();
    bool m_appRegistered GUARDED_BY(m_mutex) = false;
    std::string m_lastMessageId GUARDED_BY(m_mutex);
    // From login() until the attempt's stream client exists.
    bool m_attemptPending GUARDED_BY(m_mutex) = false;
    // Actions held for the next stream, oldest first.
    std::deque<std::function<void(const std::shared_ptr<xmpp::Client>&)>> m_held GUARDED_BY(m_mutex);

    IdGenerator m_idGenerator;
    // The delivery store and the batch waiting for its commit: I/O context only.
    std::unique_ptr<DeliveryStore> m_store;
    std::string m_storeAppId;
    // The acknowledgements' bodies, and the records of the newest message
    // they go out with (one stream delivered them all).
    std::vector<std::string> m_batchAcks;
    Snapshot m_batchState;
    bool m_commitPosted = false;
    // Messages of the open batch, and their number when the commit last
    // looked: while reads keep adding to it, the commit waits for them.
    std::size_t m_batchSize = 0;
    std::size_t m_batchLooked = 0;
    std::atomic<std::uint64_t> m_duplicatesDropped{0};
    // Changed on the I/O context only (inside callbacks they are stable).
    std::vector<std::string> m_topics;
    std::vector<std::string> m_aliases;
};

}  // namespace tarvo

#endif  // TARVO_PUSH_PUSH_ACTIONS_H
