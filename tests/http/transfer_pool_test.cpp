// The transfer pool: every job in flight has a thread of its own, lanes
// share no thread, a queued job whose caller gave up is answered and never
// run, and closing ends what runs (through closing()) and starts nothing more.
#include "http/transfer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include "support/io_wait.h"

namespace {

using testsupport::kPatience;

TEST(TransferPool, EveryJobInFlightHasItsOwnThread) {
    constexpr int kJobs = 8;
    tarvo::TransferPool pool;
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> sawAll{0};
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.run(tarvo::TransferPool::ResolverLane, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            cv.notify_all();
            // Only jobs that run at the same time all get past this.
            if (cv.wait_for(lock, kPatience, [&] { return started == kJobs; })) ++sawAll;
        }));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return pool.busy() == 0; }));
    EXPECT_EQ(sawAll.load(), kJobs);
    EXPECT_LE(pool.threads(), static_cast<std::size_t>(kJobs));
}

TEST(TransferPool, CloseEndsWhatRunsAndStartsNothingMore) {
    tarvo::TransferPool pool;
    std::atomic<bool> running{false};
    std::atomic<bool> sawClosing{false};
    ASSERT_TRUE(pool.run(tarvo::TransferPool::ResolverLane, [&] {
        running = true;
        sawClosing = testsupport::eventually([&] { return pool.closing(); });
    }));
    ASSERT_TRUE(testsupport::eventually([&] { return running.load(); }));
    pool.close();  // returns once the job has ended
    EXPECT_TRUE(sawClosing.load());
    EXPECT_EQ(pool.threads(), 0u);
    std::atomic<bool> ranLate{false};
    EXPECT_FALSE(pool.run(tarvo::TransferPool::ResolverLane, [&] { ranLate = true; }));
    EXPECT_FALSE(ranLate.load());
}

// A job that holds its lane's one thread until released.
class Blocker {
public:
    tarvo::TransferPool::Job job() {
        return [this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_running = true;
            m_cv.notify_all();
            m_cv.wait_for(lock, kPatience, [&] { return m_released; });
        };
    }
    bool waitRunning() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_running; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    bool m_released = false;
};

TEST(TransferPoolConcurrent, LanesShareNoThread) {
    Blocker blocker;
    std::atomic<bool> ran{false};
    // Declared last: it ends, and joins its threads, before what they use.
    tarvo::TransferPool pool(1);
    ASSERT_TRUE(pool.run(tarvo::TransferPool::RegistrationLane, blocker.job()));
    ASSERT_TRUE(blocker.waitRunning());
    // The other lane's job runs while the registration lane's one thread is held.
    ASSERT_TRUE(pool.run(tarvo::TransferPool::ResolverLane, [&] { ran = true; }));
    EXPECT_TRUE(testsupport::eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.busy(tarvo::TransferPool::RegistrationLane), 1u);
    blocker.release();
    EXPECT_TRUE(testsupport::eventually([&] { return pool.busy() == 0; }));
}

// How a queued job's caller gives up: with a sweep, or only through the
// abort check read when the job's turn comes.
struct GiveUpCase {
    const char* name;
    bool sweep;
};

void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class TransferPoolConcurrentGiveUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(TransferPoolConcurrentGiveUp, AQueuedJobWhoseCallerGaveUpIsAnsweredAndNeverRuns) {
    Blocker blocker;
    std::atomic<bool> gaveUp{false};
    std::atomic<bool> ran{false};
    std::atomic<int> dropped{0};
    tarvo::TransferPool pool(1);
    ASSERT_TRUE(pool.run(tarvo::TransferPool::RegistrationLane, blocker.job()));
    ASSERT_TRUE(blocker.waitRunning());
    ASSERT_TRUE(pool.run(
        tarvo::TransferPool::RegistrationLane, [&] { ran = true; }, [&] { return gaveUp.load(); },
        [&] { ++dropped; }));
    // A sweep before the caller gives up leaves the job queued.
    pool.sweep();
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(pool.busy(tarvo::TransferPool::RegistrationLane), 2u);
    gaveUp = true;
    if (GetParam().sweep) {
        // Answered before sweep() returns, with the lane's thread still held.
        pool.sweep();
        EXPECT_EQ(dropped.load(), 1);
        EXPECT_EQ(pool.busy(tarvo::TransferPool::RegistrationLane), 1u);
    }
    blocker.release();
    EXPECT_TRUE(testsupport::eventually([&] { return pool.busy() == 0; }));
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_FALSE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Ways, TransferPoolConcurrentGiveUp,
                         ::testing::Values(GiveUpCase{"Sweep", true}, GiveUpCase{"AtItsTurn", false}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

}  // namespace
