// Host threads driving the six action operations while the server delivers
// messages and notifications: every result arrives once, in each thread's
// order, and the records stay whole (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <thread>

#include "push/actions_fixture.h"

namespace {

using actiontest::ActionsFixture;

class PushActions : public ActionsFixture {};

TEST_F(PushActions, ConcurrentOperationsWhileMessagesArrive) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    constexpr int kMessages = 40;
    ASSERT_TRUE(connectAndRegister());
    auto& push = service().push();

    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([this, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(r);
                m_client->registerApp(nullptr);  // answered at once, on this thread
                m_client->subscribe(name, "");
                m_client->setAlias(name, "");
                m_client->unsubscribe(name, "");
                m_client->unsetAlias(name, "");
            }
        });
    }
    std::thread server([&] {
        for (int m = 0; m < kMessages; ++m) {
            push.sendMessage(emulator::DeliveryTarget::user(user()), "m" + std::to_string(m));
            if (m % 10 == 0) push.notify(user(), "something else");
        }
    });
    for (std::thread& h : hosts) h.join();
    server.join();

    const std::size_t each = kThreads * kRounds;
    for (const char* name : {"subscribe", "setAlias", "unsubscribe", "unsetAlias"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m_handler.waitFor(name, each).name, name);
    }
    EXPECT_EQ(m_handler.waitFor("message", kMessages).name, "message");
    EXPECT_EQ(m_handler.count("registerApp"), each + 1);
    ASSERT_TRUE(probe());
    for (const testsupport::Event& e : m_handler.events()) {
        if (e.text.compare(0, 6, "probe-") == 0 || e.name == "message" || e.name == "connection") continue;
        EXPECT_EQ(e.a, tarvo::Success) << e.name << " " << e.text;
    }
    EXPECT_EQ(m_handler.count("message"), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(m_handler.count("unregisterApp"), 0u);
    ASSERT_TRUE(push.waitFor([&] {
        const auto device = push.device(user());
        return device && device->acked.size() == static_cast<std::size_t>(kMessages);
    }));
    // Each thread's results came in its order: every topic and alias it added
    // was removed again.
    EXPECT_TRUE(m_client->topics().empty());
    EXPECT_TRUE(m_client->aliases().empty());

    // An unregistration racing further deliveries and operations. A message
    // sealed under the secret before the unregistration but arriving after
    // its result cannot be opened any more: it is dropped with "done", never
    // silently.
    const std::size_t lines = m_diag.size();
    std::thread late([&] {
        for (int m = 0; m < 10; ++m) push.sendMessage(emulator::DeliveryTarget::user(user()), "late");
    });
    std::thread leaver([&] { m_client->unregisterApp(); });
    std::thread other([&] {
        for (int r = 0; r < 10; ++r) m_client->registerApp(nullptr);
    });
    late.join();
    leaver.join();
    other.join();
    EXPECT_EQ(m_handler.waitFor("unregisterApp").a, tarvo::Success);
    ASSERT_TRUE(probe());
    const auto device = push.device(user());
    ASSERT_TRUE(device);
    std::size_t dropped = 0;
    for (const std::string& line : m_diag.since(lines)) dropped += line == "done";
    EXPECT_EQ(m_handler.count("message") + dropped, device->delivered.size());
    EXPECT_TRUE(m_client->isConnected());
}

}  // namespace
