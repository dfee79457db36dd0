// Test support: loopback ports for tests that need a refused connection.
#ifndef TARVO_TESTS_SUPPORT_PORTS_H
#define TARVO_TESTS_SUPPORT_PORTS_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace testsupport {

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
inline std::string closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    acceptor.close();
    return std::to_string(port);
}

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_PORTS_H
