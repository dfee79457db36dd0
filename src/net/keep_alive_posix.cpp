// TCP keep-alive with the Linux socket options: TCP_KEEPIDLE, TCP_KEEPINTVL,
// TCP_KEEPCNT and TCP_USER_TIMEOUT.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "net/keep_alive.h"

namespace xmpp {

namespace {

template <int Name>
using TcpOption = boost::asio::detail::socket_option::integer<IPPROTO_TCP, Name>;

// Whole seconds, rounded up, within what the keep-alive options take.
int keepAliveSeconds(std::chrono::milliseconds span) {
    // Rounded up without adding first: the longest span must not overflow.
    const std::int64_t seconds = span.count() / 1000 + (span.count() % 1000 != 0 ? 1 : 0);
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, 32767));
}

}  // namespace

void applyKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                    std::chrono::milliseconds deadline) {
    constexpr int kProbes = 3;
    boost::system::error_code ignored;
    if (idle.count() <= 0 || deadline.count() <= 0) return;
    socket.set_option(boost::asio::ip::tcp::socket::keep_alive(true), ignored);
    socket.set_option(TcpOption<TCP_KEEPIDLE>(keepAliveSeconds(idle)), ignored);
    socket.set_option(TcpOption<TCP_KEEPINTVL>(keepAliveSeconds(deadline / kProbes)), ignored);
    socket.set_option(TcpOption<TCP_KEEPCNT>(kProbes), ignored);
    const auto userTimeout = std::min<std::int64_t>(deadline.count(), std::numeric_limits<int>::max());
    socket.set_option(TcpOption<TCP_USER_TIMEOUT>(static_cast<int>(userTimeout)), ignored);
}

}  // namespace xmpp
