// What the host's network and power do to a logged-in client: an address
// that goes away ends the stream at once, its return brings the next login
// without waiting out the delay; a resume probes the stream and cuts a
// pending delay short. The network runs in a namespace of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/host_watch.h"
#include "support/diagnostic_log.h"
#include "support/host_namespace.h"
#include "support/local_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Event;

// Registers a device through the service and returns its login records.
tarvo::PushLoginInfo registered(tarvo::PushClient* client, testsupport::RecordingHandler& handler,
                                const tarvo::PushAppInfo& app) {
    client->registerDevice(app);
    const Event e = handler.waitFor("registerDevice");
    EXPECT_EQ(e.a, tarvo::Success) << e.text;
    return e.login;
}

// Waits for the `n`-th connection event and checks what it says.
void expectConnection(testsupport::RecordingHandler& handler, std::size_t n, int connected, int result) {
    const Event e = handler.waitFor("connection", n, 20s);
    ASSERT_EQ(e.name, "connection") << "connection event " << n << " never came";
    EXPECT_EQ(e.a, connected) << "connection event " << n;
    EXPECT_EQ(e.b, result) << "connection event " << n;
}

// A client logged in to a push server on 192.0.2.1, an address of the test's
// own network namespace that the test takes away and gives back (the other
// services stay on loopback). Made inside the namespace: construct it only
// after enterPrivateNetwork().
class FarServer {
    // First: the services below bind to the address.
    const bool m_addressUp = tarvo::test::run("ip addr add 192.0.2.1/24 dev lo");

public:
    explicit FarServer(const std::function<void(tarvo::PushSettings&)>& tune) {
        EXPECT_TRUE(m_addressUp);
        m_service.resolver().setPushServers({"192.0.2.1:" + std::to_string(m_far.port())});
        testsupport::LocalService::tune([&](tarvo::PushSettings& s) {
            s.m_pushServerHost = "192.0.2.1";
            s.m_pushServerPort = std::to_string(m_far.port());
            tune(s);
        });
        client = tarvo::createPushClient();
        client->setHandler(&handler);
        m_login = registered(client, handler, m_app);
        logIn();
    }
    ~FarServer() {
        client->setHandler(nullptr);
        tarvo::destroyPushClient(&client);
        testsupport::drainIo();
    }

    void logIn() { client->login(m_app, m_login, tarvo::PushRegInfo()); }

    testsupport::DiagnosticLog diag;
    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = nullptr;

private:
    static emulator::PushServerOptions farOptions() {
        emulator::PushServerOptions options;
        options.host = "192.0.2.1";
        return options;
    }

    testsupport::LocalService m_service;
    emulator::PushServer m_far{m_service.registry(), farOptions()};
    const tarvo::PushAppInfo m_app = testsupport::LocalService::app();
    tarvo::PushLoginInfo m_login;
};

TEST(HostChanges, ALostAddressEndsTheStreamAndItsReturnLogsInAtOnce) {
    const std::string refused = tarvo::test::enterPrivateNetwork();
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace here: " << refused;
    // One delay step is a minute: only the network's return can bring the
    // next login in time.
    FarServer far([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 60000;
        s.m_reconnectInitialDelay = 1;
    });
    expectConnection(far.handler, 1, 1, tarvo::Success);

    ASSERT_TRUE(tarvo::test::run("ip addr del 192.0.2.1/24 dev lo"));
    expectConnection(far.handler, 2, 0, tarvo::NetworkError);
    EXPECT_TRUE(far.diag.contains("stream ended: network changed"));
    EXPECT_FALSE(far.client->isConnected());

    // The host logs in again at once, as after any loss; the delay (a
    // minute) stands until the address is back.
    far.logIn();
    ASSERT_TRUE(tarvo::test::run("ip addr add 192.0.2.1/24 dev lo"));
    expectConnection(far.handler, 3, 1, tarvo::Success);
    EXPECT_TRUE(far.client->isConnected());
}

TEST(HostChanges, ABlackHoledLinkEndsAtThePingDeadlineAndComesBack) {
    const std::string refused = tarvo::test::enterPrivateNetwork();
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace here: " << refused;
    if (!tarvo::test::run("command -v nft >/dev/null"))
        GTEST_SKIP() << "nft missing (scripts/deps.sh installs nftables)";
    FarServer far([](tarvo::PushSettings& s) {
        s.m_keepAliveMs = 500;
        s.m_pingTimeoutMs = 500;
    });
    expectConnection(far.handler, 1, 1, tarvo::Success);

    // Every packet to the server's address is dropped: no FIN, no reset,
    // the socket looks as open as before.
    ASSERT_TRUE(
        tarvo::test::run("nft add table inet hole && nft add chain inet hole out "
                         "'{ type filter hook output priority 0; }' && "
                         "nft add rule inet hole out ip daddr 192.0.2.1 drop"));
    expectConnection(far.handler, 2, 0, tarvo::Timeout);
    EXPECT_TRUE(far.diag.containsPrefix("stream ended: ping timeout"));

    ASSERT_TRUE(tarvo::test::run("nft delete table inet hole"));
    far.logIn();
    expectConnection(far.handler, 3, 1, tarvo::Success);
}

// The clock seam: the boot-time clock moves on as a sleep would.
std::atomic<std::int64_t> s_sleptNs{0};
xmpp::ClockReading sleepingClocks() {
    xmpp::ClockReading reading;
    reading.monotonicNs = 1000000000;
    reading.boottimeNs = reading.monotonicNs + s_sleptNs.load();
    return reading;
}

void sleepAndWake() {
    s_sleptNs += std::int64_t(3600) * 1000000000;  // an hour asleep
    xmpp::HostWatch::checkClocksNow();
}

TEST(HostChanges, AResumeProbesTheStreamAndCutsAPendingDelayShort) {
    xmpp::HostWatch::setClockSource(&sleepingClocks);
    testsupport::DiagnosticLog diag;
    testsupport::LocalService service;
    testsupport::LocalService::tune([&](tarvo::PushSettings& s) {
        s.m_keepAliveMs = 240000;
        s.m_pingTimeoutMs = 30000;
        s.m_reconnectUnitMs = 60000;
        s.m_reconnectInitialDelay = 1;
    });
    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    const tarvo::PushLoginInfo login = registered(client, handler, app);
    client->login(app, login, tarvo::PushRegInfo());
    expectConnection(handler, 1, 1, tarvo::Success);

    // The server went silent while the host slept: the ping of the wake-up
    // finds it out long before the keep-alive would.
    ASSERT_TRUE(service.push().trigger(login.m_userId, emulator::Fault::Freeze));
    xmpp::HostWatch::checkClocksNow();
    sleepAndWake();
    expectConnection(handler, 2, 0, tarvo::Timeout);
    EXPECT_TRUE(diag.contains("stream ended: ping timeout (nothing received within 5000 ms of a ping)"));

    // A login waiting out its delay (a minute) goes at the next wake-up.
    client->login(app, login, tarvo::PushRegInfo());
    sleepAndWake();
    expectConnection(handler, 3, 1, tarvo::Success);

    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    testsupport::drainIo();
    xmpp::HostWatch::setClockSource(nullptr);
}

}  // namespace
