// The connection race on loopback: a black-holed address (a listener whose
// backlog is full drops every further SYN), a refused one, a working one.
#include "net/endpoint_race.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 and its port; with `fillBacklog`, its queue is full
// and new connects hang as they would towards a black hole.
class Listener {
public:
    explicit Listener(bool fillBacklog) : m_io(), m_acceptor(m_io, tcp::endpoint(tcp::v4(), 0)) {
        m_acceptor.close();
        m_acceptor.open(tcp::v4());
        m_acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        m_acceptor.listen(fillBacklog ? 0 : 16);
        if (fillBacklog) {
            // Backlog 0 holds one connection; SYNs after it are dropped.
            m_fillers.emplace_back(m_io);
            m_fillers.back().connect(endpoint());
        }
    }
    tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), m_acceptor.local_endpoint().port()};
    }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<tcp::socket> m_fillers;
};

tcp::endpoint closedPort() {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint();  // closed again when probe goes
}

struct Outcome {
    boost::system::error_code error;
    bool connected = false;
    tcp::endpoint peer;
    std::size_t tried = 0;
};

Outcome race(std::vector<tcp::endpoint> endpoints, std::chrono::milliseconds stagger,
             std::chrono::milliseconds bound) {
    boost::asio::io_context io;
    Outcome outcome;
    xmpp::EndpointRace::start(
        io, std::move(endpoints), stagger, bound,
        [&](const boost::system::error_code& error, tcp::socket socket, std::size_t tried) {
            outcome.error = error;
            outcome.tried = tried;
            outcome.connected = socket.is_open();
            if (socket.is_open()) outcome.peer = socket.remote_endpoint();
        });
    io.run_for(30s);
    return outcome;
}

TEST(EndpointRace, FamiliesInterleaveIPv6First) {
    const auto a = [](const char* text) { return tcp::endpoint(boost::asio::ip::make_address(text), 1); };
    const std::vector<tcp::endpoint> ordered =
        xmpp::interleaveFamilies({a("127.0.0.1"), a("127.0.0.2"), a("127.0.0.3"), a("::1"), a("::2")});
    const std::vector<tcp::endpoint> expected{a("::1"), a("127.0.0.1"), a("::2"), a("127.0.0.2"),
                                              a("127.0.0.3")};
    EXPECT_EQ(ordered, expected);
}

TEST(EndpointRace, ABlackHoledFirstAddressLosesToTheSecond) {
    Listener hole(true);
    Listener working(false);
    // A bound of a minute: only the stagger lets the second one in.
    const Outcome outcome = race({hole.endpoint(), working.endpoint()}, 100ms, 60s);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.peer, working.endpoint());
    EXPECT_EQ(outcome.tried, 2u);
}

TEST(EndpointRace, ARefusedAddressStartsTheNextAtOnce) {
    Listener working(false);
    // A stagger of a minute: only the refusal lets the second one in.
    const Outcome outcome = race({closedPort(), working.endpoint()}, 60s, 60s);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.peer, working.endpoint());
}

TEST(EndpointRace, EveryAddressFailingEndsWithTheLastErrorAndTheCount) {
    Listener hole(true);
    const Outcome outcome = race({closedPort(), hole.endpoint()}, 50ms, 300ms);
    EXPECT_EQ(outcome.error, boost::asio::error::timed_out) << outcome.error.message();
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.tried, 2u);
    EXPECT_EQ(race({}, 50ms, 300ms).error, boost::asio::error::host_not_found);
}

}  // namespace
