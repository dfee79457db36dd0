// TCP keep-alive on a connected socket: one backend file per platform.
#ifndef TARVO_NET_KEEP_ALIVE_H
#define TARVO_NET_KEEP_ALIVE_H

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace xmpp {

// A link that dies without a word is found by the system too, within about
// idle + deadline: probes after `idle` of silence, spread over `deadline`,
// and (where the system has it) sent data unacknowledged for `deadline` ends
// the connection. A span of zero or less leaves the system's behaviour;
// failures are ignored (the pings of the stream still bound the loss).
void applyKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                    std::chrono::milliseconds deadline);

}  // namespace xmpp

#endif  // TARVO_NET_KEEP_ALIVE_H
