// The pause of the emulator's listeners after a failed accept, so that a
// process out of descriptors does not spin a core retrying.
#ifndef TARVO_EMULATOR_ACCEPT_BACKOFF_H
#define TARVO_EMULATOR_ACCEPT_BACKOFF_H

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "util/diag.h"

namespace emulator {

// Out of descriptors (EMFILE, ENFILE) or of kernel memory, every accept fails
// at once and the pending connection stays queued, so an immediate retry
// repeats forever. After each failure the listener waits, 10 ms doubling up
// to 1 s, and a success starts again from 10 ms. The first failure of a run
// of them is one diagnostic line naming the listener and the error. One per
// listener, used on its I/O thread only.
class AcceptBackoff {
public:
    explicit AcceptBackoff(std::string listener) : m_listener(std::move(listener)) {}

    // The pause before the next accept after this failure.
    std::chrono::milliseconds failed(const boost::system::error_code& error) {
        if (m_delay.count() == 0) {
            tarvo::diag(m_listener + ": accept failed (" + error.message() + "); retrying with pauses");
            m_delay = kFirst;
        } else {
            m_delay = std::min(m_delay * 2, kLongest);
        }
        return m_delay;
    }
    void succeeded() { m_delay = std::chrono::milliseconds(0); }

private:
    static constexpr std::chrono::milliseconds kFirst{10};
    static constexpr std::chrono::milliseconds kLongest{1000};

    std::string m_listener;
    std::chrono::milliseconds m_delay{0};
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_ACCEPT_BACKOFF_H
