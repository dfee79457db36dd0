// Clients of one process on several I/O threads (the io_threads setting):
// where their callbacks and deletions run, and that each keeps its order.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/settings.h"
#include "net/connection.h"
#include "push/push_impl.h"
#include "support/io_wait.h"
#include "support/local_service.h"

namespace {

using testsupport::kPatience;
using testsupport::LocalService;
using xmpp::ConnectionService;

// Records, beside every event, the thread of each connection and message
// callback and whether it was one of the service's threads.
class ThreadRecorder : public testsupport::RecordingHandler {
public:
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        note();
        RecordingHandler::onConnectionChanged(connected, result, error);
    }
    void onMessage(const tarvo::TarvoMessage& message) override {
        note();
        RecordingHandler::onMessage(message);
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    bool allOnIoThreads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allOnIo;
    }

private:
    void note() {
        const bool onIo = ConnectionService::instance()->onIoThread();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(std::this_thread::get_id());
        m_allOnIo = m_allOnIo && onIo;
    }
    std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
    bool m_allOnIo = true;
};

// A real session that reports the thread its deletion runs on.
class SessionProbe : public tarvo::PushImpl {
public:
    explicit SessionProbe(std::function<void()> onDelete)
        : PushImpl(&tarvo::currentSettings), m_onDelete(std::move(onDelete)) {}
    ~SessionProbe() override { m_onDelete(); }

private:
    std::function<void()> m_onDelete;
};

// The local push service with io_threads set, and a fresh I/O service that
// the first client starts with those settings; a default one afterwards.
class IoThreadsClients : public ::testing::Test {
protected:
    static constexpr int kThreads = 4;

    IoThreadsClients() {
        LocalService::tune([](tarvo::PushSettings& s) { s.m_ioThreads = kThreads; });
        ConnectionService::destroyInstance();
    }
    ~IoThreadsClients() override {
        for (tarvo::PushClient*& client : m_clients) {
            client->setHandler(nullptr);
            tarvo::destroyPushClient(&client);
        }
        testsupport::drainIo();
        ConnectionService::destroyInstance();
    }

    // Registers the device, logs in and registers the app; the user id, or
    // empty on a failed step.
    std::string bringUp(tarvo::PushClient* client, ThreadRecorder& handler, const std::string& device) {
        const tarvo::PushAppInfo app = LocalService::app(device);
        client->setHandler(&handler);
        client->registerDevice(app);
        const testsupport::Event registered = handler.waitFor("registerDevice");
        if (registered.a != tarvo::Success) return std::string();
        client->login(app, registered.login, tarvo::PushRegInfo());
        if (handler.waitFor("connection").a != 1) return std::string();
        client->registerApp(nullptr);
        if (handler.waitFor("registerApp").a != tarvo::Success) return std::string();
        return registered.login.m_userId;
    }

    LocalService m_service;
    std::vector<tarvo::PushClient*> m_clients;
};

// Eight clients on four threads: each client's callbacks all run on one of
// the service's threads, the clients take the threads in turn, and each gets
// its messages in the order they were sent while the others receive at once.
TEST_F(IoThreadsClients, ConcurrentClientsSpreadOverThreadsInOrder) {
    constexpr int kClients = 2 * kThreads;
    constexpr int kMessages = 30;
    std::vector<std::unique_ptr<ThreadRecorder>> handlers;
    std::vector<std::string> users;
    for (int c = 0; c < kClients; ++c) {
        m_clients.push_back(tarvo::createPushClient());
        handlers.push_back(std::make_unique<ThreadRecorder>());
        users.push_back(bringUp(m_clients.back(), *handlers.back(), "device-" + std::to_string(c)));
        ASSERT_FALSE(users.back().empty()) << c;
    }
    EXPECT_EQ(ConnectionService::instance()->threadCount(), static_cast<std::size_t>(kThreads));

    std::vector<std::thread> senders;
    for (int c = 0; c < kClients; ++c) {
        senders.emplace_back([this, c, user = users[c]] {
            for (int m = 0; m < kMessages; ++m)
                m_service.push().sendMessage(emulator::DeliveryTarget::user(user),
                                             "c" + std::to_string(c) + "-m" + std::to_string(m));
        });
    }
    for (std::thread& t : senders) t.join();

    std::vector<std::thread::id> threadOf;
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE(c);
        ThreadRecorder& handler = *handlers[c];
        ASSERT_EQ(handler.waitFor("message", kMessages).name, "message");
        std::vector<std::string> payloads;
        for (const testsupport::Event& e : handler.events())
            if (e.name == "message") payloads.push_back(e.text);
        ASSERT_EQ(payloads.size(), static_cast<std::size_t>(kMessages));
        for (int m = 0; m < kMessages; ++m)
            EXPECT_EQ(payloads[m], "c" + std::to_string(c) + "-m" + std::to_string(m));
        EXPECT_TRUE(handler.allOnIoThreads());
        const std::set<std::thread::id> threads = handler.threads();
        ASSERT_EQ(threads.size(), 1u);
        threadOf.push_back(*threads.begin());
    }
    EXPECT_EQ(std::set<std::thread::id>(threadOf.begin(), threadOf.end()).size(),
              static_cast<std::size_t>(kThreads));
    for (int c = kThreads; c < kClients; ++c) EXPECT_EQ(threadOf[c], threadOf[c - kThreads]) << c;
}

// A destroyed session is deleted on the thread its callbacks ran on, where its
// stream client, timers and connection live.
TEST_F(IoThreadsClients, ConcurrentDeletionRunsOnTheClientsThread) {
    ASSERT_EQ(ConnectionService::instance(kThreads)->threadCount(), static_cast<std::size_t>(kThreads));
    for (int c = 0; c < kThreads; ++c) {
        SCOPED_TRACE(c);
        auto deletedOn = std::make_shared<std::promise<std::thread::id>>();
        tarvo::PushClient* probe =
            new SessionProbe([deletedOn] { deletedOn->set_value(std::this_thread::get_id()); });
        ThreadRecorder handler;
        ASSERT_FALSE(bringUp(probe, handler, "device-" + std::to_string(c)).empty());
        probe->setHandler(nullptr);
        tarvo::destroyPushClient(&probe);
        auto where = deletedOn->get_future();
        ASSERT_EQ(where.wait_for(kPatience), std::future_status::ready);
        const std::set<std::thread::id> threads = handler.threads();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(where.get(), *threads.begin());
    }
}

// The setting as the first client reads it: below 1 counts as 1, above the
// cap as the cap.
TEST_F(IoThreadsClients, SettingIsBoundedWhenTheServiceStarts) {
    const struct {
        int setting;
        std::size_t runs;
    } cases[] = {{0, 1}, {-7, 1}, {2, 2}, {INT_MAX, ConnectionService::kMaxThreads}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        LocalService::tune([&](tarvo::PushSettings& s) { s.m_ioThreads = c.setting; });
        ConnectionService::destroyInstance();
        tarvo::PushClient* client = tarvo::createPushClient();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(ConnectionService::instance()->threadCount(), c.runs);
        tarvo::destroyPushClient(&client);
        ASSERT_TRUE(testsupport::drainIo());
    }
}

}  // namespace
