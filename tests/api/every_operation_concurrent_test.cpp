// Every operation of PushClient and PushControl called from inside every
// callback, and from host threads at the same time, on clients spread over
// four I/O threads (two of them with their callbacks on host loops) while
// the server delivers messages: nothing deadlocks, crashes or races (run
// under ThreadSanitizer), and every client still ends cleanly.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/transfer_pool.h"
#include "net/connection.h"
#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/local_service.h"
#include "tarvo/push.h"

namespace {

using testsupport::LocalService;

// Ends the process when the run outlasts every bound: a deadlock would
// otherwise keep the test from ending.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!m_done.load()) {
                  if (std::chrono::steady_clock::now() > end) {
                      std::fprintf(stderr, "stuck: the concurrent run did not end\n");
                      std::fflush(stderr);
                      std::_Exit(1);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Watchdog() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

struct Peer;

// Where an operation is called from: the rules differ only in what may wait.
enum class Where {
    IoCallback,          // a callback on the client's I/O thread (or an immediate answer)
    DispatchedCallback,  // a callback the host's loop dispatched
    HostThread,          // a host thread outside any callback
};

// One client, its records, and the handler that calls everything from every
// callback until its budget is spent.
struct Peer : tarvo::PushHandler {
    tarvo::PushClient* client = nullptr;
    tarvo::PushControl* control = nullptr;
    bool hostLoop = false;
    int fd = -1;
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
    std::vector<Peer*>* all = nullptr;
    std::atomic<int> budget{0};
    std::atomic<int> callbacks{0};
    std::atomic<int> serial{0};

    // A plain client's callbacks run on its I/O thread, but for the
    // immediate onRegisterApp on the thread that called registerApp: both
    // count as IoCallback, and only the first may ask for the host loop.
    Where here() const { return hostLoop ? Where::DispatchedCallback : Where::IoCallback; }
    static bool onIoThread() { return xmpp::ConnectionService::instance()->onIoThread(); }

    // Calls operation `k` on this client from `where`: every operation, save
    // those whose documented rules forbid the place (setHandler and dispatch
    // inside an I/O-thread callback; the live lists outside a callback).
    void poke(int k, Where where) {
        const std::string name = "p" + std::to_string(serial++ % 3);
        switch (k % 18) {
            case 0:
                client->isConnected();
                break;
            case 1:
                client->registerApp(nullptr);
                break;
            case 2:
                client->subscribe(name, "");
                break;
            case 3:
                client->unsubscribe(name, "");
                break;
            case 4:
                client->setAlias(name, "");
                break;
            case 5:
                client->unsetAlias(name, "");
                break;
            case 6:
                control->reconnectNow();
                break;
            case 7:
                control->connectionInfo();
                break;
            case 8:
                control->stats();
                break;
            case 9:
                client->login(app, login, reg);
                break;
            case 10:
                client->logout();
                break;
            case 11:
                // Rarely: its answer clears the records the actions need.
                if (serial % 7 == 0) client->unregisterApp();
                break;
            case 12:
                // On a host loop it returns its descriptor; inside a callback
                // on the I/O thread it is refused. A host thread would switch
                // a plain client for good: not there.
                if (hostLoop || (where == Where::IoCallback && onIoThread())) control->useHostLoop();
                break;
            case 13:
                if (hostLoop && where != Where::IoCallback) control->dispatch(4);
                break;
            case 14:
                if (where != Where::HostThread) {
                    volatile std::size_t sizes = client->aliases().size() + client->topics().size();
                    (void)sizes;
                }
                break;
            case 15:
                if (where != Where::IoCallback) client->setHandler(this);
                break;
            case 16:
                if (serial % 11 == 0) client->registerDevice(app);
                break;
            case 17: {
                // Another client's read-only operations.
                Peer* other = (*all)[static_cast<std::size_t>(serial) % all->size()];
                other->control->stats();
                other->control->connectionInfo();
                other->client->isConnected();
                break;
            }
        }
    }
    void chaos() {
        ++callbacks;
        // Nested immediate answers stay shallow.
        thread_local int depth = 0;
        if (depth > 2) return;
        ++depth;
        for (int i = 0; i < 3 && budget.fetch_sub(1) > 0; ++i) poke(serial.load() + i * 5, here());
        --depth;
    }

    void onRegisterDevice(int, const tarvo::PushError&, const tarvo::PushLoginInfo&) override { chaos(); }
    void onConnectionChanged(int, int, const tarvo::PushError&) override { chaos(); }
    void onRegisterApp(int, const tarvo::PushError&, const tarvo::PushRegInfo&) override { chaos(); }
    void onUnregisterApp(int, const tarvo::PushError&) override { chaos(); }
    void onMessage(const tarvo::TarvoMessage&) override { chaos(); }
    void onSubscribe(int, const tarvo::PushError&, const std::string&) override { chaos(); }
    void onUnsubscribe(int, const tarvo::PushError&, const std::string&) override { chaos(); }
    void onSetAlias(int, const tarvo::PushError&, const std::string&) override { chaos(); }
    void onUnsetAlias(int, const tarvo::PushError&, const std::string&) override { chaos(); }
};

// Brings a client up with a plain recording handler, on the test thread.
bool bringUp(Peer& peer, const std::string& device) {
    testsupport::RecordingHandler handler;
    peer.app = LocalService::app(device);
    peer.client->setHandler(&handler);
    peer.client->registerDevice(peer.app);
    const auto pumpFor = [&](const std::string& name) {
        const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
        while (handler.count(name) == 0 && std::chrono::steady_clock::now() < end) {
            if (peer.hostLoop) {
                pollfd p{peer.fd, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) peer.control->dispatch(64);
            } else {
                handler.waitFor(name, 1, std::chrono::milliseconds(20));
            }
        }
        return handler.waitFor(name, 1, std::chrono::milliseconds(0));
    };
    const testsupport::Event registered = pumpFor("registerDevice");
    if (registered.a != tarvo::Success) return false;
    peer.login = registered.login;
    peer.client->login(peer.app, peer.login, tarvo::PushRegInfo());
    if (pumpFor("connection").a != 1) return false;
    peer.client->registerApp(nullptr);
    const testsupport::Event app = pumpFor("registerApp");
    if (app.a != tarvo::Success) return false;
    peer.reg = app.reg;
    peer.client->setHandler(nullptr);
    return true;
}

class EveryOperation : public ::testing::Test {
protected:
    EveryOperation() {
        LocalService::tune([](tarvo::PushSettings& s) {
            s.m_ioThreads = 4;
            s.m_reconnectUnitMs = 1;
        });
        xmpp::ConnectionService::destroyInstance();
    }
    ~EveryOperation() override {
        // The service may go only once nothing will post to it: a
        // registration still on a transfer thread posts its outcome there.
        EXPECT_TRUE(testsupport::eventually([] { return tarvo::TransferPool::instance().busy() == 0; }));
        testsupport::drainIo();
        xmpp::ConnectionService::destroyInstance();
    }
    testsupport::DiagnosticLog m_diag;
    LocalService m_service;
};

TEST_F(EveryOperation, ConcurrentFromEveryCallbackAndHostThreadsOnFourIoThreads) {
    constexpr int kClients = 6;
    constexpr int kHostLoops = 2;
    constexpr int kBudget = 3000;
    const Watchdog watchdog(std::chrono::seconds(240));

    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Peer*> all;
    for (int i = 0; i < kClients; ++i) {
        auto peer = std::make_unique<Peer>();
        peer->client = tarvo::createPushClient();
        peer->control = tarvo::pushControl(peer->client);
        peer->hostLoop = i < kHostLoops;
        if (peer->hostLoop) {
            peer->fd = peer->control->useHostLoop();
            ASSERT_GE(peer->fd, 0);
        }
        peer->all = &all;
        all.push_back(peer.get());
        peers.push_back(std::move(peer));
    }
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(bringUp(*peers[i], "every-op-" + std::to_string(i))) << i;

    for (auto& peer : peers) {
        peer->budget = kBudget;
        peer->client->setHandler(peer.get());
    }
    // Every step below goes on until each client's callbacks have spent
    // their budget (or the bound passes: an answer may never come, since a
    // logout drops what it had not sent).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto running = [&] {
        if (std::chrono::steady_clock::now() > end) return false;
        for (Peer* peer : all)
            if (peer->budget.load() > 0) return true;
        return false;
    };
    std::vector<std::thread> threads;
    // Host threads: every operation on every client, and the host loops'
    // dispatches (two threads dispatch the same clients).
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; running(); ++r) {
                for (Peer* peer : all) {
                    peer->poke(r * 7 + t, Where::HostThread);
                    if (peer->hostLoop) peer->control->dispatch(16);
                }
                // Room for the I/O threads between rounds.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // The server: messages to every client meanwhile.
    threads.emplace_back([&] {
        for (int m = 0; running(); ++m)
            for (Peer* peer : all)
                m_service.push().sendMessage(emulator::DeliveryTarget::user(peer->login.m_userId),
                                             "m" + std::to_string(m));
    });
    // The host loops.
    threads.emplace_back([&] {
        while (running()) {
            for (Peer* peer : all) {
                if (!peer->hostLoop) continue;
                pollfd p{peer->fd, POLLIN, 0};
                if (::poll(&p, 1, 5) == 1) peer->control->dispatch(32);
            }
        }
    });
    for (std::thread& thread : threads) thread.join();

    int callbacks = 0;
    for (auto& peer : peers) {
        callbacks += peer->callbacks.load();
        peer->client->setHandler(nullptr);
        const tarvo::PushStats stats = peer->control->stats();
        EXPECT_GE(stats.m_attempts, 1u);
        EXPECT_GE(stats.m_logins, 1u);
        EXPECT_TRUE(tarvo::destroyPushClientAndWait(&peer->client));
        EXPECT_EQ(peer->client, nullptr);
    }
    EXPECT_GT(callbacks, kClients);
}

}  // namespace
