// Callbacks on the host's own loop, against the local push service: every
// callback of a whole session runs on the thread that dispatches, the lists
// a dispatched callback reads are those of its moment, and the deletion
// waits for a dispatch in progress.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/local_service.h"
#include "tarvo/push.h"

namespace {

using testsupport::Event;

// Records each callback with the thread it ran on, and the lists the client
// returned inside it.
class ThreadRecorder : public testsupport::RecordingHandler {
public:
    tarvo::PushClient* client = nullptr;
    std::vector<std::thread::id> threads;
    std::vector<std::vector<std::string>> topicsSeen;
    std::vector<std::vector<std::string>> aliasesSeen;
    std::function<void(const std::string&)> inside;

    void note(const std::string& name) {
        threads.push_back(std::this_thread::get_id());
        if (inside) inside(name);
    }
    void onRegisterDevice(int r, const tarvo::PushError& e, const tarvo::PushLoginInfo& l) override {
        note("registerDevice");
        RecordingHandler::onRegisterDevice(r, e, l);
    }
    void onConnectionChanged(int c, int r, const tarvo::PushError& e) override {
        note("connection");
        RecordingHandler::onConnectionChanged(c, r, e);
    }
    void onRegisterApp(int r, const tarvo::PushError& e, const tarvo::PushRegInfo& g) override {
        note("registerApp");
        RecordingHandler::onRegisterApp(r, e, g);
    }
    void onMessage(const tarvo::TarvoMessage& m) override {
        note("message");
        RecordingHandler::onMessage(m);
    }
    void onSubscribe(int r, const tarvo::PushError& e, const std::string& t) override {
        note("subscribe");
        topicsSeen.push_back(client->topics());
        RecordingHandler::onSubscribe(r, e, t);
    }
    void onUnsubscribe(int r, const tarvo::PushError& e, const std::string& t) override {
        note("unsubscribe");
        topicsSeen.push_back(client->topics());
        RecordingHandler::onUnsubscribe(r, e, t);
    }
    void onSetAlias(int r, const tarvo::PushError& e, const std::string& a) override {
        note("setAlias");
        aliasesSeen.push_back(client->aliases());
        RecordingHandler::onSetAlias(r, e, a);
    }
    void onUnsetAlias(int r, const tarvo::PushError& e, const std::string& a) override {
        note("unsetAlias");
        aliasesSeen.push_back(client->aliases());
        RecordingHandler::onUnsetAlias(r, e, a);
    }
};

class HostLoopSession : public ::testing::Test {
protected:
    ~HostLoopSession() override {
        if (m_client) {
            m_client->setHandler(nullptr);
            tarvo::destroyPushClientAndWait(&m_client);
        }
        testsupport::drainIo();
    }
    void make() {
        m_client = tarvo::createPushClient();
        m_control = tarvo::pushControl(m_client);
        m_fd = m_control->useHostLoop();
        m_handler.client = m_client;
        m_client->setHandler(&m_handler);
    }
    // Runs the host's loop on this thread until `count` events of `name`
    // have been dispatched; false when they did not come in time.
    bool pump(const std::string& name, std::size_t count = 1) {
        const auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
        while (m_handler.count(name) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) m_control->dispatch(static_cast<std::size_t>(-1));
        }
        return true;
    }

    testsupport::DiagnosticLog m_diag;
    testsupport::LocalService m_service;
    ThreadRecorder m_handler;
    tarvo::PushClient* m_client = nullptr;
    tarvo::PushControl* m_control = nullptr;
    int m_fd = -1;
};

TEST_F(HostLoopSession, EveryCallbackOfASessionRunsOnTheDispatchingThread) {
    make();
    ASSERT_GE(m_fd, 0);
    EXPECT_EQ(m_control->useHostLoop(), m_fd);
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    m_client->registerDevice(app);
    ASSERT_TRUE(pump("registerDevice"));
    const tarvo::PushLoginInfo login = m_handler.waitFor("registerDevice").login;
    ASSERT_FALSE(login.empty());
    m_client->login(app, login, tarvo::PushRegInfo());
    ASSERT_TRUE(pump("connection"));
    m_client->registerApp(nullptr);
    ASSERT_TRUE(pump("registerApp"));
    // Answered at once, from another thread: queued all the same.
    std::thread([&] { m_client->registerApp(nullptr); }).join();
    ASSERT_TRUE(pump("registerApp", 2));
    // Three results queued before any is dispatched: each sees the lists of
    // its own moment, not the live ones.
    const std::uint64_t in = m_control->stats().m_messagesIn;
    m_client->subscribe("news", "");
    m_client->subscribe("sport", "");
    m_client->setAlias("a1", "");
    ASSERT_TRUE(testsupport::eventually([&] { return m_control->stats().m_messagesIn >= in + 3; }));
    ASSERT_TRUE(testsupport::onIoThread([] {}));
    ASSERT_TRUE(pump("subscribe", 2) && pump("setAlias"));
    m_service.push().sendMessage(emulator::DeliveryTarget::user(login.m_userId), "hello");
    ASSERT_TRUE(pump("message"));
    EXPECT_EQ(m_handler.waitFor("message").text, "hello");
    m_client->unsubscribe("news", "");
    m_client->unsetAlias("a1", "");
    ASSERT_TRUE(pump("unsubscribe") && pump("unsetAlias"));
    m_client->logout();
    ASSERT_TRUE(pump("connection", 2));

    EXPECT_EQ(m_handler.threads.size(), 11u);
    for (const std::thread::id id : m_handler.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // The lists as they stood when each result was queued.
    const std::vector<std::vector<std::string>> topics{{"news"}, {"news", "sport"}, {"sport"}};
    EXPECT_EQ(m_handler.topicsSeen, topics);
    const std::vector<std::vector<std::string>> aliases{{"a1"}, {}};
    EXPECT_EQ(m_handler.aliasesSeen, aliases);
}

TEST_F(HostLoopSession, NothingRunsOnTheIoThreadAndNoHandlerDropsTheQueue) {
    make();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    m_client->registerDevice(app);
    // Nothing reaches the handler until the host dispatches: the answer waits
    // behind the descriptor.
    pollfd p{m_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(testsupport::kPatience.count() * 1000)), 1);
    EXPECT_EQ(m_handler.count("registerDevice"), 0u);
    m_client->setHandler(nullptr);
    m_client->setHandler(&m_handler);
    EXPECT_EQ(m_control->dispatch(static_cast<std::size_t>(-1)), 0u);
    EXPECT_EQ(m_handler.count("registerDevice"), 0u);
}

TEST_F(HostLoopSession, SetHandlerAndDestroyInsideADispatchedCallback) {
    make();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    bool waited = true;
    m_handler.inside = [&](const std::string& name) {
        if (name != "registerDevice") return;
        // Both may be called here: the handler lock is not held.
        m_client->setHandler(&m_handler);
        waited = tarvo::destroyPushClientAndWait(&m_client);
    };
    m_client->registerDevice(app);
    ASSERT_TRUE(pump("registerDevice"));
    // The deletion waited for the dispatch to return; it cannot wait here.
    EXPECT_FALSE(waited);
    EXPECT_EQ(m_client, nullptr);
    EXPECT_TRUE(testsupport::drainIo());
}

TEST_F(HostLoopSession, DefaultClientsKeepCallbacksOnTheIoThread) {
    tarvo::PushClient* plain = tarvo::createPushClient();
    ThreadRecorder handler;
    handler.client = plain;
    plain->setHandler(&handler);
    plain->registerDevice(testsupport::LocalService::app());
    ASSERT_EQ(handler.waitFor("registerDevice").name, "registerDevice");
    EXPECT_EQ(tarvo::pushControl(plain)->dispatch(10), 0u);
    ASSERT_EQ(handler.threads.size(), 1u);
    EXPECT_NE(handler.threads[0], std::this_thread::get_id());
    plain->setHandler(nullptr);
    EXPECT_TRUE(tarvo::destroyPushClientAndWait(&plain));
    EXPECT_EQ(plain, nullptr);
}

}  // namespace
