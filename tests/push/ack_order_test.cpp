// The acknowledgement of a delivered message without a delivery store, and
// the host's callback: whatever the callback does (returns, throws, logs out
// from inside or from another thread while it runs), the message is
// acknowledged once, and on the stream that delivered it ahead of that
// stream's closing tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "push/actions_fixture.h"

namespace {

using actiontest::ActionHandler;
using actiontest::ActionsFixture;

// Records like ActionHandler, then does what the case's host does.
class ReactingHandler : public ActionHandler {
public:
    explicit ReactingHandler(std::function<void()> react) : m_react(std::move(react)) {}
    void onMessage(const tarvo::TarvoMessage& message) override {
        ActionHandler::onMessage(message);
        m_react();
    }

private:
    const std::function<void()> m_react;
};

enum class Host { Returns, Throws, LogsOut, LogsOutFromAnotherThread };

struct OrderCase {
    const char* name;
    Host host;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class AckOrder : public ActionsFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AckOrder, MessageIsAcknowledgedAheadOfTheClosingTag) {
    const Host host = GetParam().host;
    ASSERT_TRUE(connectAndRegister());
    tarvo::PushClient* client = m_client;
    ReactingHandler reacting([host, client] {
        switch (host) {
            case Host::Returns:
                break;
            case Host::Throws:
                throw std::runtime_error("host failure");
            case Host::LogsOut:
                client->logout();
                break;
            case Host::LogsOutFromAnotherThread:
                // The whole logout runs while this callback has not returned.
                std::thread([client] { client->logout(); }).join();
                break;
        }
    });
    m_client->setHandler(&reacting);
    // However the test ends, the handler is let go before it is destroyed.
    struct Restore {
        tarvo::PushClient* client;
        ~Restore() {
            client->setHandler(nullptr);
            testsupport::drainIo();
        }
    } restore{client};
    auto& push = service().push();
    const std::string id =
        push.sendMessage(emulator::DeliveryTarget::user(user()), "hello", "", 0, 0, true).messageId;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(reacting.waitFor("message").message.m_messageId, id);
    auto acked = [&] {
        const auto device = push.device(user());
        return device ? static_cast<std::size_t>(std::count(device->acked.begin(), device->acked.end(), id))
                      : 0u;
    };
    ASSERT_TRUE(push.waitFor([&] { return acked() > 0; }));

    if (host == Host::LogsOut || host == Host::LogsOutFromAnotherThread) {
        EXPECT_EQ(reacting.waitFor("connection").a, 0);
        ASSERT_TRUE(push.waitFor([&] {
            const auto record = push.lastConnectionOf(user());
            return record && record->closed;
        }));
        // The stream's last bytes are its closing tag: the acknowledgement
        // went out before it, nothing after it.
        const std::string closing = "</stream:stream>";
        const std::string bytes = push.lastConnectionOf(user())->received;
        ASSERT_GE(bytes.size(), closing.size());
        EXPECT_EQ(bytes.substr(bytes.size() - closing.size()), closing);
        EXPECT_EQ(bytes.find(closing), bytes.size() - closing.size());
    } else {
        // A later message's acknowledgement follows this one's.
        const std::string next =
            push.sendMessage(emulator::DeliveryTarget::user(user()), "next", "", 0, 0, true).messageId;
        ASSERT_TRUE(push.waitFor([&] {
            const auto device = push.device(user());
            return device &&
                   std::find(device->acked.begin(), device->acked.end(), next) != device->acked.end();
        }));
        EXPECT_TRUE(m_client->isConnected());
    }
    EXPECT_EQ(acked(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, AckOrder,
    ::testing::Values(OrderCase{"Returns", Host::Returns}, OrderCase{"Throws", Host::Throws},
                      OrderCase{"LogsOut", Host::LogsOut},
                      OrderCase{"LogsOutFromAnotherThread", Host::LogsOutFromAnotherThread}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
