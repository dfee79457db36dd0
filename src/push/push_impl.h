// PushImpl: the session object behind every PushClient — records, login and
// reconnection, device registration, and the push actions with their envelope.
#ifndef TARVO_PUSH_PUSH_IMPL_H
#define TARVO_PUSH_PUSH_IMPL_H

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/transfer_pool.h"
#include "net/connection.h"
#include "tarvo/push.h"
#include "util/diag.h"
#include "util/ids.h"
#include "xmpp/client.h"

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

// The push session. Host threads call the PushClient operations; device
// registration, connection attempts, timers, received stanzas and (nearly)
// every callback run on the library's I/O thread. Records, flags, the delay,
// the timer, the current stream client and the key material are guarded by
// m_stateMutex, which is never held while the host is called; m_handlerMutex
// guards the handler and is held during every callback from the I/O thread.
// Tasks and timer completions hold only a weak life token, so none reaches a
// deleted session. Deleted on the I/O thread (destroyPushClient posts it).
class PushImpl : public PushClient, public xmpp::MessageHandler, public xmpp::ConnectionListener {
public:
    // Where the session reads the settings in force: one snapshot at the start
    // of each step (an attempt, a registration, an action) that it passes down.
    using SettingsSource = std::shared_ptr<const PushSettings> (*)();

    explicit PushImpl(SettingsSource settings);
    ~PushImpl() override;

    // PushClient
    void setHandler(PushHandler* handler) override;
    const std::vector<std::string>& aliases() override;
    const std::vector<std::string>& topics() override;
    void registerDevice(const PushAppInfo& app) override;
    void login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo,
               const PushRegInfo& regInfo) override;
    void logout() override;
    bool isConnected() override;
    void registerApp(void* reserved) override;
    void unregisterApp() override;
    void setAlias(const std::string& alias, const std::string& category) override;
    void unsetAlias(const std::string& alias, const std::string& category) override;
    void subscribe(const std::string& topic, const std::string& category) override;
    void unsubscribe(const std::string& topic, const std::string& category) override;

    // xmpp::MessageHandler: opens the envelope of a received message stanza.
    bool handleMessage(xmpp::Message* message) override;

    // xmpp::ConnectionListener
    void onConnect() override;
    void onDisconnect(const boost::system::error_code& error) override;

    // The abort check of device registration.
    bool isStopped() const { return m_gate->stopped.load(); }

    // Deletes `client` on the I/O thread, where its callbacks run, so that
    // none is running while it goes.
    static void deleteOnIoThread(PushClient* client);

private:
    // A copy of the records the envelope and the actions read, taken in one
    // step under m_stateMutex.
    struct Snapshot {
        PushAppInfo appInfo;
        PushLoginInfo loginInfo;
        PushRegInfo regInfo;
        bool appRegistered = false;
        std::shared_ptr<xmpp::Client> client;
    };

    // What the transfers on the pool's threads read of the session: they
    // hold it by a shared reference, never the session itself.
    struct TransferGate {
        // Set by logout and by the destructor; cleared by registerDevice and login.
        std::atomic<bool> stopped{false};
        // Bumped by every connection attempt, login and logout: an attempt
        // whose number is no longer current is superseded.
        std::atomic<std::uint64_t> attempt{0};
    };

    // Session core (push_session.cpp).
    // Starts an attempt: its resolver request runs on the transfer pool and
    // connectResolved continues the attempt on m_io.
    void connectTask();
    void connectResolved(std::uint64_t attempt, bool resolved, const PushAppInfo& app,
                         const PushLoginInfo& login, const std::shared_ptr<const PushSettings>& current);
    // True when `attempt` was superseded or the session stopped.
    bool attemptEnded(std::uint64_t attempt) const;
    // Runs `work` on the transfer pool and then `done(session, outcome)` on
    // m_io, unless the session is gone by then. Neither touches the session
    // from the pool's thread.
    template <class Work, class Done>
    void offload(Work work, Done done);
    void armReconnectTimer(int delay);
    void onReconnectTimer(const boost::system::error_code& error, std::uint64_t generation);
    // 10, 20, 40 ... up to the maximum (under m_stateMutex).
    void growReconnectDelay();
    // Posts `task` to the I/O thread; it runs only while the session lives.
    template <class Task>
    void postTask(Task task);
    // Calls `callback(handler)` under m_handlerMutex when a handler is set.
    template <class Callback>
    void notify(Callback callback);
    Snapshot snapshot() const;

    // Device registration (push_registration.cpp): one exchange at a time
    // per session, in the order of the calls, on the transfer pool.
    void registerDeviceTask();
    void finishRegistration(int result, const PushError& error, PushLoginInfo login, const PushAppInfo& app);
    std::string makeResource(const PushAppInfo& app) const;

    // Push actions (push_actions.cpp) and their envelope (push_envelope.cpp).
    std::string nextActionId();
    // The subscription (true) or unsubscription of `topic`.
    void sendTopicAction(bool subscribe, const std::string& topic, const std::string& category);
    void sendCommand(const std::string& cmdName, const std::vector<std::string>& args,
                     const std::string& category);
    // Wraps and sends one action; false (with a diagnostic line) when it could
    // not be enveloped or sent. Never throws. While a login is under way (from
    // login() until its stream client exists, and after a loss until the next
    // one) the action is held and sent on the next stream instead.
    bool sendAction(int type, const std::string& body);
    // The same with the records the action was built from, so that an action
    // and its container always name the same application and login.
    bool sendAction(int type, const std::string& body, const Snapshot& state);
    // Envelopes the action for state.client and hands it over. Never throws.
    bool deliverAction(int type, const std::string& body, const Snapshot& state);
    // Holds the action for the next stream and returns true when there is no
    // stream to send it on now but a login is wanted; otherwise points
    // state.client at the current stream client. Locks m_stateMutex.
    bool holdAction(int type, const std::string& body, Snapshot& state);
    // Hands what was held to the attempt's new stream client, in order, and
    // ends the hold. I/O thread.
    void handOverHeld(const std::shared_ptr<xmpp::Client>& client);
    // Moves what `client` queued for after a login it will never have to the
    // front of the held actions (they are older). Under m_stateMutex.
    void holdUnsent(xmpp::Client& client);
    // Drops the held actions with a diagnostic line (a logout). Under
    // m_stateMutex; returns how many there were.
    std::size_t dropHeld();
    std::unique_ptr<xmpp::Message> buildPushMessage(const QzPushActionContainer& container,
                                                    const Snapshot& state);
    void dispatchAction(const QzPushActionContainer& container);
    void sendAck(const QzPushActionContainer& container);
    void handleRegistrationResult(const QzPushActionRegistrationResult& result);
    void handleUnRegistrationResult(const QzPushActionUnRegistrationResult& result);
    void handleSubscriptionResult(const QzPushActionSubscriptionResult& result);
    void handleUnSubscriptionResult(const QzPushActionUnSubscriptionResult& result);
    void handleCommandResult(const QzPushActionCommandResult& result);
    void handleNotification(const QzPushActionNotification& notification);
    void handleSendMessage(const QzPushActionContainer& container, const QzPushActionSendMessage& message);
    void addTopics(const std::string& text);
    void removeTopics(const std::string& text);

    std::shared_ptr<const PushSettings> settings() const { return m_settings(); }
    // The channel setting as a number (the container's Target.channelId); 0
    // when it is not one.
    static std::int32_t channelNumber(const std::string& channel);

    const SettingsSource m_settings;
    // The I/O context of this session, its stream clients and its timers.
    boost::asio::io_context& m_io;

    // Guards every field from here to m_xmpp.
    mutable std::mutex m_stateMutex;
    PushAppInfo m_appInfo;
    PushLoginInfo m_loginInfo;
    PushRegInfo m_regInfo;
    bool m_appRegistered = false;
    std::string m_lastMessageId;
    bool m_loginRequested = false;
    int m_reconnectDelay = 0;
    std::shared_ptr<boost::asio::steady_timer> m_reconnectTimer;
    // Bumped by every arming and by logout: a completion of an older arming
    // does nothing.
    std::uint64_t m_timerGeneration = 0;
    std::shared_ptr<xmpp::Client> m_xmpp;
    // From login() until connectTask made the attempt's stream client.
    bool m_attemptPending = false;
    // Actions held for the next stream, oldest first.
    std::deque<std::function<void(const std::shared_ptr<xmpp::Client>&)>> m_held;
    // When the current stream client logged in; the epoch when it has not.
    std::chrono::steady_clock::time_point m_loggedInAt{};

    // Read without the lock by the transfers' abort checks.
    const std::shared_ptr<TransferGate> m_gate = std::make_shared<TransferGate>();
    std::atomic<bool>& m_stopped = m_gate->stopped;
    // I/O thread only: an exchange of device registration is under way, and
    // how many more registerDevice calls wait for it.
    bool m_registering = false;
    int m_registrationsWaiting = 0;

    std::mutex m_handlerMutex;
    std::atomic<PushHandler*> m_handler{nullptr};
    IdGenerator m_idGenerator;

    // Changed on the I/O thread only (inside callbacks they are stable).
    std::vector<std::string> m_topics;
    std::vector<std::string> m_aliases;

    // Weak copies travel with every task and timer completion.
    std::shared_ptr<PushImpl*> m_life;
};

template <class Task>
void PushImpl::postTask(Task task) {
    std::weak_ptr<PushImpl*> life = m_life;
    boost::asio::post(m_io, [life, task]() mutable {
        if (auto self = life.lock()) task(**self);
    });
}

template <class Work, class Done>
void PushImpl::offload(Work work, Done done) {
    std::weak_ptr<PushImpl*> life = m_life;
    boost::asio::io_context* io = &m_io;
    TransferPool::instance().run([life, io, work, done]() mutable {
        auto outcome = work();
        boost::asio::post(*io, [life, done, outcome]() mutable {
            if (auto self = life.lock()) done(**self, std::move(outcome));
        });
    });
}

template <class Callback>
void PushImpl::notify(Callback callback) {
    if (m_handler.load() == nullptr) return;
    // An exception thrown by the host stays here: it must not unwind through
    // the stream client (which would leave the login half done) nor end the
    // I/O thread's task. It is reported once the handler mutex is released.
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        if (PushHandler* handler = m_handler.load()) {
            try {
                callback(handler);
            } catch (const std::exception& e) {
                failure = std::string("exception from the host's callback: ") + e.what();
            } catch (...) {
                failure = "exception from the host's callback";
            }
        }
    }
    if (!failure.empty()) diag(failure);
}

}  // namespace tarvo

#endif  // TARVO_PUSH_PUSH_IMPL_H
