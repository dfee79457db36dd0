// The whole road of a push message against the local push service: device
// registration, login, application registration, subscriptions and aliases,
// delivered messages with their acknowledgements, and the way back out.
#include <gtest/gtest.h>

#include "support/local_service.h"

namespace {

using testsupport::Event;
using testsupport::LocalService;
using testsupport::RecordingHandler;

// The steps run in a fixed order because each needs the one before: registerDevice yields the
// credentials that login takes, and app registration follows the connection. The number given to
// waitFor picks the nth event of that name, counted from the start of the test.
TEST(WholeRoad, RegisterLoginSubscribeReceiveAndLeave) {
    LocalService service;
    RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    const tarvo::PushAppInfo app = LocalService::app();

    client->registerDevice(app);
    Event registered = handler.waitFor("registerDevice");
    ASSERT_EQ(registered.name, "registerDevice");
    ASSERT_EQ(registered.a, tarvo::Success) << registered.text;
    ASSERT_FALSE(registered.login.empty());
    // The resource is five characters longer than the model, so a model of "pc" would give 7.
    EXPECT_EQ(registered.login.m_resource.size(), app.m_model.size() + 5);

    bool connectedDuringCallback = false;
    // Set before login() so that it is in place for the first connection callback. Asking inside
    // the callback shows that isConnected() is already true when the host is told.
    handler.m_onConnection = [&](int connected) {
        if (connected == 1) connectedDuringCallback = client->isConnected();
    };
    client->login(app, registered.login, tarvo::PushRegInfo());
    Event connected = handler.waitFor("connection");
    ASSERT_EQ(connected.a, 1);
    EXPECT_EQ(connected.b, 0);
    EXPECT_TRUE(connectedDuringCallback);

    client->registerApp(nullptr);
    Event app1 = handler.waitFor("registerApp");
    ASSERT_EQ(app1.a, tarvo::Success);
    ASSERT_FALSE(app1.reg.empty());

    // One comma-separated call subscribes to two topics, which topics() later lists separately and
    // in the same order.
    client->subscribe("news,sport", "");
    client->setAlias("alice", "");
    ASSERT_EQ(handler.waitFor("subscribe").a, tarvo::Success);
    ASSERT_EQ(handler.waitFor("setAlias").text, "alice");
    EXPECT_EQ(client->topics(), (std::vector<std::string>{"news", "sport"}));

    const std::string user = registered.login.m_userId;
    auto& push = service.push();
    // Each message is awaited before the next is sent, so its count identifies it. The type tells
    // how it was addressed: 0 for user, 1 for alias, 2 for topic.
    auto direct = push.sendMessage(emulator::DeliveryTarget::user(user), "hello direct");
    Event m1 = handler.waitFor("message");
    EXPECT_EQ(m1.text, "hello direct");
    EXPECT_EQ(m1.message.m_messageType, 0);
    push.sendMessage(emulator::DeliveryTarget::topic("news"), "hello topic");
    Event m2 = handler.waitFor("message", 2);
    EXPECT_EQ(m2.text, "hello topic");
    EXPECT_EQ(m2.message.m_messageType, 2);
    push.sendMessage(emulator::DeliveryTarget::alias("alice"), "hello alias");
    Event m3 = handler.waitFor("message", 3);
    EXPECT_EQ(m3.text, "hello alias");
    EXPECT_EQ(m3.message.m_messageType, 1);
    // The service may see an acknowledgement later than the test sees the message, so the count of
    // three is waited for.
    ASSERT_TRUE(push.waitFor([&] {
        auto device = push.device(user);
        return device && device->acked.size() == 3;
    }));

    client->unsubscribe("news", "");
    client->unsetAlias("alice", "");
    client->unregisterApp();
    // All three results are collected before logout() ends the connection.
    EXPECT_EQ(handler.waitFor("unsubscribe").a, tarvo::Success);
    EXPECT_EQ(handler.waitFor("unsetAlias").a, tarvo::Success);
    EXPECT_EQ(handler.waitFor("unregisterApp").a, tarvo::Success);

    client->logout();
    Event lost = handler.waitFor("connection", 2);
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::Disconnected);
    // The handler is a local of this test and the client is deleted later on an I/O thread, so it
    // is detached first.
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
}

}  // namespace
