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
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "faults/fault_bed.h"
#include "net/connection.h"

namespace faults {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A peer on 127.0.0.1 that accepts one connection, optionally writes a text
// and ends its sending side, then reads everything until the client closes.
class Peer {
public:
    explicit Peer(std::string greeting = std::string())
        : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}),
          m_thread([this, greeting] { run(greeting); }) {}
    ~Peer() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }
    // Everything the client wrote, once it closed (bounded).
    std::string received() {
        if (m_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no close>";
        return m_done.get();
    }

private:
    // Blocking calls that give up after a while, so that a client that never
    // comes or never closes cannot hold the test.
    static void bound(int fd) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void run(const std::string& greeting) {
        std::string data;
        boost::system::error_code error;
        tcp::socket socket(m_io);
        bound(m_acceptor.native_handle());
        m_acceptor.accept(socket, error);
        if (!error) bound(socket.native_handle());
        if (!error && !greeting.empty()) {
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

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::promise<std::string> m_result;
    std::future<std::string> m_done = m_result.get_future();
    std::thread m_thread;
};

// Hears the connection's events; `m_onData` runs on the I/O thread.
class Listener : public xmpp::ConnectionDataHandler {
public:
    bool handleReceivedData(const char* data, std::size_t length) override {
        if (m_onData) m_onData(std::string(data, length));
        return true;
    }
    void handleConnect() override {
        if (m_onConnect) m_onConnect();
        m_connected.set_value();
    }
    void handleDisconnect(const boost::system::error_code& error) override { m_lost.set_value(error); }

    std::function<void()> m_onConnect;
    std::function<void(const std::string&)> m_onData;
    std::promise<void> m_connected;
    std::promise<boost::system::error_code> m_lost;
};

TEST(ConnectionDrain, CloseWhileAWriteCompletesLetsTheQueuedTextsOut) {
    Peer peer;
    auto& io = xmpp::ConnectionService::instance()->ioService();
    auto connection = std::make_shared<xmpp::Connection>(io);
    Listener listener;
    std::future<void> connected = listener.m_connected.get_future();
    std::future<boost::system::error_code> lost = listener.m_lost.get_future();
    connection->setHandler(&listener);
    connection->connect("127.0.0.1", peer.port());
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(5)), std::future_status::ready);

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
    ASSERT_EQ(lost.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(lost.get());
    EXPECT_EQ(peer.received(), "onetwo</stream:stream>");
    connection->setHandler(nullptr);
    EXPECT_TRUE(drainIo());
}

TEST(ConnectionDrain, ServerEndingItsSideLetsQueuedAcknowledgementsOut) {
    Peer peer("<message id='m1'/>");
    auto& io = xmpp::ConnectionService::instance()->ioService();
    auto connection = std::make_shared<xmpp::Connection>(io);
    Listener listener;
    std::future<void> connected = listener.m_connected.get_future();
    std::future<boost::system::error_code> lost = listener.m_lost.get_future();
    std::string expected = "hello";
    for (int i = 0; i < 20; ++i) expected += "<ack n='" + std::to_string(i) + "'/>";
    // Reading starts once the first text is written; each message read is
    // answered with a burst, queued behind the first of it.
    xmpp::Connection* raw = connection.get();
    listener.m_onConnect = [raw] { raw->send("hello"); };
    listener.m_onData = [raw](const std::string&) {
        for (int i = 0; i < 20; ++i) raw->send("<ack n='" + std::to_string(i) + "'/>");
    };
    connection->setHandler(&listener);
    connection->connect("127.0.0.1", peer.port());
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(lost.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Still a loss of the transport, reported once the texts are out.
    EXPECT_EQ(lost.get(), boost::asio::error::eof);
    EXPECT_EQ(peer.received(), expected);
    connection->setHandler(nullptr);
    EXPECT_TRUE(drainIo());
}

}  // namespace
}  // namespace faults
