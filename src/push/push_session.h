// PushSession: the login records, login and logout, connection attempts,
// the reconnect delay, and the reports of the stream's state to the host.
#ifndef TARVO_PUSH_PUSH_SESSION_H
#define TARVO_PUSH_PUSH_SESSION_H

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/host_watch.h"
#include "push/reconnect_policy.h"
#include "push/session_context.h"
#include "push/session_links.h"
#include "util/thread_annotations.h"
#include "xmpp/client.h"

namespace tarvo {

// The session and its reconnect policy. Host threads call login, logout and
// isConnected; connection attempts, timers and the stream's reports run on
// the session's I/O context. An attempt's resolver request runs on the
// transfer pool and its outcome continues the attempt on that context; a
// logout or a newer attempt meanwhile ends it. The records, flags, delay,
// timer and current stream client are guarded by m_stateMutex, never held
// while the host or the actions are called.
class PushSession : public SessionView {
public:
    // `messages` and `listener` are what each stream client reports to.
    PushSession(SessionContext& context, ActionHold& hold, xmpp::MessageHandler& messages,
                xmpp::ConnectionListener& listener);
    // Detaches and stops the stream client; cancels the timer. On the I/O context.
    ~PushSession() override;

    void login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo, const PushRegInfo& regInfo)
        EXCLUDES(m_stateMutex);
    void logout() EXCLUDES(m_stateMutex);
    bool isConnected() const EXCLUDES(m_stateMutex);

    // PushControl's operations (any thread).
    void reconnectNow() EXCLUDES(m_stateMutex);
    PushConnectionInfo connectionInfo() const EXCLUDES(m_stateMutex);
    // The wait the next login puts before its attempt, as the policy stands.
    std::int64_t currentDelayMs() const EXCLUDES(m_stateMutex);

    // The stream client's reports.
    void onConnect() EXCLUDES(m_stateMutex);
    void onDisconnect(const boost::system::error_code& error) EXCLUDES(m_stateMutex);

    // SessionView
    SessionRecords records() const override EXCLUDES(m_stateMutex);
    SessionStream stream() const override EXCLUDES(m_stateMutex);
    void readRecords(PushAppInfo& app, PushLoginInfo& login, std::shared_ptr<xmpp::Client>& client,
                     std::uint64_t& stamp) const override EXCLUDES(m_stateMutex);
    void rememberApp(const PushAppInfo& app) override EXCLUDES(m_stateMutex);

private:
    void connectTask() EXCLUDES(m_stateMutex);
    void connectResolved(std::uint64_t attempt, bool resolved, const PushAppInfo& app,
                         const PushLoginInfo& login, const std::shared_ptr<const PushSettings>& current)
        EXCLUDES(m_stateMutex);
    // True when `attempt` was superseded or the session stopped.
    bool attemptEnded(std::uint64_t attempt) const EXCLUDES(m_stateMutex);
    void armReconnectTimer(int delay) EXCLUDES(m_stateMutex);
    void onReconnectTimer(std::uint64_t generation) EXCLUDES(m_stateMutex);
    // A change of the host (network, resume from sleep), on the I/O context.
    void onHostChange(xmpp::HostChange change) EXCLUDES(m_stateMutex);
    // True when the last server's address is known and the kernel has no
    // route to it: attempts wait for the network instead of failing.
    bool noRouteToServer() const EXCLUDES(m_stateMutex);
    // Applies the reconnect policy to a loss.
    void applyReconnectPolicy(LossKind kind, std::chrono::steady_clock::time_point loggedInAt)
        REQUIRES(m_stateMutex);

    SessionContext& m_context;
    ActionHold& m_hold;
    xmpp::MessageHandler& m_messages;
    xmpp::ConnectionListener& m_listener;

    // Guards every field from here on.
    mutable Mutex m_stateMutex;
    PushAppInfo m_appInfo GUARDED_BY(m_stateMutex);
    PushLoginInfo m_loginInfo GUARDED_BY(m_stateMutex);
    // Renewed with every change of the two records (newRecordsStamp).
    std::uint64_t m_recordsStamp GUARDED_BY(m_stateMutex) = newRecordsStamp();
    // The login wanted, from login() until logout(): attempts, their
    // resolver outcomes and the reconnect timer go on only while it holds.
    bool m_loginRequested GUARDED_BY(m_stateMutex) = false;
    // The delay's steps (what the next loss grows from), and the jitter's
    // draw of the last loss: the next login waits reconnectWaitMs of both.
    int m_reconnectDelay GUARDED_BY(m_stateMutex) = 0;
    double m_reconnectDraw GUARDED_BY(m_stateMutex) = 0;
    // Set by reconnectNow after a loss: the next login connects at once.
    bool m_waitCut GUARDED_BY(m_stateMutex) = false;
    std::shared_ptr<boost::asio::steady_timer> m_reconnectTimer GUARDED_BY(m_stateMutex);
    // Bumped by every arming and by logout: a completion of an older arming
    // does nothing.
    std::uint64_t m_timerGeneration GUARDED_BY(m_stateMutex) = 0;
    std::shared_ptr<xmpp::Client> m_xmpp GUARDED_BY(m_stateMutex);
    // While a login is wanted: the host's changes of network and power.
    std::shared_ptr<xmpp::HostWatch::Subscription> m_hostWatch GUARDED_BY(m_stateMutex);
    // The push server's address on the last stream that came up, for the
    // route check while no stream is up.
    boost::asio::ip::tcp::endpoint m_lastServer GUARDED_BY(m_stateMutex);
    bool m_serverKnown GUARDED_BY(m_stateMutex) = false;
    // True while an attempt waits for a route to the server.
    bool m_waitingForNetwork GUARDED_BY(m_stateMutex) = false;
    // When the current stream client logged in; the epoch when it has not.
    std::chrono::steady_clock::time_point m_loggedInAt GUARDED_BY(m_stateMutex){};

    // What connectionInfo reports: a connect task posted and not yet run, a
    // resolver request under way, when the armed timer expires (the epoch
    // when none is armed), the words of the last loss and its transport
    // error.
    bool m_connectPending GUARDED_BY(m_stateMutex) = false;
    std::uint64_t m_resolvingAttempt GUARDED_BY(m_stateMutex) = 0;
    std::chrono::steady_clock::time_point m_timerExpiry GUARDED_BY(m_stateMutex){};
    std::string m_lastLoss GUARDED_BY(m_stateMutex);
    boost::system::error_code m_lastLossError GUARDED_BY(m_stateMutex);

    // Bumped by every connection attempt, login and logout: an attempt whose
    // number differs is superseded. Atomic: the abort check of the attempt's
    // resolver request reads it on the transfer pool, without the lock.
    const std::shared_ptr<std::atomic<std::uint64_t>> m_attempt =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tarvo

#endif  // TARVO_PUSH_PUSH_SESSION_H
