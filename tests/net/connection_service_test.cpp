// The I/O service with several threads: how many it runs, how clients are
// spread over them, and how it stops and joins them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <climits>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "support/diagnostic_log.h"
#include "support/io_wait.h"

namespace {

using testsupport::kPatience;
using testsupport::onIoThread;
using xmpp::ConnectionService;

// Counts the threads that end after a task marked them.
struct ExitMark {
    std::shared_ptr<std::atomic<int>> counter;
    ~ExitMark() {
        if (counter) ++*counter;
    }
};
thread_local ExitMark t_exitMark;

// Starts each test with a fresh service of the test's size and leaves a
// default one behind, as other tests in this process expect.
class IoThreads : public ::testing::Test {
protected:
    IoThreads() { ConnectionService::destroyInstance(); }
    ~IoThreads() override { ConnectionService::destroyInstance(); }

    // Marks every thread of `service`; the counter grows as each one ends.
    static std::shared_ptr<std::atomic<int>> markThreads(ConnectionService* service) {
        auto counter = std::make_shared<std::atomic<int>>(0);
        for (std::size_t i = 0; i < service->threadCount(); ++i)
            EXPECT_TRUE(onIoThread(service->context(i), [counter] { t_exitMark.counter = counter; }));
        return counter;
    }
    static std::thread::id threadOf(boost::asio::io_context& io) {
        std::thread::id id;
        EXPECT_TRUE(onIoThread(io, [&id] { id = std::this_thread::get_id(); }));
        return id;
    }
};

TEST_F(IoThreads, CountIsBoundedAtBothEnds) {
    const struct {
        int requested;
        std::size_t runs;
    } cases[] = {{0, 1}, {-1, 1}, {INT_MIN, 1}, {1, 1}, {4, 4}, {64, 64}, {65, 64}, {INT_MAX, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        ConnectionService* service = ConnectionService::instance(c.requested);
        EXPECT_EQ(service->threadCount(), c.runs);
        // A running service keeps its number whatever a later caller asks.
        EXPECT_EQ(ConnectionService::instance(c.requested == 4 ? 1 : 4), service);
        EXPECT_EQ(service->threadCount(), c.runs);
        ConnectionService::destroyInstance();
    }
}

// Each context has a thread of its own, pick() takes them in turn, and
// onIoThread() holds on every one of them and nowhere else.
TEST_F(IoThreads, PickTakesEachThreadInTurn) {
    constexpr std::size_t kThreads = 4;
    ConnectionService* service = ConnectionService::instance(kThreads);
    ASSERT_EQ(service->threadCount(), kThreads);
    EXPECT_EQ(&service->ioService(), &service->context(0));
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.insert(threadOf(service->context(i)));
        bool on = false;
        ASSERT_TRUE(onIoThread(service->context(i), [&] { on = service->onIoThread(); }));
        EXPECT_TRUE(on) << i;
    }
    EXPECT_EQ(threads.size(), kThreads);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(service->onIoThread());

    std::vector<boost::asio::io_context*> picked;
    for (std::size_t i = 0; i < 2 * kThreads; ++i) picked.push_back(&service->pick());
    for (std::size_t i = 0; i < kThreads; ++i) {
        EXPECT_EQ(picked[i], picked[i + kThreads]);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(picked[i], picked[j]);
    }
}

// The fence of testsupport::onIoThread covers every context, not only the
// first: a task queued on the last context before it has run when it
// returns, also when that context is released only by the first one.
TEST_F(IoThreads, FenceCoversEveryContext) {
    ConnectionService* service = ConnectionService::instance(3);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(service->context(2), [released] { released.wait_for(kPatience); });
    boost::asio::post(service->context(2), [ran] { *ran = true; });
    boost::asio::post(service->ioService(), [release] { release->set_value(); });
    ASSERT_TRUE(onIoThread([] {}));
    EXPECT_TRUE(*ran);
}

// An exception escaping a task on any thread is reported and that thread's
// loop goes on.
TEST_F(IoThreads, ExceptionOnAnyThreadIsReportedAndItsLoopGoesOn) {
    ConnectionService* service = ConnectionService::instance(3);
    testsupport::DiagnosticLog diag;
    for (std::size_t i = 0; i < service->threadCount(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t before = diag.size();
        boost::asio::post(service->context(i), [] { throw std::runtime_error("task failed"); });
        ASSERT_TRUE(onIoThread(service->context(i), [] {}));
        EXPECT_TRUE(diag.contains("exception on the I/O thread: task failed", before));
    }
}

// destroyInstance from another thread runs what each context had queued, then
// joins every thread before it returns.
TEST_F(IoThreads, DestroyRunsQueuedTasksAndJoinsEveryThread) {
    constexpr int kThreads = 4;
    ConnectionService* const ending = ConnectionService::instance(kThreads);
    const auto exited = markThreads(ending);
    // Each thread is held so that a task is still queued behind it when the
    // service is told to end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kThreads; ++i) {
        boost::asio::post(ending->context(i), [released] { released.wait_for(kPatience); });
        boost::asio::post(ending->context(i), [ran] { ++*ran; });
    }
    std::thread releaser([&] {
        // instance() yields another service only once destroyInstance has
        // queued the end of every loop and let go of the registry.
        testsupport::eventually([&] { return ConnectionService::instance() != ending; });
        release.set_value();
    });
    ConnectionService::destroyInstance();
    releaser.join();
    EXPECT_EQ(*ran, kThreads);
    EXPECT_EQ(*exited, kThreads);
}

// Destroyed from one of its own threads, which then asks for a service again:
// that thread gets a new running service instead of joining itself, and the
// old threads are all joined by a later call from another thread.
TEST_F(IoThreads, ConcurrentDestroyFromOwnThreadJoinsItLater) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        ConnectionService* const old = ConnectionService::instance(threads);
        const auto exited = markThreads(old);
        auto outcome = std::make_shared<std::promise<std::string>>();
        boost::asio::post(old->context(old->threadCount() - 1), [outcome, old] {
            ConnectionService::destroyInstance();
            try {
                ConnectionService* next = ConnectionService::instance();
                outcome->set_value(next != old && !next->onIoThread() ? "new" : "same");
            } catch (const std::exception& e) {
                outcome->set_value(e.what());
            }
        });
        auto f = outcome->get_future();
        ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(f.get(), "new");
        ASSERT_TRUE(onIoThread([] {}));  // the new service runs
        ConnectionService::destroyInstance();
        EXPECT_EQ(*exited, threads);
    }
}

// Concurrent first calls start one service.
TEST_F(IoThreads, ConcurrentFirstCallsStartOneService) {
    constexpr int kCallers = 8;
    std::vector<ConnectionService*> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&seen, i] { seen[i] = ConnectionService::instance(3); });
    for (std::thread& t : callers) t.join();
    for (ConnectionService* service : seen) EXPECT_EQ(service, seen.front());
    EXPECT_EQ(seen.front()->threadCount(), 3u);
}

}  // namespace
