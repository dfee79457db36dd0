// Changes of the host that a stream cannot see on its own socket: routes and
// addresses that come and go, and a resume from sleep.
#ifndef TARVO_NET_HOST_WATCH_H
#define TARVO_NET_HOST_WATCH_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace xmpp {

enum class HostChange {
    // A route, an address or a link appeared or went away: a stream checks
    // its path again (checkPath).
    Network,
    // The host woke from sleep: a stream that looks alive may be dead.
    Resume,
};

// What the kernel says of the path to a stream's server now.
struct PathCheck {
    // The kernel has a route to the server.
    bool route = true;
    // The stream's local address is still one of the host's (true when none
    // was given).
    bool localAddress = true;
};

// Asks the kernel, without sending anything, whether `remote` can be reached
// and, given a `local` address, whether that address still exists. A check
// the kernel cannot answer (no descriptor left) says the path is fine: only
// a certain answer may end a stream. Any thread.
PathCheck checkPath(const boost::asio::ip::tcp::endpoint& remote,
                    const boost::asio::ip::address* local = nullptr);

// The readings a resume is inferred from: the boot-time clock goes on during
// sleep, the monotonic one does not.
struct ClockReading {
    std::int64_t boottimeNs = 0;
    std::int64_t monotonicNs = 0;
};

// Lets one resume through per window: logind's signal and the clock check
// may both see one wake-up, and the signal itself can come twice. `nowMs` is
// boot-time milliseconds, which go on during sleep.
class ResumeFilter {
public:
    explicit ResumeFilter(std::int64_t windowMs) : m_windowMs(windowMs) {}
    bool admit(std::int64_t nowMs) {
        if (m_lastMs >= 0 && nowMs - m_lastMs < m_windowMs && nowMs >= m_lastMs) return false;
        m_lastMs = nowMs;
        return true;
    }

private:
    std::int64_t m_windowMs;
    std::int64_t m_lastMs = -1;
};

// The process-wide watcher. It runs one thread of its own, started by the
// first subscription, with the host's sources on it: a NETLINK_ROUTE socket
// for route, address and link events, logind's PrepareForSleep(false) signal
// on the system bus (no bus, no signal: the rest works without it), and a
// check every kClockPeriod of the gap between the two clocks, which catches a
// resume that the signal missed. Events are coalesced (a burst of netlink
// messages, a resume seen by both sources) and posted to each subscriber's
// own context, so a listener runs where its stream runs. While nothing is
// subscribed, the clock check stops and the thread sleeps.
class HostWatch {
public:
    using Listener = std::function<void(HostChange)>;
    // Keeps a listener subscribed while it lives. Destroying it (any thread,
    // the listener's own context included) stops further posts; a post made
    // before may still run, so listeners hold weak references to what they
    // call.
    class Subscription;

    static std::shared_ptr<Subscription> subscribe(boost::asio::io_context& io, Listener listener);

    // Clock checks happen this often while something is subscribed; a gap
    // that grew by more than kResumeGap since the last check is a resume.
    static constexpr std::int64_t kClockPeriodMs = 5000;
    static constexpr std::int64_t kResumeGapMs = 2000;
    // Resumes reported within this window of each other are one.
    static constexpr std::int64_t kResumeCoalesceMs = 10000;

    // Seams for tests: the clock readings (null restores the real clocks),
    // and a clock check run at once on the watcher's thread (returns once it
    // ran; not from a listener).
    using ClockSource = ClockReading (*)();
    static void setClockSource(ClockSource source);
    static void checkClocksNow();
};

}  // namespace xmpp

#endif  // TARVO_NET_HOST_WATCH_H
