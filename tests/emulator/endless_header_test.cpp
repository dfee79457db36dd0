// The push server facing a client whose stream header never ends: refused as
// bad XML once past the reader's bound, while other clients are served.
#include <gtest/gtest.h>

#include <string>

#include "emulator/push_server.h"
#include "raw_client.h"

namespace {

TEST(EndlessHeader, IsRefusedAndTheServerKeepsServing) {
    emulator::DeviceRegistry registry;
    emulator::PushServer server(registry);
    emulatortest::RawClient hostile(server.port());
    hostile.write("<stream:stream xmlns:stream='qz' to='");
    // Far past the bound, though far short of the 16 MB that took seconds
    // of the push thread; the server drains what follows its refusal.
    const std::string filler(64 * 1024, 'a');
    for (int i = 0; i < 16; ++i) hostile.write(filler);
    EXPECT_TRUE(hostile.readUntilContains("<xml-not-well-formed"));
    EXPECT_TRUE(hostile.readUntilClosed());
    ASSERT_TRUE(server.waitFor([&] { return server.connection(1) && server.connection(1)->closed; }));
    EXPECT_EQ(server.connection(1)->readError, "markup too large");
    EXPECT_FALSE(server.connection(1)->headerSeen);

    emulatortest::RawClient next(server.port());
    next.write("<stream:stream xmlns:stream='qz' to='push.tarvo.invalid' version='105'>");
    EXPECT_TRUE(next.readUntilContains("challenge="));
}

}  // namespace
