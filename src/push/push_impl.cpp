// The facade's operations: each forwards to the part that does that job.
#include "push/push_impl.h"

#include <boost/asio/post.hpp>

#include "net/connection.h"
#include "util/diag.h"

namespace tarvo {

PushImpl::PushImpl(SettingsSource settings)
    // The I/O service starts with the number of threads of the settings in
    // force at the first session; each session picks its context there.
    : m_context(settings, xmpp::ConnectionService::instance(settings()->m_ioThreads)->pick()),
      m_actions(m_context, m_session),
      m_session(m_context, m_actions, *this, *this),
      m_registration(m_context, m_session) {}

PushImpl::~PushImpl() {
    const DiagClientScope scope(m_context.clientId());
    // Nothing queued for this session may run from now on; the parts then
    // release what they hold (the session its stream client and timer).
    m_context.end();
}

void PushImpl::deleteOnIoThread(PushClient* client) {
    auto* session = dynamic_cast<PushImpl*>(client);
    if (session == nullptr) {
        boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [client] { delete client; });
        return;
    }
    boost::asio::post(session->m_context.io(), [session] { session->retire(); });
}

void PushImpl::retire() {
    const DiagClientScope scope(m_context.clientId());
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        m_retired = true;
        if (m_registerAppCalls > 0) return;
    }
    delete this;
}

// Counts the call while it runs. The last call to return from a retired
// session posts its deletion, and touches nothing of the session after
// releasing the mutex.
class PushImpl::RegisterAppCall {
public:
    explicit RegisterAppCall(PushImpl& session) : m_session(session) {
        std::lock_guard<std::mutex> lock(m_session.m_callsMutex);
        ++m_session.m_registerAppCalls;
    }
    ~RegisterAppCall() {
        PushImpl* session = &m_session;
        boost::asio::io_context& io = session->m_context.io();
        bool last;
        {
            std::lock_guard<std::mutex> lock(session->m_callsMutex);
            last = --session->m_registerAppCalls == 0;
            if (last) session->m_callsEnded.notify_all();
            last = last && session->m_retired;
        }
        if (last) boost::asio::post(io, [session] { delete session; });
    }
    RegisterAppCall(const RegisterAppCall&) = delete;
    RegisterAppCall& operator=(const RegisterAppCall&) = delete;

private:
    PushImpl& m_session;
};

// The handler is stored first, so a registerApp call counted after the wait
// below reads the new one; the wait covers the calls that may hold the old one.
void PushImpl::setHandler(PushHandler* handler) {
    m_context.setHandler(handler);
    std::unique_lock<std::mutex> lock(m_callsMutex);
    m_callsEnded.wait(lock, [this] { return m_registerAppCalls == 0; });
}
const std::vector<std::string>& PushImpl::aliases() { return m_actions.aliases(); }
const std::vector<std::string>& PushImpl::topics() { return m_actions.topics(); }

void PushImpl::registerDevice(const PushAppInfo& app) {
    const DiagClientScope scope(m_context.clientId());
    guarded("registerDevice", [&] { m_registration.registerDevice(app); });
}

void PushImpl::login(const PushAppInfo& appInfo, const PushLoginInfo& loginInfo, const PushRegInfo& regInfo) {
    const DiagClientScope scope(m_context.clientId());
    guarded("login", [&] { m_session.login(appInfo, loginInfo, regInfo); });
}

void PushImpl::logout() {
    const DiagClientScope scope(m_context.clientId());
    guarded("logout", [&] {
        m_session.logout();
        m_registration.cancel();
    });
}

bool PushImpl::isConnected() { return m_session.isConnected(); }

void PushImpl::registerApp(void*) {
    const DiagClientScope scope(m_context.clientId());
    const RegisterAppCall call(*this);
    m_actions.registerApp();
}
void PushImpl::unregisterApp() {
    const DiagClientScope scope(m_context.clientId());
    m_actions.unregisterApp();
}
void PushImpl::setAlias(const std::string& alias, const std::string& category) {
    const DiagClientScope scope(m_context.clientId());
    m_actions.setAlias(alias, category);
}
void PushImpl::unsetAlias(const std::string& alias, const std::string& category) {
    const DiagClientScope scope(m_context.clientId());
    m_actions.unsetAlias(alias, category);
}
void PushImpl::subscribe(const std::string& topic, const std::string& category) {
    const DiagClientScope scope(m_context.clientId());
    m_actions.subscribe(topic, category);
}
void PushImpl::unsubscribe(const std::string& topic, const std::string& category) {
    const DiagClientScope scope(m_context.clientId());
    m_actions.unsubscribe(topic, category);
}

void PushImpl::reconnectNow() {
    guarded("reconnectNow", [&] { m_session.reconnectNow(); });
}

PushConnectionInfo PushImpl::connectionInfo() {
    PushConnectionInfo info;
    guarded("connectionInfo", [&] { info = m_session.connectionInfo(); });
    return info;
}

bool PushImpl::handleMessage(xmpp::Message* message) { return m_actions.handleMessage(message); }
void PushImpl::onConnect() { m_session.onConnect(); }
void PushImpl::onDisconnect(const boost::system::error_code& error) { m_session.onDisconnect(error); }

}  // namespace tarvo
