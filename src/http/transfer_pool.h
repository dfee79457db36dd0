// The threads that run blocking HTTP transfers, so that none runs on an I/O
// thread and a silent peer delays only the client that asked it.
#ifndef TARVO_HTTP_TRANSFER_POOL_H
#define TARVO_HTTP_TRANSFER_POOL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "util/thread_annotations.h"

namespace tarvo {

// A pool with one lane per kind of transfer. In a lane every job in flight
// has a thread of its own, up to a bound; beyond the bound jobs wait in
// order for the lane's first free thread. Lanes share no thread and no
// queue, so transfers of one kind that hang (a registration service that
// accepts and never answers) never hold up the other kind. A thread that
// finds no job for a short while ends.
//
// A job may come with an abort check and a drop step. The check is read
// before the job starts: when it holds, the job never runs and the drop step
// runs in its place (it answers the job's caller). sweep() applies the same
// to every queued job at once, so that a caller who cancels need not wait
// for a thread to come free. Abort checks are read with the pool's lock
// held: they only read flags, never block, never call the pool.
//
// The process-wide instance is never destroyed (a session's task may still
// ask for it while the process ends) but closed at exit: from then on no job
// starts (nor any drop step), closing() turns true so that the transfers'
// abort checks end them, and every thread is joined (each waits at most for
// its transfer's abort). Jobs and drop steps run without any lock of the
// pool held; an exception one throws becomes a diagnostic line. Safe from
// any thread.
class TransferPool {
public:
    using Job = std::function<void()>;
    using AbortCheck = std::function<bool()>;

    enum Lane : std::size_t { ResolverLane, RegistrationLane };
    static constexpr std::size_t kLanes = 2;

    // Most threads at once in one lane.
    static constexpr std::size_t kMaxThreads = 64;

    static TransferPool& instance();

    explicit TransferPool(std::size_t maxThreads = kMaxThreads) : m_maxThreads(maxThreads) {}
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;
    ~TransferPool() { close(); }

    // Drops the queued jobs, makes closing() true and joins every thread.
    // Later calls of run() start nothing. Idempotent.
    void close() EXCLUDES(m_mutex);

    // Queues `job` in `lane` and makes sure a thread takes it; false (the
    // job is dropped unrun, and so is `drop`) once the pool is closed. Where
    // `aborted` holds when the job's turn comes, `drop` runs instead of it.
    bool run(Lane lane, Job job, AbortCheck aborted = nullptr, Job drop = nullptr) EXCLUDES(m_mutex);

    // Takes every queued job whose abort check holds out of its lane and
    // runs its drop step, on the calling thread, before it returns.
    void sweep() EXCLUDES(m_mutex);

    // True once the pool is closed; the abort check of every transfer reads it.
    bool closing() const { return m_closing.load(); }

    // Jobs queued or running. Once it reads 0 every job that was run has
    // returned (and whatever it posted is queued where it went).
    std::size_t busy() const EXCLUDES(m_mutex);
    std::size_t busy(Lane lane) const EXCLUDES(m_mutex);

    // Threads alive (running a job or waiting for one).
    std::size_t threads() const EXCLUDES(m_mutex);

private:
    struct Transfer {
        Job job;
        AbortCheck aborted;
        Job drop;
    };
    struct LaneState {
        std::condition_variable wake;
        std::deque<Transfer> jobs;
        std::list<std::thread> threads;
        std::size_t idle = 0;
        std::size_t running = 0;
    };

    void work(LaneState& lane) EXCLUDES(m_mutex);
    // Joins the threads that have ended. Unlocks m_mutex while it joins.
    void reap() REQUIRES(m_mutex);

    const std::size_t m_maxThreads;
    mutable Mutex m_mutex;
    std::array<LaneState, kLanes> m_lanes;
    // Threads that have left work() and wait to be joined.
    std::list<std::thread> m_ended GUARDED_BY(m_mutex);
    std::atomic<bool> m_closing{false};
};

}  // namespace tarvo

#endif  // TARVO_HTTP_TRANSFER_POOL_H
