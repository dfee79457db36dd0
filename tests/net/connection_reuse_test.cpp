// The TCP connection after a failed write: the same object connects again
// and writes, and a peer that stops reading cannot grow its write queue
// without bound.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "support/diagnostic_log.h"
#include "tarvo/push.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Writes the n-th text of `texts` when the n-th connect completes, and
// records the losses.
class Writer : public xmpp::ConnectionDataHandler {
public:
    // texts[n] holds what to send on connect n, counted from 0; a connect beyond the list sends
    // nothing.
    explicit Writer(std::vector<std::vector<std::string>> texts) : m_texts(std::move(texts)) {}

    bool handleReceivedData(const char*, std::size_t) override { return true; }
    void handleConnect() override {
        std::size_t attempt;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock covers only the counter. Sending happens after it is released, so a loss
            // reported from within send() could still take m_mutex in handleDisconnect().
            attempt = m_connects++;
        }
        if (attempt < m_texts.size()) {
            for (const std::string& text : m_texts[attempt]) m_connection->send(text);
        }
    }
    void handleDisconnect(const error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Losses are kept in order of arrival, including the success code that a plain close()
        // reports, so an entry need not be an error.
        m_losses.push_back(error);
        m_cv.notify_all();
    }
    bool waitLosses(std::size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is cumulative: waiting for the second loss takes n = 2, and the call returns
        // at once if both are already recorded.
        return m_cv.wait_for(lock, 20s, [&] { return m_losses.size() >= n; });
    }
    error_code loss(std::size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses.at(i);
    }

    // Must be set before connect(), because handleConnect() sends through it from the I/O thread.
    std::shared_ptr<xmpp::Connection> m_connection;

private:
    std::vector<std::vector<std::string>> m_texts;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_connects = 0;
    std::vector<error_code> m_losses;
};

// Collects what the server's n-th accepted connection received.
class Received {
public:
    void append(const char* data, std::size_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.append(data, length);
        m_cv.notify_all();
    }
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The search covers all bytes so far, so a text split over several reads is still found.
        return m_cv.wait_for(lock, 20s, [&] { return m_bytes.find(text) != std::string::npos; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_bytes;
};

// One connection object goes through two rounds against one acceptor: the first ends in a reset
// during a large write, the second must deliver a short text and close normally.
TEST(ConnectionReuse, ConnectsAndWritesAgainAfterAWriteError) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    Received second;
    std::thread server([&] {
        error_code ec;
        {
            // The first connection reads a little of a large write, then
            // resets: the client's write fails.
            tcp::socket peer(io);
            acceptor.accept(peer, ec);
            if (ec) return;
            char piece[1024];
            peer.read_some(boost::asio::buffer(piece), ec);
            // Linger with a zero timeout makes close() reset the connection instead of ending it
            // in the usual way, so the client sees an error rather than an orderly end.
            peer.set_option(boost::asio::socket_base::linger(true, 0), ec);
            peer.close(ec);
        }
        tcp::socket peer(io);
        acceptor.accept(peer, ec);
        char piece[4096];
        // Runs until the client closes, which ends read_some() with an error and lets the join
        // below return.
        for (;;) {
            const std::size_t n = peer.read_some(boost::asio::buffer(piece), ec);
            if (ec) break;
            second.append(piece, n);
        }
    });

    // 64 MB against the 1024 bytes at most that the server reads leaves the write unfinished when
    // the reset comes. The second list belongs to the reconnect.
    Writer writer({{std::string(64u << 20, 'x')}, {"hello"}});
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    writer.m_connection = connection;
    connection->setHandler(&writer);
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    connection->connect("127.0.0.1", port);
    // The reconnect waits for this report, so that the first connection has ended before the
    // object is used again.
    ASSERT_TRUE(writer.waitLosses(1));
    EXPECT_TRUE(writer.loss(0)) << "the failed write is a loss";

    connection->connect("127.0.0.1", port);
    EXPECT_TRUE(second.waitFor("hello"));
    connection->close();
    EXPECT_TRUE(writer.waitLosses(2));
    // A close the client asked for is reported with a success code, which tests as false.
    EXPECT_FALSE(writer.loss(1));
    server.join();
    connection->setHandler(nullptr);
}

using Lines = testsupport::DiagnosticLog;

TEST(ConnectionReuse, PeerThatStopsReadingEndsTheConnectionAtTheQueueBound) {
    Lines lines;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Keeps the server thread, and with it the open socket, alive until the checks are over. The
    // peer therefore never closes first, and the loss can only come from the client's side.
    std::atomic<bool> done{false};
    std::thread server([&] {
        error_code ec;
        tcp::socket peer(io);
        acceptor.accept(peer, ec);
        while (!done) std::this_thread::sleep_for(10ms);
    });

    // 64 MB offered against a bound of 4 MB to a peer that never reads.
    Writer writer({std::vector<std::string>(64, std::string(1u << 20, 'x'))});
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    writer.m_connection = connection;
    connection->setHandler(&writer);
    // Set before connect(), since handleConnect() queues all 64 texts of 1 MB as soon as the
    // connection stands.
    connection->setWriteQueueLimit(4u << 20);
    connection->connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()));
    ASSERT_TRUE(writer.waitLosses(1));
    // This code tells the queue bound apart from a reset or end of file caused by the peer.
    EXPECT_EQ(writer.loss(0), boost::asio::error::no_buffer_space);
    EXPECT_TRUE(lines.containsPart("bytes wait to be written"));
    done = true;
    server.join();
    connection->setHandler(nullptr);
}

}  // namespace
