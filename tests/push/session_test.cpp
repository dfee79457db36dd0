// The push session against the local push service: what each loss reports,
// the reconnect delay, silent retries on resolved servers, logout, client
// replacement, destruction with work pending, and a host that drives the
// session from its callbacks and from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/transfer_pool.h"
#include "net/connection.h"
#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using emulator::Fault;
using emulator::LoginAnswer;
using emulator::PushScript;
using testsupport::Event;
using testsupport::LocalService;

using testsupport::drainIo;
using testsupport::eventually;
using testsupport::ioTimerFired;
using testsupport::kPatience;
using testsupport::onIoThread;

const char* const kUser = "1000042";
// A second device, whose logins order the test after what went before.
const char* const kProbeUser = "1000043";

using testsupport::closedPort;

PushScript closingAfterHeader() {
    PushScript script;
    script.closeAfterHeader = true;
    return script;
}

// Records every callback and then, on the I/O thread, runs the test's hook.
class HookedHandler : public testsupport::RecordingHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        RecordingHandler::onRegisterDevice(result, error, info);
        if (m_hook) m_hook("registerDevice", result);
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        RecordingHandler::onConnectionChanged(connected, result, error);
        if (m_hook) m_hook("connection", connected);
    }
    // Set before the first call that can report.
    std::function<void(const std::string& name, int first)> m_hook;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        m_login = addDevice(kUser, m_app);
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
    }

    // A device of `user` in the registry; the login records that go with it.
    tarvo::PushLoginInfo addDevice(const std::string& user, const tarvo::PushAppInfo& app) {
        return pushtest::addKnownDevice(m_service, user, app, "pcQ7zK2");
    }

    // Logs a client of another device in and out. Its connect task is queued
    // after every task queued before this call, and each step of a
    // connection attempt keeps that order up to the server's accept: once
    // the probe has its first report (logged in, or lost where the server's
    // script ends every stream), the server has seen any attempt that was
    // under way when the probe started. False when no report came.
    bool probeReachesServer() {
        const tarvo::PushAppInfo app = LocalService::app("probe-device");
        if (!m_probeAdded) m_probeLogin = addDevice(kProbeUser, app);
        m_probeAdded = true;
        testsupport::RecordingHandler handler;
        tarvo::PushClient* probe = tarvo::createPushClient();
        probe->setHandler(&handler);
        probe->login(app, m_probeLogin, tarvo::PushRegInfo());
        const bool reported = !handler.waitFor("connection", 1, kPatience).name.empty();
        probe->setHandler(nullptr);
        probe->logout();
        tarvo::destroyPushClient(&probe);
        return reported && drainIo();
    }

    void TearDown() override {
        if (m_client) {
            m_client->setHandler(nullptr);
            tarvo::destroyPushClient(&m_client);
        }
        EXPECT_TRUE(drainIo());
    }

    static void setUnit(std::int64_t unitMs) {
        LocalService::tune([unitMs](tarvo::PushSettings& s) { s.m_reconnectUnitMs = unitMs; });
    }
    void login() { m_client->login(m_app, m_login, tarvo::PushRegInfo()); }
    Event connectionEvent(std::size_t nth, std::chrono::milliseconds limit = kPatience) {
        return m_handler.waitFor("connection", nth, limit);
    }
    emulator::PushServer& server() { return m_service.push(); }
    std::size_t serverConnections() { return server().connections().size(); }
    bool waitForConnections(std::size_t count) {
        return server().waitFor([&] { return serverConnections() >= count; }, kPatience);
    }
    bool waitForClosed(int id) {
        return server().waitFor(
            [&] {
                auto record = server().connection(id);
                return record && record->closed;
            },
            kPatience);
    }

    LocalService m_service;
    HookedHandler m_handler;
    const tarvo::PushAppInfo m_app = LocalService::app();
    tarvo::PushLoginInfo m_login;
    tarvo::PushClient* m_client = nullptr;
    bool m_probeAdded = false;
    tarvo::PushLoginInfo m_probeLogin;
};

TEST_F(Session, ConnectedOnlyOnceLoggedIn) {
    // The first connection's script is fixed at accept: it never answers,
    // however long it stays open while the next login resolves.
    PushScript silent;
    silent.answer = LoginAnswer::Silence;
    server().scriptNextConnection(silent);
    login();
    ASSERT_TRUE(server().waitFor(
        [&] {
            auto record = server().connection(1);
            return record && record->bindSeen;
        },
        kPatience));
    EXPECT_FALSE(m_client->isConnected());

    bool connectedInCallback = false;
    m_handler.m_onConnection = [&](int connected) {
        if (connected == 1) connectedInCallback = m_client->isConnected();
    };
    login();
    const Event connected = connectionEvent(1);
    ASSERT_EQ(connected.a, 1);
    EXPECT_EQ(connected.b, tarvo::Success);
    EXPECT_EQ(connected.code, 0);
    EXPECT_EQ(connected.text, "");
    EXPECT_TRUE(connectedInCallback);
    EXPECT_TRUE(m_client->isConnected());
    // The silent attempt was replaced without a report of its own.
    ASSERT_TRUE(waitForClosed(1));
    EXPECT_EQ(m_handler.count("connection"), 1u);
}

// One way of losing (or never getting) the stream, and what it reports.
struct LossCase {
    const char* name;
    LoginAnswer answer;
    std::optional<Fault> fault;  // provoked once logged in
    bool logout;                 // the host logs out once logged in
    bool refused;                // the resolved address refuses connections
    int result;
    int code;
    std::string message;
    bool delayGrows;
    std::string raw = std::string();  // written to the logged-in client
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class SessionLoss : public Session, public ::testing::WithParamInterface<LossCase> {};

TEST_P(SessionLoss, ReportsItsResultAndKeepsOrGrowsTheDelay) {
    const LossCase& c = GetParam();
    // One delay step is long: a grown delay (ten steps) cannot pass within
    // the wait for a reconnection that comes at once.
    setUnit(3000);
    if (c.refused) m_service.resolver().setPushServers({"127.0.0.1:" + closedPort()});
    PushScript script;
    script.answer = c.answer;
    server().setScript(kUser, script);

    login();
    std::size_t events = 0;
    if (c.answer == LoginAnswer::BindResult && !c.refused) {
        const Event connected = connectionEvent(++events);
        ASSERT_EQ(connected.a, 1);
        if (c.fault) {
            ASSERT_TRUE(server().trigger(kUser, *c.fault));
        }
        if (!c.raw.empty()) {
            ASSERT_TRUE(server().send(kUser, c.raw));
        }
        if (c.logout) m_client->logout();
    }
    const Event lost = connectionEvent(++events);
    ASSERT_EQ(lost.name, "connection");
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, c.result);
    EXPECT_EQ(lost.code, c.code);
    EXPECT_EQ(lost.text, c.message);
    // The client counts as disconnected once the report has returned.
    EXPECT_TRUE(eventually([&] { return !m_client->isConnected(); }));
    if (!c.refused) {
        EXPECT_TRUE(waitForClosed(1));
    }

    server().clearScript(kUser);
    const std::size_t before = serverConnections();
    if (c.delayGrows) {
        // The attempt waits for the grown delay of ten steps, then goes on
        // (after a refusing resolved address, to the default host): it logs
        // in no earlier than that, as a timer never fires early.
        const auto unit = 100ms;
        setUnit(unit.count());
        const auto armed = Clock::now();
        login();
        const Event again = connectionEvent(++events);
        EXPECT_GE(Clock::now() - armed, 10 * unit);
        EXPECT_EQ(again.a, 1);
        EXPECT_EQ(serverConnections(), before + 1);
    } else {
        login();
        const Event again = connectionEvent(++events, 20s);
        EXPECT_EQ(again.a, 1);
        EXPECT_EQ(again.b, tarvo::Success);
    }
}

const boost::system::error_code kEof = boost::asio::error::eof;
const boost::system::error_code kRefused = boost::asio::error::connection_refused;

INSTANTIATE_TEST_SUITE_P(
    Losses, SessionLoss,
    ::testing::Values(LossCase{"RefusedLogin", LoginAnswer::Failure, std::nullopt, false, false,
                               tarvo::AuthFailed, 0, "", true},
                      LossCase{"BindError", LoginAnswer::BindError, std::nullopt, false, false,
                               tarvo::AuthFailed, 0, "", true},
                      LossCase{"StreamError", LoginAnswer::BindResult, Fault::StreamError, false, false,
                               tarvo::Disconnected, 0, "", true},
                      LossCase{"Conflict", LoginAnswer::BindResult, Fault::Conflict, false, false,
                               tarvo::Disconnected, 0, "", true},
                      LossCase{"MultiLoginKick", LoginAnswer::BindResult, Fault::MultiLoginWarning, false,
                               false, tarvo::Disconnected, 0, "", true},
                      LossCase{"BadXml", LoginAnswer::BindResult, std::nullopt, false, false,
                               tarvo::Disconnected, 0, "", true, "<a></b>"},
                      LossCase{"Logout", LoginAnswer::BindResult, std::nullopt, true, false,
                               tarvo::Disconnected, 0, "", false},
                      LossCase{"ServerCloses", LoginAnswer::BindResult, Fault::Close, false, false,
                               tarvo::NetworkError, kEof.value(), kEof.message(), true},
                      LossCase{"ConnectionRefused", LoginAnswer::BindResult, std::nullopt, false, true,
                               tarvo::NetworkError, kRefused.value(), kRefused.message(), true}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(Session, DefaultServerFailuresGrowTheDelayUpToItsLimit) {
    const auto unit = 50ms;
    LocalService::tune([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 50;
        s.m_reconnectMaxDelay = 40;
    });
    server().setDefaultScript(closingAfterHeader());

    // The host logs in again after each loss. Each attempt waits for its
    // delay: its loss comes no earlier (a timer never fires early), and it
    // has reached the server once a timer armed after its own and one unit
    // longer has fired and a probe's connection, which follows it, is there.
    std::size_t connections = 0;
    const auto attempt = [&](std::size_t nth, int delay) {
        SCOPED_TRACE("attempt " + std::to_string(nth) + ", delay " + std::to_string(delay));
        const auto start = Clock::now();
        login();
        ASSERT_TRUE(ioTimerFired((delay + 1) * unit));
        ASSERT_TRUE(probeReachesServer());
        connections += 2;
        EXPECT_EQ(serverConnections(), connections);
        const Event lost = connectionEvent(nth);
        ASSERT_EQ(lost.a, 0);
        ASSERT_EQ(lost.b, tarvo::NetworkError);
        EXPECT_GE(Clock::now() - start, delay * unit);
    };
    const int delays[] = {0, 10, 20, 40, 40};  // the last held at the limit
    for (std::size_t i = 1; i <= 5; ++i) {
        attempt(i, delays[i - 1]);
        if (HasFatalFailure()) return;
    }

    // logout sets the delay back: the next login tries at once.
    m_client->logout();
    attempt(6, 0);
}

TEST_F(Session, ResolvedServerFailureRetriesAtOnceWithoutReport) {
    // A grown delay (ten steps) would outlast the waits below.
    setUnit(3000);
    // The resolver names the server differently from the default host.
    m_service.resolver().setPushServers({"localhost:" + std::to_string(server().port())});
    server().scriptNextConnection(closingAfterHeader());

    login();
    const Event connected = connectionEvent(1, 20s);
    ASSERT_EQ(connected.a, 1);
    ASSERT_EQ(serverConnections(), 2u);
    EXPECT_EQ(server().connection(1)->header.attribute("host"), "localhost");
    EXPECT_EQ(server().connection(2)->header.attribute("host"), "127.0.0.1");
    EXPECT_TRUE(server().connection(2)->loggedIn);

    // The delay did not grow: another login connects at once.
    login();
    const Event again = connectionEvent(2, 20s);
    EXPECT_EQ(again.a, 1);
    EXPECT_EQ(m_handler.count("connection"), 2u);
}

TEST_F(Session, WithoutHandlerFailuresNeitherGrowTheDelayNorReconnect) {
    // A grown delay (ten steps) would outlast the wait for the last login.
    setUnit(3000);
    m_client->setHandler(nullptr);
    m_service.resolver().setPushServers({"localhost:" + std::to_string(server().port())});
    // The client's state turns Disconnected only after the session has heard
    // of the loss, so waiting for it orders the test after that.
    auto waitConnected = [&](bool connected) {
        return eventually([&] { return m_client->isConnected() == connected; });
    };

    // A loss on the resolved server: with a handler it would retry at once.
    login();
    ASSERT_TRUE(waitConnected(true));
    EXPECT_EQ(server().connection(1)->header.attribute("host"), "localhost");
    ASSERT_TRUE(server().trigger(kUser, Fault::Close));
    ASSERT_TRUE(waitConnected(false));
    // A retry would have been queued before the state changed; the logins
    // below come after it, and the count at the end would show it.
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(serverConnections(), 1u);

    // A loss on the default server: with a handler the delay would grow.
    login();
    ASSERT_TRUE(waitConnected(true));
    EXPECT_EQ(server().connection(2)->header.attribute("host"), "127.0.0.1");
    ASSERT_TRUE(server().trigger(kUser, Fault::Close));
    ASSERT_TRUE(waitConnected(false));

    m_client->setHandler(&m_handler);
    login();
    const Event connected = connectionEvent(1, 20s);
    EXPECT_EQ(connected.a, 1);
    EXPECT_EQ(m_handler.count("connection"), 1u);
    EXPECT_EQ(serverConnections(), 3u);
}

TEST_F(Session, LogoutDuringTheDelayCancelsTheAttempt) {
    const auto unit = 500ms;
    setUnit(500);
    server().scriptNextConnection(closingAfterHeader());
    login();
    ASSERT_EQ(connectionEvent(1).b, tarvo::NetworkError);

    login();  // waits ten units
    m_client->logout();
    login();  // at once
    const Event connected = connectionEvent(2, 10 * unit);
    EXPECT_EQ(connected.a, 1);

    // The cancelled attempt never comes: not by the time a timer armed after
    // it, and as long, has fired, nor before a later login reaches the server.
    ASSERT_TRUE(ioTimerFired(10 * unit));
    ASSERT_TRUE(probeReachesServer());
    EXPECT_EQ(serverConnections(), 3u);
    EXPECT_EQ(m_handler.count("connection"), 2u);
    EXPECT_TRUE(m_client->isConnected());
}

TEST_F(Session, LogoutDuringTheResolverRequestEndsTheAttempt) {
    emulator::ResolverService::Script slowList;
    slowList.delay = 600ms;
    m_service.resolver().script(slowList);
    login();
    ASSERT_TRUE(eventually([&] { return m_service.resolver().requestCount() == 1; }));
    m_client->logout();
    // The request runs on the transfer pool and posts its outcome before the
    // pool counts it done; once that outcome has run, the attempt must not
    // have gone on to the server.
    ASSERT_TRUE(eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(serverConnections(), 0u);
    EXPECT_EQ(m_handler.count("connection"), 0u);
    EXPECT_FALSE(m_client->isConnected());

    // The next login's connection is the first the server sees.
    login();
    EXPECT_EQ(connectionEvent(1).a, 1);
    EXPECT_EQ(serverConnections(), 1u);
}

TEST_F(Session, LoginsInARowReplaceTheClientSilently) {
    // Both logins come from the first report, so no attempt can run between
    // them.
    std::atomic<int> reports{0};
    m_handler.m_hook = [&](const std::string& name, int connected) {
        if (name == "connection" && connected == 1 && reports++ == 0) {
            login();
            login();
        }
    };
    login();
    ASSERT_EQ(connectionEvent(1).a, 1);
    const Event second = connectionEvent(2);
    ASSERT_EQ(second.a, 1);
    // The middle attempt is stopped while it connects: it may end before
    // its connection reaches the server, and never logs in.
    ASSERT_TRUE(eventually([&] {
        const std::size_t n = serverConnections();
        return n >= 2 && server().connection(n)->loggedIn;
    }));
    const std::size_t last = serverConnections();
    EXPECT_LE(last, 3u);
    for (std::size_t i = 1; i < last; ++i) EXPECT_TRUE(waitForClosed(i));
    if (last == 3) {
        EXPECT_FALSE(server().connection(2)->loggedIn);
    }
    // The replaced clients closed their sockets right before reporting their
    // end (the server has seen the closes): those reports have run.
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(m_handler.count("connection"), 2u);
    EXPECT_TRUE(m_client->isConnected());
}

// Loses the first stream on the default server and logs in again, so that
// the delayed-connect timer is armed (ten units).
void armDelayedAttempt(tarvo::PushClient* client, const tarvo::PushAppInfo& app,
                       const tarvo::PushLoginInfo& login, HookedHandler& handler) {
    client->login(app, login, tarvo::PushRegInfo());
    ASSERT_EQ(handler.waitFor("connection").b, tarvo::NetworkError);
    client->login(app, login, tarvo::PushRegInfo());
    ASSERT_TRUE(drainIo());
}

TEST_F(Session, DestroyWithTheDelayedAttemptPending) {
    setUnit(20);
    server().scriptNextConnection(closingAfterHeader());
    armDelayedAttempt(m_client, m_app, m_login, m_handler);
    tarvo::destroyPushClient(&m_client);
    // The attempt's timer would have fired before this longer one, and its
    // connection reached the server before the probe's.
    ASSERT_TRUE(ioTimerFired(10 * 20ms));
    ASSERT_TRUE(probeReachesServer());
    EXPECT_EQ(serverConnections(), 2u);
    EXPECT_EQ(m_handler.count("connection"), 1u);
}

TEST_F(Session, DestroyAfterTheDelayExpiredOnABusyIoThread) {
    setUnit(20);
    server().scriptNextConnection(closingAfterHeader());
    armDelayedAttempt(m_client, m_app, m_login, m_handler);
    // The timer expires while the I/O thread is busy; the deletion is queued
    // before its completion can run.
    // The timer was armed before this task, so it has expired once the task
    // has held the thread for its ten units.
    ASSERT_TRUE(onIoThread([this] {
        std::this_thread::sleep_for(10 * 20ms);
        tarvo::destroyPushClient(&m_client);
    }));
    ASSERT_TRUE(drainIo());
    ASSERT_TRUE(probeReachesServer());
    EXPECT_EQ(serverConnections(), 2u);
    EXPECT_EQ(m_handler.count("connection"), 1u);
}

// Where the host destroys its client from inside a callback.
struct DestroyCase {
    const char* name;
    const char* event;  // the callback that destroys
    int first;          // its result, or connected
    bool loseStream;    // the server closes the stream once logged in
};

void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.name; }

class SessionDestroy : public Session, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(SessionDestroy, FromInsideACallback) {
    const DestroyCase& c = GetParam();
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> done = destroyed->get_future();
    m_handler.m_hook = [&, destroyed](const std::string& name, int first) {
        if (c.loseStream && name == "connection" && first == 1) server().trigger(kUser, Fault::Close);
        if (name == c.event && first == c.first && m_client) {
            tarvo::destroyPushClient(&m_client);
            destroyed->set_value();
        }
    };
    const bool registers = std::string(c.event) == "registerDevice";
    if (registers) {
        m_client->registerDevice(m_app);
    } else {
        login();
    }
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(drainIo());
    const std::size_t reports = m_handler.events().size();
    if (!registers) {
        // The stream's end is reported right after its socket is closed,
        // which the server has seen: the report, had it come, has run.
        EXPECT_TRUE(waitForClosed(1));
    }
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(m_handler.events().size(), reports);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SessionDestroy,
    ::testing::Values(DestroyCase{"RegisterDevice", "registerDevice", tarvo::Success, false},
                      DestroyCase{"Connected", "connection", 1, false},
                      DestroyCase{"Lost", "connection", 0, true}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

TEST_F(Session, HostDrivesTheSessionFromItsCallbacks) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    int logins = 0;
    m_handler.m_hook = [&, finished](const std::string& name, int connected) {
        if (name != "connection") return;
        if (connected == 0) {
            login();
        } else if (++logins == 1) {
            m_client->logout();
        } else {
            tarvo::destroyPushClient(&m_client);
            finished->set_value();
        }
    };
    login();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(drainIo());
    const std::vector<Event> events = m_handler.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].a, 1);
    EXPECT_EQ(events[1].a, 0);
    EXPECT_EQ(events[1].b, tarvo::Disconnected);
    EXPECT_EQ(events[2].a, 1);
    EXPECT_TRUE(waitForClosed(1));
    EXPECT_TRUE(waitForClosed(2));
}

TEST_F(Session, ConcurrentHostCallsWhileTheIoThreadReports) {
    LocalService::tune([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 1;
        s.m_httpTimeoutMs = 2000;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> connectedSeen{0};
    auto host = [&](int seed, const std::function<void(std::mt19937&)>& step) {
        return std::thread([&, seed, step] {
            std::mt19937 random(seed);
            while (!stop) {
                step(random);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 8));
            }
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(host(1, [&](std::mt19937&) { login(); }));
    threads.push_back(host(2, [&](std::mt19937& r) {
        if (r() % 3 == 0) m_client->logout();
    }));
    threads.push_back(host(3, [&](std::mt19937& r) {
        if (m_client->isConnected()) ++connectedSeen;
        if (r() % 20 == 0) m_client->registerDevice(m_app);
    }));
    threads.push_back(host(4, [&](std::mt19937& r) {
        if (r() % 10 == 0) {
            m_client->setHandler(nullptr);
            m_client->setHandler(&m_handler);
        }
    }));
    threads.push_back(host(5, [&](std::mt19937& r) {
        const Fault faults[] = {Fault::Close, Fault::StreamError, Fault::Conflict};
        server().trigger(kUser, faults[r() % 3]);
    }));
    // The threads keep at it until the session has come up and been lost a
    // few times under them.
    const bool busy = eventually([&] { return m_handler.count("connection") >= 6; });
    stop = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(busy) << m_handler.count("connection") << " connection reports";

    m_client->logout();
    ASSERT_TRUE(drainIo());
}

}  // namespace
