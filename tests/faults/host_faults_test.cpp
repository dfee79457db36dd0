// Hosts that are hard on the library: one that calls every operation from
// inside its callbacks, one that destroys its client while messages are
// arriving (from its own thread and from inside onMessage), two clients in
// one process, one of them kicked while the other keeps receiving, and host
// threads racing a server that kicks the stream again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_bed.h"

namespace faults {
namespace {

using emulator::Fault;

class HostFaults : public FaultBed {};

// Every operation of PushClient but setHandler (which a callback must not
// call) is made from inside a callback at least once, login, logout,
// registerDevice and the immediate answer of registerApp included; the
// session goes through registration, two streams and the unregistration.
TEST_F(HostFaults, EveryOperationFromInsideCallbacks) {
    Host& host = addHost();
    tarvo::PushClient* client = host.client;
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::atomic<int> logins{0};
    std::atomic<int> messages{0};
    std::atomic<bool> reread{false};
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> registrations{0};
    std::atomic<bool> unset{false};
    std::atomic<bool> leaving{false};
    host.handler.setHook([&, client, finished](const Event& e) {
        // Reading the records and lists is always allowed inside a callback.
        const bool connected = client->isConnected();
        const std::size_t listed = client->topics().size() + client->aliases().size();
        (void)listed;
        // The first stream ends once its three messages and the answers to
        // the actions sent from the first of them are all in.
        const auto leaveWhenDone = [&, client] {
            if (messages >= 3 && unset && !leaving.exchange(true)) client->logout();
        };
        if (e.name == "registerDevice") {
            if (e.a != tarvo::Success) return;
            if (registrations++ == 0) {
                host.login = e.login;
                client->login(host.app, host.login, host.reg);
            } else {
                client->unregisterApp();
            }
        } else if (e.name == "connection" && e.a == 1) {
            EXPECT_TRUE(connected);
            if (++logins == 1) {
                client->registerApp(nullptr);
            } else {
                client->registerDevice(host.app);
            }
        } else if (e.name == "connection" && e.a == 0) {
            if (logins == 1) {
                client->login(host.app, host.login, host.reg);
            } else {
                finished->set_value();
            }
        } else if (e.name == "registerApp" && e.a == tarvo::Success) {
            host.reg = e.reg;
            // Answered at once, inside this very callback, without the lock.
            if (!reread.exchange(true)) {
                client->registerApp(nullptr);
                client->subscribe("news,sport", "");
                client->setAlias("alice", "");
            }
        } else if (e.name == "subscribe" && !unsubscribed.exchange(true)) {
            client->unsubscribe("sport", "");
        } else if (e.name == "message") {
            const int n = ++messages;
            if (n == 1) {
                client->subscribe("extra", "");
                client->setAlias("bob", "");
                client->unsetAlias("bob", "");
            }
            leaveWhenDone();
        } else if (e.name == "unsetAlias") {
            unset = true;
            leaveWhenDone();
        } else if (e.name == "unregisterApp") {
            client->logout();
        }
    });
    host.client->registerDevice(host.app);
    ASSERT_EQ(host.handler.waitFor("unsubscribe").a, tarvo::Success);
    ASSERT_EQ(host.handler.waitFor("setAlias").text, "alice");
    host.user = host.login.m_userId;
    const std::vector<std::string> ids = push(host, 3);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(drainIo());

    EXPECT_TRUE(waitSeen(host, ids));
    EXPECT_TRUE(waitAcked(host, ids));
    EXPECT_EQ(host.handler.count("registerApp"), 2u);
    EXPECT_EQ(host.handler.waitFor("unsetAlias").text, "bob");
    EXPECT_EQ(host.handler.waitFor("unregisterApp").a, tarvo::Success);
    EXPECT_EQ(host.client->topics(), (std::vector<std::string>{"news", "extra"}));
    EXPECT_EQ(host.client->aliases(), (std::vector<std::string>{"alice"}));
    std::vector<std::pair<int, int>> reports;
    for (const Event& e : host.connectionEvents()) reports.emplace_back(e.a, e.b);
    const std::vector<std::pair<int, int>> expected{
        {1, 0}, {0, tarvo::Disconnected}, {1, 0}, {0, tarvo::Disconnected}};
    EXPECT_EQ(reports, expected);
}

struct DestroyCase {
    const char* name;
    bool insideOnMessage;
};

void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.name; }

class DestroyWhileArriving : public FaultBed, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyWhileArriving, NothingHeardAfterTheDeletion) {
    const DestroyCase& c = GetParam();
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> gone = destroyed->get_future();
    std::atomic<int> seen{0};
    host.handler.setHook([&, destroyed](const Event& e) {
        if (e.name == "message" && ++seen == 20 && c.insideOnMessage) {
            tarvo::destroyPushClient(&host.client);
            destroyed->set_value();
        }
    });
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) push(host, 5, "flood");
    });
    if (!c.insideOnMessage) {
        ASSERT_TRUE(server().waitFor([&] { return seen >= 20; }, std::chrono::seconds(10)));
        tarvo::destroyPushClient(&host.client);
        destroyed->set_value();
    }
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The deletion was posted before this: once it has run nothing more may
    // reach the handler, although it is still installed.
    ASSERT_TRUE(drainIo(1));
    const std::size_t heard = host.handler.events().size();
    EXPECT_TRUE(waitAllClosed(host));
    stop = true;
    pump.join();
    ASSERT_TRUE(drainIo());
    EXPECT_EQ(host.handler.events().size(), heard);
    EXPECT_GE(seen.load(), 20);
}

INSTANTIATE_TEST_SUITE_P(Destroy, DestroyWhileArriving,
                         ::testing::Values(DestroyCase{"FromTheHostThread", false},
                                           DestroyCase{"InsideOnMessage", true}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });

// Two clients share the I/O thread and nothing else: a kick of one neither
// ends nor delays the other's stream, and each hears only its own messages.
TEST_F(HostFaults, TwoClientsInOneProcess) {
    Host& a = addHost();
    Host& b = addHost();
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    std::vector<std::string> toA = push(a, 5, "a");
    std::vector<std::string> toB = push(b, 5, "b");
    ASSERT_TRUE(waitSeen(a, toA));
    ASSERT_TRUE(waitSeen(b, toB));

    const std::vector<std::string> beforeKick = push(a, 5, "a-live");
    ASSERT_TRUE(server().trigger(a.user, Fault::Conflict));
    const std::vector<std::string> whileDown = push(b, 5, "b-while-a-is-down");
    EXPECT_EQ(nextConnection(a, 1).b, tarvo::Disconnected);
    EXPECT_TRUE(waitSeen(a, beforeKick));
    EXPECT_TRUE(waitSeen(b, whileDown));
    EXPECT_TRUE(b.client->isConnected());

    ASSERT_TRUE(connect(a));
    toA = push(a, 5, "a-again");
    toB = push(b, 5, "b-again");
    EXPECT_TRUE(waitSeen(a, toA));
    EXPECT_TRUE(waitSeen(b, toB));
    EXPECT_TRUE(waitAcked(a, toA));
    EXPECT_TRUE(waitAcked(b, toB));
    finish(a);
    finish(b);
    EXPECT_EQ(a.connectionEvents().size(), 4u);
    EXPECT_EQ(b.connectionEvents().size(), 2u);
    for (const std::string& id : b.seenIds()) {
        for (const std::string& other : a.seenIds()) EXPECT_NE(id, other);
    }
}

// Host threads drive the session while the server kicks it again and again
// and messages keep coming; the host logs in again from inside each loss
// report. Whatever is lost with a kicked stream, nothing is passed twice or
// made up, every report is on its scale, and once the kicks stop the session
// carries messages again.
TEST_F(HostFaults, ConcurrentHostThreadsThroughKicks) {
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    tarvo::PushClient* client = host.client;
    host.handler.setHook([&host, client](const Event& e) {
        if (e.name == "connection" && e.a == 0) client->login(host.app, host.login, host.reg);
    });
    std::atomic<bool> stop{false};
    auto loop = [&stop](unsigned seed, const std::function<void(std::mt19937&)>& step) {
        return std::thread([&stop, seed, step] {
            std::mt19937 random(seed);
            while (!stop) {
                step(random);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
            }
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(loop(1, [&](std::mt19937&) { push(host, 2, "busy"); }));
    threads.push_back(loop(2, [&](std::mt19937& r) {
        const std::string name = "t" + std::to_string(r() % 5);
        switch (r() % 4) {
            case 0:
                client->subscribe(name, "");
                break;
            case 1:
                client->unsubscribe(name, "");
                break;
            case 2:
                client->setAlias(name, "");
                break;
            default:
                client->unsetAlias(name, "");
                break;
        }
    }));
    threads.push_back(loop(3, [&](std::mt19937& r) {
        client->isConnected();
        if (r() % 8 == 0) client->registerApp(nullptr);
    }));
    threads.push_back(loop(4, [&](std::mt19937& r) {
        const Fault kicks[] = {Fault::Conflict, Fault::StreamError, Fault::MultiLoginWarning,
                               Fault::Garbage,  Fault::Close,       Fault::CloseMidStanza};
        if (r() % 6 == 0) server().trigger(host.user, kicks[r() % 6]);
    }));
    // The threads keep at it until the session has been kicked and has come
    // back a few times.
    const bool kicked =
        eventually([&] { return host.connectionEvents().size() >= 8; }, testsupport::kPatience);
    stop = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(kicked) << host.connectionEvents().size() << " connection events";

    // Calm: no more logins from the callbacks, every stream closed (a kick
    // still on its way then has nothing left to hit), and a fresh login.
    host.handler.setHook(nullptr);
    client->logout();
    ASSERT_TRUE(waitAllClosed(host, std::chrono::seconds(10)));
    ASSERT_TRUE(drainIo());
    ASSERT_TRUE(connect(host));
    const std::vector<std::string> ids = push(host, 5, "calm");
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_TRUE(waitSeen(host, ids));
    EXPECT_TRUE(waitAcked(host, ids));
}

}  // namespace
}  // namespace faults
