// A logged-in stream whose server stops answering is lost in bounded time:
// a server that hangs with the socket open, or one that answers everything
// but pings. The loss is a timeout with its line, the session's policy for
// transport losses follows, and the host's next login comes up again.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <ostream>
#include <string>

#include "faults/fault_bed.h"

namespace faults {
namespace {

using emulator::Fault;

struct SilenceCase {
    const char* name;
    Fault fault;
    bool pingReadByServer;  // a frozen server reads nothing
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class UnansweringServer : public FaultBed, public ::testing::WithParamInterface<SilenceCase> {
protected:
    UnansweringServer() {
        testsupport::LocalService::tune([](tarvo::PushSettings& s) {
            s.m_keepAliveMs = 300;
            s.m_pingTimeoutMs = 300;
        });
    }
};

TEST_P(UnansweringServer, StreamEndsAsATimeoutAndTheNextLoginConnects) {
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    const std::vector<std::string> before = push(host, 3, "before");
    ASSERT_TRUE(waitSeen(host, before));
    const std::size_t seen = host.connectionEvents().size();
    ASSERT_TRUE(server().trigger(host.user, GetParam().fault));

    const Event lost = nextConnection(host, seen);
    ASSERT_EQ(lost.name, "connection");
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::Timeout);
    EXPECT_EQ(lost.code, boost::asio::error::timed_out);
    EXPECT_TRUE(m_diag.containsPrefix("stream ended: ping timeout"));
    EXPECT_FALSE(host.client->isConnected());
    const auto first = server().lastConnectionOf(host.user);
    ASSERT_TRUE(first.has_value());
    // A server deaf to pings only saw the one it left unanswered.
    if (GetParam().pingReadByServer) {
        EXPECT_GE(first->pings, 1);
    }

    // The default server's loss was reported; the host's next login (after
    // the delay) makes a new stream that works.
    ASSERT_TRUE(connect(host));
    const auto second = server().lastConnectionOf(host.user);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->id, first->id);
    const std::vector<std::string> after = push(host, 3, "after");
    EXPECT_TRUE(waitSeen(host, after));
    EXPECT_TRUE(waitAcked(host, after));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnansweringServer,
                         ::testing::Values(SilenceCase{"Frozen", Fault::Freeze, false},
                                           SilenceCase{"SilentPings", Fault::SilentPings, true}),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
