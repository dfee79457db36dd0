// The push actions end to end: what each result does to the session's
// records and lists and which callback it makes, delivered messages with
// their acknowledgements, notifications, and the immediate registerApp answer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "push/actions_fixture.h"
#include "push/reconnect_policy.h"

namespace {

using actiontest::ActionsFixture;
using actiontest::decode;
using actiontest::encode;
using actiontest::exitIfStuck;
using actiontest::fieldIds;
using testsupport::Event;

// Drives a logged-in client through its push actions and compares three views of the outcome: the
// callbacks recorded by the handler, the client's own topic and alias lists, and the actions or
// acknowledgements the local service received. Tests either call a client operation and let the
// service answer, or build a server stanza by hand and write it to the connection. Sealed stanzas
// use the key in m_reg, so the tests that send them register the application first. Callbacks
// arrive asynchronously: a test notes the event count, acts, then waits past that count, and uses
// probe() where it must show that nothing came.
class ActionResults : public ActionsFixture {
protected:
    // Events before skip are ignored, so an earlier callback of the same name can't satisfy the
    // wait. On timeout the result is a default Event, which the caller's checks must tell from a
    // real one.
    Event waitNext(const std::string& name, std::size_t skip) {
        return waitForEvent([&](const Event& e) { return e.name == name; }, skip);
    }
    // A delivery as the server writes it: the message AES-sealed, the
    // container with its metaInfo.
    struct Delivery {
        // Written in three places: the action, the message nested in it, and metaInfo when
        // withMeta is set.
        std::string id;
        std::string alias;
        // Goes into the sealed action, while metaTopic goes into the container's metaInfo. The two
        // are kept apart so a test can see which one the client used.
        std::string topic;
        std::string category;
        std::string payload = "body";
        int needAck = -1;  // -1: absent on the wire (true by default)
        // When false, messageTs, metaTopic, notifyId, notifyType and passThrough are not sent at
        // all, whatever their values here.
        bool withMeta = true;
        std::string metaTopic;
        std::int64_t messageTs = 1700000000123;
        int notifyId = 0;
        int notifyType = 0;
        int passThrough = 0;
        bool withPackageName = true;
        std::string appid;  // empty: the application's
    };
    // Fills the sealed action first, then adjusts the container around it. The container's own
    // fields lie outside the AES-sealed body, so they can be changed after sealing, but must be
    // final before stanza() encodes the whole for RC4.
    std::string deliveryStanza(const Delivery& d) {
        tarvo::QzPushActionSendMessage message;
        message.id = d.id;
        message.appId = m_app.m_appId;
        if (!d.alias.empty()) message.__set_aliasName(d.alias);
        if (!d.topic.empty()) message.__set_topic(d.topic);
        if (!d.category.empty()) message.__set_category(d.category);
        message.message.id = d.id;
        message.message.appId = m_app.m_appId;
        message.message.payload = d.payload;
        // Filling the nested structure member by member doesn't raise its presence flag as a
        // __set_ call would, and Thrift leaves an optional field without the flag off the wire.
        message.__isset.message = true;
        // Value and presence are set separately: -1 gives true but unwritten, 0 gives a written
        // false, 1 a written true.
        message.needAck = d.needAck != 0;
        message.__isset.needAck = d.needAck != -1;
        tarvo::QzPushActionContainer c = sealedContainer(tarvo::ActionType::SendMessage, message);
        c.isRequest = true;
        if (!d.appid.empty()) c.appid = d.appid;
        // serverContainer() has already set the package name. Clearing the flag keeps the field
        // off the wire, which is different from sending an empty text.
        if (!d.withPackageName) c.__isset.packageName = false;
        if (d.withMeta) {
            c.metaInfo.id = d.id;
            c.metaInfo.messageTs = d.messageTs;
            if (!d.metaTopic.empty()) c.metaInfo.__set_topic(d.metaTopic);
            c.metaInfo.__set_notifyId(d.notifyId);
            c.metaInfo.__set_notifyType(d.notifyType);
            c.metaInfo.__set_passThrough(d.passThrough);
            c.__isset.metaInfo = true;
        }
        return stanza(c);
    }
    // A copy taken at the time of the call, empty when the service has no such device.
    // Acknowledgements arrive after the callback, so callers expecting one poll this through the
    // service's waitFor.
    std::vector<std::string> acked() {
        const auto device = service().push().device(user());
        return device ? device->acked : std::vector<std::string>();
    }
    std::size_t messages() { return m_handler.count("message"); }
};

TEST_F(ActionResults, RegisterAppSendsUntilRegisteredThenAnswersAtOnce) {
    ASSERT_TRUE(connect());
    // The error stays in force until it is replaced, so both attempts below fail alike. That the
    // second one reaches the server shows a failed registration doesn't count as registered.
    service().push().setActionError(user(), tarvo::ActionType::Registration, 5, "busy");
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        m_client->registerApp(nullptr);
        const Event failed = m_handler.waitFor("registerApp", attempt);
        EXPECT_EQ(failed.a, tarvo::ServerError);
        EXPECT_EQ(failed.code, 5);
        EXPECT_EQ(failed.text, "busy");
        EXPECT_TRUE(failed.reg.empty());
    }
    EXPECT_EQ(receivedOf(tarvo::ActionType::Registration), 2u);

    // Code 0 lifts the error, and the next attempt is the third registration the server sees.
    service().push().setActionError(user(), tarvo::ActionType::Registration, 0);
    ASSERT_TRUE(registerApp());
    EXPECT_EQ(receivedOf(tarvo::ActionType::Registration), 3u);

    // Answered before registerApp returns, with the stored record.
    std::size_t before = m_handler.count("registerApp");
    m_client->registerApp(nullptr);
    // Checked without waiting: the callback has to be made within registerApp itself. It also
    // makes the last recorded event the answer read below.
    ASSERT_EQ(m_handler.count("registerApp"), before + 1);
    Event at_once = m_handler.events().back();
    EXPECT_EQ(at_once.a, tarvo::Success);
    EXPECT_EQ(at_once.code, 0);
    EXPECT_EQ(at_once.text, "");
    EXPECT_EQ(at_once.reg.m_regId, m_reg.m_regId);
    EXPECT_EQ(at_once.reg.m_regSecret, m_reg.m_regSecret);
    // A full round trip to the server, so that a registration sent by the call above would have
    // had time to show up in the count that follows.
    m_client->subscribe("after", "");
    ASSERT_EQ(m_handler.waitFor("subscribe").a, tarvo::Success);
    EXPECT_EQ(receivedOf(tarvo::ActionType::Registration), 3u);

    // Still answered at once after an unregistration, now with an empty record.
    m_client->unregisterApp();
    ASSERT_EQ(m_handler.waitFor("unregisterApp").a, tarvo::Success);
    before = m_handler.count("registerApp");
    m_client->registerApp(nullptr);
    // Unregistering empties the stored record but leaves the client answering at once with
    // Success, so a host can't take Success alone as proof of a usable registration.
    ASSERT_EQ(m_handler.count("registerApp"), before + 1);
    at_once = m_handler.events().back();
    EXPECT_EQ(at_once.a, tarvo::Success);
    EXPECT_TRUE(at_once.reg.m_regId.empty());
    EXPECT_TRUE(at_once.reg.m_regSecret.empty());
    EXPECT_EQ(receivedOf(tarvo::ActionType::Registration), 3u);
}

// The immediate answer takes no lock the I/O thread holds during a callback,
// so a host may ask from inside one (here: on the new connection).
TEST_F(ActionResults, RegisterAppInsideACallbackAnswersWithoutTheHandlerLock) {
    ASSERT_TRUE(connectAndRegister());
    ASSERT_TRUE(logout());
    // Installed after the logout, so that the hook sees the coming login. It runs inside the
    // connection callback, on the thread that made it.
    m_handler.m_onConnection = [this](int connected) {
        if (connected == 1) m_client->registerApp(nullptr);
    };
    m_client->login(m_app, m_login, m_reg);
    // The first registerApp event came from connectAndRegister(), so the answer is the second. If
    // the call deadlocked, the wait runs out and exitIfStuck ends the process, since tearing down
    // the client could hang as well.
    const Event answer = m_handler.waitFor("registerApp", 2, std::chrono::seconds(5));
    exitIfStuck(answer.name == "registerApp", "registerApp inside onConnectionChanged");
    EXPECT_EQ(answer.a, tarvo::Success);
    EXPECT_EQ(answer.reg.m_regId, m_reg.m_regId);
    // The one registration is the fixture's own; the call inside the callback sent nothing.
    EXPECT_EQ(receivedOf(tarvo::ActionType::Registration), 1u);
}

TEST_F(ActionResults, HostExceptionFromTheImmediateAnswerStaysInTheLibrary) {
    struct Throwing : testsupport::RecordingHandler {
        void onRegisterApp(int result, const tarvo::PushError& error,
                           const tarvo::PushRegInfo& reg) override {
            // Recorded before throwing, so the count can show that the callback was reached.
            RecordingHandler::onRegisterApp(result, error, reg);
            throw std::runtime_error("host failure");
        }
    } throwing;
    ASSERT_TRUE(connectAndRegister());
    m_client->setHandler(&throwing);
    EXPECT_NO_THROW(m_client->registerApp(nullptr));
    EXPECT_EQ(throwing.count("registerApp"), 1u);
    EXPECT_TRUE(m_diag.contains("registerApp: host failure"));
    // The throwing handler is local to this test and dies before the fixture destroys the client,
    // so the client must stop pointing to it here.
    m_client->setHandler(&m_handler);
}

// Failed results leave every record and list as it was and report 11 with
// the low 32 bits of the code and the reason.
TEST_F(ActionResults, ServerErrorsReportedWithCodeAndReason) {
    ASSERT_TRUE(connectAndRegister());
    m_client->subscribe("keep", "");
    m_client->setAlias("keep", "");
    ASSERT_EQ(m_handler.waitFor("subscribe").a, tarvo::Success);
    ASSERT_EQ(m_handler.waitFor("setAlias").a, tarvo::Success);
    // code is the 64-bit value the server sends, lowBits what the callback must report. For
    // example 2^32 + 9 is reported as 9, and 2^32 as 0, yet both are still failures: success is
    // judged on the full value, not on the truncated one.
    struct Case {
        int action;
        const char* event;
        std::function<void()> operation;
        std::int64_t code;
        std::int32_t lowBits;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {tarvo::ActionType::Subscription, "subscribe", [&] { m_client->subscribe("new", ""); }, 7, 7,
         "no such topic"},
        {tarvo::ActionType::UnSubscription, "unsubscribe", [&] { m_client->unsubscribe("keep", ""); }, -3, -3,
         "denied"},
        {tarvo::ActionType::Command, "setAlias", [&] { m_client->setAlias("new", ""); },
         (std::int64_t(1) << 32) + 9, 9, "wide"},
        {tarvo::ActionType::Command, "unsetAlias", [&] { m_client->unsetAlias("keep", ""); },
         std::int64_t(1) << 32, 0, "low bits zero"},
        {tarvo::ActionType::UnRegistration, "unregisterApp", [&] { m_client->unregisterApp(); }, 500, 500,
         "later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        service().push().setActionError(user(), c.action, c.code, c.reason);
        const std::size_t skip = m_handler.events().size();
        c.operation();
        const Event e = waitNext(c.event, skip);
        EXPECT_EQ(e.a, tarvo::ServerError);
        EXPECT_EQ(e.code, c.lowBits);
        // Only the unregisterApp event carries the reason as its text; the other four carry the
        // topic or alias there. ActionHandler stores their reason before recording the event, so
        // it is present once the event has been seen.
        EXPECT_EQ(c.action == tarvo::ActionType::UnRegistration ? e.text : m_handler.lastReason(c.event),
                  c.reason);
        service().push().setActionError(user(), c.action, 0);
        // Neither the refused additions of "new" nor the refused removals of "keep" may touch the
        // lists.
        EXPECT_EQ(m_client->topics(), std::vector<std::string>{"keep"});
        EXPECT_EQ(m_client->aliases(), std::vector<std::string>{"keep"});
    }
    // The failed unregistration kept the record.
    m_client->registerApp(nullptr);
    EXPECT_EQ(m_handler.events().back().reg.m_regId, m_reg.m_regId);
}

TEST_F(ActionResults, TopicsFollowSubscriptionResults) {
    ASSERT_TRUE(connectAndRegister());
    m_client->subscribe("a,b", "");
    // The callback gets the joined text as it was sent, while the list gets one entry for each
    // piece.
    EXPECT_EQ(m_handler.waitFor("subscribe", 1).text, "a,b");
    EXPECT_EQ(m_client->topics(), (std::vector<std::string>{"a", "b"}));
    m_client->subscribe("a", "");
    m_handler.waitFor("subscribe", 2);
    // Subscribing again appends a second "a" instead of merging it with the first.
    EXPECT_EQ(m_client->topics(), (std::vector<std::string>{"a", "b", "a"}));

    // Pieces as a line reader cuts them: an empty middle piece is kept, a
    // trailing comma gives nothing.
    tarvo::QzPushActionSubscriptionResult r;
    r.id = "s1";
    r.__set_errorCode(0);
    r.__set_topic("c,,d,");
    // The result comes without a request from the client, and is still applied and reported as the
    // third subscribe event.
    ASSERT_TRUE(sendRaw(stanza(sealedContainer(tarvo::ActionType::Subscription, r))));
    m_handler.waitFor("subscribe", 3);
    EXPECT_EQ(m_client->topics(), (std::vector<std::string>{"a", "b", "a", "c", "", "d"}));

    m_client->unsubscribe("a", "");
    EXPECT_EQ(m_handler.waitFor("unsubscribe", 1).a, tarvo::Success);
    // Unsubscribing removes all copies of a topic: from a, b, a, c, "", d both entries "a" go and
    // the order of the rest stays. Aliases behave differently and lose one copy at a time.
    EXPECT_EQ(m_client->topics(), (std::vector<std::string>{"b", "c", "", "d"}));
    m_client->unsubscribe("b,d", "");
    m_handler.waitFor("unsubscribe", 2);
    EXPECT_EQ(m_client->topics(), (std::vector<std::string>{"c", ""}));
}

TEST_F(ActionResults, AliasesKeepDuplicatesAndUnsetRemovesOne) {
    ASSERT_TRUE(connectAndRegister());
    m_client->setAlias("x", "");
    m_client->setAlias("x", "");
    EXPECT_EQ(m_handler.waitFor("setAlias", 2).text, "x");
    EXPECT_EQ(m_client->aliases(), (std::vector<std::string>{"x", "x"}));
    m_client->unsetAlias("x", "");
    const Event unset = m_handler.waitFor("unsetAlias");
    EXPECT_EQ(unset.a, tarvo::Success);
    EXPECT_EQ(unset.text, "x");
    EXPECT_EQ(m_client->aliases(), std::vector<std::string>{"x"});
}

TEST_F(ActionResults, OtherCommandNamesMakeNoCallback) {
    ASSERT_TRUE(connectAndRegister());
    const std::size_t skip = m_handler.events().size();
    // An empty name, an unknown one, and the alias command in different letter case: command names
    // are compared case-sensitively. Each result carries an argument and code 0, so the name alone
    // keeps it from adding the alias "y".
    for (const char* name : {"", "set-config", "Set-Alias"}) {
        tarvo::QzPushActionCommandResult r;
        r.id = "c1";
        r.appId = m_app.m_appId;
        r.cmdName = name;
        r.errorCode = 0;
        r.__set_cmdArgs({"y"});
        ASSERT_TRUE(sendRaw(stanza(sealedContainer(tarvo::ActionType::Command, r))));
    }
    // Absence can't be waited for. The probe is written last, so once its callback has come the
    // three results before it have been handled, and eventsSince() leaves the probe itself out.
    ASSERT_TRUE(probe());
    EXPECT_TRUE(eventsSince(skip).empty());
    EXPECT_TRUE(m_client->aliases().empty());

    // An alias result without arguments reports the empty alias and adds nothing.
    tarvo::QzPushActionCommandResult bare;
    bare.id = "c2";
    bare.appId = m_app.m_appId;
    bare.cmdName = "set-alias";
    bare.errorCode = 0;
    ASSERT_TRUE(sendRaw(stanza(sealedContainer(tarvo::ActionType::Command, bare))));
    const Event e = waitNext("setAlias", skip);
    EXPECT_EQ(e.a, tarvo::Success);
    EXPECT_EQ(e.text, "");
    EXPECT_TRUE(m_client->aliases().empty());
}

TEST_F(ActionResults, ExpiryNotificationMatchesOnlyTheExactText) {
    ASSERT_TRUE(connectAndRegister());
    // Letter case is ignored, but the text must match in full: the all-capitals form counts as
    // expiry, while one extra full stop or a missing last word doesn't.
    const struct {
        const char* type;
        bool expires;
    } cases[] = {
        {"Registration Id Expired", true},
        {"registration id expired.", false},
        {"REGISTRATION ID EXPIRED", true},
        {"registration id", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::size_t skip = m_handler.events().size();
        ASSERT_TRUE(service().push().notify(user(), c.type));
        // Marks the point where the notification has been handled, for the cases that expect a
        // callback and those that expect none.
        ASSERT_TRUE(probe());
        const std::vector<Event> events = eventsSince(skip);
        if (c.expires) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "unregisterApp");
            EXPECT_EQ(events[0].a, tarvo::RegistrationExpired);
            EXPECT_EQ(events[0].code, 0);
            EXPECT_EQ(events[0].text, "");
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
    // Neither the record nor the registered flag changed.
    const std::size_t before = m_handler.count("registerApp");
    m_client->registerApp(nullptr);
    // An answer within the call shows the client still counts itself registered, and the id below
    // shows the record survived. Expiry is only reported; acting on it is left to the host.
    ASSERT_EQ(m_handler.count("registerApp"), before + 1);
    EXPECT_EQ(m_handler.events().back().reg.m_regId, m_reg.m_regId);
}

TEST_F(ActionResults, DeliveredMessageFields) {
    ASSERT_TRUE(connectAndRegister());
    struct Case {
        Delivery delivery;
        // The expected message type: 1 when an alias is present, even together with a topic, 2 for
        // a topic alone, 0 for neither.
        int type;
    };
    auto make = [](std::string id, std::string alias, std::string topic) {
        Delivery d;
        d.id = std::move(id);
        d.alias = std::move(alias);
        d.topic = std::move(topic);
        // Asks for no acknowledgement, which is what the check at the end of this test relies on.
        d.needAck = 0;
        return d;
    };
    std::vector<Case> cases = {
        {make("both", "al", "tp"), 1},
        {make("topic", "", "tp"), 2},
        {make("alias", "al", ""), 1},
        {make("none", "", ""), 0},
    };
    cases[0].delivery.category = "cat";
    cases[0].delivery.payload = "hello";
    cases[0].delivery.notifyId = 17;
    cases[0].delivery.notifyType = 3;
    cases[0].delivery.passThrough = 1;
    Delivery bare = make("bare", "", "");
    bare.withMeta = false;
    bare.notifyId = 99;  // not on the wire: the defaults apply
    cases.push_back({bare, 0});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivery.id);
        const std::size_t skip = m_handler.events().size();
        ASSERT_TRUE(sendRaw(deliveryStanza(c.delivery)));
        const Event e = waitNext("message", skip);
        ASSERT_EQ(e.name, "message");
        const tarvo::TarvoMessage& m = e.message;
        EXPECT_EQ(m.m_messageType, c.type);
        EXPECT_EQ(m.m_messageId, c.delivery.id);
        EXPECT_EQ(m.m_payload, c.delivery.payload);
        EXPECT_EQ(m.m_category, c.delivery.category);
        EXPECT_EQ(m.m_alias, c.delivery.alias);
        EXPECT_EQ(m.m_topic, c.delivery.topic);
        // The bare delivery sets notifyId to 99 but sends no metaInfo, so 0 is expected. Its
        // notifyType and passThrough are already 0 and need no such distinction.
        EXPECT_EQ(m.m_notifyId, c.delivery.withMeta ? c.delivery.notifyId : 0);
        EXPECT_EQ(m.m_notifyType, c.delivery.notifyType);
        EXPECT_EQ(m.m_passThrough, c.delivery.passThrough);
    }
    ASSERT_TRUE(probe());
    EXPECT_TRUE(acked().empty());
}

TEST_F(ActionResults, SameMessageTwiceInARowDeliveredAndAckedOnce) {
    ASSERT_TRUE(connectAndRegister());
    Delivery m1;
    m1.id = "m1";
    Delivery m2;
    m2.id = "m2";
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    ASSERT_TRUE(probe());
    // The repeat is dropped because its id equals that of the message just before it.
    EXPECT_EQ(messages(), 1u);
    ASSERT_TRUE(service().push().waitFor([&] { return !acked().empty(); }));

    // With another message between, the same id is delivered again.
    ASSERT_TRUE(sendRaw(deliveryStanza(m2)));
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    EXPECT_EQ(m_handler.waitFor("message", 3).message.m_messageId, "m1");
    ASSERT_TRUE(service().push().waitFor([&] { return acked().size() == 3; }));
    // Three entries for four deliveries: the dropped repeat was not acknowledged either. Only the
    // last id is remembered, so after m2 the id m1 counts as new.
    EXPECT_EQ(acked(), (std::vector<std::string>{"m1", "m2", "m1"}));

    // A new login forgets the last id.
    ASSERT_TRUE(logout());
    // The last message before the logout was m1, so this delivery would be dropped if the
    // remembered id outlived the session.
    ASSERT_TRUE(login());
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    EXPECT_EQ(m_handler.waitFor("message", 4).message.m_messageId, "m1");
    ASSERT_TRUE(service().push().waitFor([&] { return acked().size() == 4; }));
}

// The records a received message is opened and acknowledged with are its
// own client's: two clients logged in as two devices (each its own user and
// stanza key) on the one I/O thread, their messages interleaved, each opens
// its own and each acknowledgement reaches the server.
TEST_F(ActionResults, TwoClientsOnOneIoThreadOpenAndAcknowledgeWithTheirOwnRecords) {
    ASSERT_TRUE(connectAndRegister());
    auto& push = service().push();
    actiontest::ActionHandler otherHandler;
    tarvo::PushClient* other = tarvo::createPushClient();
    other->setHandler(&otherHandler);
    tarvo::PushAppInfo otherApp = m_app;
    otherApp.m_deviceId += "-other";
    other->registerDevice(otherApp);
    const Event registered = otherHandler.waitFor("registerDevice");
    ASSERT_EQ(registered.a, tarvo::Success);
    const tarvo::PushLoginInfo otherLogin = registered.login;
    ASSERT_NE(otherLogin.m_userId, user());
    ASSERT_NE(otherLogin.m_security, m_login.m_security);
    other->login(otherApp, otherLogin, tarvo::PushRegInfo());
    ASSERT_EQ(otherHandler.waitFor("connection").a, 1);
    ASSERT_TRUE(push.waitForLogin(otherLogin.m_userId));
    other->registerApp(nullptr);
    ASSERT_EQ(otherHandler.waitFor("registerApp").a, tarvo::Success);

    constexpr std::size_t kEach = 3;
    for (std::size_t i = 0; i < kEach; ++i) {
        push.sendMessage(emulator::DeliveryTarget::user(user()), "mine", "", 0, 0, true);
        push.sendMessage(emulator::DeliveryTarget::user(otherLogin.m_userId), "other", "", 0, 0, true);
    }
    EXPECT_EQ(m_handler.waitFor("message", kEach).text, "mine");
    EXPECT_EQ(otherHandler.waitFor("message", kEach).text, "other");
    auto ackedBy = [&](const std::string& userId) {
        const auto device = push.device(userId);
        return device ? device->acked.size() : 0u;
    };
    EXPECT_TRUE(
        push.waitFor([&] { return ackedBy(user()) == kEach && ackedBy(otherLogin.m_userId) == kEach; }));
    other->setHandler(nullptr);
    tarvo::destroyPushClient(&other);
    testsupport::drainIo();
}

TEST_F(ActionResults, AcknowledgedUnlessNeedAckIsFalse) {
    ASSERT_TRUE(connectAndRegister());
    auto& push = service().push();
    const auto absent = push.sendMessage(emulator::DeliveryTarget::user(user()), "one", "", 0, 0, true);
    const auto refused = push.sendMessage(emulator::DeliveryTarget::user(user()), "two", "", 0, 0, false);
    // Waiting for the second message makes sure both were delivered, including the one that
    // refuses an acknowledgement.
    EXPECT_EQ(m_handler.waitFor("message", 2).text, "two");
    ASSERT_TRUE(probe());
    ASSERT_TRUE(push.waitFor([&] { return !acked().empty(); }));
    EXPECT_EQ(acked(), std::vector<std::string>{absent.messageId});
    // Distinct ids make the comparison above meaningful: the single entry can't stand for the
    // refused message.
    EXPECT_NE(absent.messageId, refused.messageId);
}

// The acknowledgement names the message by its container: metaInfo's id,
// messageTs and topic, and the container's appid and packageName, the last
// two texts written even when empty.
TEST_F(ActionResults, AcknowledgementFieldsComeFromTheContainer) {
    ASSERT_TRUE(connectAndRegister());
    Delivery empty;
    empty.id = "ack-empty";
    empty.messageTs = 42;
    empty.withPackageName = false;
    Delivery full;
    full.id = "ack-full";
    full.topic = "ignored";  // the message's topic is not the one acknowledged
    full.metaTopic = "tp";
    full.messageTs = -7;
    const struct {
        Delivery delivery;
        const char* topic;
        const char* packageName;
    } cases[] = {{empty, "", ""}, {full, "tp", "com.example.app"}, {empty, "", ""}};  // nothing carries over
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delivery.id);
        const std::size_t acks = receivedOf(tarvo::ActionType::AckMessage);
        ASSERT_TRUE(sendRaw(deliveryStanza(c.delivery)));
        ASSERT_TRUE(
            service().push().waitFor([&] { return receivedOf(tarvo::ActionType::AckMessage) == acks + 1; }));
        const emulator::ReceivedAction ack = received().back();
        ASSERT_EQ(ack.action, tarvo::ActionType::AckMessage);
        EXPECT_TRUE(ack.encryptAction);
        EXPECT_EQ(fieldIds(ack.body), (std::vector<int>{3, 4, 5, 6, 9}));
        tarvo::QzPushActionAckMessage a;
        ASSERT_TRUE(decode(ack.body, a));
        EXPECT_EQ(a.id, c.delivery.id);
        EXPECT_EQ(a.appId, m_app.m_appId);
        EXPECT_EQ(a.messageTs, c.delivery.messageTs);
        EXPECT_EQ(a.topic, c.topic);
        EXPECT_EQ(a.packageName, c.packageName);
    }
}

// The id checks report through the diagnostics sink, which is the host's
// code: it may call the client without meeting a lock the library holds.
TEST_F(ActionResults, DiagnosticSinkMayCallTheClient) {
    // Atomic because the test thread sets it while the hook may run on a library thread. It stays
    // null during setup, so the hook calls the client only once the fixture is connected and
    // registered.
    std::atomic<tarvo::PushClient*> target{nullptr};
    m_diag.m_hook = [&] {
        if (tarvo::PushClient* client = target.load()) client->isConnected();
    };
    ASSERT_TRUE(connectAndRegister());
    target = m_client;

    tarvo::QzPushActionRegistrationResult r;
    r.id = "r1";
    r.appId = "another-app";
    r.errorCode = 0;
    r.__set_regId("reg-other");
    // The secret is kept although the id changes: the client adopts this record, and the delivery
    // further down is sealed under m_reg's secret, so it must still open.
    r.__set_regSecret(m_reg.m_regSecret);
    // Limits the searches below to diagnostics written from here on.
    const std::size_t lines = m_diag.size();
    ASSERT_TRUE(sendRaw(stanza(serverContainer(tarvo::ActionType::Registration, false, encode(r)))));
    const Event used = m_handler.waitFor("registerApp", 2, std::chrono::seconds(5));
    exitIfStuck(used.name == "registerApp", "diagnostic sink calling the client");
    EXPECT_EQ(used.reg.m_regId, "reg-other");  // reported, used all the same
    EXPECT_TRUE(m_diag.contains("result.appId == m_appInfo.m_appId", lines));

    Delivery foreign;
    foreign.id = "foreign";
    // Changes only the container's application id; the sealed message still names the client's
    // own. The mismatch is reported and the message delivered regardless.
    foreign.appid = "another-app";
    ASSERT_TRUE(sendRaw(deliveryStanza(foreign)));
    const Event delivered = m_handler.waitFor("message", 1, std::chrono::seconds(5));
    exitIfStuck(delivered.name == "message", "diagnostic sink calling the client");
    EXPECT_TRUE(m_diag.contains("container.appid == m_appInfo.m_appId", lines));
    target = nullptr;
}

}  // namespace

TEST_F(ActionResults, StatsCountTheSessionsTraffic) {
    // Pings often enough that one is answered while the test runs.
    testsupport::LocalService::tune([](tarvo::PushSettings& s) { s.m_keepAliveMs = 50; });
    ASSERT_TRUE(connectAndRegister());
    tarvo::PushControl* control = tarvo::pushControl(m_client);
    Delivery m1;
    m1.id = "m1";
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    ASSERT_TRUE(sendRaw(deliveryStanza(m1)));
    ASSERT_TRUE(probe());
    ASSERT_TRUE(testsupport::eventually([&] { return control->stats().m_lastPingRoundTripUs >= 0; }));
    tarvo::PushStats stats = control->stats();
    EXPECT_EQ(stats.m_attempts, 1u);
    EXPECT_EQ(stats.m_logins, 1u);
    EXPECT_EQ(stats.m_duplicatesDropped, 2u);
    // The registration result, three deliveries and the probe.
    EXPECT_EQ(stats.m_messagesIn, 5u);
    // The registration and one acknowledgement.
    EXPECT_EQ(stats.m_messagesOut, 2u);
    EXPECT_GT(stats.m_bytesIn, 0u);
    EXPECT_GT(stats.m_bytesOut, 0u);
    EXPECT_EQ(stats.m_queuedActions, 0u);
    EXPECT_EQ(stats.m_currentDelayMs, 0);
    for (std::uint64_t loss : stats.m_losses) EXPECT_EQ(loss, 0u);

    // A kick and a logout, each counted by its reason.
    ASSERT_TRUE(service().push().trigger(user(), emulator::Fault::MultiLoginWarning));
    ASSERT_EQ(m_handler.waitFor("connection", 2).a, 0);
    m_client->subscribe("held", "");
    EXPECT_EQ(control->stats().m_queuedActions, 1u);
    ASSERT_TRUE(login());
    ASSERT_TRUE(logout());
    stats = control->stats();
    EXPECT_EQ(stats.m_attempts, 2u);
    EXPECT_EQ(stats.m_losses[tarvo::PushLossKick], 1u);
    EXPECT_EQ(stats.m_losses[tarvo::PushLossLogout], 1u);
    EXPECT_EQ(stats.m_queuedActions, 0u);
}

TEST(LossReasons, EveryFamilyOfLossWordsHasItsReasonAndName) {
    const struct {
        const char* words;
        tarvo::PushLossReason reason;
    } cases[] = {
        {"logout", tarvo::PushLossLogout},
        {"login refused", tarvo::PushLossLoginRefused},
        {"kick", tarvo::PushLossKick},
        {"stream error (conflict)", tarvo::PushLossStreamError},
        {"stream error (system-shutdown)", tarvo::PushLossStreamError},
        {"protocol error", tarvo::PushLossProtocolError},
        {"no element", tarvo::PushLossProtocolError},
        {"bad xml", tarvo::PushLossProtocolError},
        {"closed", tarvo::PushLossClosed},
        {"ping timeout", tarvo::PushLossPingTimeout},
        {"login timeout", tarvo::PushLossLoginTimeout},
        {"closed by the server", tarvo::PushLossClosedByServer},
        {"network changed", tarvo::PushLossNetworkChanged},
        {"network error (Connection refused)", tarvo::PushLossNetworkError},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvo::lossReason(c.words), c.reason) << c.words;
    for (int i = 0; i < tarvo::PushLossReasonCount; ++i) EXPECT_NE(tarvo::pushLossReasonName(i), nullptr);
    EXPECT_STREQ(tarvo::pushLossReasonName(tarvo::PushLossClosedByServer), "closed by the server");
    EXPECT_EQ(tarvo::pushLossReasonName(tarvo::PushLossReasonCount), nullptr);
    EXPECT_EQ(tarvo::pushLossReasonName(-1), nullptr);
}
