// Stream client: how one attempt ends — a stop from a host thread, the login
// deadline against servers that never finish the login, and a stream header
// repeated on a live stream.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

constexpr std::int64_t kDeadlineMs = 300;

class StreamAttempt : public StreamTest {
protected:
    StreamAttempt() {
        tarvo::PushSettings settings = tarvo::pushSettings();
        settings.m_loginTimeoutMs = kDeadlineMs;
        tarvo::setPushSettings(settings);
    }

    // Connects a fresh client to 127.0.0.1:`port` from the I/O thread, with
    // its own recorder, and waits for its one loss.
    Loss lossOfAttemptTo(int port, Recorder& recorder) {
        auto client = makeClient([&](xmpp::ClientConfig& config) { config.port = std::to_string(port); });
        client->setConnectionListener(&recorder);
        client->setMessageHandler(nullptr);
        recorder.m_client = client.get();
        bool connected = false;
        EXPECT_TRUE(onIoThread([&] { connected = client->connect(); }));
        EXPECT_TRUE(connected);
        EXPECT_TRUE(recorder.waitLosses(1));
        const auto losses = recorder.losses();
        EXPECT_TRUE(onIoThread([] {}));
        client.reset();
        return losses.empty() ? Loss{} : losses.front();
    }
};

// The host's stop races the I/O thread: the closing tag's write completing,
// the next read starting and the server answering the closing tag with its
// own end of file. The stop is one step, so the loss is always the stop's.
TEST_F(StreamAttempt, StopFromAHostThreadWhileLoggedInReportsCodeZero) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Recorder recorder;
        auto client = makeClient();
        client->setConnectionListener(&recorder);
        client->setMessageHandler(nullptr);
        recorder.m_client = client.get();
        ASSERT_TRUE(onIoThread([&] { client->connect(); }));
        ASSERT_TRUE(recorder.waitConnects(1));
        client->disconnect(xmpp::DisconnectStopped);
        ASSERT_TRUE(recorder.waitLosses(1));
        ASSERT_TRUE(onIoThread([] {}));
        const auto losses = recorder.losses();
        ASSERT_EQ(losses.size(), 1u);
        EXPECT_EQ(losses.front().code, 0);
        EXPECT_EQ(losses.front().reason, xmpp::DisconnectStopped);
    }
}

struct SilentCase {
    const char* name;
    emulator::PushScript script;
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class SilentServer : public StreamAttempt, public ::testing::WithParamInterface<SilentCase> {};

// A server that accepts and then never finishes the login ends the attempt
// as a timeout once the deadline passes; nothing else would ever end it.
TEST_P(SilentServer, AttemptEndsAsATimeoutAtTheDeadline) {
    start(GetParam().script);
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    EXPECT_EQ(loss.code, boost::asio::error::timed_out);
    EXPECT_EQ(loss.reason, xmpp::DisconnectNone);
    EXPECT_EQ(m_recorder.connects(), 0);
    EXPECT_TRUE(m_diag.contains("login timed out after " + std::to_string(kDeadlineMs) + " ms"));
    // The server sees its connection closed.
    EXPECT_TRUE(serverSees([](const emulator::ConnectionRecord& r) { return r.closed; }).closed);
}

emulator::PushScript silentLogin() {
    emulator::PushScript s;
    s.answer = emulator::LoginAnswer::Silence;
    return s;
}

emulator::PushScript silentHeader() {
    emulator::PushScript s;
    s.answerHeader = false;
    return s;
}

INSTANTIATE_TEST_SUITE_P(Deadline, SilentServer,
                         ::testing::Values(SilentCase{"LoginNeverAnswered", silentLogin()},
                                           SilentCase{"HeaderNeverAnswered", silentHeader()}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.name; });

// A listening socket whose accept queue is full: the kernel drops further
// connection requests, so a connect to it never completes.
class FullListener {
public:
    FullListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_fillers.push_back(fd);
        }
    }
    ~FullListener() {
        for (int fd : m_fillers) ::close(fd);
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

TEST_F(StreamAttempt, ConnectThatNeverCompletesEndsAsATimeout) {
    FullListener listener;
    Recorder recorder;
    const Loss loss = lossOfAttemptTo(listener.port(), recorder);
    EXPECT_EQ(loss.code, boost::asio::error::timed_out);
    EXPECT_EQ(recorder.connects(), 0);
}

// A server that trickles its stream header, one byte every 50 ms: each byte
// keeps the socket busy, but the login never comes within the deadline.
TEST_F(StreamAttempt, TricklingServerEndsAsATimeout) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> stop{false};
    std::thread server([&] {
        boost::asio::ip::tcp::socket peer(io);
        boost::system::error_code error;
        acceptor.accept(peer, error);
        const std::string header =
            "<stream:stream xmlns:stream='qz' from='push.tarvo.invalid' challenge='c1'>";
        for (char byte : header) {
            if (stop || error) break;
            boost::asio::write(peer, boost::asio::buffer(&byte, 1), error);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Recorder recorder;
    const Loss loss = lossOfAttemptTo(acceptor.local_endpoint().port(), recorder);
    stop = true;
    server.join();
    EXPECT_EQ(loss.code, boost::asio::error::timed_out);
    EXPECT_EQ(recorder.connects(), 0);
}

// A logged-in stream that gets a second stream header ends with a protocol
// error instead of logging in again on the server's say.
TEST_F(StreamAttempt, SecondStreamHeaderIsAProtocolError) {
    startAndLogin();
    ASSERT_TRUE(
        m_server.send(kUser, "<stream:stream xmlns:stream='qz' from='push.tarvo.invalid' challenge='c2'>"));
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    EXPECT_EQ(loss.code, 0);
    EXPECT_EQ(loss.reason, xmpp::DisconnectProtocolError);
    EXPECT_TRUE(m_diag.contains("stream ended: the server sent a second stream header"));
    EXPECT_EQ(m_recorder.connects(), 1);
}

}  // namespace
}  // namespace streamtest
