// The annotated Mutex, MutexLock and MutexUnlock: a scoped lock released and
// taken again, a scoped release that takes the lock back however its scope
// ends, and a condition variable waiting on the scoped lock's native lock.
#include "util/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace tarvo {
namespace {

// True when another thread can take `mutex` at this moment (it releases it
// at once).
bool freeForAnotherThread(Mutex& mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(MutexLock, HoldsUntilUnlockedAndAgainAfterLock) {
    Mutex mutex;
    {
        MutexLock lock(mutex);
        EXPECT_FALSE(freeForAnotherThread(mutex));
        lock.unlock();
        EXPECT_TRUE(freeForAnotherThread(mutex));
        lock.lock();
        EXPECT_FALSE(freeForAnotherThread(mutex));
    }
    EXPECT_TRUE(freeForAnotherThread(mutex));
}

TEST(MutexUnlock, ReleasesForItsScopeAndTakesAgainWhenLeft) {
    Mutex mutex;
    MutexLock lock(mutex);
    {
        const MutexUnlock unlocked(mutex);
        EXPECT_TRUE(freeForAnotherThread(mutex));
    }
    EXPECT_FALSE(freeForAnotherThread(mutex));
    try {
        const MutexUnlock unlocked(mutex);
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(freeForAnotherThread(mutex));
}

TEST(MutexLock, ConcurrentWaitThroughNativeLock) {
    struct Shared {
        Mutex mutex;
        std::condition_variable changed;
        int value GUARDED_BY(mutex) = 0;
    } shared;
    std::promise<bool> woke;
    std::thread waiter([&shared, &woke] {
        MutexLock lock(shared.mutex);
        woke.set_value(shared.changed.wait_for(lock.native(), std::chrono::seconds(60), [&shared] {
            shared.mutex.assertHeld();
            return shared.value == 1;
        }));
    });
    {
        MutexLock lock(shared.mutex);
        shared.value = 1;
    }
    shared.changed.notify_all();
    EXPECT_TRUE(woke.get_future().get());
    waiter.join();
}

}  // namespace
}  // namespace tarvo
