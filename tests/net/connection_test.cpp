// The TCP connection and the process-wide I/O service, against small servers
// on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/connection.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Records every event of a connection; tests wait on it with a bound.
class Recorder : public xmpp::ConnectionDataHandler {
public:
    bool handleReceivedData(const char* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.append(data, length);
        m_cv.notify_all();
        return m_keepReading;
    }
    void handleConnect() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connects;
        m_cv.notify_all();
    }
    void handleDisconnect(const error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disconnects.push_back(error);
        m_cv.notify_all();
    }

    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(); });
    }
    bool waitData(std::size_t bytes) {
        return waitFor([&] { return m_data.size() >= bytes; });
    }
    bool waitDisconnect() {
        return waitFor([&] { return !m_disconnects.empty(); });
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_data;
    int m_connects = 0;
    std::vector<error_code> m_disconnects;
    bool m_keepReading = true;
};

// A blocking loopback server on its own thread: accepts one connection and
// hands the socket to a script.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(tcp::socket&)> script)
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        m_thread = std::thread([this, script] {
            error_code ec;
            tcp::socket socket(m_io);
            m_acceptor.accept(socket, ec);
            if (!ec) script(socket);
        });
    }
    ~ScriptedServer() {
        error_code ignored;
        m_acceptor.close(ignored);
        if (m_thread.joinable()) m_thread.join();
    }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

std::shared_ptr<xmpp::Connection> makeConnection(Recorder& recorder) {
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    connection->setHandler(&recorder);
    return connection;
}

// Reads exactly `n` bytes from the server side, or gives up on error.
std::string readBytes(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    error_code ec;
    boost::asio::read(socket, boost::asio::buffer(&out[0], n), ec);
    return ec ? std::string() : out;
}

std::string freePort() {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return std::to_string(probe.local_endpoint().port());
}

TEST(Connection, UnresolvableHostReportsResolverErrorOnce) {
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("no-such-host.tarvo.invalid", "5222");
    ASSERT_TRUE(recorder.waitDisconnect());
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.m_connects, 0);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_TRUE(recorder.m_disconnects[0]);
    EXPECT_EQ(connection->state(), xmpp::Disconnected);
}

TEST(Connection, RefusedPortReportsConnectionRefused) {
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", freePort());
    ASSERT_TRUE(recorder.waitDisconnect());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.m_disconnects[0], boost::asio::error::connection_refused);
    EXPECT_EQ(recorder.m_connects, 0);
}

TEST(Connection, ReadsOnlyAfterFirstWriteAndWritesInOrder) {
    std::promise<std::string> received;
    ScriptedServer server([&](tcp::socket& socket) {
        // Greets at once; the client must not read this before it has written.
        boost::asio::write(socket, boost::asio::buffer(std::string("hello")));
        received.set_value(readBytes(socket, 6));
        readBytes(socket, 1);  // until the client closes
    });
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    EXPECT_EQ(connection->state(), xmpp::Connected);
    EXPECT_FALSE(recorder.waitFor([&] { return !recorder.m_data.empty(); }, 150ms));

    connection->send("abc");
    connection->send("def");
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text.get(), "abcdef");
    ASSERT_TRUE(recorder.waitData(5));
    EXPECT_EQ(recorder.m_data, "hello");
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnect());
}

TEST(Connection, ServerCloseReportsEndOfFile) {
    ScriptedServer server([](tcp::socket& socket) {
        readBytes(socket, 1);
        socket.close();
    });
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    connection->send("x");
    ASSERT_TRUE(recorder.waitDisconnect());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_EQ(recorder.m_disconnects[0], boost::asio::error::eof);
    EXPECT_EQ(connection->state(), xmpp::Disconnected);
}

TEST(Connection, CloseReportsExactlyOneSuccessDisconnect) {
    ScriptedServer server([](tcp::socket& socket) {
        readBytes(socket, 1);
        readBytes(socket, 1);  // blocks until the client has closed
    });
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    connection->send("x");  // the write completion starts the pending read
    std::this_thread::sleep_for(50ms);
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnect());
    std::this_thread::sleep_for(100ms);  // the aborted read must stay silent
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

TEST(Connection, CloseWithoutOpenSocketReportsNothing) {
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->close();
    EXPECT_FALSE(recorder.waitFor([&] { return !recorder.m_disconnects.empty(); }, 100ms));
}

// A second close request, and a close during the connect, still make one
// report: a loss is reported once.
TEST(Connection, RepeatedCloseReportsOnce) {
    ScriptedServer server([](tcp::socket& socket) {
        readBytes(socket, 1);
        readBytes(socket, 1);
    });
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    connection->send("x");
    connection->close();
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnect());
    EXPECT_FALSE(recorder.waitFor([&] { return recorder.m_disconnects.size() > 1; }, 100ms));
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

// Texts sent before the close (the stream's closing tag) are written even
// when a write is still in flight at the close.
TEST(Connection, CloseWritesTextsQueuedBeforeIt) {
    std::promise<std::string> received;
    ScriptedServer server([&](tcp::socket& socket) {
        std::string all;
        char buffer[65536];
        error_code ec;
        for (;;) {
            std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
            if (ec) break;
            all.append(buffer, n);
        }
        received.set_value(all);
    });
    Recorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    const std::string big(4 << 20, 'a');
    connection->send(big);
    connection->send("</stream:stream>");
    connection->close();
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
    const std::string all = text.get();
    EXPECT_EQ(all.size(), big.size() + 16);
    EXPECT_EQ(all.substr(all.size() - 16), "</stream:stream>");
    ASSERT_TRUE(recorder.waitDisconnect());
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

// The closing flag belongs to one connection: closing one never silences the
// reads of another.
TEST(Connection, ClosingOneConnectionLeavesAnotherReading) {
    std::promise<void> secondMayTalk;
    auto secondGo = secondMayTalk.get_future().share();
    ScriptedServer first([](tcp::socket& socket) {
        readBytes(socket, 1);
        readBytes(socket, 1);
    });
    ScriptedServer second([secondGo](tcp::socket& socket) {
        readBytes(socket, 1);
        secondGo.wait_for(5s);
        boost::asio::write(socket, boost::asio::buffer(std::string("still here")));
        readBytes(socket, 1);
    });
    Recorder r1, r2;
    auto c1 = makeConnection(r1);
    auto c2 = makeConnection(r2);
    c1->connect("127.0.0.1", first.port());
    c2->connect("127.0.0.1", second.port());
    ASSERT_TRUE(r1.waitFor([&] { return r1.m_connects == 1; }));
    ASSERT_TRUE(r2.waitFor([&] { return r2.m_connects == 1; }));
    c1->send("a");
    c2->send("b");
    std::this_thread::sleep_for(50ms);
    c1->close();
    ASSERT_TRUE(r1.waitDisconnect());
    secondMayTalk.set_value();
    ASSERT_TRUE(r2.waitData(10));
    EXPECT_EQ(r2.m_data, "still here");
    c2->close();
    ASSERT_TRUE(r2.waitDisconnect());
}

TEST(Connection, FalseFromHandlerStopsReadingButKeepsSocketOpen) {
    ScriptedServer server([&](tcp::socket& socket) {
        readBytes(socket, 1);
        boost::asio::write(socket, boost::asio::buffer(std::string("one")));
        std::this_thread::sleep_for(50ms);
        boost::asio::write(socket, boost::asio::buffer(std::string("two")));
        readBytes(socket, 1);
    });
    Recorder recorder;
    recorder.m_keepReading = false;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connects == 1; }));
    connection->send("x");
    ASSERT_TRUE(recorder.waitData(3));
    EXPECT_FALSE(recorder.waitFor([&] { return recorder.m_data.size() > 3; }, 200ms));
    EXPECT_EQ(connection->state(), xmpp::Connected);
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnect());
}

// An exception escaping a posted task is reported and the loop goes on.
TEST(ConnectionService, ExceptionInTaskDoesNotStopLaterTasks) {
    auto& io = xmpp::ConnectionService::instance()->ioService();
    boost::asio::post(io, [] { throw std::runtime_error("task failed"); });
    std::promise<bool> later;
    boost::asio::post(io, [&] { later.set_value(true); });
    auto f = later.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

// Destroying the service from its own thread neither joins that thread with
// itself nor leaves the next instance() without a running service.
TEST(ConnectionService, DestroyFromIoThreadThenInstanceRuns) {
    std::promise<void> destroyed;
    boost::asio::post(xmpp::ConnectionService::instance()->ioService(), [&] {
        xmpp::ConnectionService::destroyInstance();
        destroyed.set_value();
    });
    ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
    std::promise<bool> ran;
    auto* service = xmpp::ConnectionService::instance();
    boost::asio::post(service->ioService(), [&] { ran.set_value(service->onIoThread()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
