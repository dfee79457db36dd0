// The reconnect policy against the local push service: a healthy stream
// heals the delay, reconnectNow cuts a pending delay short, and the state
// query says what the session does and will do.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/io_wait.h"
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
        emulator::DeviceRecord record;
        record.userId = kUser;
        record.token = "0123456789abcdef0123456789abcdef";
        record.security = "c2Vzc2lvbi1zZWNyZXQtMTI=";
        record.deviceId = m_app.m_deviceId;
        record.appId = m_app.m_appId;
        record.appToken = m_app.m_appToken;
        record.appVersion = m_app.m_appVersion;
        record.packageName = m_app.m_packageName;
        record.model = m_app.m_model;
        m_service.registry().add(record);
        m_login.m_userId = record.userId;
        m_login.m_token = record.token;
        m_login.m_security = record.security;
        m_login.m_resource = "pcR3cN1";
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

}  // namespace
