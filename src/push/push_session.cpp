// The push session core: records, login and logout, connection attempts,
// the reconnect delay, and the reports of the stream's state to the host.
#include "push/push_session.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "http/server_resolver.h"
#include "push/login_texts.h"
#include "push/transfer_options.h"
#include "util/diag.h"
#include "util/ids.h"
#include "util/timer_span.h"
#include "xmpp/client.h"
#include "xmpp/jid.h"

namespace tarvo {

namespace {
// How long a stream has to answer the ping sent when the host wakes.
constexpr std::chrono::milliseconds kResumeProbe(5000);
}  // namespace

PushSession::PushSession(SessionContext& context, ActionHold& hold, xmpp::MessageHandler& messages,
                         xmpp::ConnectionListener& listener)
    : m_context(context), m_hold(hold), m_messages(messages), m_listener(listener) {}

PushSession::~PushSession() {
    std::shared_ptr<xmpp::Client> client;
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        MutexLock lock(m_stateMutex);
        client = std::move(m_xmpp);
        timer = std::move(m_reconnectTimer);
    }
    if (client) {
        client->setMessageHandler(nullptr);
        client->setConnectionListener(nullptr);
        client->disconnect(xmpp::DisconnectStopped);
    }
    if (timer) timer->cancel();
}

SessionStream PushSession::stream() const {
    MutexLock lock(m_stateMutex);
    SessionStream s;
    s.loginRequested = m_loginRequested;
    s.client = m_xmpp;
    return s;
}

void PushSession::readRecords(PushAppInfo& app, PushLoginInfo& login, std::shared_ptr<xmpp::Client>& client,
                              std::uint64_t& stamp) const {
    MutexLock lock(m_stateMutex);
    if (stamp != m_recordsStamp) {
        app = m_appInfo;
        login = m_loginInfo;
        stamp = m_recordsStamp;
    }
    client = m_xmpp;
}

SessionRecords PushSession::records() const {
    MutexLock lock(m_stateMutex);
    SessionRecords r;
    r.appInfo = m_appInfo;
    r.loginInfo = m_loginInfo;
    r.loginRequested = m_loginRequested;
    r.client = m_xmpp;
    return r;
}

void PushSession::rememberApp(const PushAppInfo& app) {
    MutexLock lock(m_stateMutex);
    m_appInfo = app;
    m_recordsStamp = newRecordsStamp();
}

void PushSession::login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo,
                        const PushRegInfo& regInfo) {
    softAssert(!appInfo.empty(), "!appInfo.empty()");
    softAssert(!loginInfo.empty(), "!loginInfo.empty()");
    // Sent as it is, such a text would be dropped or garble the stream while
    // the signature covers it: the login is refused here, nothing changes.
    if (const char* field = unfitLoginField(appInfo, loginInfo)) {
        PushError detail;
        detail.m_message = std::string("login refused: ") + field + " holds a text the stream cannot carry";
        diag(detail.m_message);
        m_context.post([this, detail] {
            m_context.notify(
                [&detail](PushHandler* handler) { handler->onConnectionChanged(0, BadResponse, detail); });
        });
        return;
    }
    // Actions issued from here on wait for this login's stream.
    m_hold.beginLogin(regInfo);
    // The store is the I/O thread's; posted first, it is open before the
    // login's attempt runs.
    m_context.post([this, appId = appInfo.m_appId] { m_hold.openStore(appId); });
    int delay;
    bool watched;
    {
        MutexLock lock(m_stateMutex);
        m_appInfo = appInfo;
        m_loginInfo = loginInfo;
        m_recordsStamp = newRecordsStamp();
        m_loginRequested = true;
        ++*m_attempt;
        delay = m_waitCut ? 0 : m_reconnectDelay;
        // Until the I/O thread arms the timer, the wait counts from now.
        m_connectPending = delay == 0;
        m_timerExpiry = delay == 0 ? std::chrono::steady_clock::time_point{}
                                   : timerAt(std::chrono::steady_clock::now(),
                                             std::chrono::milliseconds(reconnectWaitMs(
                                                 delay, *m_context.settings(), m_reconnectDraw)));
        watched = m_hostWatch != nullptr;
    }
    // The timer lives on the I/O thread; arming it there keeps every timer
    // operation on one thread.
    if (delay == 0) {
        m_context.post([this] { connectTask(); });
    } else {
        m_context.post([this, delay] { armReconnectTimer(delay); });
    }
    if (watched) return;
    // Subscribed while the attempt starts (the subscription wakes the watch's
    // thread), and before login() returns, so that every change after it is
    // heard. Outside the state lock: the first subscription in the process
    // waits for the watch's sources, whose diagnostics may call in.
    std::weak_ptr<char> life = m_context.life();
    std::shared_ptr<xmpp::HostWatch::Subscription> watch =
        xmpp::HostWatch::subscribe(m_context.io(), [this, life](xmpp::HostChange change) {
            if (life.lock()) onHostChange(change);
        });
    MutexLock lock(m_stateMutex);
    // A logout meanwhile wants none; a login on another thread may have
    // subscribed first.
    if (m_loginRequested && !m_hostWatch) m_hostWatch = std::move(watch);
}

void PushSession::armReconnectTimer(int delay) {
    const std::shared_ptr<const PushSettings> current = m_context.settings();
    MutexLock lock(m_stateMutex);
    // reconnectNow or logout came first: nothing is left to wait for.
    if (m_timerExpiry == std::chrono::steady_clock::time_point{}) return;
    const auto wait = std::chrono::milliseconds(reconnectWaitMs(delay, *current, m_reconnectDraw));
    m_timerExpiry = timerAt(std::chrono::steady_clock::now(), wait);
    if (!m_reconnectTimer) {
        m_reconnectTimer = std::make_shared<boost::asio::steady_timer>(m_context.io());
    }
    const std::uint64_t generation = ++m_timerGeneration;
    m_reconnectTimer->expires_after(timerSpan(wait));
    std::weak_ptr<char> life = m_context.life();
    const std::uint64_t client = m_context.clientId();
    m_reconnectTimer->async_wait([this, life, generation, client](const boost::system::error_code& error) {
        if (error) return;
        const DiagClientScope scope(client);
        if (life.lock()) onReconnectTimer(generation);
    });
}

void PushSession::onReconnectTimer(std::uint64_t generation) {
    int delay;
    {
        MutexLock lock(m_stateMutex);
        if (generation != m_timerGeneration) return;
        delay = m_reconnectDelay;
    }
    if (noRouteToServer()) {
        // No attempt while nothing can reach the server: the next route event
        // starts it; the delay's own turn only checks the route again.
        bool first;
        {
            MutexLock lock(m_stateMutex);
            first = !m_waitingForNetwork;
            m_waitingForNetwork = true;
        }
        if (first) diag("no route to the push server: waiting for the network");
        armReconnectTimer(delay > 0 ? delay : m_context.settings()->m_reconnectInitialDelay);
        return;
    }
    {
        MutexLock lock(m_stateMutex);
        m_timerExpiry = {};
        m_connectPending = true;
    }
    connectTask();
}

bool PushSession::noRouteToServer() const {
    boost::asio::ip::tcp::endpoint server;
    {
        MutexLock lock(m_stateMutex);
        if (!m_serverKnown) return false;
        server = m_lastServer;
    }
    return !xmpp::checkPath(server).route;
}

void PushSession::onHostChange(xmpp::HostChange change) {
    std::shared_ptr<xmpp::Client> client;
    {
        MutexLock lock(m_stateMutex);
        if (!m_loginRequested) return;
        client = m_xmpp;
    }
    if (client && client->authed()) {
        if (change == xmpp::HostChange::Resume) {
            // The stream may have died while the host slept: it answers a
            // ping within a short deadline, or it ends as a timeout.
            client->probe(kResumeProbe);
            return;
        }
        boost::asio::ip::tcp::endpoint local;
        boost::asio::ip::tcp::endpoint remote;
        if (!client->endpoints(local, remote)) return;
        const boost::asio::ip::address own = local.address();
        const xmpp::PathCheck path = xmpp::checkPath(remote, &own);
        if (!path.route || !path.localAddress) client->endForNetworkChange();
        return;
    }
    // Waiting for the next attempt: a resume or a network that can reach the
    // server again starts it now instead of at the end of the delay.
    if (change == xmpp::HostChange::Network && noRouteToServer()) return;
    reconnectNow();
}

void PushSession::logout() {
    std::shared_ptr<xmpp::Client> client;
    std::shared_ptr<xmpp::HostWatch::Subscription> hostWatch;
    std::size_t unsent = 0;
    {
        MutexLock lock(m_stateMutex);
        m_reconnectDelay = 0;
        m_waitCut = false;
        m_connectPending = false;
        m_timerExpiry = {};
        m_loginRequested = false;
        m_waitingForNetwork = false;
        hostWatch = std::move(m_hostWatch);
        ++m_timerGeneration;
        ++*m_attempt;
        client = m_xmpp;
        if (client && !client->authed()) unsent += client->takePending().size();
    }
    unsent += m_hold.dropHeld();
    if (unsent > 0)
        diag("logout: " + std::to_string(unsent) + " action(s) issued before the login were not sent");
    if (client) client->disconnect(xmpp::DisconnectStopped);
    // The timer lives on the I/O thread, and so do the steps of connection
    // attempts: one may have made a new client after the read above. Once it
    // is done, whatever client is current is stopped too (a second stop of
    // the same client does nothing).
    m_context.post([this] {
        std::shared_ptr<xmpp::Client> current;
        {
            MutexLock lock(m_stateMutex);
            if (m_reconnectTimer) m_reconnectTimer->cancel();
            m_reconnectTimer.reset();
            current = m_xmpp;
        }
        if (current) current->disconnect(xmpp::DisconnectStopped);
    });
}

bool PushSession::isConnected() const {
    MutexLock lock(m_stateMutex);
    return m_xmpp && m_xmpp->state() == xmpp::Connected;
}

void PushSession::reconnectNow() {
    bool start = false;
    {
        MutexLock lock(m_stateMutex);
        if (!m_loginRequested) return;
        const bool lost = !m_xmpp || m_xmpp->ended();
        if (m_timerExpiry != std::chrono::steady_clock::time_point{}) {
            // The armed wait completes with an older generation and does
            // nothing; the attempt starts now instead.
            ++m_timerGeneration;
            m_timerExpiry = {};
            m_connectPending = true;
            m_waitingForNetwork = false;
            start = true;
        } else if (lost && !m_connectPending && m_resolvingAttempt == 0) {
            m_waitCut = true;
        }
    }
    if (start) m_context.post([this] { connectTask(); });
}

std::int64_t PushSession::currentDelayMs() const {
    const std::shared_ptr<const PushSettings> current = m_context.settings();
    MutexLock lock(m_stateMutex);
    return m_waitCut ? 0 : reconnectWaitMs(m_reconnectDelay, *current, m_reconnectDraw);
}

PushConnectionInfo PushSession::connectionInfo() const {
    const std::shared_ptr<const PushSettings> current = m_context.settings();
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(m_stateMutex);
    PushConnectionInfo info;
    info.m_lastLoss = m_lastLoss;
    const bool noNetwork = m_waitingForNetwork ||
                           m_lastLossError == boost::asio::error::network_unreachable ||
                           m_lastLossError == boost::asio::error::network_down;
    const PushConnectionState waiting = noNetwork ? PushStateOfflineNoNetwork : PushStateWaiting;
    if (!m_loginRequested) {
        info.m_state = PushStateIdle;
    } else if (m_timerExpiry != std::chrono::steady_clock::time_point{}) {
        info.m_state = waiting;
        info.m_nextAttemptMs = std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(m_timerExpiry - now).count());
    } else if (m_connectPending) {
        info.m_state = PushStateConnecting;
        info.m_nextAttemptMs = 0;
    } else if (m_resolvingAttempt != 0) {
        info.m_state = PushStateResolving;
    } else if (m_xmpp && !m_xmpp->ended()) {
        info.m_state = m_xmpp->state() == xmpp::Connected ? PushStateOnline
                       : m_xmpp->transportUp()            ? PushStateLoggingIn
                                                          : PushStateConnecting;
    } else {
        // Lost: the host's next login waits the delay the loss left.
        info.m_state = waiting;
        info.m_nextAttemptMs = m_waitCut ? 0 : reconnectWaitMs(m_reconnectDelay, *current, m_reconnectDraw);
    }
    return info;
}

void PushSession::connectTask() {
    PushAppInfo app;
    PushLoginInfo login;
    std::uint64_t attempt;
    {
        MutexLock lock(m_stateMutex);
        m_connectPending = false;
        // A task queued before a logout finds no login wanted.
        if (!m_loginRequested) return;
        app = m_appInfo;
        login = m_loginInfo;
        attempt = ++*m_attempt;
        // Resolving until connectResolved has the attempt's stream client.
        m_resolvingAttempt = attempt;
    }
    const std::shared_ptr<const PushSettings> current = m_context.settings();
    ResolverOptions options = resolverOptions(*current);
    // Once the lists are in (or while failed fetches pause the resolver) the
    // answer needs no transfer, and the attempt goes on at once.
    bool resolved = false;
    if (ServerResolver::instance().answerWithoutFetch(options, resolved)) {
        connectResolved(attempt, resolved, app, login, current);
        return;
    }
    // A silent resolver holds this session's attempt only: the request runs
    // on the transfer pool, and a logout, a newer attempt or the end of the
    // process ends it.
    options.abort = [gate = m_context.sharedGate(), counter = m_attempt, attempt] {
        return gate->stopping() || *counter != attempt;
    };
    m_context.offload(
        TransferPool::ResolverLane, options.abort,
        [userId = login.m_userId, options] { return ServerResolver::instance().resolve(userId, options); },
        [this, attempt, app, login, current](bool resolved) {
            connectResolved(attempt, resolved, app, login, current);
        },
        false);
}

bool PushSession::attemptEnded(std::uint64_t attempt) const {
    MutexLock lock(m_stateMutex);
    return !m_loginRequested || *m_attempt != attempt;
}

void PushSession::connectResolved(std::uint64_t attempt, bool resolved, const PushAppInfo& app,
                                  const PushLoginInfo& login,
                                  const std::shared_ptr<const PushSettings>& current) {
    // A logout or a newer attempt during the resolver request ends this one.
    if (attemptEnded(attempt)) {
        MutexLock lock(m_stateMutex);
        if (m_resolvingAttempt == attempt) m_resolvingAttempt = 0;
        return;
    }
    if (!resolved) diag(kDiagDone);
    ServerResolver& resolver = ServerResolver::instance();
    std::shared_ptr<xmpp::Client> old;
    {
        MutexLock lock(m_stateMutex);
        old = std::move(m_xmpp);
        m_loggedInAt = {};
    }
    // What the old attempt never got to write goes out on the new one.
    if (old && !old->authed()) m_hold.holdUnsent(*old);
    if (old) {
        old->setMessageHandler(nullptr);
        old->setConnectionListener(nullptr);
        old->disconnect(xmpp::DisconnectStopped);
        old.reset();
    }

    xmpp::ClientConfig config;
    applyStreamSettings(*current, config);
    config.jid.setUsername(login.m_userId);
    config.jid.setResource(login.m_resource);
    resolver.nextHost(config.host, config.port, current->m_networkType, current->m_pushServerHost,
                      current->m_pushServerPort);
    config.model = app.m_model;
    config.token = login.m_token;
    config.security = login.m_security;
    config.clientAttrs = "sdk_ver:" + current->m_sdkVersion;
    config.cloudAttrs = "sdk_ver:1,app_ver:1.0,dev_id:" + app.m_deviceId + ",appid:" + app.m_appId;
    config.io = &m_context.io();
    config.diagClient = m_context.clientId();
    const ProxyChoice proxy = proxyChoice(*current);
    config.proxy = proxy.proxy;
    config.noProxy = proxy.noProxy;
    config.counters = m_context.sharedCounters();
    SessionCounters::bump(m_context.counters().attempts);

    auto client = std::make_shared<xmpp::Client>(std::move(config));
    client->setMessageHandler(&m_messages);
    client->setConnectionListener(&m_listener);
    {
        MutexLock lock(m_stateMutex);
        m_xmpp = client;
        if (m_resolvingAttempt == attempt) m_resolvingAttempt = 0;
    }
    if (!client->connect()) diag(kDiagRet);
    m_hold.handOverHeld(client);
}

void PushSession::onConnect() {
    std::shared_ptr<xmpp::Client> client;
    {
        MutexLock lock(m_stateMutex);
        m_loggedInAt = std::chrono::steady_clock::now();
        m_waitingForNetwork = false;
        client = m_xmpp;
    }
    SessionCounters::bump(m_context.counters().logins);
    m_context.notify([](PushHandler* handler) { handler->onConnectionChanged(1, Success, PushError()); });
    // The server's address serves only a later loss (the route check before
    // the next attempt), which runs on this thread after this step: it is
    // read (two system calls) once the host has heard of the login.
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    if (client && client->endpoints(local, remote)) {
        MutexLock lock(m_stateMutex);
        m_lastServer = remote;
        m_serverKnown = true;
    }
}

void PushSession::applyReconnectPolicy(LossKind kind, std::chrono::steady_clock::time_point loggedInAt) {
    const auto lived = loggedInAt == std::chrono::steady_clock::time_point{}
                           ? std::chrono::milliseconds(-1)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - loggedInAt);
    const double draw = randomUnit();
    m_reconnectDelay = nextReconnectDelay(kind, lived, m_reconnectDelay, *m_context.settings(), draw).steps;
    m_reconnectDraw = draw;
    m_waitCut = false;
}

void PushSession::onDisconnect(const boost::system::error_code& error) {
    std::shared_ptr<xmpp::Client> lost;
    {
        MutexLock lock(m_stateMutex);
        if (m_loginRequested) lost = m_xmpp;
    }
    // Texts this attempt queued for after its login wait for the next one.
    if (lost) m_hold.holdUnsent(*lost);
    {
        MutexLock lock(m_stateMutex);
        if (m_xmpp) {
            m_lastLoss =
                lossWords(error, m_xmpp->disconnectReason(), m_xmpp->streamError(),
                          m_loggedInAt != std::chrono::steady_clock::time_point{}, !m_loginRequested);
            m_lastLossError = error;
            SessionCounters::bump(m_context.counters().losses[lossReason(m_lastLoss)]);
        }
    }
    if (m_context.handler() == nullptr) return;
    int reason = 0;
    std::string server;
    bool loginRequested;
    bool stopped;
    std::chrono::steady_clock::time_point loggedInAt;
    {
        MutexLock lock(m_stateMutex);
        if (m_xmpp) {
            reason = m_xmpp->disconnectReason();
            server = m_xmpp->server();
        }
        loginRequested = m_loginRequested && m_xmpp;
        stopped = !m_loginRequested;
        loggedInAt = m_loggedInAt;
    }
    if (!error || stopped) {
        const int result = reason == xmpp::DisconnectAuthFailed ? AuthFailed
                           : reason != xmpp::DisconnectNone     ? Disconnected
                                                                : Success;
        if (!stopped && reason != xmpp::DisconnectNone && reason != xmpp::DisconnectStopped) {
            // The server ended the stream (a stream error, a kick, markup it
            // should not send, a refused login). Before the stream lived
            // through one keep-alive interval that is a server that may end
            // every stream: the next login waits like after a transport loss.
            // After a healthy stream it reconnects at once.
            MutexLock lock(m_stateMutex);
            applyReconnectPolicy(LossKind::ServerEnded, loggedInAt);
        }
        m_context.notify(
            [result](PushHandler* handler) { handler->onConnectionChanged(0, result, PushError()); });
        return;
    }
    if (loginRequested && server != m_context.settings()->m_pushServerHost) {
        // A resolved server failed: try the next address at once, silently.
        {
            MutexLock lock(m_stateMutex);
            m_connectPending = true;
        }
        m_context.post([this] { connectTask(); });
        return;
    }
    {
        MutexLock lock(m_stateMutex);
        applyReconnectPolicy(LossKind::Transport, loggedInAt);
    }
    const int result = error == boost::asio::error::timed_out ? Timeout : NetworkError;
    PushError detail;
    detail.m_code = error.value();
    detail.m_message = error.message();
    m_context.notify(
        [result, &detail](PushHandler* handler) { handler->onConnectionChanged(0, result, detail); });
}

}  // namespace tarvo
