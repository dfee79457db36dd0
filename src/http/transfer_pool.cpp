// Threads started per transfer in flight, ended when idle, joined at exit.
#include "http/transfer_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_jobs.clear();
        threads.splice(threads.end(), m_threads);
        threads.splice(threads.end(), m_ended);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads) {
        // A job that ends the process from its own thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

bool TransferPool::run(Job job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    reap(lock);
    m_jobs.push_back(std::move(job));
    if (m_idle >= m_jobs.size()) {
        lock.unlock();
        m_wake.notify_one();
        return true;
    }
    if (m_threads.size() < kMaxThreads) {
        // Counted as idle until it takes its job, so that a second job does
        // not count on it too.
        ++m_idle;
        m_threads.emplace_back([this] { work(); });
    }
    return true;
}

void TransferPool::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_wake.wait_for(lock, kLinger, [this] { return m_closing || !m_jobs.empty(); })) break;
        if (m_closing) break;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        --m_idle;
        ++m_running;
        lock.unlock();
        guarded("transfer", [&] {
            job();
            job = nullptr;
        });
        lock.lock();
        --m_running;
        ++m_idle;
    }
    --m_idle;
    if (m_closing) return;  // the destructor holds this thread and joins it
    const auto self = std::find_if(m_threads.begin(), m_threads.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    if (self != m_threads.end()) m_ended.splice(m_ended.end(), m_threads, self);
}

void TransferPool::reap(std::unique_lock<std::mutex>& lock) {
    if (m_ended.empty()) return;
    std::list<std::thread> ended;
    ended.swap(m_ended);
    lock.unlock();
    for (std::thread& thread : ended) thread.join();
    lock.lock();
}

std::size_t TransferPool::busy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size() + m_running;
}

std::size_t TransferPool::threads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.size();
}

}  // namespace tarvo
