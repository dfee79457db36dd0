// A descriptor that a host's event loop can poll: readable while something
// waits for the host (an eventfd on Linux; on Windows the reading end of a
// loopback socket pair, a SOCKET for select or WSAPoll).
#ifndef TARVO_UTIL_WAKE_SIGNAL_H
#define TARVO_UTIL_WAKE_SIGNAL_H

namespace tarvo {

// raise() makes the descriptor readable, clear() makes it unreadable again.
// Both may be called from any thread; a raise that races a clear leaves it
// raised or is followed by the raiser's work being seen by the clearer (the
// caller clears before it looks at what waits).
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // The pollable descriptor, or -1 when the system gave none (the library
    // then works, but the host can only call dispatch on a timer of its own).
    int descriptor() const { return m_fd; }
    void raise();
    void clear();

private:
    int m_fd;
    // The writing end where the backend needs one (Windows), else -1.
    int m_peer = -1;
};

}  // namespace tarvo

#endif  // TARVO_UTIL_WAKE_SIGNAL_H
