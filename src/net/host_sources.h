// The platform's side of HostWatch: where route, address and power events
// come from, the two clocks, and the kernel's answer on a path. One backend
// file per platform implements it.
#ifndef TARVO_NET_HOST_SOURCES_H
#define TARVO_NET_HOST_SOURCES_H

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "net/host_watch.h"

namespace xmpp {

// The running event sources of the platform, bound to the watcher's context;
// destroying it (on that context's thread, or after it stopped) closes them.
class HostSources {
public:
    virtual ~HostSources() = default;
};

// Starts every source the host offers on `io`. `onNetwork` runs after any
// route, address or link event (possibly many times for one change), and
// `onResume` when the host says it woke from sleep; both on io's thread.
// Sources the host lacks (no system bus) are left out without a word; one
// that fails to start is reported as a diagnostic line.
std::unique_ptr<HostSources> startHostSources(boost::asio::io_context& io, std::function<void()> onNetwork,
                                              std::function<void()> onResume);

// The boot-time and monotonic clocks, read one right after the other.
ClockReading readHostClocks();

}  // namespace xmpp

#endif  // TARVO_NET_HOST_SOURCES_H
