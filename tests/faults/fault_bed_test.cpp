// The bench's own accounting: a session that writes more messages than the
// server's history keeps, some of them never reaching the host, still keeps
// every invariant the bench checks.
#include "faults/fault_bed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace faults {
namespace {

class FaultBedRecords : public FaultBed {};

// The server writes one message again and again under its id (the client
// passes it once), between runs of new ones: the host then sees fewer
// messages than the server wrote, as after a kicked stream, and its oldest
// ones fall out of the server's history. TearDown's invariants must hold.
TEST_F(FaultBedRecords, FewerSeenThanWrittenPastTheKeptHistory) {
    Host& host = addHost();
    ASSERT_TRUE(connect(host));
    const std::size_t kept = emulator::DeviceState::kKeptHistory;
    const std::vector<std::string> early = push(host, static_cast<int>(kept / 5), "early");
    ASSERT_EQ(early.size(), kept / 5);
    ASSERT_TRUE(waitSeen(host, early));
    const std::string repeated = "written-again";
    for (std::size_t i = 0; i < kept / 5; ++i) {
        const emulator::SendReport report = server().sendMessage(emulator::DeliveryTarget::user(host.user),
                                                                 "again", "", 0, 0, true, repeated);
        ASSERT_EQ(report.userIds.size(), 1u);
    }
    const std::vector<std::string> late = push(host, static_cast<int>(kept - kept / 10), "late");
    ASSERT_EQ(late.size(), kept - kept / 10);
    ASSERT_TRUE(waitSeen(host, late));
    ASSERT_TRUE(waitAcked(host, late));
    EXPECT_EQ(host.seenIds().size(), early.size() + 1 + late.size());
    const auto device = server().device(host.user);
    ASSERT_TRUE(device.has_value());
    EXPECT_GT(device->deliveredCount, device->delivered.size());
}

}  // namespace
}  // namespace faults
