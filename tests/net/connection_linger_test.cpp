// The end of a connection we close with the server's bytes unread: what was
// written before the close reaches a server that goes on writing until it
// sees the end, the socket is closed at a bound against a server that never
// ends its side, and the same object connects again meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "support/connection_recorder.h"
#include "support/io_wait.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testsupport::ConnectionRecorder;
using testsupport::kPatience;

// A blocking loopback server on its own thread that accepts one connection
// and runs a script on it. Every blocking call gives up after a while, so
// that a client that never comes or never ends cannot hold the test.
class Server {
public:
    explicit Server(std::function<void(tcp::socket&)> script)
        : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}), m_thread([this, script] {
              bound(m_acceptor.native_handle());
              tcp::socket socket(m_io);
              error_code error;
              m_acceptor.accept(socket, error);
              if (error) return;
              bound(socket.native_handle());
              script(socket);
          }) {}
    ~Server() { m_thread.join(); }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }

private:
    static void bound(int fd) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// Until the client has ended its side (in order or by a reset), without
// reading what it wrote; false after the bound.
bool clientEnded(tcp::socket& socket) {
    pollfd watch{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&watch, 1, 10000) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Everything the client wrote until its end of file (or an error).
std::string readToEnd(tcp::socket& socket) {
    std::string all;
    char buffer[4096];
    error_code error;
    while (!error) all.append(buffer, socket.read_some(asio::buffer(buffer), error));
    return all;
}

// More than one read of the client takes: some of it is always unread when
// the client closes.
const std::string kUnread(100 * 1024, ' ');

// The server answers the client's first text with more than one read takes;
// the client answers that with twenty texts and a close with a last text,
// the way a stream client answers a kick. The server writes on until it
// sees the client's end, and once more after it (as a server racing the end
// does); a write that fails ends the connection, as it does for any server.
TEST(ConnectionLinger, TextsBeforeACloseReachAServerStillWriting) {
    std::promise<std::string> received;
    Server server([&](tcp::socket& socket) {
        char hello[5];
        error_code error;
        asio::read(socket, asio::buffer(hello), error);
        if (!error) asio::write(socket, asio::buffer(kUnread), error);
        if (!error && clientEnded(socket)) asio::write(socket, asio::buffer(std::string("late")), error);
        received.set_value(error ? std::string() : readToEnd(socket));
    });
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    ConnectionRecorder listener;
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "<ack n='" + std::to_string(i) + "'/>";
    xmpp::Connection* raw = connection.get();
    bool answered = false;
    listener.m_keepReading = false;
    listener.m_onData = [raw, &answered](const std::string&) {
        if (answered) return;
        answered = true;
        for (int i = 0; i < 20; ++i) raw->send("<ack n='" + std::to_string(i) + "'/>");
        raw->close("</stream:stream>");
    };
    connection->setHandler(&listener);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(listener.waitConnects(1));
    connection->send("hello");
    std::future<std::string> text = received.get_future();
    ASSERT_EQ(text.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(text.get(), expected + "</stream:stream>");
    ASSERT_TRUE(listener.waitDisconnects(1));
    // A second report would have been queued by the end of the socket.
    ASSERT_TRUE(testsupport::ioTimerFired());
    const std::vector<error_code> losses = listener.disconnects();
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_FALSE(losses[0]);
    connection->setHandler(nullptr);
}

// A server that never ends its side after the client's end, writing on or
// silent: the client's socket is closed all the same (the server's write
// then fails), and the close was reported before that.
TEST(ConnectionLinger, EndsAtItsBoundAgainstAServerThatNeverEnds) {
    struct Case {
        const char* name;
        std::size_t piece;  // bytes the server writes per step after the client's end
        std::chrono::milliseconds pause;
    };
    for (const Case& c : {Case{"WritesOn", 16 * 1024, std::chrono::milliseconds(0)},
                          Case{"AlmostSilent", 1, std::chrono::milliseconds(50)}}) {
        SCOPED_TRACE(c.name);
        std::promise<bool> refused;
        Server server([&](tcp::socket& socket) {
            char hello[5];
            error_code error;
            asio::read(socket, asio::buffer(hello), error);
            if (error || !clientEnded(socket)) {
                refused.set_value(false);
                return;
            }
            const std::string piece(c.piece, 'p');
            const auto end = std::chrono::steady_clock::now() + kPatience;
            while (!error && std::chrono::steady_clock::now() < end) {
                asio::write(socket, asio::buffer(piece), error);
                std::this_thread::sleep_for(c.pause);
            }
            refused.set_value(error.failed());
        });
        auto connection =
            std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
        ConnectionRecorder listener;
        connection->setHandler(&listener);
        connection->connect("127.0.0.1", server.port());
        ASSERT_TRUE(listener.waitConnects(1));
        connection->send("hello");
        connection->close();
        ASSERT_TRUE(listener.waitDisconnects(1));
        EXPECT_FALSE(listener.disconnects()[0]);
        std::future<bool> outcome = refused.get_future();
        ASSERT_EQ(outcome.wait_for(kPatience + kPatience), std::future_status::ready);
        EXPECT_TRUE(outcome.get()) << "the client's socket stayed open";
        connection->setHandler(nullptr);
    }
}

// The same object connects again while the socket of its earlier attempt
// still waits for its server's end: the new attempt writes and ends as
// usual, and the earlier server still gets its end of file.
TEST(ConnectionLinger, ConnectAgainWhileTheEarlierEndLingers) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> first;
    Server earlier([&](tcp::socket& socket) {
        first.set_value(readToEnd(socket));
        // Holds its side open until the test is done with the second attempt.
        released.wait_for(kPatience);
    });
    std::promise<std::string> second;
    Server later([&](tcp::socket& socket) { second.set_value(readToEnd(socket)); });

    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    ConnectionRecorder listener;
    connection->setHandler(&listener);
    connection->connect("127.0.0.1", earlier.port());
    ASSERT_TRUE(listener.waitConnects(1));
    connection->send("one");
    connection->close("</end>");
    ASSERT_TRUE(listener.waitDisconnects(1));
    std::future<std::string> firstText = first.get_future();
    ASSERT_EQ(firstText.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(firstText.get(), "one</end>");

    connection->connect("127.0.0.1", later.port());
    ASSERT_TRUE(listener.waitConnects(2));
    connection->send("two");
    connection->close("</end>");
    ASSERT_TRUE(listener.waitDisconnects(2));
    std::future<std::string> secondText = second.get_future();
    ASSERT_EQ(secondText.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(secondText.get(), "two</end>");
    release.set_value();
    ASSERT_TRUE(testsupport::ioTimerFired());
    const std::vector<error_code> losses = listener.disconnects();
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_FALSE(losses[0]);
    EXPECT_FALSE(losses[1]);
    connection->setHandler(nullptr);
}

}  // namespace
