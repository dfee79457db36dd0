// Happy Eyeballs for the push stream: the addresses of a name tried in a
// staggered race, the first connection that completes kept.
#ifndef TARVO_NET_ENDPOINT_RACE_H
#define TARVO_NET_ENDPOINT_RACE_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace xmpp {

// Orders addresses as RFC 8305 asks: families interleaved, IPv6 first, each
// family in the order the lookup gave.
std::vector<boost::asio::ip::tcp::endpoint> interleaveFamilies(
    const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// One race over the ordered addresses: the first connect starts at once,
// each next one `stagger` after the one before, or at once when every
// running attempt has failed; each attempt ends by itself after `attemptBound`
// (a black-holed address never holds the race). The first socket that
// connects wins and every other attempt is closed; `done` runs once, on the
// context, with the socket, or with the last error and how many addresses
// were tried. cancel() ends the race with operation_aborted. Lives while an
// attempt or timer of it is pending.
class EndpointRace : public std::enable_shared_from_this<EndpointRace> {
public:
    using Done = std::function<void(const boost::system::error_code& error,
                                    boost::asio::ip::tcp::socket socket, std::size_t tried)>;

    static std::shared_ptr<EndpointRace> start(boost::asio::io_context& io,
                                               std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                               std::chrono::milliseconds stagger,
                                               std::chrono::milliseconds attemptBound, Done done);
    void cancel();

    EndpointRace(boost::asio::io_context& io, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                 std::chrono::milliseconds stagger, std::chrono::milliseconds attemptBound, Done done);

private:
    struct Attempt {
        explicit Attempt(boost::asio::io_context& io) : socket(io), bound(io) {}
        boost::asio::ip::tcp::socket socket;
        boost::asio::steady_timer bound;
        bool running = false;
    };

    void startNext();
    void onConnect(std::size_t index, const boost::system::error_code& error);
    void finish(const boost::system::error_code& error, std::size_t winner);

    boost::asio::io_context& m_io;
    std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
    std::chrono::milliseconds m_stagger;
    std::chrono::milliseconds m_attemptBound;
    Done m_done;
    std::vector<std::unique_ptr<Attempt>> m_attempts;
    boost::asio::steady_timer m_staggerTimer;
    std::size_t m_running = 0;
    boost::system::error_code m_lastError;
    bool m_finished = false;
};

}  // namespace xmpp

#endif  // TARVO_NET_ENDPOINT_RACE_H
