// A stream's last texts under two faults, at the level of one connection and
// a plain loopback peer: a close requested while a write's completion is
// already queued writes the texts queued before the close without waiting out
// its bound, and a server that ends its side in order while acknowledgements
// are still queued gets them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>

#include "net/connection.h"
#include "support/connection_recorder.h"
#include "support/io_wait.h"

namespace faults {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::ConnectionRecorder;

// A peer on 127.0.0.1 that accepts one connection, optionally writes a text
// and ends its sending side, then reads everything until the client closes.
class Peer {
public:
    explicit Peer(std::string greeting = std::string())
        : m_server([this, greeting](tcp::socket& socket) { serve(socket, greeting); }) {}
    std::string port() const { return m_server.port(); }
    // Everything the client wrote, once it closed (bounded).
    std::string received() {
        if (m_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no close>";
        return m_done.get();
    }

private:
    void serve(tcp::socket& socket, const std::string& greeting) {
        // Reads give up after a while, so that a client that never closes
        // cannot hold the test.
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string data;
        boost::system::error_code error;
        if (!greeting.empty()) {
            asio::write(socket, asio::buffer(greeting), error);
            socket.shutdown(tcp::socket::shutdown_send, error);
        }
        char buffer[4096];
        while (!error) {
            const std::size_t n = socket.read_some(asio::buffer(buffer), error);
            data.append(buffer, n);
        }
        m_result.set_value(data);
    }

    std::promise<std::string> m_result;
    std::future<std::string> m_done = m_result.get_future();
    testsupport::OneShotServer m_server;  // last: its thread ends before the promise goes
};

TEST(ConnectionDrain, CloseWhileAWriteCompletesLetsTheQueuedTextsOut) {
    Peer peer;
    auto& io = xmpp::ConnectionService::instance()->ioService();
    ConnectionRecorder recorder;
    auto connection = testsupport::makeConnection(recorder);
    connection->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(recorder.waitConnects());

    // "one" is written at once and its completion queued; the close comes
    // before that completion runs, with "two" queued behind "one".
    asio::post(io, [connection, &io] {
        connection->send("one");
        asio::post(io, [connection] {
            connection->send("two");
            connection->send("</stream:stream>");
            connection->close();
        });
    });
    ASSERT_TRUE(recorder.waitDisconnects());
    EXPECT_FALSE(recorder.firstLoss());
    EXPECT_EQ(peer.received(), "onetwo</stream:stream>");
    connection->setHandler(nullptr);
    EXPECT_TRUE(testsupport::drainIo());
}

TEST(ConnectionDrain, ServerEndingItsSideLetsQueuedAcknowledgementsOut) {
    Peer peer("<message id='m1'/>");
    ConnectionRecorder recorder;
    auto connection = testsupport::makeConnection(recorder);
    std::string expected = "hello";
    for (int i = 0; i < 20; ++i) expected += "<ack n='" + std::to_string(i) + "'/>";
    // Reading starts once the first text is written; each message read is
    // answered with a burst, queued behind the first of it.
    xmpp::Connection* raw = connection.get();
    recorder.m_onConnect = [raw] { raw->send("hello"); };
    recorder.m_onData = [raw](const std::string&) {
        for (int i = 0; i < 20; ++i) raw->send("<ack n='" + std::to_string(i) + "'/>");
    };
    connection->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(recorder.waitConnects());
    ASSERT_TRUE(recorder.waitDisconnects());
    // Still a loss of the transport, reported once the texts are out.
    EXPECT_EQ(recorder.firstLoss(), boost::asio::error::eof);
    EXPECT_EQ(peer.received(), expected);
    connection->setHandler(nullptr);
    EXPECT_TRUE(testsupport::drainIo());
}

}  // namespace
}  // namespace faults
