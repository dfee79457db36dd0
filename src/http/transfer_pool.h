// The threads that run blocking HTTP transfers, so that none runs on an I/O
// thread and a silent peer delays only the client that asked it.
#ifndef TARVO_HTTP_TRANSFER_POOL_H
#define TARVO_HTTP_TRANSFER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarvo {

// A pool that gives every job in flight a thread of its own, up to a bound;
// beyond the bound jobs wait in order for the first free thread. A thread
// that finds no job for a short while ends. The process-wide instance is
// never destroyed (a session's task may still ask for it while the process
// ends) but closed at exit: from then on no job starts, closing() turns true
// so that the transfers' abort checks end them, and every thread is joined
// (each waits at most for its transfer's abort). A job runs without any lock
// of the pool held; an exception it throws becomes a diagnostic line. Safe
// from any thread.
class TransferPool {
public:
    using Job = std::function<void()>;

    static TransferPool& instance();

    TransferPool() = default;
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;
    ~TransferPool() { close(); }

    // Drops the queued jobs, makes closing() true and joins every thread.
    // Later calls of run() start nothing. Idempotent.
    void close();

    // Queues `job` and makes sure a thread takes it; false (the job is
    // dropped unrun) once the pool is closed.
    bool run(Job job);

    // True once the pool is closed; the abort check of every transfer reads it.
    bool closing() const { return m_closing.load(); }

    // Jobs queued or running. Once it reads 0 every job that was run has
    // returned (and whatever it posted is queued where it went).
    std::size_t busy() const;

    // Threads alive (running a job or waiting for one).
    std::size_t threads() const;

    // Most threads at once.
    static constexpr std::size_t kMaxThreads = 64;

private:
    void work();
    // Joins the threads that have ended. Unlocks `lock` while it joins.
    void reap(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::list<std::thread> m_threads;
    // Threads that have left work() and wait to be joined.
    std::list<std::thread> m_ended;
    std::size_t m_idle = 0;
    std::size_t m_running = 0;
    std::atomic<bool> m_closing{false};
};

}  // namespace tarvo

#endif  // TARVO_HTTP_TRANSFER_POOL_H
