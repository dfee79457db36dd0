// Stream client: the keep-alive ping, its end at a disconnect, and a client
// destroyed while a ping is due.
#include <set>
#include <string>
#include <thread>

#include "support/io_wait.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

class StreamKeepAlive : public StreamTest {
protected:
    StreamKeepAlive() : StreamTest(30) {}

    bool pingScheduled() {
        bool scheduled = true;
        EXPECT_TRUE(onIoThread([&] { scheduled = m_client->pingScheduled(); }));
        return scheduled;
    }
};

TEST_F(StreamKeepAlive, PingsWithFreshIds) {
    startAndLogin();
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.pings >= 3; });
    ASSERT_GE(record.pings, 3);
    std::set<std::string> ids;
    for (const auto& e : record.elements) {
        if (e.name != "iq") continue;
        EXPECT_EQ(e.attributes.size(), 5u);
        EXPECT_EQ(e.attribute("chid"), "0");
        EXPECT_EQ(e.attribute("to"), kDomain);
        EXPECT_EQ(e.attribute("from"), kFullJid);
        EXPECT_EQ(e.attribute("type"), "get");
        const auto* ping = e.child("ping");
        ASSERT_NE(ping, nullptr);
        EXPECT_EQ(ping->attribute("xmlns"), "urn:xmpp:ping");
        EXPECT_EQ(ping->attribute("interval"), "300");
        EXPECT_EQ(e.attribute("id").rfind(m_client->idPrefix() + "-", 0), 0u);
        EXPECT_TRUE(ids.insert(e.attribute("id")).second) << "repeated id " << e.attribute("id");
    }
    // The login took id 1, so the first ping has id 2.
    const std::string first = "<iq chid='0' id='" + m_client->idPrefix() +
                              "-2' to='push.tarvo.invalid' from='1000001@push.tarvo.invalid/pcAbCdE' "
                              "type='get'><ping xmlns='urn:xmpp:ping' interval='300'/></iq>";
    EXPECT_NE(record.received.find(first), std::string::npos) << record.received;
}

// Whoever ends the stream, the keep-alive ends with it and stays ended, also
// when a wait completes just as the stream goes.
TEST_F(StreamKeepAlive, EndsAtDisconnect) {
    for (bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "server closes" : "client disconnects");
        Recorder recorder;
        m_client = makeClient();
        m_client->setConnectionListener(&recorder);
        recorder.m_client = m_client.get();
        ASSERT_TRUE(onIoThread([&] { m_client->connect(); }));
        ASSERT_TRUE(recorder.waitConnects(1));
        ASSERT_TRUE(m_server.waitFor([&] {
            auto r = m_server.lastConnectionOf(kUser);
            return r && r->pings >= 2;
        }));
        EXPECT_TRUE(pingScheduled());
        if (serverCloses) {
            ASSERT_TRUE(m_server.trigger(kUser, emulator::Fault::Close));
        } else {
            m_client->disconnect(xmpp::DisconnectStopped);
        }
        ASSERT_TRUE(recorder.waitLosses(1));
        // A wait armed before the loss would have fired and rearmed by now.
        ASSERT_TRUE(testsupport::ioTimerFired(std::chrono::milliseconds(150)));
        EXPECT_FALSE(pingScheduled());
        EXPECT_EQ(recorder.losses().size(), 1u);
        m_client.reset();
    }
}

// The timer only holds a weak reference: a client dropped with a ping due, on
// a host thread or on the I/O thread, is never reached by it.
TEST_F(StreamKeepAlive, DestroyedWithPingPending) {
    tarvo::PushSettings settings = tarvo::pushSettings();
    settings.m_keepAliveMs = 1;
    tarvo::setPushSettings(settings);
    for (int i = 0; i < 6; ++i) {
        Recorder recorder;
        m_client = makeClient();
        m_client->setConnectionListener(&recorder);
        ASSERT_TRUE(onIoThread([&] { m_client->connect(); }));
        ASSERT_TRUE(recorder.waitConnects(1));
        ASSERT_TRUE(m_server.waitFor([&] {
            auto r = m_server.lastConnectionOf(kUser);
            return r && r->pings >= 1;
        }));
        if (i % 2 == 0) {
            m_client.reset();
        } else {
            ASSERT_TRUE(onIoThread([&] {
                // Let the next expiry pass while the I/O thread is busy.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                m_client.reset();
            }));
        }
        // The ping wait of the dropped client was armed before this one.
        ASSERT_TRUE(testsupport::ioTimerFired(std::chrono::milliseconds(10)));
        EXPECT_TRUE(recorder.losses().empty());
    }
    EXPECT_TRUE(m_server.waitFor([&] {
        for (const auto& r : m_server.connections())
            if (!r.closed) return false;
        return true;
    }));
}

}  // namespace
}  // namespace streamtest
