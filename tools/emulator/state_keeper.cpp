// The state file's writer thread.
#include "emulator/state_keeper.h"

#include <exception>
#include <string>

#include "util/diag.h"

namespace emulator {

// Passes changes to one writer thread through the flags m_due and m_stopping, both guarded by
// m_mutex. changed() sets the first, run() clears it and saves a fresh snapshot, and stop() joins
// the thread before making the last write itself.
StateKeeper::StateKeeper(StateFile file, Snapshot snapshot, std::chrono::milliseconds spacing)
    : m_file(std::move(file)), m_snapshot(std::move(snapshot)), m_spacing(spacing) {}

StateKeeper::~StateKeeper() { stop(); }

void StateKeeper::start() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the snapshot, so a change during the first save is still written by the
        // new thread.
        m_due = false;
        m_stopping = false;
    }
    m_file.save(m_snapshot());
    m_thread = std::thread([this] { run(); });
}

void StateKeeper::changed() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_due = true;
    }
    m_wake.notify_one();
}

void StateKeeper::stop() {
    // Not started, or already stopped.
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        due = m_due;
        m_due = false;
    }
    if (due) writeNow();
}

void StateKeeper::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_due || m_stopping; });
        if (m_stopping) return;
        // Cleared before the snapshot is taken: a change during the write sets it again and is not
        // lost.
        m_due = false;
        lock.unlock();
        const bool saved = writeNow();
        lock.lock();
        if (!saved) m_due = true;
        // The bound on the rate: what changes meanwhile waits for the next write.
        m_wake.wait_for(lock, m_spacing, [&] { return m_stopping; });
    }
}

bool StateKeeper::writeNow() {
    try {
        m_file.save(m_snapshot());
        // Needs no lock: stop() calls this only after the join.
        m_failing = false;
        return true;
    } catch (const std::exception& e) {
        if (!m_failing) tarvo::diag(std::string("tarvo-push-emulator: ") + e.what() + " (trying again)");
        m_failing = true;
        return false;
    }
}

}  // namespace emulator
