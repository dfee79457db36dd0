// The reconnect policy against the local push service: a healthy stream
// heals the delay, reconnectNow cuts a pending delay short, and the state
// query says what the session does and will do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/io_wait.h"
#include "support/known_device.h"
#include "support/local_service.h"

namespace {

using namespace std::chrono_literals;
using emulator::Fault;
using emulator::PushScript;
using testsupport::Event;
using testsupport::kPatience;
using testsupport::LocalService;

const char* const kUser = "1000052";

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        m_login = pushtest::addKnownDevice(m_service, kUser, m_app, "pcR3cN1");
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
    }
    void TearDown() override {
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        EXPECT_TRUE(testsupport::drainIo());
    }

    static void setUnit(std::int64_t unitMs) {
        LocalService::tune([unitMs](tarvo::PushSettings& s) { s.m_reconnectUnitMs = unitMs; });
    }
    void login() { m_client->login(m_app, m_login, tarvo::PushRegInfo()); }
    Event connection(std::size_t nth, std::chrono::milliseconds limit = kPatience) {
        return m_handler.waitFor("connection", nth, limit);
    }
    emulator::PushServer& server() { return m_service.push(); }
    // Until the newest connection has answered a ping: the stream lived
    // through one keep-alive interval.
    bool livedThroughAPing() {
        const int id = server().acceptedConnections();
        return server().waitFor(
            [&] {
                auto record = server().connection(id);
                return record && record->pings > 0;
            },
            kPatience);
    }
    // An early transport loss (the server closes after the stream header),
    // then a login that waits for the grown delay and logs in.
    void growTheDelayAndLogIn(std::size_t& events) {
        PushScript closing;
        closing.closeAfterHeader = true;
        server().scriptNextConnection(closing);
        login();
        const Event lost = connection(++events);
        ASSERT_EQ(lost.a, 0);
        ASSERT_EQ(lost.b, tarvo::NetworkError);
        login();
        const Event connected = connection(++events);
        ASSERT_EQ(connected.a, 1);
    }

    LocalService m_service;
    testsupport::RecordingHandler m_handler;
    const tarvo::PushAppInfo m_app = LocalService::app();
    tarvo::PushLoginInfo m_login;
    tarvo::PushClient* m_client = nullptr;
};

TEST_F(Reconnect, KickAfterAHealthyStreamReconnectsAtOnce) {
    LocalService::tune([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 20;
        s.m_keepAliveMs = 200;
    });
    std::size_t events = 0;
    growTheDelayAndLogIn(events);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(livedThroughAPing());

    // One step is long now: the grown delay (ten steps) would outlast the
    // wait for the reconnection below.
    setUnit(5000);
    ASSERT_TRUE(server().trigger(kUser, Fault::Conflict));
    const Event kicked = connection(++events);
    ASSERT_EQ(kicked.a, 0);
    EXPECT_EQ(kicked.b, tarvo::Disconnected);
    login();
    const Event again = connection(++events, 25s);
    EXPECT_EQ(again.a, 1);
}

TEST_F(Reconnect, TransportLossAfterAHealthyStreamStartsAgainAtTheFirstStep) {
    LocalService::tune([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 20;
        s.m_keepAliveMs = 200;
    });
    std::size_t events = 0;
    growTheDelayAndLogIn(events);
    if (HasFatalFailure()) return;
    // A second early loss: the delay is at 20 steps.
    ASSERT_TRUE(server().trigger(kUser, Fault::Close));
    ASSERT_EQ(connection(++events).b, tarvo::NetworkError);
    login();
    ASSERT_EQ(connection(++events).a, 1);
    ASSERT_TRUE(livedThroughAPing());

    setUnit(1000);
    ASSERT_TRUE(server().trigger(kUser, Fault::Close));
    ASSERT_EQ(connection(++events).b, tarvo::NetworkError);
    const tarvo::PushConnectionInfo info = tarvo::pushControl(m_client)->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateWaiting);
    EXPECT_EQ(info.m_lastLoss, "closed by the server");
    // The first step (10), not the doubled 40.
    EXPECT_EQ(info.m_nextAttemptMs, 10 * 1000);
}

TEST_F(Reconnect, ConnectionInfoAndReconnectNowFollowTheSession) {
    tarvo::PushControl* control = tarvo::pushControl(m_client);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(tarvo::pushControl(nullptr), nullptr);
    tarvo::PushConnectionInfo info = control->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateIdle);
    EXPECT_EQ(info.m_lastLoss, "");
    EXPECT_EQ(info.m_nextAttemptMs, -1);

    std::size_t events = 0;
    login();
    ASSERT_EQ(connection(++events).a, 1);
    info = control->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateOnline);
    EXPECT_EQ(info.m_nextAttemptMs, -1);

    // An early kick: the next login waits the first step, ten long units,
    // which outlast the wait for the reconnection below.
    setUnit(5000);
    ASSERT_TRUE(server().trigger(kUser, Fault::Conflict));
    ASSERT_EQ(connection(++events).b, tarvo::Disconnected);
    info = control->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateWaiting);
    EXPECT_EQ(info.m_lastLoss, "stream error (conflict)");
    EXPECT_EQ(info.m_nextAttemptMs, 10 * 5000);
    login();
    info = control->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateWaiting);
    EXPECT_GT(info.m_nextAttemptMs, 0);
    EXPECT_LE(info.m_nextAttemptMs, 10 * 5000);
    control->reconnectNow();
    const Event again = connection(++events, 25s);
    ASSERT_EQ(again.a, 1);
    EXPECT_EQ(control->connectionInfo().m_state, tarvo::PushStateOnline);

    // The multi-login warning is a kick; after it, reconnectNow makes the
    // host's next login connect at once although the delay grew to 20 steps.
    ASSERT_TRUE(server().trigger(kUser, Fault::MultiLoginWarning));
    ASSERT_EQ(connection(++events).b, tarvo::Disconnected);
    info = control->connectionInfo();
    EXPECT_EQ(info.m_lastLoss, "kick");
    EXPECT_EQ(info.m_nextAttemptMs, 20 * 5000);
    control->reconnectNow();
    EXPECT_EQ(control->connectionInfo().m_nextAttemptMs, 0);
    login();
    ASSERT_EQ(connection(++events, 25s).a, 1);

    // Online, reconnectNow starts nothing: the stream stays the only one up
    // to the logout that ends it.
    const int accepted = server().acceptedConnections();
    control->reconnectNow();
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_EQ(control->connectionInfo().m_state, tarvo::PushStateOnline);
    m_client->logout();
    ASSERT_EQ(connection(++events).a, 0);
    info = control->connectionInfo();
    EXPECT_EQ(info.m_state, tarvo::PushStateIdle);
    EXPECT_EQ(info.m_lastLoss, "logout");
    EXPECT_EQ(info.m_nextAttemptMs, -1);

    // Logged out, it starts nothing either: the next login's connection is
    // the only new one.
    control->reconnectNow();
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_EQ(control->connectionInfo().m_state, tarvo::PushStateIdle);
    login();
    ASSERT_EQ(connection(++events).a, 1);
    EXPECT_EQ(server().acceptedConnections(), accepted + 1);
}

TEST_F(Reconnect, ConcurrentStateQueriesAndReconnectNowWhileTheSessionReconnects) {
    tarvo::PushControl* control = tarvo::pushControl(m_client);
    std::atomic<bool> done{false};
    std::atomic<int> readings{0};
    std::thread host([&] {
        while (!done) {
            const tarvo::PushConnectionInfo info = control->connectionInfo();
            EXPECT_GE(info.m_nextAttemptMs, -1);
            control->reconnectNow();
            ++readings;
        }
    });
    std::size_t events = 0;
    const Fault faults[] = {Fault::Conflict, Fault::Close, Fault::MultiLoginWarning, Fault::StreamError};
    for (const Fault fault : faults) {
        login();
        // reconnectNow from the other thread cuts every wait short.
        ASSERT_EQ(connection(++events).a, 1);
        ASSERT_TRUE(server().trigger(kUser, fault));
        ASSERT_EQ(connection(++events).a, 0);
    }
    m_client->logout();
    done = true;
    host.join();
    EXPECT_GT(readings.load(), 0);
    EXPECT_EQ(control->connectionInfo().m_state, tarvo::PushStateIdle);
}

}  // namespace
