// The fault suite's bench: hosts provisioned as devices, bounded waits, and
// the invariants checked at the end of every session.
#include "faults/fault_bed.h"

#include <algorithm>
#include <set>

#include "payload/crypto.h"

namespace faults {

// Each Recorder override calls the RecordingHandler base first and then passes after() an Event
// built from the same arguments, so whatever after() runs finds the base already informed. In the
// result callbacks a holds the result and both b and code hold the error code; this one also keeps
// the login info, because checkInvariants() compares its emptiness with the result.
void Recorder::onRegisterDevice(int result, const tarvo::PushError& error, const tarvo::PushLoginInfo& info) {
    RecordingHandler::onRegisterDevice(result, error, info);
    Event e{"registerDevice", result, error.m_code, error.m_code, error.m_message};
    e.login = info;
    after(e);
}
// The fields shift here: a is the connected state, b the result and code the error code. A loss
// with result Timeout therefore arrives as a = 0, b = Timeout, and the checks in connect(),
// finish() and checkInvariants() depend on that layout.
void Recorder::onConnectionChanged(int connected, int result, const tarvo::PushError& error) {
    RecordingHandler::onConnectionChanged(connected, result, error);
    after(Event{"connection", connected, result, error.m_code, error.m_message});
}
void Recorder::onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) {
    RecordingHandler::onRegisterApp(result, error, reg);
    Event e{"registerApp", result, error.m_code, error.m_code, error.m_message};
    e.reg = reg;
    after(e);
}
void Recorder::onUnregisterApp(int result, const tarvo::PushError& error) {
    RecordingHandler::onUnregisterApp(result, error);
    after(Event{"unregisterApp", result, error.m_code, error.m_code, error.m_message});
}
// There is no result to report, so a carries the message type, b and code stay 0 and the text is
// the payload. The whole message is kept as well, since seenIds() needs its id.
void Recorder::onMessage(const tarvo::TarvoMessage& message) {
    RecordingHandler::onMessage(message);
    Event e{"message", message.m_messageType, 0, 0, message.m_payload};
    e.message = message;
    after(e);
}
// For topics and aliases the text field holds the name concerned instead of the error's message,
// so a test can tell which request an event answers.
void Recorder::onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) {
    RecordingHandler::onSubscribe(result, error, topic);
    after(Event{"subscribe", result, error.m_code, error.m_code, topic});
}
void Recorder::onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) {
    RecordingHandler::onUnsubscribe(result, error, topic);
    after(Event{"unsubscribe", result, error.m_code, error.m_code, topic});
}
void Recorder::onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) {
    RecordingHandler::onSetAlias(result, error, alias);
    after(Event{"setAlias", result, error.m_code, error.m_code, alias});
}
void Recorder::onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) {
    RecordingHandler::onUnsetAlias(result, error, alias);
    after(Event{"unsetAlias", result, error.m_code, error.m_code, alias});
}

// Ids come back in the order of the events with repeats kept; checkInvariants() finds a message
// delivered twice by comparing this list's size with that of a set made from it.
std::vector<std::string> Host::seenIds() {
    std::vector<std::string> ids;
    for (const Event& e : handler.events())
        if (e.name == "message") ids.push_back(e.message.m_messageId);
    return ids;
}

std::vector<Event> Host::connectionEvents() {
    std::vector<Event> out;
    for (const Event& e : handler.events())
        if (e.name == "connection") out.push_back(e);
    return out;
}

// Shares m_writtenLock with wasWritten(), so ids can be added on one thread while another looks
// them up.
void Host::addWritten(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(m_writtenLock);
    m_written.insert(ids.begin(), ids.end());
}

bool Host::wasWritten(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_writtenLock);
    return m_written.count(id) != 0;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

FaultBed::FaultBed() {
    // Loss of a default server makes the next login wait 10 units: short here.
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_reconnectUnitMs = 10; });
    // Installed before any client exists; sinkCallsLibrary only names the
    // client it reaches.
    m_diag.m_hook = [this] {
        // Counted before the client pointer is loaded: finish() clears the pointer and then waits
        // for a count of 0, so a hook that still got the old pointer is already in the count.
        // Loading first would let the client be destroyed between the load and its use.
        ++m_sinkCalls;
        if (tarvo::PushClient* client = m_sinkClient.load()) {
            (void)client->isConnected();
            (void)client->topics();
            (void)tarvo::pushSettings();
        }
        --m_sinkCalls;
    };
}

void FaultBed::sinkCallsLibrary(Host& host) { m_sinkClient = host.client; }

void FaultBed::TearDown() {
    // A host whose client is already gone skips finish(), but its recorded events are still
    // checked.
    for (auto& host : m_hosts) {
        if (host->client) finish(*host);
        checkInvariants(*host);
    }
    EXPECT_TRUE(drainIo());
    EXPECT_FALSE(m_diag.containsPrefix("exception on the I/O thread"));
    if (HasFailure()) {
        for (const std::string& line : m_diag.lines()) std::fprintf(stderr, "diagnostic: %s\n", line.c_str());
    }
}

// The host's number makes its identity unique: the first gets user "400001", device
// "fault-device-1" and resource "pcF1x9q". The server's record and the client's login are filled
// from the same values, so the two sides agree on the credentials.
Host& FaultBed::addHost() {
    const std::string n = std::to_string(m_hosts.size() + 1);
    auto host = std::make_unique<Host>();
    host->user = "40000" + n;
    host->app = testsupport::LocalService::app("fault-device-" + n);
    emulator::DeviceRecord record;
    record.userId = host->user;
    record.token = "token-of-device-" + n;
    record.security = tarvo::base64Encode("security-secret-" + n);
    record.deviceId = host->app.m_deviceId;
    record.appId = host->app.m_appId;
    record.appToken = host->app.m_appToken;
    record.appVersion = host->app.m_appVersion;
    record.packageName = host->app.m_packageName;
    record.model = host->app.m_model;
    m_service.registry().add(record);
    host->login.m_userId = record.userId;
    host->login.m_token = record.token;
    host->login.m_security = record.security;
    host->login.m_resource = "pcF" + n + "x9q";
    host->client = tarvo::createPushClient();
    host->client->setHandler(&host->handler);
    // The vector holds pointers, so the returned reference and the handler address given to the
    // client stay valid when more hosts are added.
    m_hosts.push_back(std::move(host));
    return *m_hosts.back();
}

// `seen` is the number of connection events before the action under test; with 2 seen, this waits
// for the third. An event with an empty name means that none came in time.
Event FaultBed::nextConnection(Host& host, std::size_t seen, std::chrono::milliseconds limit) {
    return host.handler.waitFor("connection", seen + 1, limit);
}

Event FaultBed::login(Host& host) {
    // Counted before the call, because the report may arrive before login() returns; counting
    // afterwards could miss it and wait for one more.
    const std::size_t seen = host.handler.count("connection");
    host.client->login(host.app, host.login, host.reg);
    return nextConnection(host, seen);
}

bool FaultBed::registerApp(Host& host) {
    const std::size_t seen = host.handler.count("registerApp");
    host.client->registerApp(nullptr);
    const Event done = host.handler.waitFor("registerApp", seen + 1);
    // Success with an empty registration counts as failure, since later logins pass host.reg on.
    if (done.a != tarvo::Success || done.reg.empty()) return false;
    host.reg = done.reg;
    return true;
}

bool FaultBed::connect(Host& host) {
    const Event connected = login(host);
    if (connected.name.empty() || connected.a != 1) return false;
    // The app is registered on the first connect; later ones reuse the stored registration.
    return !host.reg.empty() || registerApp(host);
}

std::vector<std::string> FaultBed::push(Host& host, int count, const std::string& tag) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const emulator::SendReport report =
            server().sendMessage(emulator::DeliveryTarget::user(host.user), tag + "-" + std::to_string(i));
        // A message that reached no user is left out, so the result can be shorter than `count`,
        // and waiting for these ids does not wait for something never sent.
        if (!report.userIds.empty()) ids.push_back(report.messageId);
    }
    host.addWritten(ids);
    return ids;
}

// Extra messages and a different order do not matter, and an empty id list succeeds at once.
bool FaultBed::waitSeen(Host& host, const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            const std::vector<std::string> seen = host.seenIds();
            return std::all_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return contains(seen, id); });
        },
        limit);
}

bool FaultBed::waitAcked(Host& host, const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
    return server().waitFor(
        [&] {
            const auto device = server().device(host.user);
            // A device the server does not know yet counts as not acknowledged, so the wait goes
            // on.
            if (!device) return false;
            return std::all_of(ids.begin(), ids.end(),
                               [&](const std::string& id) { return contains(device->acked, id); });
        },
        limit);
}

bool FaultBed::waitAllClosed(Host& host, std::chrono::milliseconds limit) {
    return server().waitFor(
        [&] {
            // Streams of other users are ignored, and a user without any connection counts as
            // closed.
            for (const emulator::ConnectionRecord& record : server().connections())
                if (record.userId == host.user && !record.closed) return false;
            return true;
        },
        limit);
}

void FaultBed::checkInvariants(Host& host) {
    SCOPED_TRACE("host " + host.user);
    // Starts as disconnected. The sequence 1, 0, 0, 1 passes, since a failed attempt may follow a
    // loss; 1, 1 fails.
    int previous = 0;
    for (const Event& e : host.handler.events()) {
        if (e.name == "connection") {
            if (e.a == 1) {
                EXPECT_EQ(e.b, tarvo::Success);
                EXPECT_EQ(previous, 0) << "connected reported twice in a row";
            } else {
                EXPECT_EQ(e.a, 0);
                const std::set<int> results{tarvo::Success, tarvo::AuthFailed, tarvo::NetworkError,
                                            tarvo::Timeout, tarvo::Disconnected};
                EXPECT_TRUE(results.count(e.b)) << "loss result " << e.b;
                // Only a transport error carries a code.
                const bool transport = e.b == tarvo::NetworkError || e.b == tarvo::Timeout;
                // Checked both ways: NetworkError with code 0 fails, and so does Disconnected with
                // a nonzero code.
                EXPECT_EQ(e.code != 0, transport) << "loss " << e.b << " with code " << e.code;
            }
            previous = e.a;
        } else if (e.name == "registerDevice") {
            const std::set<int> results{0, 1, 6, 7, 8, 10, 11};
            EXPECT_TRUE(results.count(e.a)) << "registration result " << e.a;
            // Login info must be present on success and absent on any other result.
            EXPECT_EQ(e.login.empty(), e.a != tarvo::Success);
        } else if (e.name == "unregisterApp") {
            EXPECT_TRUE(e.a == 0 || e.a == 3 || e.a == 11) << e.a;
        } else if (e.name != "message") {
            EXPECT_TRUE(e.a == 0 || e.a == 11) << e.name << " result " << e.a;
        }
    }
    const std::vector<std::string> seen = host.seenIds();
    const std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a message was passed to the host twice";
    const auto device = server().device(host.user);
    // Stops here without a device record, because the loop below reads its delivery history.
    ASSERT_TRUE(device.has_value());
    // Every id the host saw was written to it: by push(), which keeps them
    // all, by the test itself, or else within the server's history. That
    // history keeps only the newest writes, and the host need not have seen
    // each of them (a kicked stream loses what is on its way), so no count
    // of the host's newest ids says which of them the history still holds.
    for (const std::string& id : seen) {
        EXPECT_TRUE(host.wasWritten(id) || contains(host.handWritten, id) || contains(device->delivered, id))
            << id << " never written";
    }
}

void FaultBed::finish(Host& host) {
    SCOPED_TRACE("finishing host " + host.user);
    const std::vector<Event> reports = host.connectionEvents();
    // Logout is tried only if the last report was a connect; otherwise there is no stream whose
    // loss could be awaited. The size of the snapshot is the baseline for that wait.
    if (!reports.empty() && reports.back().a == 1) {
        host.client->logout();
        const Event lost = nextConnection(host, reports.size());
        EXPECT_EQ(lost.a, 0);
        EXPECT_EQ(lost.b, tarvo::Disconnected);
    }
    if (m_sinkClient.load() == host.client) {
        // Must come before the client is destroyed: clearing stops new hook calls from reaching
        // it, and the wait lets those under way return. A hook aimed at another host's client is
        // left alone.
        m_sinkClient = nullptr;
        EXPECT_TRUE(eventually([&] { return m_sinkCalls.load() == 0; }));
    }
    // The handler stays installed: the deletion itself must silence it.
    tarvo::destroyPushClient(&host.client);
    ASSERT_TRUE(drainIo(1));
    // The baseline is taken after a first drain. The server's view of the closed streams and a
    // second drain then give late work time to show up, and one more event of any kind fails the
    // comparison.
    const std::size_t heard = host.handler.events().size();
    EXPECT_TRUE(waitAllClosed(host));
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(host.handler.events().size(), heard) << "a callback after the deletion";
}

}  // namespace faults
