// The emulator's push server driven by a raw loopback client writing
// hand-written stream text; signatures come from the openssl command.
#include "emulator/push_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/xmpp_writer.h"
#include "login_vectors.h"
#include "raw_client.h"

using emulator::ConnectionRecord;
using emulator::Fault;
using emulator::LoginAnswer;
using emulator::PushScript;
using emulatortest::RawClient;

namespace {

// Drives the push server with raw stream text through the stages of a connection: header, bind,
// scripted answers, ping, pushes to one device, faults, bad input and stop. The fixture's default
// script fixes the challenge, because the prepared binds are signed for that single value. open()
// only writes the header and login() goes on through the bind, so a test can step in where it
// needs to. Replies are checked in the client's bytes, the server's view in connection records,
// often polled with waitFor(). replace() spoils a bind by changing the first match and returns the
// text unchanged if there is none.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class PushServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        addDevices(m_registry);
        emulator::PushServerOptions options;
        options.domain = kDomain;
        m_server = std::make_unique<emulator::PushServer>(m_registry, options);
        PushScript script;
        script.challenge = kChallenge;
        m_server->setDefaultScript(script);
    }

    // Connects and exchanges the headers.
    std::unique_ptr<RawClient> open() {
        auto client = std::make_unique<RawClient>(m_server->port());
        // Does not wait for the reply, so callers must read the header answer themselves before
        // they rely on it.
        client->write(kHeader);
        return client;
    }
    // Connects and logs in with a bind; true when the bind result came back.
    std::unique_ptr<RawClient> login(const char* bind = kBind1) {
        auto client = open();
        // Waits for the exact challenge the bind is signed for. Failed waits are recorded as test
        // failures, but the client is returned either way.
        EXPECT_TRUE(client->readUntilContains("challenge='c0ffee42'>"));
        client->write(bind);
        EXPECT_TRUE(client->readUntilContains("type='result'"));
        return client;
    }
    // A copy of the newest connection's record, so it must be fetched again to see changes. It
    // needs at least one connection, and with two clients it shows the later one.
    ConnectionRecord lastRecord() { return m_server->connections().back(); }

    // Declared before the server and therefore destroyed after it.
    emulator::DeviceRegistry m_registry;
    std::unique_ptr<emulator::PushServer> m_server;
};

TEST_F(PushServerTest, CorrectSignatureLogsIn) {
    auto client = login();
    EXPECT_NE(client->received().find("<stream:stream xmlns:stream='qz' from='push.tarvo.invalid'"),
              std::string::npos);
    EXPECT_NE(client->received().find("<bind id='b1' type='result' from='push.tarvo.invalid' "
                                      "to='1000001@push.tarvo.invalid/pcAbCdE'/>"),
              std::string::npos);
    ASSERT_TRUE(m_server->waitForLogin("1000001"));
    const ConnectionRecord record = lastRecord();
    EXPECT_EQ(record.header.attribute("model"), "pc");
    EXPECT_EQ(record.header.attribute("version"), "105");
    // The log holds exactly the client's bytes, nothing dropped or altered. The header is parsed
    // separately, so the bind is the only entry in elements.
    EXPECT_EQ(record.received, std::string(kHeader) + kBind1);
    ASSERT_EQ(record.elements.size(), 1u);
    EXPECT_EQ(record.elements[0].childText("sig"), "ut8qRpJ05ATp4ivbS+Jk5jXnsQc=");
    EXPECT_EQ(record.resource, "pcAbCdE");
    EXPECT_TRUE(m_server->device("1000001")->connected);
}

TEST_F(PushServerTest, EscapedValuesAreSignedUnescaped) {
    // On the wire the attributes read m=pc&amp;v=1 and &lt;x&gt;, but the signature covers
    // m=pc&v=1 and <x>. A server that signed the raw text would refuse this bind.
    auto client = login(kBind2);
    EXPECT_TRUE(m_server->waitForLogin("1000002"));
}

TEST_F(PushServerTest, WrongCredentialsAreRefused) {
    struct Case {
        const char* name;
        std::string bind;
        const char* reason;
    } cases[] = {
        {"signature", replace(kBind1, "ut8q", "ut8r"), "wrong signature"},
        {"token", replace(kBind1, "tok123", "tok124"), "wrong token"},
        {"user", replace(kBind1, "1000001@", "1000009@"), "unknown user"},
        {"domain", replace(kBind1, "@push.tarvo.invalid", "@other.invalid"),
         "from is not in the service domain"},
        {"method", replace(kBind1, "ZORVEX-PASS", "PLAIN"), "unknown method"},
        {"id", replace(kBind1, "id='b1'", "id='b2'"), "wrong signature"},
    };
    // Each bind differs from the valid one in a single value. Token, user, domain and method are
    // part of the signed text too, so their specific reasons show that they are checked before the
    // signature; a changed id is noticed only through the signature.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = open();
        ASSERT_TRUE(client->readUntilContains(">"));
        client->write(c.bind);
        EXPECT_TRUE(client->readUntilContains("<failure><not-authorized/></failure>"));
        ASSERT_TRUE(m_server->waitFor([&] { return lastRecord().bindSeen; }));
        // The client gets the same failure text in all cases; only the server's record tells them
        // apart.
        EXPECT_EQ(lastRecord().refusalReason, c.reason);
        EXPECT_FALSE(lastRecord().loggedIn);
    }
    EXPECT_FALSE(m_server->device("1000001")->connected);
}

TEST_F(PushServerTest, ChallengeOtherThanIssuedIsRefused) {
    PushScript script;  // a fresh random challenge, not the one signed
    // Must come before open(), as it applies to the next connection and replaces the default
    // script with the fixed challenge there.
    m_server->scriptNextConnection(script);
    auto client = open();
    ASSERT_TRUE(client->readUntilContains("'>"));
    client->write(kBind1);
    EXPECT_TRUE(client->readUntilContains("<failure>"));
}

TEST_F(PushServerTest, LoginAnswersAsScripted) {
    struct Case {
        LoginAnswer answer;
        const char* reply;  // expected text after the header reply
        bool loggedIn;
    } cases[] = {
        {LoginAnswer::Success, "<success/>", true},
        {LoginAnswer::BindResultThenSuccess, "to='1000001@push.tarvo.invalid/pcAbCdE'/><success/>", true},
        {LoginAnswer::Failure, "<failure><not-authorized/></failure>", false},
        {LoginAnswer::BindError,
         "<bind id='b1' type='error'><error type='auth'><not-authorized/></error></bind>", false},
        {LoginAnswer::BindWithoutType, "<bind id='b1'/>", false},
        {LoginAnswer::BindOtherType, "<bind id='b1' type='pending'/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        PushScript script;
        script.challenge = kChallenge;
        script.answer = c.answer;
        // Chosen by user, unlike scriptNextConnection(). The header names no user, so this script
        // can take effect only once the bind has arrived, in time for the login answer.
        m_server->setScript("1000001", script);
        auto client = open();
        ASSERT_TRUE(client->readUntilContains("'>"));
        client->write(kBind1);
        EXPECT_TRUE(client->readUntilContains(c.reply));
        ASSERT_TRUE(m_server->waitFor([&] { return lastRecord().bindSeen; }));
        // Checked credentials and login are separate facts: all six binds are correct, yet only
        // the two answers with a success element count as logged in.
        EXPECT_TRUE(lastRecord().credentialsOk);
        EXPECT_EQ(lastRecord().loggedIn, c.loggedIn);
    }
}

TEST_F(PushServerTest, HeaderScripts) {
    {
        PushScript script;
        script.withChallenge = false;
        m_server->scriptNextConnection(script);
        auto client = open();
        // Matching through the closing bracket leaves no room for a further attribute after the
        // version.
        EXPECT_TRUE(
            client->readUntilContains("<stream:stream xmlns:stream='qz' from='push.tarvo.invalid' "
                                      "id='s1' version='105'>"));
        EXPECT_EQ(client->received().find("challenge"), std::string::npos);
    }
    {
        PushScript script;
        script.answerHeader = false;
        m_server->scriptNextConnection(script);
        auto client = open();
        ASSERT_TRUE(m_server->waitFor([&] { return lastRecord().headerSeen; }));
        // Silence can only be shown by waiting, so the timeout is short. Any tag would contain the
        // awaited character.
        EXPECT_FALSE(client->readUntilContains(">", std::chrono::milliseconds(100)));
    }
    {
        PushScript script;
        script.afterHeader = emulator::garbageText();
        script.closeAfterHeader = true;
        m_server->scriptNextConnection(script);
        auto client = open();
        EXPECT_TRUE(client->readUntilClosed());
        // Includes the end of the header tag, which proves that the garbage follows it directly.
        EXPECT_NE(client->received().find("'><!garbage>"), std::string::npos);
    }
}

TEST_F(PushServerTest, AfterLoginScripts) {
    struct Case {
        std::string afterLogin;
        bool close;
    } cases[] = {
        {emulator::streamErrorXml("conflict"), false},
        {emulator::streamErrorXml("host-gone", false, "bye"), false},
        {emulator::multiLoginWarningXml(), false},
        {emulator::warningXml("multi-login", "other"), false},
        {emulator::garbageText(), false},
        {"<message id='m1' type='push'><s>QUJ", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterLogin);
        PushScript script;
        script.challenge = kChallenge;
        script.afterLogin = c.afterLogin;
        script.closeAfterLogin = c.close;
        m_server->scriptNextConnection(script);
        auto client = login();
        // Joins the end of the bind result and the scripted text into one string, so nothing may
        // come between them. For the empty script only the bind result is left to match.
        EXPECT_TRUE(client->readUntilContains(
            "type='result' from='push.tarvo.invalid' to='1000001@push.tarvo.invalid/pcAbCdE'/>" +
            c.afterLogin));
        // One closing case cuts off inside a message stanza, the other right after the bind
        // result. The remaining cases do not expect a close.
        if (c.close) {
            EXPECT_TRUE(client->readUntilClosed());
        }
    }
    // With false as second argument the condition element has no xmlns, while the text element
    // keeps its own.
    EXPECT_EQ(emulator::streamErrorXml("host-gone", false, "bye"),
              "<stream:error><host-gone/><text "
              "xmlns='urn:ietf:params:xml:ns:xmpp-streams'>bye</text></stream:error>");
    EXPECT_EQ(emulator::multiLoginWarningXml(), "<warning><multi-login xmlns='qzchat'/></warning>");
}

TEST_F(PushServerTest, BytewiseScriptWritesOneByteAtATime) {
    PushScript script;
    script.challenge = kChallenge;
    script.bytewise = true;
    m_server->scriptNextConnection(script);
    auto client = login();
    ASSERT_TRUE(m_server->waitFor([&] {
        // Both numbers must come from one snapshot, since the server may still be writing. They
        // are equal when each write carried a single byte.
        const auto r = lastRecord();
        return r.writes == static_cast<int>(r.sent.size());
    }));
    // Rules out the trivial match of zero writes and zero bytes.
    EXPECT_GT(lastRecord().writes, 100);
    EXPECT_TRUE(client->readUntil([&](const std::string& all) { return all == lastRecord().sent; }));
}

TEST_F(PushServerTest, ClientBytesSplitAnywhereAreRead) {
    RawClient client(m_server->port());
    // Splits the header inside names, quotes and values, so the server has to carry unfinished
    // tags over from one read to the next.
    client.writeBytewise(std::string(kHeader));
    ASSERT_TRUE(client.readUntilContains("'>"));
    client.writeBytewise(kBind1);
    EXPECT_TRUE(client.readUntilContains("type='result'"));
}

TEST_F(PushServerTest, PingIsAnswered) {
    auto client = login();
    client->write(
        "<iq chid='0' id='p1' to='push.tarvo.invalid' from='1000001@push.tarvo.invalid/pcAbCdE' "
        "type='get'><ping xmlns='urn:xmpp:ping' interval='300'/></iq>");
    // The answer keeps the request's id and swaps its from and to.
    EXPECT_TRUE(client->readUntilContains(
        "<iq id='p1' type='result' from='push.tarvo.invalid' to='1000001@push.tarvo.invalid/pcAbCdE'/>"));
    EXPECT_EQ(lastRecord().pings, 1);
    EXPECT_EQ(lastRecord().last("iq")->child("ping")->attribute("interval"), "300");
}

TEST_F(PushServerTest, SendAndTriggerReachOnlyTheirDevice) {
    auto first = login(kBind1);
    auto second = login(kBind2);
    // send() below needs the second device to be logged in by the server's own account, not just
    // answered on the wire.
    ASSERT_TRUE(m_server->waitForLogin("1000002"));
    EXPECT_TRUE(m_server->send("1000002", "<message id='x'/>"));
    EXPECT_TRUE(second->readUntilContains("<message id='x'/>"));
    EXPECT_TRUE(m_server->trigger("1000001", Fault::Conflict));
    EXPECT_TRUE(first->readUntilContains("<conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"));
    // Checked only after the conflict, triggered later than the message, has arrived, so a
    // misdirected message would have had time to show up.
    EXPECT_EQ(first->received().find("<message id='x'/>"), std::string::npos);
    // Succeeds because the conflict is only text to the server and leaves the connection open;
    // this fault is what ends it.
    EXPECT_TRUE(m_server->trigger("1000001", Fault::CloseMidStanza));
    EXPECT_TRUE(first->readUntilClosed());
    // The client can notice the close before the device state changes, and send() is expected to
    // fail only for a disconnected device.
    EXPECT_TRUE(m_server->waitFor([&] { return !m_server->device("1000001")->connected; }));
    EXPECT_FALSE(m_server->send("1000001", "<x/>"));
    EXPECT_TRUE(m_server->device("1000002")->connected);
}

TEST_F(PushServerTest, ClientStreamEndAndBadXmlCloseTheConnection) {
    {
        auto client = login();
        client->write("</stream:stream>");
        EXPECT_TRUE(client->readUntilClosed());
        EXPECT_TRUE(m_server->waitFor([&] { return lastRecord().closed; }));
        // Tells an orderly end by closing tag from a connection that was merely dropped.
        EXPECT_TRUE(lastRecord().streamEnded);
    }
    {
        auto client = login();
        // A "<" inside an open tag can never be valid XML, so the reader fails at once without
        // waiting for more input.
        client->write("<iq <");
        EXPECT_TRUE(client->readUntilContains("<xml-not-well-formed"));
        EXPECT_TRUE(client->readUntilClosed());
        EXPECT_FALSE(lastRecord().readError.empty());
    }
}

TEST_F(PushServerTest, StopClosesConnections) {
    auto client = login();
    m_server->stop();
    EXPECT_TRUE(client->readUntilClosed());
    // A second stop must return normally although nothing is left to close.
    m_server->stop();
}

}  // namespace
