// The emulator's event log as a record of every change: events written where
// the state changes, so that logins, going online and going offline match one
// to one however fast a host reconnects, and the API's feed of the same log.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/json_text.h"
#include "emulator/local_service.h"
#include "support/local_service.h"
#include "support/logged_service.h"

namespace {

using emulator::jsonMember;
using emulator::jsonString;
using emulator::JsonValue;

// A host that logs in again from inside the callback that reports the loss,
// the fastest reconnect there is, kicked again and again.
TEST(EventLogRecord, EveryLoginGoesOnlineAndOfflineOnceUnderRepeatedKicks) {
    clitest::LoggedService bed;
    emulator::LocalPushService& service = bed.service();
    // A kick soon after the login grows the reconnect delay; a short delay
    // unit keeps twelve of them quick.
    const tarvo::PushSettings saved = tarvo::pushSettings();
    tarvo::PushSettings quick = saved;
    quick.m_reconnectUnitMs = 1;
    tarvo::setPushSettings(quick);

    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    tarvo::PushLoginInfo login;
    bool relogin = true;
    handler.m_onConnection = [&](int connected) {
        if (connected == 0 && relogin) client->login(app, login, tarvo::PushRegInfo());
    };
    client->setHandler(&handler);
    client->registerDevice(app);
    const testsupport::Event registered = handler.waitFor("registerDevice");
    ASSERT_EQ(registered.a, tarvo::Success);
    login = registered.login;
    const std::string user = login.m_userId;
    client->login(app, login, tarvo::PushRegInfo());
    ASSERT_EQ(handler.waitFor("connection").a, 1);

    const int kicks = 12;
    for (int i = 1; i <= kicks; ++i) {
        ASSERT_TRUE(service.push().waitForLogin(user, std::chrono::seconds(30)));
        ASSERT_TRUE(service.push().trigger(user, emulator::Fault::Conflict));
        // The loss, then the login that follows it at once.
        ASSERT_EQ(handler.waitFor("connection", 2 * i + 1, std::chrono::seconds(30)).a, 1) << "kick " << i;
    }
    relogin = false;
    client->logout();
    ASSERT_EQ(handler.waitFor("connection", 2 * kicks + 2, std::chrono::seconds(30)).a, 0);
    ASSERT_TRUE(service.push().waitFor([&] { return !service.push().device(user)->connected; },
                                       std::chrono::seconds(30)));
    client->setHandler(nullptr);
    tarvo::destroyPushClient(&client);
    tarvo::setPushSettings(saved);
    bed.stop();

    // Per connection: accepted, login, online, offline, closed, in that order.
    std::map<int, std::vector<std::string>> story;
    int logins = 0;
    for (const JsonValue& entry : bed.entries()) {
        const std::string event = jsonString(jsonMember(entry, "event"));
        if (event == "login.accepted") ++logins;
        if (entry.contains("connection") && event != "login.attempt" && event != "ping")
            story[jsonMember(entry, "connection").get<int>()].push_back(event);
    }
    EXPECT_EQ(logins, kicks + 1);
    ASSERT_EQ(story.size(), static_cast<std::size_t>(kicks + 1));
    const std::vector<std::string> expected = {"connection.accepted", "login.accepted", "device.online",
                                               "connection.closed", "device.offline"};
    for (const auto& entry : story) EXPECT_EQ(entry.second, expected) << "connection " << entry.first;
}

// The sender API's feed carries the same entries in order, numbered, and
// says how many entries it dropped.
TEST(EventLogRecord, FeedNumbersEntriesAndCountsWhatWasDropped) {
    emulator::EventLog log(nullptr);
    std::uint64_t next = 0;
    std::uint64_t missed = 0;
    EXPECT_EQ(log.since(0, 10, next, missed).size(), 0u);
    EXPECT_EQ(next, 0u);
    for (int i = 1; i <= 2100; ++i) {
        JsonValue fields = JsonValue::object();
        fields["n"] = i;
        log.write("tick", fields);
    }
    struct Case {
        std::uint64_t after;
        std::size_t limit;
        std::size_t size;
        std::uint64_t first;  // seq of the first entry returned
        std::uint64_t next;
        std::uint64_t missed;
    };
    const Case cases[] = {
        {0, 5, 5, 101, 105, 100},      // the oldest 100 are gone
        {2095, 10, 5, 2096, 2100, 0},  // the newest
        {2100, 10, 0, 0, 2100, 0},     // nothing new
        {5000, 3, 3, 101, 103, 100},   // a number from an earlier run starts over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        const JsonValue events = log.since(c.after, c.limit, next, missed);
        ASSERT_EQ(events.size(), c.size);
        if (c.size > 0) {
            EXPECT_EQ(jsonMember(events[0], "seq").get<std::uint64_t>(), c.first);
            EXPECT_EQ(jsonMember(events[0], "n").get<std::uint64_t>(), c.first);
            EXPECT_EQ(jsonString(jsonMember(events[0], "event")), "tick");
        }
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(missed, c.missed);
    }
}

}  // namespace
