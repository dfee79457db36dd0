// The transfer pool: every job in flight has a thread of its own, and
// closing ends what runs (through closing()) and starts nothing more.
#include "http/transfer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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
        ASSERT_TRUE(pool.run([&] {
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
    ASSERT_TRUE(pool.run([&] {
        running = true;
        sawClosing = testsupport::eventually([&] { return pool.closing(); });
    }));
    ASSERT_TRUE(testsupport::eventually([&] { return running.load(); }));
    pool.close();  // returns once the job has ended
    EXPECT_TRUE(sawClosing.load());
    EXPECT_EQ(pool.threads(), 0u);
    std::atomic<bool> ranLate{false};
    EXPECT_FALSE(pool.run([&] { ranLate = true; }));
    EXPECT_FALSE(ranLate.load());
}

}  // namespace
