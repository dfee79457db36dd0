// The push session core: records, login and logout, connection attempts,
// the reconnect delay, and the reports of the stream's state to the host.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <chrono>

#include "http/server_resolver.h"
#include "http/transfer_pool.h"
#include "push/push_impl.h"
#include "push/transfer_options.h"
#include "util/diag.h"
#include "xmpp/client.h"
#include "xmpp/jid.h"

namespace tarvo {

std::int32_t PushImpl::channelNumber(const std::string& channel) {
    std::int32_t number = 0;
    return boost::conversion::try_lexical_convert(channel, number) ? number : 0;
}

PushImpl::PushImpl(SettingsSource settings)
    : m_settings(settings),
      m_io(xmpp::ConnectionService::instance()->pick()),
      m_life(std::make_shared<PushImpl*>(this)) {}

void PushImpl::deleteOnIoThread(PushClient* client) {
    auto* session = dynamic_cast<PushImpl*>(client);
    boost::asio::io_context& io = session ? session->m_io : xmpp::ConnectionService::instance()->ioService();
    boost::asio::post(io, [client] { delete client; });
}

PushImpl::~PushImpl() {
    // Nothing queued for this session may run from now on, and its
    // transfers in flight end at their next abort check.
    m_life.reset();
    m_gate->stopped = true;
    std::shared_ptr<xmpp::Client> client;
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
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

void PushImpl::setHandler(PushHandler* handler) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = handler;
}

const std::vector<std::string>& PushImpl::aliases() { return m_aliases; }
const std::vector<std::string>& PushImpl::topics() { return m_topics; }

PushImpl::Snapshot PushImpl::snapshot() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    Snapshot s;
    s.appInfo = m_appInfo;
    s.loginInfo = m_loginInfo;
    s.regInfo = m_regInfo;
    s.appRegistered = m_appRegistered;
    s.client = m_xmpp;
    return s;
}

void PushImpl::registerDevice(const PushAppInfo& app) {
    guarded("registerDevice", [&] {
        softAssert(!app.empty(), "!app.empty()");
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_appInfo = app;
        }
        m_stopped = false;
        postTask([](PushImpl& self) { self.registerDeviceTask(); });
    });
}

void PushImpl::login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo, const PushRegInfo& regInfo) {
    guarded("login", [&] {
        softAssert(!appInfo.empty(), "!appInfo.empty()");
        softAssert(!loginInfo.empty(), "!loginInfo.empty()");
        int delay;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_appInfo = appInfo;
            m_loginInfo = loginInfo;
            m_regInfo = regInfo;
            m_loginRequested = true;
            m_attemptPending = true;
            m_lastMessageId.clear();
            m_stopped = false;
            ++m_gate->attempt;
            delay = m_reconnectDelay;
        }
        // The timer lives on the I/O thread; arming it there keeps every timer
        // operation on one thread.
        if (delay == 0) {
            postTask([](PushImpl& self) { self.connectTask(); });
        } else {
            postTask([delay](PushImpl& self) { self.armReconnectTimer(delay); });
        }
    });
}

void PushImpl::armReconnectTimer(int delay) {
    const auto unit = std::chrono::milliseconds(settings()->m_reconnectUnitMs);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_reconnectTimer) {
        m_reconnectTimer = std::make_shared<boost::asio::steady_timer>(m_io);
    }
    const std::uint64_t generation = ++m_timerGeneration;
    m_reconnectTimer->expires_after(unit * delay);
    std::weak_ptr<PushImpl*> life = m_life;
    m_reconnectTimer->async_wait([life, generation](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = life.lock()) (*self)->onReconnectTimer(error, generation);
    });
}

void PushImpl::onReconnectTimer(const boost::system::error_code& error, std::uint64_t generation) {
    if (error) return;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (generation != m_timerGeneration) return;
    }
    if (!m_stopped) connectTask();
}

void PushImpl::logout() {
    guarded("logout", [&] {
        std::shared_ptr<xmpp::Client> client;
        std::size_t unsent = 0;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_reconnectDelay = 0;
            m_stopped = true;
            m_loginRequested = false;
            ++m_timerGeneration;
            ++m_gate->attempt;
            client = m_xmpp;
            unsent = dropHeld();
            if (client && !client->authed()) unsent += client->takePending().size();
        }
        if (unsent > 0)
            diag("logout: " + std::to_string(unsent) + " action(s) issued before the login were not sent");
        if (client) client->disconnect(xmpp::DisconnectStopped);
        // The timer lives on the I/O thread, and so do the steps of connection
        // attempts: one may have made a new client after the read above. Once
        // it is done, whatever client is current is stopped too (a second stop
        // of the same client does nothing).
        postTask([](PushImpl& self) {
            std::shared_ptr<xmpp::Client> current;
            {
                std::lock_guard<std::mutex> lock(self.m_stateMutex);
                if (self.m_reconnectTimer) self.m_reconnectTimer->cancel();
                self.m_reconnectTimer.reset();
                current = self.m_xmpp;
            }
            if (current) current->disconnect(xmpp::DisconnectStopped);
        });
    });
}

bool PushImpl::isConnected() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_xmpp && m_xmpp->state() == xmpp::Connected;
}

void PushImpl::connectTask() {
    if (m_stopped) return;
    PushAppInfo app;
    PushLoginInfo login;
    std::uint64_t attempt;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        app = m_appInfo;
        login = m_loginInfo;
        attempt = ++m_gate->attempt;
    }
    const std::shared_ptr<const PushSettings> current = settings();
    ResolverOptions options = resolverOptions(*current);
    // A silent resolver holds this session's attempt only: the request runs
    // on the transfer pool, and a logout, a newer attempt or the end of the
    // process ends it.
    options.abort = [gate = m_gate, attempt] {
        return gate->stopped || gate->attempt != attempt || TransferPool::instance().closing();
    };
    offload([userId = login.m_userId, options] { return ServerResolver::instance().resolve(userId, options); },
            [attempt, app, login, current](PushImpl& self, bool resolved) {
                self.connectResolved(attempt, resolved, app, login, current);
            });
}

bool PushImpl::attemptEnded(std::uint64_t attempt) const { return m_stopped || m_gate->attempt != attempt; }

void PushImpl::connectResolved(std::uint64_t attempt, bool resolved, const PushAppInfo& app,
                               const PushLoginInfo& login, const std::shared_ptr<const PushSettings>& current) {
    // A logout or a newer attempt during the resolver request ends this one.
    if (attemptEnded(attempt)) return;
    if (!resolved) diag(kDiagDone);
    ServerResolver& resolver = ServerResolver::instance();
    std::shared_ptr<xmpp::Client> old;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        old = std::move(m_xmpp);
        // What the old attempt never got to write goes out on the new one.
        if (old && !old->authed()) holdUnsent(*old);
        m_loggedInAt = {};
    }
    if (old) {
        old->setMessageHandler(nullptr);
        old->setConnectionListener(nullptr);
        old->disconnect(xmpp::DisconnectStopped);
        old.reset();
    }

    xmpp::ClientConfig config;
    config.jid.setServer(current->m_serviceDomain);
    config.jid.setUsername(login.m_userId);
    config.jid.setResource(login.m_resource);
    config.domain = current->m_serviceDomain;
    resolver.nextHost(config.host, config.port, current->m_networkType, current->m_pushServerHost,
                      current->m_pushServerPort);
    config.model = app.m_model;
    config.streamVersion = current->m_streamVersion;
    config.channel = current->m_channel;
    config.token = login.m_token;
    config.security = login.m_security;
    config.clientAttrs = "sdk_ver:" + current->m_sdkVersion;
    config.cloudAttrs = "sdk_ver:1,app_ver:1.0,dev_id:" + app.m_deviceId + ",appid:" + app.m_appId;
    config.keepAlive = std::chrono::milliseconds(current->m_keepAliveMs);
    config.keepAliveAnnounced = current->m_keepAliveAnnounced;
    config.loginDeadline = std::chrono::milliseconds(current->m_loginTimeoutMs);
    config.writeQueueLimit = static_cast<std::size_t>(current->m_writeQueueLimit);
    config.io = &m_io;

    auto client = std::make_shared<xmpp::Client>(std::move(config));
    client->setMessageHandler(this);
    client->setConnectionListener(this);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_xmpp = client;
    }
    if (!client->connect()) diag(kDiagRet);
    handOverHeld(client);
}

void PushImpl::onConnect() {
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_loggedInAt = std::chrono::steady_clock::now();
    }
    notify([](PushHandler* handler) { handler->onConnectionChanged(1, Success, PushError()); });
}

void PushImpl::growReconnectDelay() {
    const std::shared_ptr<const PushSettings> current = settings();
    m_reconnectDelay = m_reconnectDelay == 0 ? current->m_reconnectInitialDelay : m_reconnectDelay * 2;
    if (m_reconnectDelay > current->m_reconnectMaxDelay) m_reconnectDelay = current->m_reconnectMaxDelay;
}

void PushImpl::onDisconnect(const boost::system::error_code& error) {
    {
        // Texts this attempt queued for after its login wait for the next one.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_xmpp && m_loginRequested) holdUnsent(*m_xmpp);
    }
    if (m_handler.load() == nullptr) return;
    int reason = 0;
    std::string server;
    bool loginRequested;
    std::chrono::steady_clock::time_point loggedInAt;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_xmpp) {
            reason = m_xmpp->disconnectReason();
            server = m_xmpp->server();
        }
        loginRequested = m_loginRequested && m_xmpp;
        loggedInAt = m_loggedInAt;
    }
    if (!error || m_stopped) {
        const int result = reason == xmpp::DisconnectAuthFailed ? AuthFailed
                           : reason != xmpp::DisconnectNone     ? Disconnected
                                                                : Success;
        if (!m_stopped && reason != xmpp::DisconnectNone && reason != xmpp::DisconnectStopped) {
            // The server ended the stream (a stream error, a kick, markup it
            // should not send, a refused login). Before the stream lived
            // through one keep-alive interval that is a server that may end
            // every stream: the next login waits like after a transport loss.
            // After a healthy stream it does not.
            const auto healthy = std::chrono::milliseconds(settings()->m_keepAliveMs);
            const bool wasHealthy = loggedInAt != std::chrono::steady_clock::time_point{} &&
                                    std::chrono::steady_clock::now() - loggedInAt >= healthy;
            if (!wasHealthy) {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                growReconnectDelay();
            }
        }
        notify([result](PushHandler* handler) { handler->onConnectionChanged(0, result, PushError()); });
        return;
    }
    if (loginRequested && server != settings()->m_pushServerHost) {
        // A resolved server failed: try the next address at once, silently.
        postTask([](PushImpl& self) { self.connectTask(); });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        growReconnectDelay();
    }
    const int result = error == boost::asio::error::timed_out ? Timeout : NetworkError;
    PushError detail;
    detail.m_code = error.value();
    detail.m_message = error.message();
    notify([result, &detail](PushHandler* handler) { handler->onConnectionChanged(0, result, detail); });
}

}  // namespace tarvo
