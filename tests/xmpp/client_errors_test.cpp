// Stream client: stream errors, kicks, unacceptable XML and stanzas that
// cannot be built, each as the server sends them after login.
#include <string>

#include "emulator/xmpp_writer.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

using emulator::LoginAnswer;
using emulator::PushScript;

// Markup no reader accepts anywhere in the stream (plain text after an
// element would be ignored, not refused).
const char kGarbage[] = "<!garbage>";

struct EndingCase {
    const char* name;
    std::string afterLogin;
    int reason;
    int streamError;
};

const EndingCase kEndingCases[] = {
    {"Conflict", emulator::streamErrorXml("conflict"), xmpp::DisconnectConflict, xmpp::StreamErrorConflict},
    {"HostGone", emulator::streamErrorXml("host-gone"), xmpp::DisconnectStreamError,
     xmpp::StreamErrorHostGone},
    {"ConditionWithoutNamespace", emulator::streamErrorXml("conflict", false), xmpp::DisconnectStreamError,
     xmpp::StreamErrorUndefined},
    // The condition is remembered until a later child carries the namespace.
    {"ConflictThenText", emulator::streamErrorXml("conflict", false, "logged in elsewhere"),
     xmpp::DisconnectConflict, xmpp::StreamErrorConflict},
    {"MultiLoginWarning", emulator::multiLoginWarningXml(), xmpp::DisconnectConflict,
     xmpp::StreamErrorUndefined},
    {"GarbageAfterLogin", kGarbage, xmpp::DisconnectBadXml, xmpp::StreamErrorUndefined},
};

class StreamEnding : public StreamTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(StreamEnding, EndsWithReason) {
    const EndingCase& c = GetParam();
    PushScript script;
    script.afterLogin = c.afterLogin;
    startAndLogin(script);
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    EXPECT_EQ(loss.code, 0);
    EXPECT_EQ(loss.reason, c.reason);
    EXPECT_EQ(m_client->streamError(), c.streamError);
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.closed; });
    if (c.reason != xmpp::DisconnectBadXml) {
        EXPECT_NE(record.received.find("</stream:stream>"), std::string::npos);
    } else {
        // Logged in, the client tells the server why it ends the stream.
        EXPECT_NE(record.received.find("<stream:error from='1000001@push.tarvo.invalid/pcAbCdE'>"
                                       "<restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                                       "</stream:error>"),
                  std::string::npos)
            << record.received;
    }
}

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(ServerSends, StreamEnding, ::testing::ValuesIn(kEndingCases),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// Warnings other than the multi-login kick change nothing: a message the
// server sends afterwards still arrives on the same stream.
class StreamWarningIgnored : public StreamTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StreamWarningIgnored, StreamGoesOn) {
    PushScript script;
    script.afterLogin = GetParam();
    startAndLogin(script);
    ASSERT_TRUE(m_server.send(kUser, "<message id='after-warning'/>"));
    ASSERT_TRUE(m_recorder.waitMessages(1));
    EXPECT_EQ(m_recorder.messages().front(), "after-warning");
    EXPECT_TRUE(m_recorder.losses().empty());
    EXPECT_EQ(m_client->state(), xmpp::Connected);
}

INSTANTIATE_TEST_SUITE_P(Warnings, StreamWarningIgnored,
                         ::testing::Values(emulator::warningXml("multi-login", "other"),
                                           emulator::warningXml("", ""),
                                           emulator::warningXml("other", "qzchat")));

using StreamErrors = StreamTest;

// Before login the stream error stays in the queue of texts that are only
// written after login; the closing tag goes out, and reading stops.
TEST_F(StreamErrors, GarbageBeforeLogin) {
    PushScript script;
    script.answer = LoginAnswer::Silence;
    script.afterLogin = std::string(kGarbage) + "<message id='after-garbage'/>";
    start(script);
    ASSERT_TRUE(m_recorder.waitLosses(1));
    const Loss loss = m_recorder.losses().front();
    EXPECT_EQ(loss.code, 0);
    EXPECT_EQ(loss.reason, xmpp::DisconnectBadXml);
    EXPECT_EQ(m_recorder.connects(), 0);
    EXPECT_TRUE(m_recorder.messages().empty());
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.closed; });
    EXPECT_NE(record.received.find("</stream:stream>"), std::string::npos);
    EXPECT_EQ(record.received.find("stream:error"), std::string::npos);
    EXPECT_EQ(record.received.find("restricted-xml"), std::string::npos);
}

TEST_F(StreamErrors, MessageWithBadSequenceIsDropped) {
    PushScript script;
    script.afterLogin =
        "<message id='bad-seq' seq='x'/><message id='bad-fseq' fseq='1y'/>"
        "<message id='good' seq='7'/>";
    startAndLogin(script);
    ASSERT_TRUE(m_recorder.waitMessages(1));
    EXPECT_EQ(m_recorder.messages(), std::vector<std::string>{"good"});
    EXPECT_EQ(m_recorder.mseqs(), std::vector<std::int64_t>{7});
    int dropped = 0;
    for (const std::string& line : m_diag.lines())
        dropped += line == "dropped a message stanza whose seq, mseq or fseq is not a number";
    EXPECT_EQ(dropped, 2);
    EXPECT_TRUE(m_recorder.losses().empty());
    EXPECT_EQ(m_client->state(), xmpp::Connected);
}

}  // namespace
}  // namespace streamtest
