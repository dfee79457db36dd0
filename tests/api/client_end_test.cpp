// Callbacks that overlap the end of a client: an immediate onRegisterApp still
// running on a host thread while its client is detached or destroyed, and
// clients on different I/O threads that detach or destroy each other from
// their callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/c_session.h"
#include "api/settings.h"
#include "net/connection.h"
#include "push/push_impl.h"
#include "support/io_wait.h"
#include "support/local_service.h"
#include "tarvo/push.h"
#include "tarvo/push_c.h"

namespace {

using namespace capitest;
using testsupport::kPatience;

// How long an immediate onRegisterApp keeps working before it uses its
// client: long enough for the end of the client to start meanwhile.
constexpr std::chrono::milliseconds kHostWork(300);

bool ready(std::future<void>& f) { return f.wait_for(kPatience) == std::future_status::ready; }

// An immediate on_register_app that is still using its client when the end
// starts: it says that it runs, works for a while, reads the client's topics
// and says that it is done.
struct SlowAnswer {
    tarvo_client* client = nullptr;
    std::promise<void> entered;
    std::atomic<bool> done{false};
};

tarvo_callbacks slowTable(SlowAnswer* slow) {
    tarvo_callbacks t = {};
    t.struct_size = sizeof t;
    t.user = slow;
    t.on_register_app = [](void* u, int, const tarvo_error*, const tarvo_reg_info*) {
        auto& a = *static_cast<SlowAnswer*>(u);
        a.entered.set_value();
        std::this_thread::sleep_for(kHostWork);
        tarvo_string_list* list = nullptr;
        EXPECT_EQ(tarvo_client_topics(a.client, &list), TARVO_SUCCESS);
        tarvo_free(list);
        a.done = true;
    };
    return t;
}

// Each way of ending the callbacks of a C handle returns only after the
// immediate on_register_app running on another thread has returned; the
// handle is freed by the last case.
TEST(CApi, ConcurrentEndWaitsForImmediateRegisterApp) {
    LocalService service;
    Session s("c-device-slow");
    s.enter();
    tarvo_callbacks quiet = {};
    quiet.struct_size = sizeof quiet;
    const struct {
        const char* what;
        std::function<int(tarvo_client*)> end;
        bool frees;
    } cases[] = {
        {"set_callbacks(null)", [](tarvo_client* c) { return tarvo_client_set_callbacks(c, nullptr); },
         false},
        {"set_callbacks(other)", [&](tarvo_client* c) { return tarvo_client_set_callbacks(c, &quiet); },
         false},
        {"destroy", [](tarvo_client* c) { return tarvo_client_destroy(c); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowAnswer slow;
        slow.client = s.client;
        const tarvo_callbacks table = slowTable(&slow);
        ASSERT_EQ(tarvo_client_set_callbacks(s.client, &table), TARVO_SUCCESS);
        std::thread caller([&] { EXPECT_EQ(tarvo_client_register_app(slow.client), TARVO_SUCCESS); });
        std::future<void> entered = slow.entered.get_future();
        const bool running = ready(entered);
        EXPECT_TRUE(running);
        if (running) {
            if (c.frees) s.client = nullptr;
            EXPECT_EQ(c.end(slow.client), TARVO_SUCCESS);
            EXPECT_TRUE(slow.done);
        }
        caller.join();
    }
}

// A real session that reports its deletion.
class SessionProbe : public tarvo::PushImpl {
public:
    explicit SessionProbe(std::function<void()> onDelete)
        : PushImpl(&tarvo::currentSettings), m_onDelete(std::move(onDelete)) {}
    ~SessionProbe() override { m_onDelete(); }

private:
    std::function<void()> m_onDelete;
};

// A recorder whose immediate onRegisterApp, once armed, works like SlowAnswer.
class SlowHandler : public RecordingHandler {
public:
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) override {
        if (!m_armed) return RecordingHandler::onRegisterApp(result, error, reg);
        m_entered.set_value();
        std::this_thread::sleep_for(kHostWork);
        EXPECT_TRUE(m_client->topics().empty());
        m_done = true;
    }
    tarvo::PushClient* m_client = nullptr;
    std::atomic<bool> m_armed{false};
    std::promise<void> m_entered;
    std::atomic<bool> m_done{false};
};

// In C++, setHandler(nullptr) waits for the immediate onRegisterApp running
// on another thread; a client destroyed without it is deleted only after
// that callback has returned.
TEST(PushClientEnd, ConcurrentDetachOrDeleteWaitsForImmediateRegisterApp) {
    LocalService service;
    for (const bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "setHandler(nullptr)" : "destroyPushClient");
        SlowHandler handler;
        std::promise<bool> deleted;
        tarvo::PushClient* client = new SessionProbe([&] { deleted.set_value(handler.m_done); });
        handler.m_client = client;
        const tarvo::PushAppInfo app = LocalService::app("device-slow");
        client->setHandler(&handler);
        client->registerDevice(app);
        const Event registered = handler.waitFor("registerDevice");
        ASSERT_EQ(registered.a, tarvo::Success);
        client->login(app, registered.login, tarvo::PushRegInfo());
        ASSERT_EQ(handler.waitFor("connection").a, 1);
        client->registerApp(nullptr);
        ASSERT_EQ(handler.waitFor("registerApp").a, tarvo::Success);

        handler.m_armed = true;
        std::thread caller([client] { client->registerApp(nullptr); });
        std::future<void> entered = handler.m_entered.get_future();
        const bool running = ready(entered);
        EXPECT_TRUE(running);
        if (running && detach) {
            client->setHandler(nullptr);
            EXPECT_TRUE(handler.m_done);
        }
        tarvo::PushClient* doomed = client;
        tarvo::destroyPushClient(&doomed);
        std::future<bool> deletion = deleted.get_future();
        ASSERT_EQ(deletion.wait_for(kPatience), std::future_status::ready);
        EXPECT_TRUE(deletion.get());
        caller.join();
    }
}

// Counts arrivals and lets each arrival go once `parties` have arrived.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : m_left(parties) {}
    bool arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_left <= 0) m_cv.notify_all();
        return m_cv.wait_for(lock, kPatience, [this] { return m_left <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_left;
};

// The local push service with io_threads set, and a fresh I/O service that
// the first client starts with it.
class CrossEnd : public ::testing::Test {
protected:
    static constexpr int kThreads = 4;

    CrossEnd() {
        LocalService::tune([](tarvo::PushSettings& s) { s.m_ioThreads = kThreads; });
        xmpp::ConnectionService::destroyInstance();
    }
    ~CrossEnd() override {
        testsupport::drainIo();
        xmpp::ConnectionService::destroyInstance();
    }

    // Waits for `returned` (the calls made from the callbacks); a deadlock
    // there can never end, so the process stops after reporting it.
    static void waitOrStop(std::vector<std::future<void>>& returned) {
        for (std::future<void>& f : returned) {
            if (f.wait_for(kPatience) != std::future_status::ready) {
                ADD_FAILURE() << "a call made from a callback never returned (deadlock)";
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
    }

    LocalService m_service;
};

// What the first on_message of a client does: once the other client's
// on_message runs too, it calls `op` on the other client.
struct CrossCall {
    tarvo_client* other = nullptr;
    int (*op)(tarvo_client*) = nullptr;
    Rendezvous* meet = nullptr;
    std::atomic<bool> first{true};
    int result = 1;
    std::promise<void> returned;
};

// Two C clients on two I/O threads each destroy (or detach) the other from
// on_message at the same time: one call works, the other, which would wait
// for the callback that waits for it, returns TARVO_ERROR_IN_CALLBACK.
TEST_F(CrossEnd, ConcurrentCrossEndFromCallbacksOfCClients) {
    const struct {
        const char* what;
        int (*op)(tarvo_client*);
        bool destroys;
    } cases[] = {
        {"destroy", [](tarvo_client* c) { return tarvo_client_destroy(c); }, true},
        {"set_callbacks", [](tarvo_client* c) { return tarvo_client_set_callbacks(c, nullptr); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session a("c-device-cross-a");
        Session b("c-device-cross-b");
        const std::string users[] = {a.enter(), b.enter()};
        Rendezvous meet(2);
        CrossCall calls[2];
        Session* sessions[] = {&a, &b};
        std::vector<std::future<void>> returned;
        for (int i = 0; i < 2; ++i) {
            calls[i].other = sessions[1 - i]->client;
            calls[i].op = c.op;
            calls[i].meet = &meet;
            returned.push_back(calls[i].returned.get_future());
            tarvo_callbacks table = {};
            table.struct_size = sizeof table;
            table.user = &calls[i];
            table.on_message = [](void* u, const tarvo_message*) {
                auto& call = *static_cast<CrossCall*>(u);
                if (!call.first.exchange(false)) return;
                EXPECT_TRUE(call.meet->arrive());
                call.result = call.op(call.other);
                call.returned.set_value();
            };
            ASSERT_EQ(tarvo_client_set_callbacks(sessions[i]->client, &table), TARVO_SUCCESS);
        }
        for (const std::string& user : users)
            m_service.push().sendMessage(emulator::DeliveryTarget::user(user), "cross");
        waitOrStop(returned);

        EXPECT_EQ(calls[0].result + calls[1].result, TARVO_ERROR_IN_CALLBACK);
        EXPECT_TRUE(calls[0].result == TARVO_SUCCESS || calls[1].result == TARVO_SUCCESS);
        for (int i = 0; i < 2; ++i)
            if (c.destroys && calls[1 - i].result == TARVO_SUCCESS) sessions[i]->client = nullptr;
    }
}

// In C++, destroyPushClient of each other from onMessage on two I/O threads
// works: both sessions are deleted.
TEST_F(CrossEnd, ConcurrentCrossDestroyFromCallbacksOfCxxClients) {
    struct CrossHandler : RecordingHandler {
        void onMessage(const tarvo::TarvoMessage& message) override {
            if (m_first.exchange(false)) {
                EXPECT_TRUE(m_meet->arrive());
                tarvo::destroyPushClient(&m_other);
                m_returned.set_value();
            }
            RecordingHandler::onMessage(message);
        }
        tarvo::PushClient* m_other = nullptr;
        Rendezvous* m_meet = nullptr;
        std::atomic<bool> m_first{true};
        std::promise<void> m_returned;
    };
    Rendezvous meet(2);
    CrossHandler handlers[2];
    std::promise<void> deleted[2];
    tarvo::PushClient* clients[2];
    std::vector<std::future<void>> returned;
    std::string users[2];
    for (int i = 0; i < 2; ++i) {
        clients[i] = new SessionProbe([&deleted, i] { deleted[i].set_value(); });
        CrossHandler& h = handlers[i];
        const tarvo::PushAppInfo app = LocalService::app("device-cross-" + std::to_string(i));
        clients[i]->setHandler(&h);
        clients[i]->registerDevice(app);
        const Event registered = h.waitFor("registerDevice");
        ASSERT_EQ(registered.a, tarvo::Success);
        users[i] = registered.login.m_userId;
        clients[i]->login(app, registered.login, tarvo::PushRegInfo());
        ASSERT_EQ(h.waitFor("connection").a, 1);
        clients[i]->registerApp(nullptr);
        ASSERT_EQ(h.waitFor("registerApp").a, tarvo::Success);
        h.m_meet = &meet;
        returned.push_back(h.m_returned.get_future());
    }
    handlers[0].m_other = clients[1];
    handlers[1].m_other = clients[0];
    for (const std::string& user : users)
        m_service.push().sendMessage(emulator::DeliveryTarget::user(user), "cross");
    waitOrStop(returned);
    for (std::promise<void>& d : deleted) {
        std::future<void> f = d.get_future();
        EXPECT_TRUE(ready(f));
    }
}

}  // namespace
