// The push server's listener, I/O thread, scripts and the records tests read.
#include "emulator/push_server.h"

#include <boost/asio/post.hpp>
#include <stdexcept>

#include "emulator/event_log.h"
#include "emulator/host_text.h"
#include "emulator/push_server_io.h"
#include "emulator/push_session.h"
#include "tarvo/push.h"
#include "util/diag.h"

namespace emulator {

PushServer::PushServer(DeviceRegistry& registry, PushServerOptions options)
    : m_registry(registry), m_options(std::move(options)), m_io(new PushServerIo) {
    m_redeliver = m_options.redeliver;
    if (m_options.domain.empty() || m_options.actionIv.empty()) {
        const tarvo::PushSettings settings = tarvo::pushSettings();
        if (m_options.domain.empty()) m_options.domain = settings.m_serviceDomain;
        if (m_options.actionIv.empty()) m_options.actionIv = settings.m_actionIv;
    }
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint endpoint(ip::make_address(m_options.host), m_options.port);
    m_io->acceptor.open(endpoint.protocol());
    m_io->acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
    m_io->acceptor.bind(endpoint);
    m_io->acceptor.listen();
    m_port = m_io->acceptor.local_endpoint().port();
    m_io->backoff = AcceptBackoff("push server on port " + std::to_string(m_port));
    startAccept();
    m_thread = std::thread([this] {
        for (;;) {
            try {
                m_io->context.run();
                return;
            } catch (const std::exception& e) {
                tarvo::diag(std::string("push server: ") + e.what());
            } catch (...) {
                tarvo::diag("push server: unknown exception");
            }
        }
    });
}

PushServer::~PushServer() { stop(); }

void PushServer::stop() {
    // After the first stop() the thread has been joined and is no longer joinable, so a second
    // call returns here.
    if (!m_thread.joinable()) return;
    boost::asio::post(m_io->context, [this] {
        boost::system::error_code ignored;
        m_io->acceptor.close(ignored);
        m_io->acceptPause.cancel();
        // Iterates over a copy because abort() calls sessionClosed(), which erases from the table
        // being walked. The copy also keeps each session alive until its abort() has finished.
        const auto sessions = m_io->sessions;
        for (const auto& entry : sessions) entry.second->abort();
        m_io->sessions.clear();
        // The guard keeps run() from returning while the server is idle. Without this reset, the
        // join below would wait forever.
        m_io->work.reset();
    });
    m_thread.join();
}

void PushServer::startAccept() {
    m_io->acceptor.async_accept(
        [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            if (error == boost::asio::error::operation_aborted || !m_io->acceptor.is_open()) return;
            if (error) {
                m_io->acceptPause.expires_after(m_io->backoff.failed(error));
                m_io->acceptPause.async_wait([this](const boost::system::error_code& waited) {
                    if (!waited && m_io->acceptor.is_open()) startAccept();
                });
                return;
            }
            m_io->backoff.succeeded();
            {
                int id = 0;
                PushScript script;
                bool fixed = false;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    id = m_nextConnectionId++;
                    if (!m_nextScripts.empty()) {
                        script = m_nextScripts.front();
                        m_nextScripts.pop_front();
                        fixed = true;
                    } else {
                        script = m_defaultScript;
                    }
                    m_connections[id].id = id;
                }
                notifyChange();
                JsonValue fields = JsonValue::object();
                fields["connection"] = id;
                // Who connected: the client itself, or the proxy it came
                // through.
                boost::system::error_code peerError;
                const auto peer = socket.remote_endpoint(peerError);
                if (!peerError) fields["peer"] = hostWithPort(peer.address().to_string(), peer.port());
                emit("connection.accepted", fields);
                auto session = std::make_shared<PushSession>(*this, std::move(socket), id, script, fixed);
                m_io->sessions[id] = session;
                session->start();
            }
            startAccept();
        });
}

// For changes already made under an earlier lock. The version is raised under the mutex, so a
// waiter cannot miss it between testing the version and going to sleep.
void PushServer::notifyChange() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_version;
    }
    m_changed.notify_all();
}

void PushServer::setDefaultScript(const PushScript& script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultScript = script;
}

void PushServer::scriptNextConnection(const PushScript& script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextScripts.push_back(script);
}

void PushServer::setScript(const std::string& userId, const PushScript& script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userScripts[userId] = script;
}

void PushServer::clearScript(const std::string& userId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userScripts.erase(userId);
}

std::optional<PushScript> PushServer::scriptForUser(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_userScripts.find(userId);
    if (it == m_userScripts.end()) return std::nullopt;
    return it->second;
}

// Runs `change` with m_mutex held. The mutex is not recursive, so the callback must not call a
// server method that locks it.
void PushServer::update(int connectionId, const std::function<void(ConnectionRecord&)>& change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_connections.find(connectionId);
        if (it == m_connections.end()) return;  // closed long ago, no longer kept
        change(it->second);
        ++m_version;
    }
    m_changed.notify_all();
}

void PushServer::loggedIn(int connectionId, const std::string& userId, const std::string& resource) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto record = m_connections.find(connectionId);
        if (record == m_connections.end()) return;
        record->second.loggedIn = true;
        DeviceState& device = m_devices[userId];
        device.userId = userId;
        device.connected = true;
        device.connectionId = connectionId;
        device.resource = resource;
        ++m_version;
    }
    m_changed.notify_all();
    JsonValue fields = JsonValue::object();
    fields["connection"] = connectionId;
    fields["userId"] = userId;
    emit("login.accepted", fields);
    emit("device.online", fields);
    // A new login of the device replaces its frozen connections, as a real
    // server drops a session its client has given up on.
    if (m_io->frozen > 0) {
        std::vector<std::shared_ptr<PushSession>> replaced;
        for (const auto& entry : m_io->sessions)
            if (entry.first != connectionId && entry.second->frozen() && entry.second->userId() == userId)
                replaced.push_back(entry.second);
        for (const auto& session : replaced) session->abort();
    }
    if (m_redeliver) redeliver(connectionId, userId);
}

void PushServer::sessionFroze() { ++m_io->frozen; }

void PushServer::sessionClosed(int connectionId) {
    const auto session = m_io->sessions.find(connectionId);
    if (session == m_io->sessions.end()) return;
    if (session->second->frozen() && m_io->frozen > 0) --m_io->frozen;
    m_io->sessions.erase(session);
}

void PushServer::sessionEnded(int connectionId) {
    JsonValue fields = JsonValue::object();
    fields["connection"] = connectionId;
    bool wasLoggedIn = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_connections.find(connectionId);
        if (found == m_connections.end() || found->second.closed) return;
        ConnectionRecord& record = found->second;
        record.closed = true;
        if (!record.userId.empty()) fields["userId"] = record.userId;
        wasLoggedIn = record.loggedIn;
        auto device = m_devices.find(record.userId);
        if (device != m_devices.end() && device->second.connectionId == connectionId) {
            // Fall back to the user's newest other connection that is still up.
            device->second.connected = false;
            device->second.connectionId = 0;
            for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
                const ConnectionRecord& other = it->second;
                if (other.userId == record.userId && other.loggedIn && !other.closed) {
                    device->second.connected = true;
                    device->second.connectionId = other.id;
                    device->second.resource = other.resource;
                    break;
                }
            }
        }
        m_closedOrder.push_back(connectionId);
        while (m_closedOrder.size() > kKeptClosed) {
            m_connections.erase(m_closedOrder.front());
            m_closedOrder.pop_front();
        }
        ++m_version;
    }
    m_changed.notify_all();
    emit("connection.closed", fields);
    // One per accepted login: the device can no longer be reached through it.
    if (wasLoggedIn) emit("device.offline", fields);
}

void PushServer::emit(const char* event, const JsonValue& fields) const {
    if (m_options.log) m_options.log->write(event, fields);
}

// Must run on the I/O thread, since it reads the session table without a lock. Null means that the
// device is offline or its session has already left the table.
std::shared_ptr<PushSession> PushServer::liveSession(const std::string& userId) {
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(userId);
        if (it == m_devices.end() || !it->second.connected) return nullptr;
        id = it->second.connectionId;
    }
    auto it = m_io->sessions.find(id);
    return it == m_io->sessions.end() ? nullptr : it->second;
}

// True means that the text was queued, not that it was sent. The session is looked up again on the
// I/O thread, and the text is dropped if the device has gone offline by then.
bool PushServer::send(const std::string& userId, const std::string& rawXml) {
    if (!device(userId) || !device(userId)->connected) return false;
    boost::asio::post(m_io->context, [this, userId, rawXml] {
        if (auto session = liveSession(userId)) session->write(rawXml);
    });
    return true;
}

bool PushServer::trigger(const std::string& userId, Fault fault) {
    if (!device(userId) || !device(userId)->connected) return false;
    boost::asio::post(m_io->context, [this, userId, fault] {
        if (auto session = liveSession(userId)) session->trigger(fault);
    });
    return true;
}

std::string PushServer::nextStanzaId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return "srv" + std::to_string(++m_stanzaCounter);
}

std::vector<ConnectionRecord> PushServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ConnectionRecord> out;
    for (const auto& entry : m_connections) out.push_back(entry.second);
    return out;
}

std::optional<ConnectionRecord> PushServer::connection(int id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return std::nullopt;
    return it->second;
}

bool PushServer::readConnection(int id, const std::function<void(const ConnectionRecord&)>& read) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return false;
    read(it->second);
    return true;
}

bool PushServer::readDevice(const std::string& userId,
                            const std::function<void(const DeviceState&)>& read) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(userId);
    if (it == m_devices.end()) return false;
    read(it->second);
    return true;
}

int PushServer::acceptedConnections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counter holds the next id, starting at 1: after three accepts it is 4 and the result is
    // 3. Connections whose records were dropped still count.
    return m_nextConnectionId - 1;
}

std::optional<ConnectionRecord> PushServer::lastConnectionOf(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
        if (it->second.bindSeen && it->second.userId == userId) return it->second;
    return std::nullopt;
}

std::vector<DeviceState> PushServer::devices() const {
    std::map<std::string, DeviceState> all;
    for (const auto& record : m_registry.all()) all[record.userId].userId = record.userId;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registered devices come first as bare entries with a userId, then the state of those that
    // have logged in replaces them. The map leaves one entry per user, sorted by userId.
    for (const auto& entry : m_devices) all[entry.first] = entry.second;
    std::vector<DeviceState> out;
    for (auto& entry : all) out.push_back(std::move(entry.second));
    return out;
}

std::optional<DeviceState> PushServer::device(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(userId);
    if (it != m_devices.end()) return it->second;
    // A device that is registered but has no state yet is reported as a default state with its
    // userId; an unknown user gives nullopt.
    if (!m_registry.find(userId)) return std::nullopt;
    DeviceState state;
    state.userId = userId;
    return state;
}

std::vector<DeviceState> PushServer::deviceSummaries(std::size_t newestIds) const {
    std::map<std::string, DeviceState> all;
    for (const auto& record : m_registry.all()) all[record.userId].userId = record.userId;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_devices) all[entry.first] = entry.second.withoutHistory(newestIds);
    std::vector<DeviceState> out;
    for (auto& entry : all) out.push_back(std::move(entry.second));
    return out;
}

std::optional<DeviceState> PushServer::deviceSummary(const std::string& userId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(userId);
    if (it != m_devices.end()) return it->second.withoutHistory();
    if (!m_registry.find(userId)) return std::nullopt;
    DeviceState state;
    state.userId = userId;
    return state;
}

bool PushServer::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A short slice as well, for predicates that also look outside the server.
    const auto slice = std::chrono::milliseconds(20);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The version is noted before the predicate runs. A change made during the predicate then
        // ends the wait below at once instead of being missed.
        const std::uint64_t seen = m_version;
        lock.unlock();
        // Tested before the deadline, so the predicate runs at least once even with a zero
        // timeout, and once more after the last wait. With 50 ms and no changes it runs at about
        // 0, 20, 40 and 50 ms.
        if (predicate()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        lock.lock();
        m_changed.wait_until(lock, std::min(deadline, now + slice), [&] { return m_version != seen; });
    }
}

bool PushServer::waitForLogin(const std::string& userId, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&] {
            auto state = device(userId);
            return state && state->connected;
        },
        timeout);
}

}  // namespace emulator
