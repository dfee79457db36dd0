// destroyPushClientAndWait: it returns once the deletion has run (after a
// registerApp answer in progress on another thread), and where waiting
// could never end (on the I/O thread) it only posts the deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "push/actions_fixture.h"

namespace {

using actiontest::ActionsFixture;

class DestroyAndWait : public ActionsFixture {
public:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_order;
    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_order.push_back(what);
        m_changed.notify_all();
    }
    bool waitForRecord(const std::string& what) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, testsupport::kPatience, [&] {
            for (const std::string& seen : m_order)
                if (seen == what) return true;
            return false;
        });
    }
};

// The immediate answer of registerApp runs on the caller's thread; the
// deletion waits for it, and so does the wait.
TEST_F(DestroyAndWait, ReturnsAfterARegisterAppAnswerInProgressOnAnotherThread) {
    ASSERT_TRUE(connectAndRegister());
    struct Blocking : actiontest::ActionHandler {
        DestroyAndWait* test = nullptr;
        std::promise<void> entered;
        std::shared_future<void> release;
        void onRegisterApp(int, const tarvo::PushError&, const tarvo::PushRegInfo&) override {
            entered.set_value();
            release.wait();
            test->record("answer returns");
        }
    } handler;
    std::promise<void> open;
    handler.test = this;
    handler.release = open.get_future().share();
    m_client->setHandler(&handler);
    std::future<void> entered = handler.entered.get_future();
    tarvo::PushClient* client = m_client;
    std::thread caller([client] { client->registerApp(nullptr); });
    ASSERT_EQ(entered.wait_for(testsupport::kPatience), std::future_status::ready);
    std::thread destroyer([&] {
        const bool waited = tarvo::destroyPushClientAndWait(&m_client);
        record(waited ? "destroyed" : "refused");
    });
    // The deletion is posted and runs on the I/O thread, which then waits
    // for the answer: a fence on that thread shows it has been there.
    ASSERT_TRUE(testsupport::drainIo());
    record("released");
    open.set_value();
    ASSERT_TRUE(waitForRecord("destroyed"));
    caller.join();
    destroyer.join();
    EXPECT_EQ(m_order, (std::vector<std::string>{"released", "answer returns", "destroyed"}));
    EXPECT_EQ(m_client, nullptr);
}

TEST_F(DestroyAndWait, OnTheIoThreadItOnlyPostsTheDeletion) {
    // The hook is in place before any callback can run; it acts once armed.
    std::atomic<tarvo::PushClient**> armed{nullptr};
    std::promise<bool> result;
    m_handler.m_onConnection = [&](int connected) {
        tarvo::PushClient** client = armed.exchange(nullptr);
        // From inside a callback on the I/O thread, which the deletion needs.
        if (connected == 0 && client) result.set_value(tarvo::destroyPushClientAndWait(client));
    };
    ASSERT_TRUE(connect());
    // The callback owns the client from here on.
    tarvo::PushClient* client = m_client;
    m_client = nullptr;
    armed = &client;
    // The server ends the stream: no host thread is inside a call of the
    // client when the callback ends it.
    ASSERT_TRUE(service().push().trigger(user(), emulator::Fault::Close));
    std::future<bool> answered = result.get_future();
    ASSERT_EQ(answered.wait_for(testsupport::kPatience), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    EXPECT_EQ(client, nullptr);
    ASSERT_TRUE(testsupport::drainIo());
}

TEST(DestroyAndWaitNull, ANullClientIsDoneAtOnce) {
    tarvo::PushClient* none = nullptr;
    EXPECT_TRUE(tarvo::destroyPushClientAndWait(&none));
    EXPECT_TRUE(tarvo::destroyPushClientAndWait(nullptr));
}

}  // namespace
