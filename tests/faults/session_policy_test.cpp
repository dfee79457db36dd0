// Whole sessions against servers that never finish a login or end every
// stream, and actions issued while a login is under way.
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "faults/fault_bed.h"
#include "net/connection.h"

namespace faults {
namespace {

using emulator::Fault;
using emulator::LoginAnswer;
using emulator::PushScript;
using Clock = std::chrono::steady_clock;

class SessionPolicy : public FaultBed {
protected:
    // A host with its registration records, logged in once and out again.
    Host& loggedOutHost() {
        Host& host = addHost();
        EXPECT_TRUE(connect(host));
        host.client->logout();
        EXPECT_EQ(nextConnection(host, 1).a, 0);
        return host;
    }
};

// Holds the library's I/O thread until released, so that a host's calls
// land before the work they post can run.
class IoPause {
public:
    IoPause() {
        auto entered = std::make_shared<std::promise<void>>();
        auto started = entered->get_future();
        auto release = m_release.get_future().share();
        boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [entered, release] {
            entered->set_value();
            release.wait();
        });
        started.wait();
    }
    ~IoPause() { resume(); }
    void resume() {
        if (m_resumed) return;
        m_resumed = true;
        m_release.set_value();
    }

private:
    std::promise<void> m_release;
    bool m_resumed = false;
};

TEST_F(SessionPolicy, SilentServerEndsTheLoginAsATimeout) {
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_loginTimeoutMs = 300; });
    PushScript silent;
    silent.answer = LoginAnswer::Silence;
    server().setDefaultScript(silent);
    Host& host = addHost();
    const Event lost = login(host);
    ASSERT_FALSE(lost.name.empty()) << "no outcome reached the host";
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::Timeout);
    EXPECT_EQ(lost.code, boost::asio::error::timed_out);

    // The next login waits for the grown delay and then logs in.
    server().setDefaultScript(PushScript());
    EXPECT_EQ(login(host).a, 1);
}

// Calls login() and then `during` while the I/O thread is held, so that
// everything `during` does comes before the attempt login() posts.
void loginWhileIoHeld(Host& host, const std::function<void()>& during) {
    IoPause pause;
    host.client->login(host.app, host.login, host.reg);
    during();
}

// Between login() and the attempt it posts, and during a reconnect delay,
// there is no stream to send on: the actions go out on the next one.
TEST_F(SessionPolicy, ActionsIssuedDuringALoginAreAnswered) {
    Host& host = loggedOutHost();
    loginWhileIoHeld(host, [&] {
        host.client->subscribe("during-login", "");
        host.client->setAlias("alias-during-login", "");
    });
    EXPECT_EQ(nextConnection(host, 2).a, 1);
    const Event subscribed = host.handler.waitFor("subscribe", 1, 10s);
    EXPECT_EQ(subscribed.a, tarvo::Success);
    EXPECT_EQ(subscribed.text, "during-login");
    const Event alias = host.handler.waitFor("setAlias", 1, 10s);
    EXPECT_EQ(alias.a, tarvo::Success);

    // A transport loss on the default server: the next login waits.
    ASSERT_TRUE(server().trigger(host.user, Fault::Close));
    ASSERT_EQ(nextConnection(host, 3).a, 0);
    host.client->login(host.app, host.login, host.reg);
    host.client->unsubscribe("during-login", "");
    EXPECT_EQ(nextConnection(host, 4).a, 1);
    const Event unsubscribed = host.handler.waitFor("unsubscribe", 1, 10s);
    EXPECT_EQ(unsubscribed.a, tarvo::Success);
    EXPECT_EQ(unsubscribed.text, "during-login");
}

// Logging out before the stream came up drops what was held, and says so.
TEST_F(SessionPolicy, LogoutReportsActionsItDrops) {
    Host& host = loggedOutHost();
    loginWhileIoHeld(host, [&] {
        host.client->subscribe("dropped", "");
        host.client->logout();
    });
    ASSERT_TRUE(drainIo());
    EXPECT_TRUE(m_diag.containsPrefix("logout: 1 action(s) issued before the login were not sent"));
}

// A server that ends every stream right after the login (bad markup here)
// sees the next logins wait 10, 20 ... delay units, like after transport
// losses, instead of a reconnect at once, forever.
TEST_F(SessionPolicy, ServerThatEndsEveryStreamSeesGrowingDelays) {
    constexpr int kUnitMs = 40;
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_reconnectUnitMs = kUnitMs; });
    PushScript badMarkup;
    badMarkup.afterLogin = "<a></b>";
    server().setDefaultScript(badMarkup);
    Host& host = addHost();

    std::size_t seen = 0;
    Event first = login(host);
    // The login is reported, then the loss it brings.
    if (first.a == 1) first = nextConnection(host, ++seen);
    ++seen;
    ASSERT_EQ(first.a, 0);
    ASSERT_EQ(first.b, tarvo::Disconnected);
    EXPECT_TRUE(m_diag.containsPrefix("stream ended: not acceptable XML from the server"));

    for (int delay : {10, 20}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const std::size_t before = server().connections().size();
        const auto asked = Clock::now();
        host.client->login(host.app, host.login, host.reg);
        ASSERT_TRUE(eventually([&] { return server().connections().size() > before; }, 20s));
        // A timer cannot fire early: the lower bound holds on any machine.
        EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(delay * kUnitMs));
        Event e = nextConnection(host, seen++);
        if (e.a == 1) e = nextConnection(host, seen++);
        ASSERT_EQ(e.a, 0);
    }
}

// A kick after a stream that lived through a keep-alive interval is a single
// event, not a failing server: the next login connects at once.
TEST_F(SessionPolicy, KickAfterAHealthyStreamReconnectsAtOnce) {
    // A grown delay would be 10 s, far beyond the waits below.
    testsupport::LocalService::tune([](tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 1000;
        s.m_keepAliveMs = 200;
    });
    Host& host = addHost();
    ASSERT_EQ(login(host).a, 1);
    // The stream must be older than one keep-alive interval: a ping went out.
    ASSERT_TRUE(eventually([&] {
        const auto record = server().lastConnectionOf(host.user);
        return record && record->pings > 0;
    }));
    ASSERT_TRUE(server().trigger(host.user, Fault::StreamError));
    ASSERT_EQ(nextConnection(host, 1).a, 0);
    const Event again = login(host);
    EXPECT_EQ(again.a, 1);
}

}  // namespace
}  // namespace faults
