// The connect side of a connection: address literals of both families, the
// proxy handshake before the handler hears of the connection, and the bytes
// the server sends behind the proxy's answer.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "support/connection_recorder.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using testsupport::ConnectionRecorder;
using testsupport::makeConnection;
using testsupport::OneShotServer;

bool ipv6Loopback() {
    boost::asio::io_context io;
    tcp::acceptor probe(io);
    error_code error;
    probe.open(tcp::v6(), error);
    if (!error) probe.bind({boost::asio::ip::make_address("::1"), 0}, error);
    return !error;
}

TEST(ConnectionPaths, AddressLiteralsOfBothFamiliesConnect) {
    struct Case {
        const char* listen;
        const char* host;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::1", "[::1]"}};
    for (const Case& c : cases) {
        if (std::string(c.listen) == "::1" && !ipv6Loopback()) {
            std::cout << "no IPv6 loopback here: " << c.host << " not tried\n";
            continue;
        }
        OneShotServer server(c.listen, [](tcp::socket& socket) {
            boost::asio::write(socket, boost::asio::buffer(std::string("hello")));
        });
        ConnectionRecorder recorder;
        auto connection = makeConnection(recorder);
        connection->connect(c.host, server.port());
        EXPECT_TRUE(recorder.waitOutcome()) << c.host;
        EXPECT_TRUE(recorder.connected()) << c.host << ": " << recorder.firstLoss().message();
        connection->setHandler(nullptr);
        connection->close();
    }
}

TEST(ConnectionPaths, TheServersBytesBehindTheProxysAnswerReachTheHandler) {
    // The proxy's answer and the server's first bytes in one write.
    std::string request;
    OneShotServer proxy("127.0.0.1", [&](tcp::socket& socket) {
        boost::asio::streambuf in;
        error_code error;
        boost::asio::read_until(socket, in, "\r\n\r\n", error);
        request.assign(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
        boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n<stream>")),
                           error);
        // Holds the connection until the client is done.
        char byte;
        socket.read_some(boost::asio::buffer(&byte, 1), error);
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->setProxy("http://user:pw@127.0.0.1:" + proxy.port(), "");
    connection->connect("push.example", "5222");
    ASSERT_TRUE(
        recorder.waitFor([&] { return recorder.m_data == "<stream>" || !recorder.m_disconnects.empty(); }));
    EXPECT_EQ(recorder.m_data, "<stream>");
    // The handler heard of the connection before any of the server's bytes.
    EXPECT_TRUE(recorder.connected());
    EXPECT_EQ(recorder.m_dataAtConnect, "");
    EXPECT_EQ(request.rfind("CONNECT push.example:5222 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << request;
    connection->setHandler(nullptr);
    connection->close();
}

TEST(ConnectionPaths, AHostOnTheBypassListGoesDirect) {
    OneShotServer server("127.0.0.1", [](tcp::socket& socket) {
        boost::asio::write(socket, boost::asio::buffer(std::string("direct")));
    });
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    // A proxy where nothing listens: only the bypass lets the connect through.
    connection->setProxy("socks5h://127.0.0.1:1", "example.org, 127.0.0.1");
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitOutcome());
    EXPECT_TRUE(recorder.connected()) << recorder.firstLoss().message();
    connection->setHandler(nullptr);
    connection->close();
}

TEST(ConnectionPaths, AProxyTextThatIsNoProxyEndsTheConnect) {
    ConnectionRecorder recorder;
    auto connection = makeConnection(recorder);
    connection->setProxy("ftp://user:secret@127.0.0.1:21", "");
    connection->connect("127.0.0.1", "1");
    ASSERT_TRUE(recorder.waitDisconnects());
    EXPECT_EQ(recorder.firstLoss(), boost::asio::error::invalid_argument);
    EXPECT_FALSE(recorder.connected());
    connection->setHandler(nullptr);
}

TEST(ConnectionPaths, AnIdleConnectionCarriesNoHandshakeBuffer) {
    // A host may keep thousands of connections; the proxy's answer is read
    // into storage that exists only while a handshake reads.
    EXPECT_LT(sizeof(xmpp::Connection), 2048u) << sizeof(xmpp::Connection);
}

}  // namespace
