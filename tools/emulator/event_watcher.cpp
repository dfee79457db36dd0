// Snapshot comparison behind the emulator's event log.
#include "emulator/event_watcher.h"

#include <algorithm>

#include "emulator/event_log.h"

namespace emulator {
namespace {

// The table is indexed directly by the action number, so slot 0 is only a filler and the range
// check has to match the last index, 13. A number outside 1 to 13 gives "unknown" instead of a
// read past the array.
const char* actionName(int action) {
    static const char* names[] = {"",
                                  "Registration",
                                  "UnRegistration",
                                  "Subscription",
                                  "UnSubscription",
                                  "SendMessage",
                                  "AckMessage",
                                  "SetConfig",
                                  "ReportFeedback",
                                  "Notification",
                                  "Command",
                                  "MultiConnectionBroadcast",
                                  "MultiConnectionResult",
                                  "ConnectionKick"};
    return action >= 1 && action <= 13 ? names[action] : "unknown";
}

// Items of `now` not in `before`, counting repeats (both lists keep order).
std::vector<std::string> added(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    // Each match uses up one entry of this copy, so repeats count: {a, b} against {b, a, a}
    // matches b and the first a, and returns the second a. Calling it with the arguments swapped
    // gives what was removed.
    std::vector<std::string> rest = before;
    std::vector<std::string> out;
    for (const auto& item : now) {
        auto it = std::find(rest.begin(), rest.end(), item);
        if (it == rest.end())
            out.push_back(item);
        else
            rest.erase(it);
    }
    return out;
}

// Without a '?' find gives npos and substr keeps the whole target; "/a/b?x=1" becomes "/a/b".
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

EventWatcher::EventWatcher(EventLog& log, DeviceRegistry& registry, RegistrationService& registration,
                           ResolverService& resolver, PushServer& push, std::chrono::milliseconds period)
    : m_log(log), m_registry(registry), m_registration(registration), m_resolver(resolver), m_push(push),
      m_period(period) {}

// Destroying a std::thread that is still joinable would terminate the process. A running watcher
// also does its last poll here, so the services and the log must still be alive.
EventWatcher::~EventWatcher() { stop(); }

void EventWatcher::start() {
    if (m_thread.joinable()) return;
    // No thread is running at this point, so the flag needs no lock. What earlier polls remembered
    // stays, so a restart does not report it again.
    m_stopping = false;
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            // The mutex guards m_stopping, not the comparison state, and is released during the
            // poll so that stop() can set the flag without waiting for it.
            lock.unlock();
            poll();
            lock.lock();
            // The predicate is tested before sleeping, so a stop() that arrived during poll() ends
            // the loop at once, although its notification found nobody waiting.
            m_wake.wait_for(lock, m_period, [this] { return m_stopping; });
        }
    });
}

void EventWatcher::stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // The thread is gone, so this call has the unlocked comparison state to itself and catches
    // what changed after the thread's last look.
    poll();
}

void EventWatcher::poll() {
    for (const DeviceRecord& record : m_registry.all()) {
        // insert().second is false for a known user, so a user id is reported once, with the
        // values its record had at that first look.
        if (!m_knownUsers.insert(record.userId).second) continue;
        Json::Value fields(Json::objectValue);
        fields["userId"] = record.userId;
        fields["deviceId"] = record.deviceId;
        fields["appId"] = record.appId;
        fields["packageName"] = record.packageName;
        fields["model"] = record.model;
        m_log.write("device.registered", fields);
    }
    const std::size_t registrations = m_registration.requestCount();
    // Totals are compared, not single requests: a step from 2 to 5 between two polls writes one
    // event, with "requests" 5 and the details of the last request.
    if (registrations != m_registrationRequests) {
        m_registrationRequests = registrations;
        const HttpRequestInfo last = m_registration.lastRequest();
        Json::Value fields(Json::objectValue);
        fields["method"] = last.method;
        fields["path"] = pathOf(last.target);
        fields["requests"] = static_cast<Json::UInt64>(registrations);
        m_log.write("registration.request", fields);
    }
    const std::size_t resolves = m_resolver.requestCount();
    if (resolves != m_resolverRequests) {
        m_resolverRequests = resolves;
        Json::Value fields(Json::objectValue);
        fields["target"] = m_resolver.lastRequest().target;
        fields["requests"] = static_cast<Json::UInt64>(resolves);
        m_log.write("resolver.request", fields);
    }
    pollConnections();
    pollDevices();
}

void EventWatcher::pollConnections() {
    // By the count of accepted ones: a connection that closed between two
    // polls may be one whose record is no longer kept.
    for (const int accepted = m_push.acceptedConnections(); m_nextConnection <= accepted;) {
        Json::Value fields(Json::objectValue);
        fields["connection"] = m_nextConnection;
        m_log.write("connection.accepted", fields);
        // A blank record stands for "nothing seen yet". The loop below then compares against it in
        // this same poll, so a connection that has already logged in or closed still gets those
        // events, after its connection.accepted.
        m_openConnections[m_nextConnection] = ConnectionRecord();
        m_openConnections[m_nextConnection].id = m_nextConnection;
        ++m_nextConnection;
    }
    for (auto it = m_openConnections.begin(); it != m_openConnections.end();) {
        const ConnectionRecord before = it->second;
        const auto now = m_push.connection(it->first);
        if (!now) {
            // Only the records of closed connections are dropped.
            Json::Value fields(Json::objectValue);
            fields["connection"] = it->first;
            m_log.write("connection.closed", fields);
            it = m_openConnections.erase(it);
            continue;
        }
        Json::Value fields(Json::objectValue);
        fields["connection"] = now->id;
        if (!now->userId.empty()) fields["userId"] = now->userId;
        if (now->bindSeen && !before.bindSeen) {
            // Each event with extra members works on its own copy, so "resource" or "reason" does
            // not leak into the events written after it.
            Json::Value attempt = fields;
            attempt["resource"] = now->resource;
            attempt["credentialsOk"] = now->credentialsOk;
            if (!now->refusalReason.empty()) attempt["reason"] = now->refusalReason;
            m_log.write("login.attempt", attempt);
        }
        if (now->loggedIn && !before.loggedIn) m_log.write("login.accepted", fields);
        if (!now->readError.empty() && before.readError.empty()) {
            Json::Value bad = fields;
            bad["reason"] = now->readError;
            m_log.write("connection.badInput", bad);
        }
        // Several pings between two polls make one event carrying the running total: from 2 to 5
        // writes a single "ping" with 5.
        if (now->pings > before.pings) {
            Json::Value ping = fields;
            ping["pings"] = now->pings;
            m_log.write("ping", ping);
        }
        for (std::size_t i = before.actionErrors.size(); i < now->actionErrors.size(); ++i) {
            Json::Value bad = fields;
            bad["reason"] = now->actionErrors[i];
            m_log.write("action.rejected", bad);
        }
        // Tested last, so that whatever else this look found is logged before the connection's
        // closing event. Erasing the entry keeps it from being read again.
        if (now->closed) {
            m_log.write("connection.closed", fields);
            it = m_openConnections.erase(it);
            continue;
        }
        // Keep only what the next comparison reads; the byte logs can be long.
        ConnectionRecord kept;
        kept.id = now->id;
        kept.bindSeen = now->bindSeen;
        kept.loggedIn = now->loggedIn;
        kept.readError = now->readError;
        kept.pings = now->pings;
        kept.actionErrors = now->actionErrors;
        it->second = std::move(kept);
        ++it;
    }
}

void EventWatcher::pollDevices() {
    for (const DeviceState& now : m_push.devices()) {
        // A user seen for the first time gets an empty state here, so everything the device
        // already has is reported as new.
        DeviceState& before = m_devices[now.userId];
        Json::Value base(Json::objectValue);
        base["userId"] = now.userId;
        auto each = [&](const char* event, const char* field, const std::vector<std::string>& items) {
            for (const auto& item : items) {
                Json::Value fields = base;
                fields[field] = item;
                m_log.write(event, fields);
            }
        };
        // The list is compared by length alone: with 3 actions seen before and 5 now, items 3 and
        // 4 are logged.
        for (std::size_t i = before.received.size(); i < now.received.size(); ++i) {
            Json::Value fields = base;
            fields["action"] = now.received[i].action;
            fields["name"] = actionName(now.received[i].action);
            m_log.write("action.received", fields);
        }
        // A change from one non-empty regId to another also lands here, without an
        // app.unregistered in between.
        if (!now.regId.empty() && now.regId != before.regId) {
            Json::Value fields = base;
            fields["appId"] = now.appId;
            fields["regId"] = now.regId;
            m_log.write("app.registered", fields);
        }
        if (now.regId.empty() && !before.regId.empty()) m_log.write("app.unregistered", base);
        each("topic.subscribed", "topic", added(before.topics, now.topics));
        each("topic.unsubscribed", "topic", added(now.topics, before.topics));
        each("alias.set", "alias", added(before.aliases, now.aliases));
        each("alias.unset", "alias", added(now.aliases, before.aliases));
        each("message.delivered", "messageId", added(before.delivered, now.delivered));
        each("message.acked", "messageId", added(before.acked, now.acked));
        // An empty before.userId marks a first look, so a device first seen offline gets no
        // device.offline. A drop and reconnect between two polls looks connected both times and
        // writes nothing.
        if (now.connected != before.connected && !(now.connected == false && before.userId.empty())) {
            Json::Value fields = base;
            // Going offline is reported with the connection remembered from the previous look, the
            // one that was lost.
            fields["connection"] = now.connected ? now.connectionId : before.connectionId;
            m_log.write(now.connected ? "device.online" : "device.offline", fields);
        }
        before = now;
        // Only the number of received actions matters to the next poll, so their contents are
        // dropped and blank entries keep the length.
        before.received.clear();
        before.received.resize(now.received.size());
    }
}

}  // namespace emulator
