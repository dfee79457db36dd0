// Acknowledgements at the end of a stream: a server that ends the stream
// with messages in flight, and goes on writing until it sees the client's
// side end, reads the acknowledgement of every message before the end and
// the client's closing tag. The server is scripted here: it logs the client
// in, writes the messages, the end and more than one read of the client
// takes behind it (messages racing the end), and reads nothing until the
// client has ended its side and one more write of its own went out. A write
// that fails ends the connection, as it does for any server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/xmpp_writer.h"
#include "support/io_wait.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace faults {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testsupport::kPatience;

constexpr int kMessages = 200;

std::string messageXml(const std::string& id) { return "<message id='" + id + "' type='push' chid='5'/>"; }

// What the server read from the client after the end, once the client's
// end of file came (empty when its write failed first).
struct Reading {
    bool wroteAfterTheEnd = false;
    std::string bytes;
};

class ScriptedPushServer {
public:
    explicit ScriptedPushServer(std::string end)
        : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}),
          m_thread([this, end = std::move(end)] { run(end); }) {}
    ~ScriptedPushServer() { m_thread.join(); }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }
    std::future<Reading> reading() { return m_result.get_future(); }

private:
    // Blocking calls give up after a while: a client that never comes or
    // never ends cannot hold the test.
    static void bound(int fd) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // Reads on until `text` has arrived (after `from`); false on an error.
    static bool readUntil(tcp::socket& socket, std::string& seen, const std::string& text,
                          std::size_t from = 0) {
        char buffer[4096];
        error_code error;
        while (seen.find(text, from) == std::string::npos) {
            seen.append(buffer, socket.read_some(asio::buffer(buffer), error));
            if (error) return false;
        }
        return true;
    }

    void run(const std::string& end) {
        Reading result;
        bound(m_acceptor.native_handle());
        tcp::socket socket(m_io);
        error_code error;
        m_acceptor.accept(socket, error);
        if (!error) bound(socket.native_handle());
        std::string seen;
        // The client's header, then the login.
        if (!error && readUntil(socket, seen, "<stream:stream") &&
            readUntil(socket, seen, ">", seen.find("<stream:stream"))) {
            asio::write(socket,
                        asio::buffer(std::string("<stream:stream xmlns:stream='qz' from='push.tarvo.invalid' "
                                                 "id='s1' version='105' challenge='c0ffee42'>")),
                        error);
            if (!error && readUntil(socket, seen, "</bind>")) {
                std::string burst = "<success/>";
                for (int i = 0; i < kMessages; ++i) burst += messageXml("m" + std::to_string(i));
                burst += end;
                // More than one read of the client takes, so that some of it
                // is always unread when the client closes.
                for (int i = 0; burst.size() < 128 * 1024; ++i)
                    burst += messageXml("late-" + std::to_string(i));
                asio::write(socket, asio::buffer(burst), error);
                pollfd watch{socket.native_handle(), POLLRDHUP, 0};
                const bool ended = !error && ::poll(&watch, 1, 10000) == 1;
                if (ended) asio::write(socket, asio::buffer(messageXml("after-the-end")), error);
                if (ended && !error) {
                    result.wroteAfterTheEnd = true;
                    char buffer[4096];
                    while (!error) result.bytes.append(buffer, socket.read_some(asio::buffer(buffer), error));
                }
            }
        }
        m_result.set_value(result);
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::promise<Reading> m_result;
    std::thread m_thread;
};

// Acknowledges every message on the stream that delivered it, as the push
// session does, and records the losses.
class Acknowledger : public xmpp::ConnectionListener, public xmpp::MessageHandler {
public:
    void onConnect() override {}
    void onDisconnect(const error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_losses.push_back(error);
        m_cv.notify_all();
    }
    bool handleMessage(xmpp::Message* message) override {
        m_client->send("<ack id='" + message->m_id + "'/>");
        return true;
    }
    bool waitLoss() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return !m_losses.empty(); });
    }
    std::vector<error_code> losses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses;
    }

    xmpp::Client* m_client = nullptr;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<error_code> m_losses;
};

std::shared_ptr<xmpp::Client> makeClient(const std::string& port, Acknowledger& acknowledger) {
    xmpp::ClientConfig config;
    config.jid.setServer("push.tarvo.invalid");
    config.jid.setUsername("1000001");
    config.jid.setResource("pcAbCdE");
    config.domain = "push.tarvo.invalid";
    config.host = "127.0.0.1";
    config.port = port;
    config.model = "pc";
    config.streamVersion = "105";
    config.channel = "5";
    config.token = "tok123";
    config.security = "c2VjcmV0LWtleS0xMjM0NQ==";
    config.keepAlive = std::chrono::minutes(1);
    config.loginDeadline = kPatience;
    auto client = std::make_shared<xmpp::Client>(std::move(config));
    client->setConnectionListener(&acknowledger);
    client->setMessageHandler(&acknowledger);
    acknowledger.m_client = client.get();
    return client;
}

struct EndCase {
    const char* name;
    std::string end;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class StreamEndAcks : public ::testing::TestWithParam<EndCase> {};

TEST_P(StreamEndAcks, EveryAcknowledgementAndTheClosingTagReachTheServer) {
    ScriptedPushServer server(GetParam().end);
    std::future<Reading> reading = server.reading();
    Acknowledger acknowledger;
    auto client = makeClient(server.port(), acknowledger);
    bool started = false;
    ASSERT_TRUE(testsupport::onIoThread([&] { started = client->connect(); }));
    ASSERT_TRUE(started);

    ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
    const Reading result = reading.get();
    EXPECT_TRUE(result.wroteAfterTheEnd) << "the client's end was a reset";
    int acks = 0;
    for (std::size_t at = result.bytes.find("<ack "); at != std::string::npos;
         at = result.bytes.find("<ack ", at + 1)) {
        const std::string expected = "<ack id='m" + std::to_string(acks) + "'/>";
        EXPECT_EQ(result.bytes.compare(at, expected.size(), expected), 0) << "in order";
        ++acks;
    }
    EXPECT_EQ(acks, kMessages);
    const std::string closing = "</stream:stream>";
    ASSERT_GE(result.bytes.size(), closing.size());
    EXPECT_EQ(result.bytes.substr(result.bytes.size() - closing.size()), closing);

    ASSERT_TRUE(acknowledger.waitLoss());
    ASSERT_TRUE(testsupport::drainIo());
    EXPECT_EQ(acknowledger.losses().size(), 1u);
    client->setConnectionListener(nullptr);
    client->setMessageHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEndAcks,
    ::testing::Values(EndCase{"Conflict", emulator::streamErrorXml("conflict")},
                      EndCase{"StreamError", emulator::streamErrorXml("system-shutdown")},
                      EndCase{"MultiLoginKick", emulator::multiLoginWarningXml()},
                      EndCase{"Garbage", emulator::garbageText()}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
