// The reconnect policy as a table: histories of losses and the delays they
// leave, with and without jitter, and the words that name each loss.
#include "push/reconnect_policy.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "xmpp/client.h"

namespace {

using std::chrono::milliseconds;
using tarvo::LossKind;

const milliseconds kNeverLoggedIn(-1);
const milliseconds kEarly(5000);      // logged in, shorter than the keep-alive
const milliseconds kHealthy(240000);  // one whole keep-alive interval

struct Loss {
    LossKind kind;
    milliseconds lived;
};

struct HistoryCase {
    const char* name;
    std::vector<Loss> losses;
    std::vector<int> steps;  // the steps after each loss
};

void PrintTo(const HistoryCase& c, std::ostream* out) { *out << c.name; }

class ReconnectHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(ReconnectHistory, LeavesTheDelays) {
    const HistoryCase& c = GetParam();
    ASSERT_EQ(c.losses.size(), c.steps.size());
    const tarvo::PushSettings settings;  // 10 .. 300 s, 240 s keep-alive, no jitter
    int steps = 0;
    for (std::size_t i = 0; i < c.losses.size(); ++i) {
        SCOPED_TRACE("loss " + std::to_string(i + 1));
        const tarvo::ReconnectDelay delay =
            tarvo::nextReconnectDelay(c.losses[i].kind, c.losses[i].lived, steps, settings, 0.73);
        EXPECT_EQ(delay.steps, c.steps[i]);
        // Without jitter the wait is the steps in milliseconds, exactly.
        EXPECT_EQ(delay.waitMs, c.steps[i] * 1000);
        steps = delay.steps;
    }
}

const Loss kFailed{LossKind::Transport, kNeverLoggedIn};
const Loss kEarlyDrop{LossKind::Transport, kEarly};
const Loss kHealthyDrop{LossKind::Transport, kHealthy};
const Loss kEarlyKick{LossKind::ServerEnded, kEarly};
const Loss kHealthyKick{LossKind::ServerEnded, kHealthy};
const Loss kRefused{LossKind::ServerEnded, kNeverLoggedIn};

INSTANTIATE_TEST_SUITE_P(
    Histories, ReconnectHistory,
    ::testing::Values(
        HistoryCase{"RepeatedFailuresClimbToTheMaximum",
                    {kFailed, kFailed, kFailed, kFailed, kFailed, kFailed, kFailed},
                    {10, 20, 40, 80, 160, 300, 300}},
        HistoryCase{"EarlyDropsClimbLikeFailures", {kEarlyDrop, kEarlyDrop, kEarlyDrop}, {10, 20, 40}},
        HistoryCase{"HealthyDropAfterTheMaximumStartsAgain",
                    {kFailed, kFailed, kFailed, kFailed, kFailed, kFailed, kHealthyDrop, kEarlyDrop},
                    {10, 20, 40, 80, 160, 300, 10, 20}},
        HistoryCase{"SixHealthyDropsStayAtTheFirstStep",
                    {kHealthyDrop, kHealthyDrop, kHealthyDrop, kHealthyDrop, kHealthyDrop, kHealthyDrop},
                    {10, 10, 10, 10, 10, 10}},
        HistoryCase{
            "HealthyKickReconnectsAtOnce", {kFailed, kFailed, kHealthyKick, kFailed}, {10, 20, 0, 10}},
        HistoryCase{"EarlyKicksClimb", {kEarlyKick, kEarlyKick, kRefused, kEarlyKick}, {10, 20, 40, 80}},
        HistoryCase{"HealthyKickAfterTheMaximum",
                    {kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, kRefused, kHealthyKick},
                    {10, 20, 40, 80, 160, 300, 300, 0}},
        HistoryCase{"KickThenDrop", {kHealthyKick, kHealthyDrop, kHealthyKick}, {0, 10, 0}}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

TEST(ReconnectPolicy, HealthyMeansOneKeepAliveInterval) {
    tarvo::PushSettings settings;
    settings.m_keepAliveMs = 1000;
    const auto after = [&](milliseconds lived) {
        return tarvo::nextReconnectDelay(LossKind::Transport, lived, 80, settings, 0).steps;
    };
    EXPECT_EQ(after(milliseconds(999)), 160);
    EXPECT_EQ(after(milliseconds(1000)), 10);
    EXPECT_EQ(after(kNeverLoggedIn), 160);
}

TEST(ReconnectPolicy, JitterDrawsBelowTheWait) {
    tarvo::PushSettings settings;
    settings.m_reconnectJitterPercent = 20;
    // The wait of 40 steps (40 000 ms) spreads over 32 000 .. 40 000 ms; a
    // draw is below 1, so 32 000 itself comes only from an out-of-range draw.
    struct Draw {
        double draw;
        std::int64_t waitMs;
    };
    const Draw draws[] = {{0.0, 40000}, {0.5, 36000}, {0.999999, 32001}, {1.0, 32000}, {-3, 40000}};
    for (const Draw& d : draws) {
        SCOPED_TRACE(d.draw);
        const tarvo::ReconnectDelay delay =
            tarvo::nextReconnectDelay(LossKind::Transport, kNeverLoggedIn, 20, settings, d.draw);
        EXPECT_EQ(delay.steps, 40);
        EXPECT_EQ(delay.waitMs, d.waitMs);
    }
    // Out of range: clamped to 0..100.
    settings.m_reconnectJitterPercent = 250;
    EXPECT_EQ(tarvo::reconnectWaitMs(10, settings, 0.5), 5000);
    settings.m_reconnectJitterPercent = -5;
    EXPECT_EQ(tarvo::reconnectWaitMs(10, settings, 0.5), 10000);
    // An immediate reconnect stays immediate.
    settings.m_reconnectJitterPercent = 20;
    EXPECT_EQ(tarvo::nextReconnectDelay(LossKind::ServerEnded, kHealthy, 80, settings, 0.5).waitMs, 0);
}

TEST(ReconnectPolicy, OddSettingsStayWithinTheMaximum) {
    tarvo::PushSettings settings;
    settings.m_reconnectInitialDelay = 500;
    settings.m_reconnectMaxDelay = 300;
    EXPECT_EQ(tarvo::nextReconnectDelay(LossKind::Transport, kNeverLoggedIn, 0, settings, 0).steps, 300);
    settings.m_reconnectMaxDelay = 2000000000;
    EXPECT_EQ(tarvo::nextReconnectDelay(LossKind::Transport, kNeverLoggedIn, 1500000000, settings, 0).steps,
              2000000000);
}

struct WordsCase {
    boost::system::error_code error;
    int reason;
    int streamError;
    bool loggedIn;
    bool stopped;
    std::string words;
};

TEST(ReconnectPolicy, LossWords) {
    namespace ae = boost::asio::error;
    const WordsCase cases[] = {
        {{}, xmpp::DisconnectConflict, xmpp::StreamErrorConflict, true, false, "stream error (conflict)"},
        {{}, xmpp::DisconnectConflict, xmpp::StreamErrorUndefined, true, false, "kick"},
        {{},
         xmpp::DisconnectStreamError,
         xmpp::StreamErrorSystemShutdown,
         true,
         false,
         "stream error (system-shutdown)"},
        {{}, xmpp::DisconnectAuthFailed, xmpp::StreamErrorUndefined, false, false, "login refused"},
        {{}, xmpp::DisconnectBadXml, xmpp::StreamErrorUndefined, true, false, "bad xml"},
        {{}, xmpp::DisconnectStopped, xmpp::StreamErrorUndefined, true, true, "logout"},
        {ae::timed_out, xmpp::DisconnectNone, xmpp::StreamErrorUndefined, true, false, "ping timeout"},
        {ae::timed_out, xmpp::DisconnectNone, xmpp::StreamErrorUndefined, false, false, "login timeout"},
        {ae::eof, xmpp::DisconnectNone, xmpp::StreamErrorUndefined, true, false, "closed by the server"},
        {ae::connection_refused, xmpp::DisconnectNone, xmpp::StreamErrorUndefined, false, false,
         "network error (" + boost::system::error_code(ae::connection_refused).message() + ")"},
    };
    for (const WordsCase& c : cases) {
        EXPECT_EQ(tarvo::lossWords(c.error, c.reason, c.streamError, c.loggedIn, c.stopped), c.words);
    }
}

}  // namespace
