// Linux sources of host changes: a NETLINK_ROUTE socket, logind's sleep
// signal over sd-bus, CLOCK_BOOTTIME against CLOCK_MONOTONIC, and path checks
// with an unconnected datagram socket.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "net/host_sources.h"
#include "util/diag.h"

namespace xmpp {

namespace {

// Route, address and link events of IPv4 and IPv6. Each readable wake-up
// drains the socket; what the messages say is not parsed, since every
// subscriber asks the kernel about its own path anyway.
class RouteEvents {
public:
    RouteEvents(boost::asio::io_context& io, std::function<void()> onEvent)
        : m_descriptor(io), m_onEvent(std::move(onEvent)) {}

    // Returns false, after one diagnostic line, when the socket cannot be created or bound; no
    // wait is started then and onEvent never runs.
    bool open() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return fail("socket");
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        // The kernel multicasts only to the groups named here, so a kind of change left out of
        // this mask would never wake the watcher.
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Reported before the close, which may overwrite the errno that fail() prints.
            const bool result = fail("bind");
            ::close(fd);
            return result;
        }
        // From here the descriptor owns the socket and closes it when it is destroyed.
        m_descriptor.assign(fd);
        wait();
        return true;
    }

private:
    bool fail(const char* step) {
        tarvo::diag(tarvo::DiagLevel::Info, std::string("network changes not watched: netlink ") + step +
                                                ": " + std::strerror(errno));
        return false;
    }

    // One wait covers one wake-up, so the handler arms the next one after draining. Destroying the
    // descriptor cancels the wait, and the handler then returns on the error without touching the
    // object.
    void wait() {
        m_descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [this](const boost::system::error_code& error) {
                                    if (error) return;
                                    drain();
                                    wait();
                                });
    }

    void drain() {
        // A message longer than the buffer is cut short, which does no harm because only its
        // arrival counts.
        char buffer[8192];
        bool any = false;
        for (;;) {
            // The loop reads until the socket is empty, which shows as EAGAIN and ends it, as does
            // any error not handled below.
            const ssize_t count = ::recv(m_descriptor.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                any = true;
                continue;
            }
            // ENOBUFS: the kernel dropped messages; something changed.
            if (count < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            break;
        }
        // One call per drain, however many messages were read: a link going down with five routes
        // lost may arrive as six messages and still give one event. A wake-up that read nothing
        // gives none.
        if (any) m_onEvent();
    }

    boost::asio::posix::stream_descriptor m_descriptor;
    std::function<void()> m_onEvent;
};

// logind's PrepareForSleep(false) on the system bus, with sd-bus driven by
// the watcher's context. A host without a system bus has no such signal.
class SleepSignal {
public:
    SleepSignal(boost::asio::io_context& io, std::function<void()> onResume)
        : m_descriptor(io), m_onResume(std::move(onResume)) {}

    // The descriptor only borrows the bus's file descriptor. Releasing it first cancels the
    // pending wait and keeps asio from closing a descriptor that sd-bus closes itself in the last
    // step.
    ~SleepSignal() {
        if (m_descriptor.is_open()) m_descriptor.release();
        if (m_slot) sd_bus_slot_unref(m_slot);
        if (m_bus) sd_bus_flush_close_unref(m_bus);
    }

    void open() {
        if (sd_bus_open_system(&m_bus) < 0) {
            m_bus = nullptr;
            return;
        }
        // The asynchronous form queues the match request and does not wait for the bus to answer;
        // the pump() below starts sending it.
        const int r = sd_bus_match_signal_async(m_bus, &m_slot, "org.freedesktop.login1",
                                                "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                "PrepareForSleep", &SleepSignal::onSignal, nullptr, this);
        if (r < 0) {
            tarvo::diag(tarvo::DiagLevel::Info,
                        std::string("resume not watched: system bus match: ") + std::strerror(-r));
            close();
            return;
        }
        m_descriptor.assign(sd_bus_get_fd(m_bus));
        pump();
    }

private:
    // Called from within sd_bus_process(), thus from pump(). The signal carries true before the
    // host sleeps and false after it wakes, so only false is passed on; a message that cannot be
    // read is ignored.
    static int onSignal(sd_bus_message* message, void* context, sd_bus_error*) {
        int starting = 1;
        if (sd_bus_message_read(message, "b", &starting) >= 0 && !starting)
            static_cast<SleepSignal*>(context)->m_onResume();
        return 0;
    }

    // The same order as in the destructor. The unref calls return null, so both pointers are
    // cleared: a later wait handler sees no bus and stops, and the destructor has nothing left to
    // free.
    void close() {
        if (m_descriptor.is_open()) m_descriptor.release();
        if (m_slot) m_slot = sd_bus_slot_unref(m_slot);
        if (m_bus) m_bus = sd_bus_flush_close_unref(m_bus);
    }

    // Runs what sd-bus has to do, then waits for the bus socket as it asks.
    void pump() {
        for (;;) {
            // A positive result means some work was done and more may be waiting, so it is called
            // until it returns 0. Waiting on the socket earlier could leave messages that sd-bus
            // has already read into its own queue unhandled.
            const int r = sd_bus_process(m_bus, nullptr);
            if (r < 0) {
                // The bus went away: the clock check still catches resumes.
                close();
                return;
            }
            if (r == 0) break;
        }
        const int events = sd_bus_get_events(m_bus);
        if (events < 0) {
            close();
            return;
        }
        const auto kind = (events & POLLOUT) ? boost::asio::posix::descriptor_base::wait_write
                                             : boost::asio::posix::descriptor_base::wait_read;
        m_descriptor.async_wait(kind, [this](const boost::system::error_code& error) {
            if (!error && m_bus) pump();
        });
    }

    boost::asio::posix::stream_descriptor m_descriptor;
    std::function<void()> m_onResume;
    // Null when the system bus could not be opened or has been closed.
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
};

class LinuxSources : public HostSources {
public:
    // The two sources are independent: one that fails to open leaves the other running, and
    // construction goes on.
    LinuxSources(boost::asio::io_context& io, std::function<void()> onNetwork, std::function<void()> onResume)
        : m_routes(io, std::move(onNetwork)), m_sleep(io, std::move(onResume)) {
        m_routes.open();
        m_sleep.open();
    }

private:
    RouteEvents m_routes;
    SleepSignal m_sleep;
};

// The seconds are widened before the multiplication, since a 32-bit time_t would overflow from 3 s
// on. A reading of 5 s and 250000000 ns gives 5250000000.
std::int64_t readNs(clockid_t clock) {
    timespec value{};
    ::clock_gettime(clock, &value);
    return static_cast<std::int64_t>(value.tv_sec) * 1000000000 + value.tv_nsec;
}
}  // namespace

std::unique_ptr<HostSources> startHostSources(boost::asio::io_context& io, std::function<void()> onNetwork,
                                              std::function<void()> onResume) {
    return std::make_unique<LinuxSources>(io, std::move(onNetwork), std::move(onResume));
}

// CLOCK_BOOTTIME goes on counting while the host is suspended and CLOCK_MONOTONIC does not, so
// their difference grows by the time slept: a sleep of 10 s adds about 10000000000 ns to it.
ClockReading readHostClocks() {
    ClockReading reading;
    reading.boottimeNs = readNs(CLOCK_BOOTTIME);
    reading.monotonicNs = readNs(CLOCK_MONOTONIC);
    return reading;
}

// Starts from the defaults of PathCheck and only ever clears a flag, on an errno that clearly says
// so. Other failures, such as having no descriptor left for the socket, leave the defaults as the
// answer.
PathCheck checkPath(const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::address* local) {
    PathCheck check;
    const int fd = ::socket(remote.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return check;
    if (local) {
        // Port 0 lets the kernel choose a free port, so the bind tests the address alone and
        // cannot collide with the connection that uses it. Only EADDRNOTAVAIL means that the host
        // no longer has the address; after a failed bind the route is still checked, from an
        // unbound socket.
        const boost::asio::ip::tcp::endpoint own(*local, 0);
        if (::bind(fd, own.data(), static_cast<socklen_t>(own.size())) != 0 && errno == EADDRNOTAVAIL)
            check.localAddress = false;
    }
    // A datagram socket's connect only looks the route up: nothing is sent.
    if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0 &&
        (errno == ENETUNREACH || errno == EHOSTUNREACH))
        check.route = false;
    ::close(fd);
    return check;
}

}  // namespace xmpp
