// Timer spans past what the clock holds: a stream client given the longest
// keep-alive and login deadline its configuration can hold logs in and sends
// no ping soon; the helper saturates instead of overflowing.
#include "util/timer_span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "support/io_wait.h"
#include "xmpp/stream_fixture.h"

namespace streamtest {
namespace {

using std::chrono::milliseconds;
using Duration = std::chrono::steady_clock::duration;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(TimerSpan, SaturatesAtBothEnds) {
    EXPECT_EQ(tarvo::timerSpan(milliseconds(-5)), Duration::zero());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(0)), Duration::zero());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(7)), milliseconds(7));
    EXPECT_EQ(tarvo::timerSpan(milliseconds(kMax64)), Duration::max());
    EXPECT_EQ(tarvo::timerSpan(milliseconds::min()), Duration::zero());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(1000), 300), milliseconds(300000));
    EXPECT_EQ(tarvo::timerSpan(milliseconds(kMax64), 2), Duration::max());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(2), kMax64), Duration::max());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(2), -1), Duration::zero());
    EXPECT_EQ(tarvo::timerSpan(milliseconds(-2), 3), Duration::zero());
}

class TimerSpanStream : public StreamTest {};

// The configuration is the stream client's own, not the bounded settings:
// the client itself must not overflow on it.
TEST_F(TimerSpanStream, LongestSpansNeitherTimeOutNorPing) {
    m_client = makeClient([](xmpp::ClientConfig& c) {
        c.keepAlive = milliseconds(kMax64);
        c.loginDeadline = milliseconds(kMax64);
    });
    ASSERT_TRUE(onIoThread([&] { m_client->connect(); }));
    ASSERT_TRUE(m_recorder.waitConnects(1));
    // Turns of the I/O loop in which a ping due at once would go out.
    ASSERT_TRUE(testsupport::drainIo(8));
    ASSERT_TRUE(onIoThread([&] { m_client->disconnect(xmpp::DisconnectStopped); }));
    const auto record = serverSees([](const emulator::ConnectionRecord& r) { return r.streamEnded; });
    EXPECT_TRUE(record.streamEnded);
    EXPECT_TRUE(record.loggedIn);
    EXPECT_EQ(record.pings, 0);
    EXPECT_FALSE(m_diag.containsPrefix("login timed out"));
}

}  // namespace
}  // namespace streamtest
