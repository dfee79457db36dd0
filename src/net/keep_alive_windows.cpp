// TCP keep-alive on Windows: SIO_KEEPALIVE_VALS sets the idle time and the
// probe interval (the system sends 10 probes; there is no user timeout).
#include <winsock2.h>
// After winsock2.h.
#include <mstcpip.h>

#include <algorithm>
#include <cstdint>

#include "net/keep_alive.h"

namespace xmpp {

void applyKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                    std::chrono::milliseconds deadline) {
    // The system's fixed probe count; the interval spreads them over `deadline`.
    constexpr std::int64_t kProbes = 10;
    if (idle.count() <= 0 || deadline.count() <= 0) return;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::socket::keep_alive(true), ignored);
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::clamp<std::int64_t>(idle.count(), 1, 0x7fffffff));
    values.keepaliveinterval =
        static_cast<ULONG>(std::clamp<std::int64_t>(deadline.count() / kProbes, 1, 0x7fffffff));
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
               nullptr, nullptr);
}

}  // namespace xmpp
