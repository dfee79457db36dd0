// Whole sessions against a push server that misbehaves, one fault per case:
// at login (refusals, garbage, a cut header, silence) or once logged in with
// messages in flight (stream errors, kicks, garbage, closes, a stanza cut in
// half, a server gone quiet). Each session logs in, meets its fault, hears the
// right report, logs in again, receives and leaves; no message written on the
// live stream before the fault may go missing or unacknowledged.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "emulator/xmpp_writer.h"
#include "faults/fault_bed.h"

namespace faults {
namespace {

using emulator::Fault;
using emulator::LoginAnswer;
using emulator::PushScript;

// What ends the first stream of a session.
enum class Trigger {
    Script,     // the first connection's script (at login)
    BadToken,   // the host logs in with a token the server does not know
    Fault,      // a server fault once logged in, with messages in flight
    HostLogout  // nothing comes: the host gives up with logout
};

struct StreamCase {
    const char* name;
    Trigger trigger;
    PushScript script;             // the first connection's (Script, HostLogout)
    std::optional<Fault> fault;    // Fault
    bool loggedIn;                 // the first stream gets as far as the login
    int result;                    // of its loss report
    bool everyConnection = false;  // the script governs the recovery too
    std::int64_t keepAliveMs = 60000;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

PushScript with(const std::function<void(PushScript&)>& change) {
    PushScript script;
    change(script);
    return script;
}

std::vector<StreamCase> streamCases() {
    using T = Trigger;
    const int authFailed = tarvo::AuthFailed;
    const int ended = tarvo::Disconnected;
    const int network = tarvo::NetworkError;
    return {
        {"RefusedLogin",
         T::Script,
         with([](PushScript& s) { s.answer = LoginAnswer::Failure; }),
         {},
         false,
         authFailed},
        {"RefusedWithBindError",
         T::Script,
         with([](PushScript& s) { s.answer = LoginAnswer::BindError; }),
         {},
         false,
         authFailed},
        {"UnknownToken", T::BadToken, PushScript(), {}, false, authFailed},
        {"BindAnswerWithoutType",
         T::Script,
         with([](PushScript& s) { s.answer = LoginAnswer::BindWithoutType; }),
         {},
         false,
         ended},
        {"HeaderWithoutChallenge",
         T::Script,
         with([](PushScript& s) { s.withChallenge = false; }),
         {},
         false,
         ended},
        {"GarbageBeforeLogin",
         T::Script,
         with([](PushScript& s) { s.afterHeader = emulator::garbageText(); }),
         {},
         false,
         ended},
        {"ClosedAfterHeader",
         T::Script,
         with([](PushScript& s) { s.closeAfterHeader = true; }),
         {},
         false,
         network},
        {"GarbageWithTheLoginAnswer",
         T::Script,
         with([](PushScript& s) { s.afterLogin = emulator::garbageText(); }),
         {},
         true,
         ended},
        {"ClosedAfterLoginAnswer",
         T::Script,
         with([](PushScript& s) { s.closeAfterLogin = true; }),
         {},
         true,
         network},
        {"SilentLoginThenLogout",
         T::HostLogout,
         with([](PushScript& s) { s.answer = LoginAnswer::Silence; }),
         {},
         false,
         ended},
        {"HeaderNeverAnsweredThenLogout",
         T::HostLogout,
         with([](PushScript& s) { s.answerHeader = false; }),
         {},
         false,
         ended},
        {"StreamError", T::Fault, PushScript(), Fault::StreamError, true, ended},
        {"Conflict", T::Fault, PushScript(), Fault::Conflict, true, ended},
        {"MultiLoginKick", T::Fault, PushScript(), Fault::MultiLoginWarning, true, ended},
        {"GarbageAfterLogin", T::Fault, PushScript(), Fault::Garbage, true, ended},
        {"ServerCloses", T::Fault, PushScript(), Fault::Close, true, network},
        {"ServerClosesMidStanza", T::Fault, PushScript(), Fault::CloseMidStanza, true, network},
        {"BytewiseWithStreamError", T::Fault, with([](PushScript& s) { s.bytewise = true; }),
         Fault::StreamError, true, ended, true},
        {"BytewiseWholeSessionThenLogout",
         T::HostLogout,
         with([](PushScript& s) { s.bytewise = true; }),
         {},
         true,
         ended,
         true},
        {"UnansweredPingsThenLogout",
         T::HostLogout,
         with([](PushScript& s) { s.answerPings = false; }),
         {},
         true,
         ended,
         true,
         20},
    };
}

class StreamFaults : public FaultBed, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamFaults, SessionReportsRecoversAndLosesNothing) {
    const StreamCase& c = GetParam();
    testsupport::LocalService::tune([&](tarvo::PushSettings& s) { s.m_keepAliveMs = c.keepAliveMs; });
    Host& host = addHost();
    if (c.everyConnection) {
        server().setDefaultScript(c.script);
    } else if (c.trigger == Trigger::Script || c.trigger == Trigger::HostLogout) {
        server().scriptNextConnection(c.script);
    }

    // The first stream, up to its fault.
    std::vector<std::string> live;
    std::size_t reports = 0;
    if (c.trigger == Trigger::BadToken) {
        tarvo::PushLoginInfo wrong = host.login;
        wrong.m_token = "not-the-token";
        host.client->login(host.app, wrong, host.reg);
    } else if (c.loggedIn && c.trigger != Trigger::Script) {
        ASSERT_TRUE(connect(host));
        reports = host.connectionEvents().size();
        live = push(host, 5, "before");
        ASSERT_EQ(live.size(), 5u);
        if (c.trigger == Trigger::Fault) {
            ASSERT_TRUE(server().trigger(host.user, *c.fault));
            push(host, 3, "racing");  // written after the fault: may be lost
        } else if (c.trigger == Trigger::HostLogout) {
            ASSERT_TRUE(waitSeen(host, live));
            if (c.keepAliveMs < 1000) {
                ASSERT_TRUE(server().waitFor([&] {
                    auto record = server().lastConnectionOf(host.user);
                    return record && record->pings >= 3;
                }));
            }
            host.client->logout();
        }
    } else {
        host.client->login(host.app, host.login, host.reg);
        if (c.loggedIn) {
            // Logged in, and the fault follows in the same breath.
            ASSERT_EQ(nextConnection(host, 0).a, 1);
            reports = 1;
        }
    }
    if (c.trigger == Trigger::HostLogout && !c.loggedIn) {
        // The server has the client's stream open and says nothing more.
        const char* step = c.script.answerHeader ? "bind" : "header";
        ASSERT_TRUE(server().waitFor([&] {
            auto connections = server().connections();
            if (connections.empty()) return false;
            return c.script.answerHeader ? connections.back().bindSeen : connections.back().headerSeen;
        })) << "no "
            << step;
        EXPECT_FALSE(host.client->isConnected());
        host.client->logout();
    }
    const Event lost = nextConnection(host, reports);
    ASSERT_EQ(lost.name, "connection");
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, c.result) << lost.text;
    EXPECT_TRUE(waitSeen(host, live));
    EXPECT_TRUE(waitAcked(host, live));
    EXPECT_TRUE(waitAllClosed(host));
    // The client counts as disconnected once its loss has been reported.
    EXPECT_TRUE(eventually([&] { return !host.client->isConnected(); }));

    // The host logs in again (after the delay a transport loss set) and the
    // session carries on normally.
    ASSERT_TRUE(connect(host));
    const std::vector<std::string> after = push(host, 5, "after");
    ASSERT_EQ(after.size(), 5u);
    EXPECT_TRUE(waitSeen(host, after));
    EXPECT_TRUE(waitAcked(host, after));
    finish(host);

    // One report per stream: the fault's loss, the login, the final logout;
    // a stream that got as far as the login said so first.
    std::vector<std::pair<int, int>> expected;
    if (c.loggedIn) expected.emplace_back(1, 0);
    expected.emplace_back(0, c.result);
    expected.emplace_back(1, 0);
    expected.emplace_back(0, tarvo::Disconnected);
    std::vector<std::pair<int, int>> actual;
    for (const Event& e : host.connectionEvents()) actual.emplace_back(e.a, e.b);
    EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamFaults, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
