// What a host sees from inside the library's calls into it: the state the
// client reports during a loss report, and a diagnostic sink that calls the
// library while other host threads do too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_bed.h"

namespace faults {
namespace {

using emulator::Fault;

struct LossCase {
    const char* name;
    bool byLogout;  // the host logs out; otherwise the server's fault
    Fault fault;
    int result;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class LossReport : public FaultBed, public ::testing::WithParamInterface<LossCase> {};

// isConnected() is false inside onConnectionChanged(0, ...), whoever ended
// the stream.
TEST_P(LossReport, IsConnectedIsFalseInsideTheReport) {
    const LossCase& c = GetParam();
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    std::atomic<int> connectedInside{-1};
    host.handler.setHook([&](const Event& e) {
        if (e.name == "connection" && e.a == 0) connectedInside = host.client->isConnected() ? 1 : 0;
    });
    const std::size_t seen = host.connectionEvents().size();
    if (c.byLogout) {
        host.client->logout();
    } else {
        ASSERT_TRUE(server().trigger(host.user, c.fault));
    }
    const Event lost = nextConnection(host, seen);
    // The hook runs right after the event is recorded, on the callback's
    // thread: the event may be seen here first.
    EXPECT_TRUE(eventually([&] { return connectedInside.load() != -1; }));
    host.handler.setHook({});
    ASSERT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, c.result);
    EXPECT_EQ(connectedInside.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LossReport,
    ::testing::Values(LossCase{"ServerCloses", false, Fault::Close, tarvo::NetworkError},
                      LossCase{"StreamError", false, Fault::StreamError, tarvo::Disconnected},
                      LossCase{"Logout", true, Fault::Close, tarvo::Disconnected}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

class SinkCallsLibrary : public FaultBed {};

// After a loss and a logout, actions still go to the lost stream client,
// which refuses them with a diagnostic line. The sink of that line calls the
// library on one host thread while another logs out again and again: neither
// may wait for the other.
TEST_F(SinkCallsLibrary, ConcurrentActionsAndLogoutsAfterALoss) {
    Host& host = addHost();
    sinkCallsLibrary(host);
    ASSERT_TRUE(connect(host));
    const std::size_t seen = host.connectionEvents().size();
    ASSERT_TRUE(server().trigger(host.user, Fault::Close));
    const Event lost = nextConnection(host, seen);
    ASSERT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::NetworkError);
    host.client->logout();

    constexpr int kRounds = 200;
    const std::size_t linesBefore = m_diag.size();
    auto actions = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) host.client->subscribe("topic-" + std::to_string(i), "");
    });
    auto logouts = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) host.client->logout();
    });
    const bool done = actions.wait_for(30s) == std::future_status::ready &&
                      logouts.wait_for(30s) == std::future_status::ready;
    if (!done) {
        // The two threads wait for each other for good: nothing can end
        // this process in order any more.
        std::fprintf(stderr, "deadlock: a diagnostic line was written under a library lock\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Every refused action wrote its line through the calling sink.
    EXPECT_GE(m_diag.since(linesBefore).size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace faults
