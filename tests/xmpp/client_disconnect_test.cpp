// Stream client: the orderly disconnect in every state of an attempt, and
// what a destroyed client leaves behind.
#include <atomic>
#include <string>
#include <thread>

#include "support/io_wait.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

using StreamDisconnect = StreamTest;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(StreamDisconnect, NeverConnectedClientIgnoresIt) {
    auto client = makeClient();
    client->disconnect(xmpp::DisconnectStopped);
    EXPECT_EQ(client->disconnectReason(), xmpp::DisconnectNone);
    ASSERT_TRUE(onIoThread([] {}));
    EXPECT_TRUE(m_recorder.losses().empty());
}

TEST_F(StreamDisconnect, LostStreamIgnoresIt) {
    emulator::PushScript script;
    script.closeAfterLogin = true;
    start(script);
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    EXPECT_NE(loss.code, 0);  // the transport's end of file
    EXPECT_EQ(loss.reason, xmpp::DisconnectNone);
    m_client->disconnect(xmpp::DisconnectStopped);
    EXPECT_EQ(m_client->disconnectReason(), xmpp::DisconnectNone);
    ASSERT_TRUE(onIoThread([] {}));
    EXPECT_EQ(m_recorder.losses().size(), 1u);
    EXPECT_EQ(m_client->state(), xmpp::Disconnected);
}

// Asked twice (a stream error and the host's stop, say), the client writes one
// closing tag, closes once and reports one loss, with the later reason.
TEST_F(StreamDisconnect, TwiceClosesOnce) {
    startAndLogin();
    // In one I/O task, as a stream error and a stop arriving together would.
    ASSERT_TRUE(onIoThread([&] {
        m_client->disconnect(xmpp::DisconnectConflict);
        m_client->disconnect(xmpp::DisconnectStopped);
    }));
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.closed; });
    EXPECT_EQ(occurrences(record.received, "</stream:stream>"), 1u);
    // The second request and the completions the close aborted were queued
    // before the poll that ends this wait.
    ASSERT_TRUE(testsupport::ioTimerFired());
    ASSERT_EQ(m_recorder.losses().size(), 1u);
    EXPECT_EQ(m_recorder.losses().front().code, 0);
    EXPECT_EQ(m_client->disconnectReason(), xmpp::DisconnectStopped);
}

// A client dropped while logged in does not leave its socket open.
TEST_F(StreamDisconnect, DestroyedClientClosesItsConnection) {
    startAndLogin();
    m_client.reset();
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.closed; });
    EXPECT_TRUE(record.closed);
    EXPECT_TRUE(m_recorder.losses().empty());
}

// A stop that arrives while the attempt is still connecting (from a host
// thread, racing the I/O thread's connect and TCP completion) ends it with
// exactly one onDisconnect carrying the stop reason; nothing hangs.
TEST_F(StreamDisconnect, ConcurrentStopWhileConnecting) {
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Recorder recorder;
        auto client = makeClient();
        client->setConnectionListener(&recorder);
        client->setMessageHandler(nullptr);
        recorder.m_client = client.get();
        switch (i % 3) {
            case 0:  // connect on this thread, stop at once (resolve pending)
                ASSERT_TRUE(client->connect());
                client->disconnect(xmpp::DisconnectStopped);
                break;
            case 1:  // stop while the I/O thread is inside connect()
                boost::asio::post(xmpp::ConnectionService::instance()->ioService(),
                                  [client] { client->connect(); });
                while (client->state() == xmpp::Disconnected) std::this_thread::yield();
                client->disconnect(xmpp::DisconnectStopped);
                break;
            default:  // stop around the TCP completion
                ASSERT_TRUE(onIoThread([&] { client->connect(); }));
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
                client->disconnect(xmpp::DisconnectStopped);
                break;
        }
        ASSERT_TRUE(recorder.waitLosses(1));
        ASSERT_TRUE(testsupport::ioTimerFired());
        const auto losses = recorder.losses();
        ASSERT_EQ(losses.size(), 1u);
        EXPECT_EQ(losses.front().code, 0);
        EXPECT_EQ(losses.front().reason, xmpp::DisconnectStopped);
        EXPECT_LE(recorder.connects(), 1);
        EXPECT_EQ(client->state(), xmpp::Disconnected);
    }
    // Every attempt the server saw was closed.
    EXPECT_TRUE(m_server.waitFor([&] {
        for (const auto& r : m_server.connections())
            if (!r.closed) return false;
        return true;
    }));
}

}  // namespace
}  // namespace streamtest
