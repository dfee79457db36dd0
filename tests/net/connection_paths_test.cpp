// The connect side of a connection: address literals of both families, the
// proxy handshake before the handler hears of the connection, and the bytes
// the server sends behind the proxy's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "support/io_wait.h"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

class Recorder : public xmpp::ConnectionDataHandler {
public:
    bool handleReceivedData(const char* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.append(data, length);
        m_cv.notify_all();
        return true;
    }
    void handleConnect() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_dataAtConnect = m_data;
        m_cv.notify_all();
    }
    void handleDisconnect(const error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost = true;
        m_loss = error;
        m_cv.notify_all();
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, testsupport::kPatience, [&] { return pred(); });
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_data;
    std::string m_dataAtConnect;
    bool m_connected = false;
    bool m_lost = false;
    error_code m_loss;
};

// Accepts one connection on `address` and runs `script` on it, on a thread
// of its own.
class OneShotServer {
public:
    OneShotServer(const std::string& address, std::function<void(tcp::socket&)> script)
        : m_acceptor(m_io, {boost::asio::ip::make_address(address), 0}) {
        m_thread = std::thread([this, script] {
            tcp::socket socket(m_io);
            error_code error;
            m_acceptor.accept(socket, error);
            m_accepted = true;
            if (!error) script(socket);
        });
    }
    ~OneShotServer() {
        // A client that never came: a connect of its own ends the waiting
        // accept (closing the acceptor from here would not).
        if (!m_accepted) {
            boost::asio::io_context io;
            tcp::socket wake(io);
            error_code ignored;
            wake.connect(m_acceptor.local_endpoint(), ignored);
            m_thread.join();
            return;
        }
        m_thread.join();
    }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }

private:
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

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
        Recorder recorder;
        auto connection =
            std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
        connection->setHandler(&recorder);
        connection->connect(c.host, server.port());
        EXPECT_TRUE(recorder.waitFor([&] { return recorder.m_connected || recorder.m_lost; })) << c.host;
        EXPECT_TRUE(recorder.m_connected) << c.host << ": " << recorder.m_loss.message();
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
    Recorder recorder;
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    connection->setHandler(&recorder);
    connection->setProxy("http://user:pw@127.0.0.1:" + proxy.port(), "");
    connection->connect("push.example", "5222");
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_data == "<stream>" || recorder.m_lost; }));
    EXPECT_EQ(recorder.m_data, "<stream>");
    // The handler heard of the connection before any of the server's bytes.
    EXPECT_TRUE(recorder.m_connected);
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
    Recorder recorder;
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    connection->setHandler(&recorder);
    // A proxy where nothing listens: only the bypass lets the connect through.
    connection->setProxy("socks5h://127.0.0.1:1", "example.org, 127.0.0.1");
    connection->connect("127.0.0.1", server.port());
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_connected || recorder.m_lost; }));
    EXPECT_TRUE(recorder.m_connected) << recorder.m_loss.message();
    connection->setHandler(nullptr);
    connection->close();
}

TEST(ConnectionPaths, AProxyTextThatIsNoProxyEndsTheConnect) {
    Recorder recorder;
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    connection->setHandler(&recorder);
    connection->setProxy("ftp://user:secret@127.0.0.1:21", "");
    connection->connect("127.0.0.1", "1");
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.m_lost; }));
    EXPECT_EQ(recorder.m_loss, boost::asio::error::invalid_argument);
    EXPECT_FALSE(recorder.m_connected);
    connection->setHandler(nullptr);
}

}  // namespace
