// WakeSignal on an eventfd.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/diag.h"
#include "util/wake_signal.h"

namespace tarvo {

// Non-blocking matters to clear(), whose read of a zero counter would otherwise hang;
// close-on-exec keeps the descriptor out of programs the host starts.
WakeSignal::WakeSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0)
        diag(DiagLevel::Error,
             std::string("no descriptor for the host's loop: eventfd: ") + std::strerror(errno));
}

WakeSignal::~WakeSignal() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_peer >= 0) ::close(m_peer);
}

void WakeSignal::raise() {
    if (m_fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) is still readable.
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

// One read takes the whole counter and zeroes it, so three raises are undone by a single clear;
// with nothing raised it returns at once.
void WakeSignal::clear() {
    if (m_fd < 0) return;
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t count = ::read(m_fd, &value, sizeof value);
}

}  // namespace tarvo
