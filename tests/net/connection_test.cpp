// The TCP connection and the process-wide I/O service, against small servers
// on loopback.
#include "net/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/connection_recorder.h"
#include "support/io_wait.h"
#include "support/ports.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testsupport::ConnectionRecorder;
using testsupport::ioTimerFired;
using testsupport::kPatience;
using testsupport::makeConnection;
using testsupport::OneShotServer;

// Reads exactly `n` bytes from the server side, or gives up on error.
std::string readBytes(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    error_code ec;
    boost::asio::read(socket, boost::asio::buffer(&out[0], n), ec);
    return ec ? std::string() : out;
}

TEST(Connection, UnresolvableHostReportsResolverErrorOnce) {
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("no-such-host.tarvo.invalid", "5222");
    ASSERT_TRUE(recorder.waitDisconnects());
    // A second report would have been queued by the first.
    ASSERT_TRUE(ioTimerFired());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.m_connects, 0);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_TRUE(recorder.m_disconnects[0]);
    EXPECT_EQ(connection->state(), xmpp::Disconnected);
}

// A numeric address is connected at once, a name through the lookup; both
// reach the same server. An abort right after connect() races the loopback
// connect on the I/O thread: whichever wins, the attempt ends with exactly
// one loss, the one the abort gave, after at most one connect; an abort
// queued before the connect could complete ends it with no connect.
TEST(Connection, NumericAndNamedAddressesConnectAndAbort) {
    struct Case {
        const char* host;
        const char* portPrefix;
    };
    for (const Case& c : {Case{"127.0.0.1", ""}, Case{"127.0.0.1", "0"}, Case{"localhost", ""}}) {
        SCOPED_TRACE(std::string(c.host) + " " + c.portPrefix);
        OneShotServer server(
            [](tcp::socket& socket) { boost::asio::write(socket, boost::asio::buffer("hi", 2)); });
        ConnectionRecorder recorder;
        auto connection = makeConnection(recorder);
        connection->connect(c.host, c.portPrefix + server.port());
        ASSERT_TRUE(recorder.waitConnects());
        connection->send("x");
        ASSERT_TRUE(recorder.waitData(2));
        connection->close();
        ASSERT_TRUE(recorder.waitDisconnects());

        for (const bool held : {false, true}) {
            SCOPED_TRACE(held ? "I/O thread held" : "racing");
            ConnectionRecorder aborted;
            auto early = makeConnection(aborted);
            std::promise<void> release;
            if (held) {
                std::shared_future<void> released = release.get_future().share();
                boost::asio::post(xmpp::ConnectionService::instance()->ioService(),
                                  [released] { released.wait(); });
            }
            early->connect(c.host, c.portPrefix + server.port());
            early->abort(boost::asio::error::operation_aborted);
            release.set_value();
            ASSERT_TRUE(aborted.waitDisconnects());
            ASSERT_TRUE(ioTimerFired());
            std::lock_guard<std::mutex> lock(aborted.m_mutex);
            // Held until both calls are queued, the abort runs before the
            // connect can complete: no connect at all.
            if (held)
                EXPECT_EQ(aborted.m_events, "D");
            else
                EXPECT_TRUE(aborted.m_events == "D" || aborted.m_events == "CD") << aborted.m_events;
            ASSERT_EQ(aborted.m_disconnects.size(), 1u);
            EXPECT_EQ(aborted.m_disconnects[0], boost::asio::error::operation_aborted);
            EXPECT_EQ(early->state(), xmpp::Disconnected);
        }
    }
}

TEST(Connection, RefusedPortReportsConnectionRefused) {
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", testsupport::closedPort());
    ASSERT_TRUE(recorder.waitDisconnects());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.m_disconnects[0], boost::asio::error::connection_refused);
    EXPECT_EQ(recorder.m_connects, 0);
}

TEST(Connection, ReadsOnlyAfterFirstWriteAndWritesInOrder) {
    std::promise<void> greeted;
    std::promise<std::string> received;
    OneShotServer server([&](tcp::socket& socket) {
        // Greets at once; the client must not read this before it has written.
        boost::asio::write(socket, boost::asio::buffer(std::string("hello")));
        greeted.set_value();
        received.set_value(readBytes(socket, 6));
        readBytes(socket, 1);  // until the client closes
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    EXPECT_EQ(connection->state(), xmpp::Connected);
    // Once the greeting is there, one poll of the I/O thread would hand it to
    // a read that had been started.
    ASSERT_EQ(greeted.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(ioTimerFired());
    {
        std::lock_guard<std::mutex> lock(recorder.m_mutex);
        EXPECT_TRUE(recorder.m_data.empty());
    }

    connection->send("abc");
    connection->send("def");
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(text.get(), "abcdef");
    ASSERT_TRUE(recorder.waitData(5));
    EXPECT_EQ(recorder.m_data, "hello");
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
}

TEST(Connection, ServerCloseReportsEndOfFile) {
    OneShotServer server([](tcp::socket& socket) {
        readBytes(socket, 1);
        socket.close();
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    connection->send("x");
    ASSERT_TRUE(recorder.waitDisconnects());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_EQ(recorder.m_disconnects[0], boost::asio::error::eof);
    EXPECT_EQ(connection->state(), xmpp::Disconnected);
}

TEST(Connection, CloseReportsExactlyOneSuccessDisconnect) {
    std::promise<void> wrote;
    OneShotServer server([&](tcp::socket& socket) {
        readBytes(socket, 1);
        wrote.set_value();
        readBytes(socket, 1);  // blocks until the client has closed
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    connection->send("x");
    // The byte has arrived, so the write has completed; the next poll runs
    // that completion, which starts the read the close then aborts.
    ASSERT_EQ(wrote.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(ioTimerFired());
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
    // Closing the socket queued the aborted read's completion: it has run
    // after one more round, and must have stayed silent.
    ASSERT_TRUE(ioTimerFired());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    ASSERT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

TEST(Connection, CloseWithoutOpenSocketReportsNothing) {
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->close();
    // A report would come from a task the close queued.
    ASSERT_TRUE(ioTimerFired());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_TRUE(recorder.m_disconnects.empty());
}

// A second close request, and a close during the connect, still make one
// report: a loss is reported once.
TEST(Connection, RepeatedCloseReportsOnce) {
    OneShotServer server([](tcp::socket& socket) {
        readBytes(socket, 1);
        readBytes(socket, 1);
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    connection->send("x");
    connection->close();
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
    // Both close requests were queued before the first report.
    ASSERT_TRUE(ioTimerFired());
    std::lock_guard<std::mutex> lock(recorder.m_mutex);
    EXPECT_EQ(recorder.m_disconnects.size(), 1u);
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

// A server script that reads until the client's end and hands over all it read.
std::function<void(tcp::socket&)> readAllInto(std::promise<std::string>& received) {
    return [&received](tcp::socket& socket) {
        std::string all;
        char buffer[65536];
        error_code ec;
        for (;;) {
            std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
            if (ec) break;
            all.append(buffer, n);
        }
        received.set_value(all);
    };
}

// Texts sent before the close (the stream's closing tag) are written even
// when a write is still in flight at the close.
TEST(Connection, CloseWritesTextsQueuedBeforeIt) {
    std::promise<std::string> received;
    OneShotServer server(readAllInto(received));
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    const std::string big(4 << 20, 'a');
    connection->send(big);
    connection->send("</stream:stream>");
    connection->close();
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(kPatience), std::future_status::ready);
    const std::string all = text.get();
    EXPECT_EQ(all.size(), big.size() + 16);
    EXPECT_EQ(all.substr(all.size() - 16), "</stream:stream>");
    ASSERT_TRUE(recorder.waitDisconnects());
    EXPECT_FALSE(recorder.m_disconnects[0]);
}

// `count` distinct texts of about `size` bytes each.
std::vector<std::string> numberedTexts(int count, std::size_t size) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string text = "<m n='" + std::to_string(i) + "'>";
        text.resize(size - 4, static_cast<char>('a' + i % 26));
        texts.push_back(text + "</m>");
    }
    return texts;
}

std::vector<std::string> aroundLong() {
    std::vector<std::string> texts = numberedTexts(150, 600);
    texts.push_back(std::string(300 * 1024, 'L'));
    for (const std::string& t : numberedTexts(150, 500)) texts.push_back(t);
    return texts;
}

// Connects to a server that reads until the client closes, runs `sends` on
// the I/O thread or on this one, and gives back what the server read and the
// loss the connection reported.
void sendAndReadAll(std::size_t queueLimit, bool onIoThread,
                    const std::function<void(xmpp::Connection&)>& sends, std::string& read,
                    error_code& lost) {
    std::promise<std::string> received;
    OneShotServer server(readAllInto(received));
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->setWriteQueueLimit(queueLimit);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    auto run = [&] { sends(*connection); };
    if (onIoThread)
        ASSERT_TRUE(testsupport::onIoThread(run));
    else
        run();
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(recorder.waitDisconnects());
    read = text.get();
    lost = recorder.m_disconnects[0];
}

// Texts sent on the connection's own I/O thread (as a handler sends the
// acknowledgements of what it read) go out whole and in order, ahead of a
// close requested after them, and a text past the queue's bound ends the
// connection as it does from any other thread.
struct IoThreadSends {
    const char* name;
    std::vector<std::string> texts;
    std::size_t queueLimit;
    bool closesInOrder;
};

class ConnectionIoThreadSend : public ::testing::TestWithParam<IoThreadSends> {};

TEST_P(ConnectionIoThreadSend, TextsKeepTheirOrderAndTheQueueBound) {
    const IoThreadSends& c = GetParam();
    std::string read;
    error_code lost;
    ASSERT_NO_FATAL_FAILURE(sendAndReadAll(
        c.queueLimit, true,
        [&](xmpp::Connection& connection) {
            for (const std::string& text : c.texts) connection.send(text);
            connection.close("</stream:stream>");
        },
        read, lost));
    std::string expected;
    for (const std::string& t : c.texts) expected += t;
    expected += "</stream:stream>";
    if (c.closesInOrder) {
        EXPECT_EQ(read, expected);
        EXPECT_FALSE(lost);
    } else {
        // The text past the bound is never written, and the loss says why.
        EXPECT_LT(read.size(), expected.size());
        EXPECT_EQ(lost, boost::asio::error::no_buffer_space);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionIoThreadSend,
    ::testing::Values(
        IoThreadSends{"Small", {"<a/>", "<b/>", "<c/>"}, static_cast<std::size_t>(-1), true},
        IoThreadSends{"Large", {std::string(4 << 20, 'a'), "<b/>"}, static_cast<std::size_t>(-1), true},
        IoThreadSends{"PastTheBound", {std::string(1000, 'a'), std::string(2000, 'b')}, 1500, false},
        // Short texts share buffers and gathered writes: hundreds of them,
        // around a long one, still arrive whole and in order.
        IoThreadSends{"ManyShort", numberedTexts(900, 700), static_cast<std::size_t>(-1), true},
        IoThreadSends{"ShortAroundLong", aroundLong(), static_cast<std::size_t>(-1), true},
        IoThreadSends{"ManyShortPastTheBound", numberedTexts(200, 700), 100 * 700, false}),
    [](const ::testing::TestParamInfo<IoThreadSends>& info) { return std::string(info.param.name); });

// A text written at once (sendNow, as the login's header and bind are)
// keeps its place among texts queued by send() on the I/O thread, also when
// the socket takes only part of it, and from another thread it is queued as
// send() queues it.
struct NowSends {
    const char* name;
    // Each text, and whether it goes through sendNow.
    std::vector<std::pair<std::string, bool>> texts;
    bool onIoThread;
};

class ConnectionSendNow : public ::testing::TestWithParam<NowSends> {};

TEST_P(ConnectionSendNow, TextsKeepTheirOrder) {
    const NowSends& c = GetParam();
    std::string read;
    error_code lost;
    ASSERT_NO_FATAL_FAILURE(sendAndReadAll(
        static_cast<std::size_t>(-1), c.onIoThread,
        [&](xmpp::Connection& connection) {
            for (const auto& [text, now] : c.texts) {
                if (now)
                    connection.sendNow(text);
                else
                    connection.send(text);
            }
            connection.close("</stream:stream>");
        },
        read, lost));
    std::string expected;
    for (const auto& entry : c.texts) expected += entry.first;
    expected += "</stream:stream>";
    EXPECT_EQ(read, expected);
    EXPECT_FALSE(lost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionSendNow,
    ::testing::Values(
        NowSends{"Alone", {{"<a/>", true}}, true},
        NowSends{"BehindAndBeforeQueued", {{"<a/>", false}, {"<b/>", true}, {"<c/>", false}}, true},
        NowSends{"TwiceInARow", {{"<a/>", true}, {"<b/>", true}}, true},
        NowSends{"LargerThanTheSocketTakes", {{std::string(8 << 20, 'a'), true}, {"<b/>", false}}, true},
        NowSends{"FromAnotherThread", {{"<a/>", true}, {"<b/>", false}, {"<c/>", true}}, false}),
    [](const ::testing::TestParamInfo<NowSends>& info) { return std::string(info.param.name); });

// A text written at once starts the reads, as a completed write does: what
// the server said first arrives once the client has written.
TEST(Connection, SendNowStartsReading) {
    std::promise<std::string> received;
    OneShotServer server([&](tcp::socket& socket) {
        boost::asio::write(socket, boost::asio::buffer(std::string("hello")));
        received.set_value(readBytes(socket, 4));
        readBytes(socket, 1);  // until the client closes
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    ASSERT_TRUE(testsupport::onIoThread([&] { connection->sendNow("<a/>"); }));
    auto text = received.get_future();
    ASSERT_EQ(text.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(text.get(), "<a/>");
    ASSERT_TRUE(recorder.waitData(5));
    EXPECT_EQ(recorder.m_data, "hello");
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
}

// The closing flag belongs to one connection: closing one never silences the
// reads of another.
TEST(Connection, ClosingOneConnectionLeavesAnotherReading) {
    std::promise<void> secondMayTalk;
    auto secondGo = secondMayTalk.get_future().share();
    std::promise<void> firstRead, secondRead;
    OneShotServer first([&](tcp::socket& socket) {
        readBytes(socket, 1);
        firstRead.set_value();
        readBytes(socket, 1);
    });
    OneShotServer second([&, secondGo](tcp::socket& socket) {
        readBytes(socket, 1);
        secondRead.set_value();
        secondGo.wait_for(kPatience);
        boost::asio::write(socket, boost::asio::buffer(std::string("still here")));
        readBytes(socket, 1);
    });
    ConnectionRecorder r1, r2;
    auto c1 = makeConnection(r1);
    auto c2 = makeConnection(r2);
    c1->connect("127.0.0.1", first.port());
    c2->connect("127.0.0.1", second.port());
    ASSERT_TRUE(r1.waitConnects());
    ASSERT_TRUE(r2.waitConnects());
    c1->send("a");
    c2->send("b");
    // Both writes are done and their completions have started the reads.
    ASSERT_EQ(firstRead.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(secondRead.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(ioTimerFired());
    c1->close();
    ASSERT_TRUE(r1.waitDisconnects());
    secondMayTalk.set_value();
    ASSERT_TRUE(r2.waitData(10));
    EXPECT_EQ(r2.m_data, "still here");
    c2->close();
    ASSERT_TRUE(r2.waitDisconnects());
}

TEST(Connection, FalseFromHandlerStopsReadingButKeepsSocketOpen) {
    // "two" is written only once the handler has had "one", so the two
    // can never arrive in one read.
    std::promise<void> handledOne, wroteTwo;
    auto mayWriteTwo = handledOne.get_future().share();
    OneShotServer server([&, mayWriteTwo](tcp::socket& socket) {
        readBytes(socket, 1);
        boost::asio::write(socket, boost::asio::buffer(std::string("one")));
        if (mayWriteTwo.wait_for(kPatience) != std::future_status::ready) return;
        boost::asio::write(socket, boost::asio::buffer(std::string("two")));
        wroteTwo.set_value();
        readBytes(socket, 1);
    });
    ConnectionRecorder recorder;
    recorder.m_keepReading = false;
    auto connection = makeConnection(recorder);
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitConnects());
    connection->send("x");
    ASSERT_TRUE(recorder.waitData(3));
    handledOne.set_value();
    // With "two" waiting on the socket, one poll of the I/O thread would hand
    // it to a read, had one been started again.
    ASSERT_EQ(wroteTwo.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_TRUE(ioTimerFired());
    {
        std::lock_guard<std::mutex> lock(recorder.m_mutex);
        EXPECT_EQ(recorder.m_data, "one");
    }
    EXPECT_EQ(connection->state(), xmpp::Connected);
    connection->close();
    ASSERT_TRUE(recorder.waitDisconnects());
}

// An exception escaping a posted task is reported and the loop goes on.
TEST(ConnectionService, ExceptionInTaskDoesNotStopLaterTasks) {
    auto& io = xmpp::ConnectionService::instance()->ioService();
    boost::asio::post(io, [] { throw std::runtime_error("task failed"); });
    std::promise<bool> later;
    boost::asio::post(io, [&] { later.set_value(true); });
    auto f = later.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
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
    ASSERT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
    std::promise<bool> ran;
    auto* service = xmpp::ConnectionService::instance();
    boost::asio::post(service->ioService(), [&] { ran.set_value(service->onIoThread()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
