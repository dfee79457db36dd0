// Stream client: the ping's answer deadline, received bytes as a sign of
// life, and the keep-alive options of the push socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/io_wait.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

using namespace std::chrono_literals;

class StreamLiveness : public StreamTest {
protected:
    StreamLiveness() : StreamTest(300) { setTimers(300, 300); }
    static void setTimers(std::int64_t keepAliveMs, std::int64_t pingTimeoutMs) {
        tarvo::PushSettings settings = tarvo::pushSettings();
        settings.m_keepAliveMs = keepAliveMs;
        settings.m_pingTimeoutMs = pingTimeoutMs;
        tarvo::setPushSettings(settings);
    }
    bool waitLoss() { return m_recorder.waitLosses(1, testsupport::kPatience); }
    int pingsSeen() {
        const auto record = m_server.lastConnectionOf(kUser);
        return record ? record->pings : 0;
    }
};

struct SilenceCase {
    const char* name;
    emulator::Fault fault;
    bool pingReadByServer;  // a frozen server reads nothing
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class SilentStream : public StreamLiveness, public ::testing::WithParamInterface<SilenceCase> {};

// A server that stops answering (hung with the socket open, or deaf to pings
// only) loses the stream as a timeout, with the line that names it.
TEST_P(SilentStream, EndsAtThePingDeadline) {
    startAndLogin();
    ASSERT_TRUE(m_server.trigger(kUser, GetParam().fault));
    ASSERT_TRUE(waitLoss());
    const std::vector<Loss> losses = m_recorder.losses();
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].code, boost::asio::error::timed_out);
    EXPECT_EQ(losses[0].reason, xmpp::DisconnectNone);
    EXPECT_TRUE(m_diag.contains("stream ended: ping timeout (nothing received within 300 ms of a ping)"));
    if (GetParam().pingReadByServer) {
        EXPECT_GE(pingsSeen(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SilentStream,
                         ::testing::Values(SilenceCase{"Frozen", emulator::Fault::Freeze, false},
                                           SilenceCase{"SilentPings", emulator::Fault::SilentPings, true}),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) {
                             return std::string(info.param.name);
                         });

// Data that keeps arriving proves the stream alive: no ping is needed, and a
// server that would never answer one does not end the stream. Once the data
// stops, the ping and its deadline follow.
TEST_F(StreamLiveness, ReceivedDataKeepsTheStreamAliveWithoutPings) {
    setTimers(600, 600);
    startAndLogin();
    ASSERT_TRUE(m_server.trigger(kUser, emulator::Fault::SilentPings));
    // Thirty sends per keep-alive interval, over five intervals: a ping
    // would need a pause of a whole interval.
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(m_server.send(kUser, "<iq id='tick" + std::to_string(i) + "' type='result'/>"));
        std::this_thread::sleep_for(20ms);
    }
    const int pingsWhileBusy = pingsSeen();
    // The later event that must follow: with the data gone, the ping goes
    // unanswered and the stream ends.
    ASSERT_TRUE(waitLoss());
    const std::vector<Loss> losses = m_recorder.losses();
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].code, boost::asio::error::timed_out);
    EXPECT_LE(pingsWhileBusy, 1);
    EXPECT_GE(pingsSeen(), pingsWhileBusy + 1);
    // Every tick reached the client before the loss.
    const auto record = m_server.lastConnectionOf(kUser);
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->sent.find("tick149"), std::string::npos);
}

// The answer of a ping counts like any byte: an idle stream with a server
// that answers lives on, ping after ping.
TEST_F(StreamLiveness, AnsweredPingsKeepAnIdleStream) {
    // Pings come often; their answers may be slow on a loaded machine.
    setTimers(100, 3000);
    startAndLogin();
    ASSERT_TRUE(m_server.waitFor([&] { return pingsSeen() >= 5; }, testsupport::kPatience));
    EXPECT_TRUE(m_recorder.losses().empty());
    EXPECT_FALSE(m_diag.containsPrefix("stream ended: ping timeout"));
}

// The client's socket, found among the process's descriptors by its peer.
int clientSocketTo(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) return fd;
    }
    return -1;
}

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// Keep-alive probes after one interval of silence, three of them within the
// ping deadline, and a user timeout of the deadline: a dead link is found by
// the kernel too, within about the interval plus the deadline.
TEST_F(StreamLiveness, PushSocketHasKeepAliveAndUserTimeout) {
    struct Case {
        std::int64_t keepAliveMs, pingTimeoutMs;
        int idle, interval, count, userTimeout;
    };
    const Case cases[] = {
        {240000, 30000, 240, 10, 3, 30000},
        {300, 300, 1, 1, 3, 300},
        {90500, 7000, 91, 3, 3, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keepAliveMs) + " ms / " + std::to_string(c.pingTimeoutMs) + " ms");
        Recorder recorder;
        auto client = makeClient([&](xmpp::ClientConfig& config) {
            config.keepAlive = std::chrono::milliseconds(c.keepAliveMs);
            config.pingTimeout = std::chrono::milliseconds(c.pingTimeoutMs);
        });
        client->setConnectionListener(&recorder);
        ASSERT_TRUE(onIoThread([&] { client->connect(); }));
        ASSERT_TRUE(recorder.waitConnects(1));
        const int fd = clientSocketTo(m_server.port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeout);
        client->disconnect(xmpp::DisconnectStopped);
        ASSERT_TRUE(recorder.waitLosses(1));
        client.reset();
    }
}

}  // namespace
}  // namespace streamtest
