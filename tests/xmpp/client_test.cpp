// Stream client: the stream header, the signed login and its answers, and the
// queue of stanzas sent before login, against the emulator's push server.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emulator/xmpp_writer.h"
#include "xml/tag.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

using emulator::LoginAnswer;
using emulator::PushScript;

// A presence with an id, the neutral stanza the server only records.
void sendPresence(xmpp::Client& client, const std::string& id, const std::string& from = std::string()) {
    xmpp::Tag presence("presence");
    presence.addAttribute("id", id);
    // With no sender given the attribute is left out entirely, and the tests below then expect the
    // client's own full JID to arrive at the server.
    if (!from.empty()) presence.addAttribute("from", from);
    // The tag lives in this stack frame and is gone when the helper returns, while its stanza may
    // wait until after login, so these tests rely on send() keeping no pointer to it.
    client.send(&presence);
}

std::vector<std::string> presenceIds(const emulator::ConnectionRecord& record) {
    std::vector<std::string> ids;
    // Keeps the order in which the elements were recorded; the ordering tests depend on that.
    for (const auto& e : record.elements)
        if (e.name == "presence") ids.push_back(e.attribute("id"));
    return ids;
}

using StreamLogin = StreamTest;

TEST_F(StreamLogin, HeaderAndBindBytes) {
    startAndLogin();
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.loggedIn; });
    ASSERT_TRUE(record.bindSeen);
    EXPECT_TRUE(record.credentialsOk) << record.refusalReason;

    const std::string header =
        "<stream:stream xmlns:stream='qz' to=\"push.tarvo.invalid\" model=\"pc\" "
        "version=\"105\" connpt=\"internet\" host=\"127.0.0.1\">";
    // The id and the signature are read back from the recorded bind and spliced into the expected
    // text; every other byte is fixed here, including the double quotes of the header against the
    // single quotes of the stanza.
    const auto* bind = record.last("bind");
    ASSERT_NE(bind, nullptr);
    const std::string id = bind->attribute("id");
    EXPECT_EQ(id, m_client->idPrefix() + "-1");
    // The signature was checked by the server's own implementation above.
    const std::string sig = bind->childText("sig");
    // A SHA-1 digest is 20 bytes: base64 turns the first 18 into 24 characters and the last 2 into
    // 4 more with one '=', giving 28.
    EXPECT_EQ(sig.size(), 28u);
    const std::string expectedBind =
        "<bind id='" + id +
        "' to='push.tarvo.invalid' from='1000001@push.tarvo.invalid/pcAbCdE' chid='5'>"
        "<token>tok123</token><kick>0</kick><sig>" +
        sig +
        "</sig><method>ZORVEX-PASS</method>"
        "<client_attrs>sdk_ver:1.0</client_attrs>"
        "<cloud_attrs>sdk_ver:1,app_ver:1.0,dev_id:dev1,appid:app1</cloud_attrs></bind>";
    // Equality, not a search: anything extra the client wrote up to this snapshot, even
    // whitespace, fails the test.
    EXPECT_EQ(record.received, header + expectedBind);
}

TEST_F(StreamLogin, SignedTextAndSignature) {
    // An empty value is written as "key=".
    auto client = makeClient([](xmpp::ClientConfig& config) { config.cloudAttrs.clear(); });
    // Needs no connection, since the challenge and the id are passed in. The expected text is the
    // method, then the key=value pairs in alphabetical order of their keys, then a last field that
    // has no key.
    const std::string text = client->signedText("c0ffee42", "Ab3dE-1");
    EXPECT_EQ(text,
              "ZORVEX-PASS&challenge=c0ffee42&chid=5&client_attrs=sdk_ver:1.0&cloud_attrs=&"
              "from=1000001@push.tarvo.invalid/pcAbCdE&id=Ab3dE-1&kick=0&to=push.tarvo.invalid&token=tok123&"
              "c2VjcmV0LWtleS0xMjM0NQ==");
    // printf '%s' "<text above>" | openssl dgst -sha1 -binary | base64
    EXPECT_EQ(xmpp::Client::signature(text), "UnfzzlHbkDSZV2zj6TJl0ZSGuQs=");
}

TEST_F(StreamLogin, ConnectNeedsHostAndPort) {
    auto noHost = makeClient([](xmpp::ClientConfig& config) { config.host.clear(); });
    // The refusal shows in the return value and leaves the state untouched, so there is no loss to
    // wait for.
    EXPECT_FALSE(noHost->connect());
    EXPECT_EQ(noHost->state(), xmpp::Disconnected);
    auto noPort = makeClient([](xmpp::ClientConfig& config) { config.port.clear(); });
    EXPECT_FALSE(noPort->connect());
    EXPECT_EQ(noPort->state(), xmpp::Disconnected);
}

// How the server answers the login, and what the client makes of it. The
// accepting cases end with a marker message so that every answer was read
// before onConnect is counted.
struct LoginCase {
    const char* name;
    LoginAnswer answer;
    bool withChallenge;
    // Raw XML the server sends after its answer; the test appends the marker message to it for the
    // accepting rows.
    const char* afterLogin;
    bool logsIn;
    int reason;  // for the refused ones
    // Read for the refused rows only. It is false where the header carries no challenge, because
    // the client then has nothing to sign and must not send a bind.
    bool bindSent;
};

const LoginCase kLoginCases[] = {
    {"Success", LoginAnswer::Success, true, "", true, 0, true},
    {"BindResult", LoginAnswer::BindResult, true, "", true, 0, true},
    // A second confirmation is ignored: one onConnect.
    {"BindResultThenSuccess", LoginAnswer::BindResultThenSuccess, true, "<success/>", true, 0, true},
    // Another bind type leaves the stream waiting; a later success logs in.
    {"BindOtherTypeIgnored", LoginAnswer::BindOtherType, true, "<success/>", true, 0, true},
    {"Failure", LoginAnswer::Failure, true, "", false, xmpp::DisconnectAuthFailed, true},
    {"BindError", LoginAnswer::BindError, true, "", false, xmpp::DisconnectAuthFailed, true},
    {"BindWithoutType", LoginAnswer::BindWithoutType, true, "", false, xmpp::DisconnectProtocolError, true},
    {"HeaderWithoutChallenge", LoginAnswer::BindResult, false, "", false, xmpp::DisconnectProtocolError,
     false},
};

class StreamLoginAnswer : public StreamTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(StreamLoginAnswer, EndsAsExpected) {
    const LoginCase& c = GetParam();
    PushScript script;
    script.answer = c.answer;
    script.withChallenge = c.withChallenge;
    // For BindOtherType this gives "<success/><message id='marker'/>", so the marker can only be
    // delivered after the success was read.
    script.afterLogin = std::string(c.afterLogin) + (c.logsIn ? "<message id='marker'/>" : "");
    start(script);
    if (c.logsIn) {
        ASSERT_TRUE(m_recorder.waitMessages(1));
        EXPECT_EQ(m_recorder.connects(), 1);
        EXPECT_TRUE(m_recorder.losses().empty());
        EXPECT_EQ(m_client->state(), xmpp::Connected);
        EXPECT_TRUE(m_client->authed());
        return;
    }
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    // Code 0 means the client ended the stream itself and the reason says why; no transport error
    // is involved.
    EXPECT_EQ(loss.code, 0);
    EXPECT_EQ(loss.reason, c.reason);
    EXPECT_EQ(m_recorder.connects(), 0);
    EXPECT_FALSE(m_client->authed());
    // Waiting for the close makes the record final. An earlier snapshot could lack a bind still on
    // its way and let the row that expects none pass wrongly.
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.closed; });
    EXPECT_EQ(record.bindSeen, c.bindSent);
    if (c.answer == LoginAnswer::BindWithoutType) {
        EXPECT_TRUE(m_diag.contains("false"));
    }
}

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

// The row's name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, StreamLoginAnswer, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

TEST_F(StreamLogin, QueuedStanzasFollowOnConnectInOrder) {
    m_client = makeClient();
    sendPresence(*m_client, "p1");
    sendPresence(*m_client, "p2", "other@example.invalid/r");
    sendPresence(*m_client, "p3");
    // Starts at -1 so that a callback that never ran, or found no connection record, can't pass
    // for the expected 0.
    std::atomic<int> writtenAtConnect{-1};
    m_recorder.m_onConnect = [&] {
        auto r = m_server.connection(1);
        writtenAtConnect = r ? static_cast<int>(r->count("presence")) : -1;
        // A send from inside the callback queues behind the older ones.
        sendPresence(*m_client, "from-callback");
    };
    bool connected = false;
    ASSERT_TRUE(onIoThread([&] { connected = m_client->connect(); }));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(m_recorder.waitConnects(1));
    sendPresence(*m_client, "p4");

    // Five are the three queued before connect, the one from the callback and p4.
    const auto record =
        serverSees([](const emulator::ConnectionRecord& r) { return r.count("presence") >= 5; });
    EXPECT_EQ(writtenAtConnect.load(), 0);
    EXPECT_EQ(presenceIds(record), (std::vector<std::string>{"p1", "p2", "p3", "from-callback", "p4"}));
    ASSERT_FALSE(record.elements.empty());
    // The bind comes first although three stanzas were sent before connect() was even called.
    EXPECT_EQ(record.elements.front().name, "bind");
    for (const auto& e : record.elements) {
        if (e.name != "presence") continue;
        // A sender set by the caller survives, as for p2; the others were sent without one and
        // carry the full JID.
        EXPECT_EQ(e.attribute("from"), e.attribute("id") == "p2" ? "other@example.invalid/r" : kFullJid);
    }
}

// Host threads send while the I/O thread logs in: each text is either queued
// or written after the flush, never lost, and each thread's order holds.
TEST_F(StreamLogin, ConcurrentSendsDuringLogin) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    m_client = makeClient();
    std::atomic<int> writtenAtConnect{-1};
    m_recorder.m_onConnect = [&] {
        auto r = m_server.connection(1);
        writtenAtConnect = r ? static_cast<int>(r->count("presence")) : -1;
    };
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run.
        senders.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < kPerThread; ++n) {
                sendPresence(*m_client, std::to_string(t) + "-" + std::to_string(n));
                // Pauses after n = 0, 10, ... 90, ten times per thread, which spreads the sends
                // over at least 2 ms so they can fall on either side of the login.
                if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    go = true;
    bool connected = false;
    ASSERT_TRUE(onIoThread([&] { connected = m_client->connect(); }));
    for (auto& s : senders) s.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(m_recorder.waitConnects(1));

    const auto record = serverSees(
        [&](const emulator::ConnectionRecord& r) { return r.count("presence") >= kThreads * kPerThread; });
    EXPECT_EQ(writtenAtConnect.load(), 0);
    const auto ids = presenceIds(record);
    // The wait accepts 400 or more; the exact count here catches a stanza written twice.
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Holds the next number expected from each thread. Threads may interleave freely: "2-17" is
    // compared with next[2] only, which then becomes 18.
    std::vector<int> next(kThreads, 0);
    for (const std::string& id : ids) {
        const int t = std::stoi(id.substr(0, id.find('-')));
        const int n = std::stoi(id.substr(id.find('-') + 1));
        EXPECT_EQ(n, next[t]) << "thread " << t;
        // Set from the number seen, not incremented, so one missing stanza is reported once and
        // not for every later one of that thread.
        next[t] = n + 1;
    }
    EXPECT_EQ(m_recorder.connects(), 1);
}

}  // namespace
}  // namespace streamtest
