// Threads started per transfer in flight, one set per lane, ended when idle,
// joined at exit.
#include "http/transfer_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "util/diag.h"

namespace tarvo {
namespace {

// How long a thread waits for another job before it ends: long enough that
// a burst of logins reuses threads, short enough that an idle process has
// none.
constexpr std::chrono::seconds kLinger(2);

}  // namespace

TransferPool& TransferPool::instance() {
    static TransferPool* const s_pool = new TransferPool();
    // Closed at exit before the I/O service and OpenSSL end (both are up
    // before the first transfer is asked for), so no transfer outlives them.
    static const struct Closer {
        ~Closer() { s_pool->close(); }
    } s_closer;
    return *s_pool;
}

void TransferPool::close() {
    std::list<std::thread> threads;
    {
        MutexLock lock(m_mutex);
        m_closing = true;
        for (LaneState& lane : m_lanes) {
            lane.jobs.clear();
            threads.splice(threads.end(), lane.threads);
        }
        threads.splice(threads.end(), m_ended);
    }
    for (LaneState& lane : m_lanes) lane.wake.notify_all();
    for (std::thread& thread : threads) {
        // A job that ends the process from its own thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

bool TransferPool::run(Lane which, Job job, AbortCheck aborted, Job drop) {
    MutexLock lock(m_mutex);
    if (m_closing) return false;
    reap();
    LaneState& lane = m_lanes[which];
    lane.jobs.push_back(Transfer{std::move(job), std::move(aborted), std::move(drop)});
    if (lane.idle >= lane.jobs.size()) {
        lock.unlock();
        lane.wake.notify_one();
        return true;
    }
    if (lane.threads.size() < m_maxThreads) {
        // Counted as idle until it takes its job, so that a second job does
        // not count on it too.
        ++lane.idle;
        lane.threads.emplace_back([this, &lane] { work(lane); });
    }
    return true;
}

void TransferPool::sweep() {
    std::vector<Job> drops;
    {
        MutexLock lock(m_mutex);
        if (m_closing) return;
        for (LaneState& lane : m_lanes) {
            for (auto it = lane.jobs.begin(); it != lane.jobs.end();) {
                if (!it->aborted || !it->aborted()) {
                    ++it;
                    continue;
                }
                if (it->drop) drops.push_back(std::move(it->drop));
                it = lane.jobs.erase(it);
            }
        }
    }
    for (Job& drop : drops) guarded("transfer", [&] { drop(); });
}

void TransferPool::work(LaneState& lane) {
    MutexLock lock(m_mutex);
    for (;;) {
        if (!lane.wake.wait_for(lock.native(), kLinger, [&] { return m_closing || !lane.jobs.empty(); }))
            break;
        if (m_closing) break;
        Transfer transfer = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        --lane.idle;
        ++lane.running;
        // A job whose caller gave up while it waited is answered, never run.
        const bool aborted = transfer.aborted && transfer.aborted();
        lock.unlock();
        guarded("transfer", [&] {
            if (!aborted) {
                transfer.job();
            } else if (transfer.drop) {
                transfer.drop();
            }
            transfer = Transfer();
        });
        lock.lock();
        --lane.running;
        ++lane.idle;
    }
    --lane.idle;
    if (m_closing) return;  // close() holds this thread and joins it
    const auto self = std::find_if(lane.threads.begin(), lane.threads.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    if (self != lane.threads.end()) m_ended.splice(m_ended.end(), lane.threads, self);
}

void TransferPool::reap() {
    if (m_ended.empty()) return;
    std::list<std::thread> ended;
    ended.swap(m_ended);
    const MutexUnlock unlocked(m_mutex);
    for (std::thread& thread : ended) thread.join();
}

std::size_t TransferPool::busy() const {
    MutexLock lock(m_mutex);
    std::size_t n = 0;
    for (const LaneState& lane : m_lanes) n += lane.jobs.size() + lane.running;
    return n;
}

std::size_t TransferPool::busy(Lane which) const {
    MutexLock lock(m_mutex);
    return m_lanes[which].jobs.size() + m_lanes[which].running;
}

std::size_t TransferPool::threads() const {
    MutexLock lock(m_mutex);
    std::size_t n = 0;
    for (const LaneState& lane : m_lanes) n += lane.threads.size();
    return n;
}

}  // namespace tarvo
