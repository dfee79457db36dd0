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

namespace {

// Library calls on this thread that may run host code outside the I/O
// thread: immediate onRegisterApp answers and dispatches in progress.
thread_local int s_hostCallDepth = 0;

}  // namespace

void PushImpl::deleteOnIoThread(PushClient* client, std::promise<void>* done) {
    auto* session = dynamic_cast<PushImpl*>(client);
    if (session == nullptr) {
        boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [client, done] {
            delete client;
            if (done) done->set_value();
        });
        return;
    }
    session->m_deletionNotice.m_done = done;
    boost::asio::post(session->m_context.io(), [session] { session->retire(); });
}

bool PushImpl::waitingCouldDeadlock() {
    return s_hostCallDepth > 0 || xmpp::ConnectionService::instance()->onIoThread();
}

void PushImpl::retire() {
    const DiagClientScope scope(m_context.clientId());
    {
        MutexLock lock(m_callsMutex);
        m_retired = true;
        if (m_registerAppCalls > 0 || m_dispatchCalls > 0) return;
    }
    delete this;
}

// Counts the call while it runs. The last call to return from a retired
// session posts its deletion, and touches nothing of the session after
// releasing the mutex.
class PushImpl::HostCall {
public:
    HostCall(PushImpl& session, int PushImpl::*counter) : m_session(session), m_counter(counter) {
        MutexLock lock(m_session.m_callsMutex);
        ++(m_session.*m_counter);
        ++s_hostCallDepth;
    }
    ~HostCall() {
        PushImpl* session = &m_session;
        boost::asio::io_context& io = session->m_context.io();
        bool last;
        {
            MutexLock lock(session->m_callsMutex);
            --s_hostCallDepth;
            --(session->*m_counter);
            if (session->m_registerAppCalls == 0) session->m_callsEnded.notify_all();
            last = session->m_registerAppCalls == 0 && session->m_dispatchCalls == 0 && session->m_retired;
        }
        if (last) boost::asio::post(io, [session] { delete session; });
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

private:
    PushImpl& m_session;
    int PushImpl::*const m_counter;
};

// The handler is stored first, so a registerApp call counted after the wait
// below reads the new one; the wait covers the calls that may hold the old one.
void PushImpl::setHandler(PushHandler* handler) {
    // The switch to the host's loop reads the handler and replaces it in one
    // step; a store to the context goes wholly before or after it. Once
    // switched a client stays so: the loop's target is then set without the
    // switch's lock, which a dispatching thread (holding the loop's dispatch
    // lock) must never wait for.
    HostLoop* loop = m_hostLoopInUse.load();
    if (loop == nullptr) {
        MutexLock switching(m_hostLoopMutex);
        loop = m_hostLoopInUse.load();
        if (loop == nullptr) m_context.setHandler(handler);
    }
    if (loop) loop->setTarget(handler);
    MutexLock lock(m_callsMutex);
    m_callsEnded.wait(lock.native(), [this] {
        m_callsMutex.assertHeld();
        return m_registerAppCalls == 0;
    });
}
const std::vector<std::string>& PushImpl::aliases() {
    if (HostLoop* loop = m_hostLoopInUse.load())
        if (const HostLoop::Lists* lists = loop->currentLists()) return lists->aliases;
    return m_actions.aliases();
}
const std::vector<std::string>& PushImpl::topics() {
    if (HostLoop* loop = m_hostLoopInUse.load())
        if (const HostLoop::Lists* lists = loop->currentLists()) return lists->topics;
    return m_actions.topics();
}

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
    const HostCall call(*this, &PushImpl::m_registerAppCalls);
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

int PushImpl::useHostLoop() {
    if (HostLoop* loop = m_hostLoopInUse.load()) return loop->descriptor();
    // Replacing the handler waits for a callback in flight, which holds the
    // handler mutex on the I/O thread: from there it would wait for itself.
    // Checked before the switch's lock, which a host thread may hold while it
    // waits for that callback.
    if (m_context.io().get_executor().running_in_this_thread()) {
        diag("useHostLoop refused: called on the client's I/O thread; callbacks stay there");
        return -1;
    }
    int descriptor = -1;
    bool noDescriptor = false;
    guarded("useHostLoop", [&] {
        // Lists are copied in result callbacks, on the I/O thread, where they
        // change: the copy is whole. Made before the switch's lock is taken
        // (and dropped after it is released): a loop without a descriptor
        // writes a line, and the sink may call this client.
        auto loop = std::make_unique<HostLoop>([this](HostLoop::Lists& lists) {
            lists.aliases = m_actions.aliases();
            lists.topics = m_actions.topics();
        });
        MutexLock switching(m_hostLoopMutex);
        if (m_hostLoop) {
            descriptor = m_hostLoop->descriptor();
            return;
        }
        if (loop->descriptor() < 0) {
            noDescriptor = true;
            return;
        }
        loop->setTarget(m_context.handler());
        m_hostLoop = std::move(loop);
        m_hostLoopInUse.store(m_hostLoop.get());
        m_context.setHandler(m_hostLoop.get());
        descriptor = m_hostLoop->descriptor();
    });
    if (noDescriptor)
        diag("useHostLoop refused: no descriptor for the host's loop; callbacks stay on the I/O thread");
    return descriptor;
}

std::size_t PushImpl::dispatch(std::size_t most) {
    HostLoop* loop = m_hostLoopInUse.load();
    if (loop == nullptr || most == 0) return 0;
    const HostCall call(*this, &PushImpl::m_dispatchCalls);
    return loop->dispatch(most);
}

PushStats PushImpl::stats() {
    PushStats stats;
    guarded("stats", [&] {
        const SessionCounters& c = m_context.counters();
        stats.m_attempts = SessionCounters::read(c.attempts);
        stats.m_logins = SessionCounters::read(c.logins);
        for (std::size_t i = 0; i < SessionCounters::kLossSlots; ++i)
            stats.m_losses[i] = SessionCounters::read(c.losses[i]);
        stats.m_currentDelayMs = m_session.currentDelayMs();
        stats.m_lastPingRoundTripUs = c.pingRoundTripUs.load(std::memory_order_relaxed);
        stats.m_bytesIn = SessionCounters::read(c.bytesIn);
        stats.m_bytesOut = SessionCounters::read(c.bytesOut);
        stats.m_messagesIn = SessionCounters::read(c.messagesIn);
        stats.m_messagesOut = SessionCounters::read(c.messagesOut);
        stats.m_duplicatesDropped = SessionCounters::read(c.duplicatesDropped);
        const std::shared_ptr<xmpp::Client> client = m_session.records().client;
        stats.m_queuedActions = m_actions.heldCount() + (client ? client->pendingCount() : 0);
    });
    return stats;
}

bool PushImpl::handleMessage(xmpp::Message* message) {
    SessionCounters::bump(m_context.counters().messagesIn);
    return m_actions.handleMessage(message);
}
void PushImpl::onConnect() { m_session.onConnect(); }
void PushImpl::onDisconnect(const boost::system::error_code& error) { m_session.onDisconnect(error); }

}  // namespace tarvo
