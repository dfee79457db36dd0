// Keeps the state file in step with the emulator: writes after each change,
// at a bounded rate, off the services' threads, and once more at stop.
#ifndef TARVO_EMULATOR_STATE_KEEPER_H
#define TARVO_EMULATOR_STATE_KEEPER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "emulator/state_file.h"

namespace emulator {

// changed() only marks the state as due (cheap, any thread, no lock of the
// caller needed), so a service thread never waits for the disk. A writer
// thread then takes a snapshot and saves it; changes that come while a write
// is under way or within `spacing` after one are saved together by the next.
// A failed write is reported as one diagnostic line and retried after the
// next spacing; stop() writes what is still due.
class StateKeeper {
public:
    using Snapshot = std::function<EmulatorState()>;

    StateKeeper(StateFile file, Snapshot snapshot,
                std::chrono::milliseconds spacing = std::chrono::milliseconds(200));
    ~StateKeeper();
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    // Saves the snapshot now (so an unwritable place shows at start: throws
    // std::runtime_error naming the file) and starts the writer.
    void start();
    void changed();
    // Ends the writer and saves what is due; the snapshot must still work.
    // Idempotent.
    void stop();

private:
    void run();
    // Saves one snapshot; false (after a diagnostic line) when it failed.
    bool writeNow();

    StateFile m_file;
    Snapshot m_snapshot;
    std::chrono::milliseconds m_spacing;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_due = false;
    bool m_stopping = false;
    bool m_failing = false;  // the last write failed (its line is written once)
    std::thread m_thread;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_STATE_KEEPER_H
