// The action envelope on the wire: what the session's containers carry out,
// how it opens what the server sends in, and actions that cannot be enveloped.
#include <gtest/gtest.h>

#include <set>

#include "push/actions_fixture.h"

namespace {

using actiontest::ActionsFixture;
using actiontest::decode;
using actiontest::encode;
using actiontest::fieldIds;
using testsupport::Event;

// Runs a client against the emulated push service and compares what the service recorded with the
// callbacks and diagnostic lines on the client's side. An outgoing message is opened in two
// stages: the helpers here pick the stanzas and take off the Base64 and RC4 layer, then a test
// decodes the container and, where it is encrypted, opens the inner action with AES-CBC. Tests
// that need a registered session start with connectAndRegister; the last two put a fresh client in
// place first, because they need an unusual login or none. Checks by position depend on waiting
// for one answer before the next step.
class ActionEnvelope : public ActionsFixture {
protected:
    // The message stanzas this device wrote on its newest connection.
    std::vector<emulator::XmlElement> sentMessages() {
        std::vector<emulator::XmlElement> out;
        const auto record = service().push().lastConnectionOf(user());
        // Without a recorded connection the list is empty, so a caller fails on its size check
        // instead of reading an empty record.
        if (!record) return out;
        for (const auto& element : record->elements)
            if (element.name == "message") out.push_back(element);
        return out;
    }
    // The encoded container of one of them, opened here.
    std::string containerBytes(const emulator::XmlElement& message) {
        // The outer key is made anew for each stanza: the decoded security bytes, an underscore
        // and the stanza id. A 16-byte security and the id "ab" give a key of 16 + 1 + 2 = 19
        // bytes. It depends on the login in m_login being the one the client is using.
        const std::string key = tarvo::base64Decode(m_login.m_security) + "_" + message.attribute("id");
        // RC4 is its own inverse, so the same transform that seals a payload also opens it.
        return tarvo::rc4Transform(key, tarvo::base64Decode(message.childText("s")));
    }
};

// The steps run one at a time, each waiting for its answer, because the table below is matched to
// the recorded stanzas by index. They give seven messages: five actions, one acknowledgement and
// the final unregistration.
TEST_F(ActionEnvelope, OutgoingContainersCarryFieldsOneToSevenAndTheActionFields) {
    ASSERT_TRUE(connectAndRegister());
    m_client->subscribe("a", "");
    ASSERT_EQ(m_handler.waitFor("subscribe").a, tarvo::Success);
    m_client->unsubscribe("a", "cat");
    ASSERT_EQ(m_handler.waitFor("unsubscribe").a, tarvo::Success);
    m_client->setAlias("x", "c2");
    ASSERT_EQ(m_handler.waitFor("setAlias").a, tarvo::Success);
    m_client->unsetAlias("x", "c2");
    ASSERT_EQ(m_handler.waitFor("unsetAlias").a, tarvo::Success);
    service().push().sendMessage(emulator::DeliveryTarget::user(user()), "payload");
    ASSERT_EQ(m_handler.waitFor("message").text, "payload");
    // The callback says that the message arrived, not that its acknowledgement has reached the
    // service. Without this wait the acknowledgement could be recorded after the unregistration
    // and the table would no longer line up.
    ASSERT_TRUE(service().push().waitFor([&] { return receivedOf(tarvo::ActionType::AckMessage) == 1; }));
    m_client->unregisterApp();
    ASSERT_EQ(m_handler.waitFor("unregisterApp").a, tarvo::Success);

    // The inner layer uses the registration secret, unlike the outer RC4 key, which comes from the
    // login's security and changes with the stanza id.
    const std::string key = tarvo::base64Decode(m_reg.m_regSecret);
    const std::string domain = tarvo::pushSettings().m_serviceDomain;
    // Each check decodes one opened action body and returns its id.
    struct Expected {
        int action;
        // Field ids in the order they are written; the comparison is exact, so a missing, extra or
        // reordered field fails.
        std::vector<int> fields;
        std::function<std::string(const std::string& body)> check;
    };
    // The same event is read again for its id, which the acknowledgement has to carry back.
    const std::string messageId = m_handler.waitFor("message").message.m_messageId;
    // The entries stand in the order of the calls above. The lambdas capture by reference and are
    // run before this test returns, so the locals they use are still alive.
    const std::vector<Expected> expected = {
        {tarvo::ActionType::Registration,
         {3, 4, 5, 6, 7, 8, 10},
         [&](const std::string& body) {
             tarvo::QzPushActionRegistration a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.appId, m_app.m_appId);
             EXPECT_EQ(a.token, m_app.m_appToken);
             EXPECT_EQ(a.appVersion, m_app.m_appVersion);
             EXPECT_EQ(a.packageName, m_app.m_packageName);
             EXPECT_EQ(a.deviceId, m_app.m_deviceId);
             EXPECT_EQ(a.sdkVersion, "1.0");
             return a.id;
         }},
        {tarvo::ActionType::Subscription,
         {3, 4, 5, 6, 7},
         [&](const std::string& body) {
             tarvo::QzPushActionSubscription a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.appId, m_app.m_appId);
             EXPECT_EQ(a.topic, "a");
             EXPECT_EQ(a.packageName, m_app.m_packageName);
             // An empty category does not drop a field: the id list of this entry equals that of
             // the unsubscription, which has the category "cat".
             EXPECT_EQ(a.category, "");
             return a.id;
         }},
        {tarvo::ActionType::UnSubscription,
         {3, 4, 5, 6, 7},
         [&](const std::string& body) {
             tarvo::QzPushActionUnSubscription a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.topic, "a");
             EXPECT_EQ(a.category, "cat");
             return a.id;
         }},
        {tarvo::ActionType::Command,
         {3, 4, 5, 6, 7, 9},
         [&](const std::string& body) {
             tarvo::QzPushActionCommand a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.appId, m_app.m_appId);
             // Setting and unsetting an alias share one action number, so the command name is what
             // tells the two entries apart.
             EXPECT_EQ(a.cmdName, "set-alias");
             EXPECT_EQ(a.cmdArgs, std::vector<std::string>{"x"});
             EXPECT_EQ(a.packageName, m_app.m_packageName);
             EXPECT_EQ(a.category, "c2");
             return a.id;
         }},
        {tarvo::ActionType::Command,
         {3, 4, 5, 6, 7, 9},
         [&](const std::string& body) {
             tarvo::QzPushActionCommand a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.cmdName, "unset-alias");
             EXPECT_EQ(a.cmdArgs, std::vector<std::string>{"x"});
             return a.id;
         }},
        {tarvo::ActionType::AckMessage,
         {3, 4, 5, 6, 9},
         [&](const std::string& body) {
             tarvo::QzPushActionAckMessage a;
             EXPECT_TRUE(decode(body, a));
             // An acknowledgement takes its id from the message it answers, not from the session's
             // counter.
             EXPECT_EQ(a.id, messageId);
             EXPECT_EQ(a.appId, m_app.m_appId);
             // The empty result is a placeholder; the loop below leaves it out of the counter
             // check.
             return std::string();
         }},
        {tarvo::ActionType::UnRegistration,
         {3, 4, 5, 6, 7, 8, 9},
         [&](const std::string& body) {
             tarvo::QzPushActionUnRegistration a;
             EXPECT_TRUE(decode(body, a));
             EXPECT_EQ(a.appId, m_app.m_appId);
             EXPECT_EQ(a.regId, m_reg.m_regId);
             EXPECT_EQ(a.appVersion, m_app.m_appVersion);
             EXPECT_EQ(a.packageName, m_app.m_packageName);
             EXPECT_EQ(a.token, m_app.m_appToken);
             EXPECT_EQ(a.deviceId, m_app.m_deviceId);
             return a.id;
         }},
    };

    const std::vector<emulator::XmlElement> messages = sentMessages();
    // This must stop the test on a mismatch, since the loop indexes the table by message. It also
    // shows that the client sent no message beyond the seven.
    ASSERT_EQ(messages.size(), expected.size());
    std::set<std::string> stanzaIds;
    std::vector<std::string> actionIds;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const emulator::XmlElement& m = messages[i];
        EXPECT_EQ(m.attribute("type"), "push");
        EXPECT_EQ(m.attribute("chid"), "5");
        EXPECT_EQ(m.attribute("s"), "1");
        EXPECT_EQ(m.attribute("to"), domain);
        EXPECT_EQ(m.attribute("from"), fullJid());
        // insert reports false for an id already in the set, so a reused stanza id fails here. A
        // repeated id would also repeat the RC4 key.
        EXPECT_TRUE(stanzaIds.insert(m.attribute("id")).second);

        const std::string bytes = containerBytes(m);
        EXPECT_EQ(fieldIds(bytes), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        // The path {7} leads into the struct nested in field 7, whose five ids agree with the five
        // target members compared below. The false preview flag is therefore written out too.
        EXPECT_EQ(fieldIds(bytes, {7}), (std::vector<int>{1, 2, 3, 4, 5}));
        tarvo::QzPushActionContainer c;
        ASSERT_TRUE(decode(bytes, c));
        EXPECT_EQ(c.action, expected[i].action);
        EXPECT_TRUE(c.isRequest);
        EXPECT_EQ(c.appid, m_app.m_appId);
        EXPECT_EQ(c.packageName, m_app.m_packageName);
        // The channel in the target is the same number that the stanza carries as its chid
        // attribute.
        EXPECT_EQ(c.target.channelId, 5);
        EXPECT_EQ(c.target.userId, m_login.m_userId);
        EXPECT_EQ(c.target.server, domain);
        EXPECT_EQ(c.target.resource, m_login.m_resource);
        EXPECT_FALSE(c.target.isPreview);

        std::string body = c.pushAction;
        if (c.action == tarvo::ActionType::Registration) {
            // The registration goes out without the inner layer because the secret for that layer
            // comes back in the registration's own result.
            EXPECT_FALSE(c.encryptAction);
        } else {
            EXPECT_TRUE(c.encryptAction);
            // Needed besides the block check, because an empty body would pass it: 0 % 16 is 0.
            EXPECT_GT(body.size(), 0u);
            // CBC output comes in whole 16-byte blocks, so a 40-byte action, for example, takes 48
            // bytes.
            EXPECT_EQ(body.size() % 16, 0u);
            body = tarvo::aesCbcDecrypt(key, actiontest::actionIv(), body);
        }
        // The ids are read after decryption, so a wrong key or a body that was never encrypted
        // shows up here as well as in the decoding.
        EXPECT_EQ(fieldIds(body), expected[i].fields);
        const std::string id = expected[i].check(body);
        if (c.action != tarvo::ActionType::AckMessage) actionIds.push_back(id);
    }
    // One prefix for the session, and one counter value per action from 1.
    ASSERT_EQ(actionIds.size(), 6u);
    // With a prefix such as "abcde-" the ids run from "abcde-1" for the registration to "abcde-6"
    // for the unregistration. The acknowledgement sent between numbers 5 and 6 uses up no value.
    const std::string prefix = actionIds[0].substr(0, 6);
    EXPECT_EQ(prefix.size(), 6u);
    EXPECT_EQ(prefix.back(), '-');
    for (std::size_t i = 0; i < actionIds.size(); ++i)
        EXPECT_EQ(actionIds[i], prefix + std::to_string(i + 1));
}

// Two acknowledgements of the same message (another one delivered between)
// are the same container; only the stanza id, and with it the RC4 key, differ.
TEST_F(ActionEnvelope, ConsecutiveMessagesDifferInStanzaIdAndText) {
    ASSERT_TRUE(connectAndRegister());
    // Builds a delivery whose content depends on the id alone, so both deliveries of "m1" ask for
    // the same acknowledgement.
    auto delivery = [&](const std::string& id) {
        tarvo::QzPushActionSendMessage message;
        message.id = id;
        message.appId = m_app.m_appId;
        message.message.payload = "p";
        // Assigning a Thrift member directly does not touch its __isset flag, and an optional
        // field whose flag is false is left out when written. The flag is set by hand here and
        // again for metaInfo.
        message.__isset.message = true;
        tarvo::QzPushActionContainer c = sealedContainer(tarvo::ActionType::SendMessage, message);
        c.metaInfo.id = id;
        // A fixed time, so the two "m1" deliveries cannot differ through the clock.
        c.metaInfo.messageTs = 1700000000000;
        c.__isset.metaInfo = true;
        return stanza(c);
    };
    ASSERT_TRUE(sendRaw(delivery("m1")));
    ASSERT_TRUE(sendRaw(delivery("m2")));
    ASSERT_TRUE(sendRaw(delivery("m1")));
    // A count of three means the repeated "m1" is acknowledged again rather than passed over in
    // silence.
    ASSERT_TRUE(service().push().waitFor([&] { return receivedOf(tarvo::ActionType::AckMessage) == 3; }));

    const std::vector<emulator::XmlElement> messages = sentMessages();
    ASSERT_EQ(messages.size(), 4u);  // the registration and three acknowledgements
    // Index 0 is the registration, so 1 and 3 are the answers to the two "m1" deliveries and 2 is
    // the answer to "m2".
    const emulator::XmlElement& first = messages[1];
    const emulator::XmlElement& third = messages[3];
    EXPECT_EQ(containerBytes(first), containerBytes(third));
    EXPECT_NE(first.attribute("id"), third.attribute("id"));
    EXPECT_NE(first.childText("s"), third.childText("s"));
    EXPECT_NE(messages[1].childText("s"), messages[2].childText("s"));
}

// Every stanza below is answered with "false", "done" or "s != NULL" or
// reaches its handler; the connection stays up after each.
TEST_F(ActionEnvelope, IncomingStanzasOpenedOrDroppedWithTheirLine) {
    ASSERT_TRUE(connectAndRegister());
    // This is 16 bytes long, so a stanza sealed with it fails for its content and not for its key
    // length.
    const std::string otherSecurity = tarvo::base64Encode("sixteen byte key");
    auto commandResult = [&](const std::string& name, const std::string& arg) {
        tarvo::QzPushActionCommandResult r;
        r.id = "c1";
        r.appId = m_app.m_appId;
        r.cmdName = name;
        r.errorCode = 0;
        // The generated setter marks the field as present, which a plain assignment would not do.
        r.__set_cmdArgs({arg});
        return r;
    };
    auto subscriptionResult = [&](const std::string& topic) {
        tarvo::QzPushActionSubscriptionResult r;
        r.id = "s1";
        r.__set_appId(m_app.m_appId);
        r.__set_errorCode(0);
        r.__set_topic(topic);
        return r;
    };
    // The body is a sound command result, so the action number is the one thing that can get it
    // dropped. If it were delivered, the text "never" would turn up in a callback or among the
    // aliases.
    auto unknownAction = [&](int action) {
        // The number is copied because the returned function runs later, from the loop, when this
        // parameter no longer exists.
        return [=] { return stanza(sealedContainer(action, commandResult("set-alias", "never"))); };
    };
    struct Case {
        const char* name;
        // A function rather than a finished string, so the stanza is built just before it is sent.
        std::function<std::string()> stanza;
        std::string line;   // the diagnostic line it must write, or empty
        std::string event;  // the callback it must produce, or empty
        std::string text;   // that callback's text
    };
    // All cases run on one connection and in this order, so state carries over: a result accepted
    // early is still there for the checks after the loop.
    const std::vector<Case> cases = {
        {"plain Base64 when s is 0",
         [&] {
             return stanza(
                 serverContainer(tarvo::ActionType::Subscription, false, encode(subscriptionResult("plain"))),
                 false);
         },
         "", "subscribe", "plain"},
        {"registration read plain whatever encryptAction says",
         [&] {
             tarvo::QzPushActionRegistrationResult r;
             r.id = "r1";
             r.appId = m_app.m_appId;
             r.errorCode = 0;
             r.__set_regId("reg-from-plain");
             // Handing back the current secret keeps the inner key unchanged for the sealed cases
             // that follow.
             r.__set_regSecret(m_reg.m_regSecret);
             // The flag says encrypted while the bytes are plain. If the client obeyed the flag it
             // would decrypt plain bytes, and the registration id would not come through.
             return stanza(serverContainer(tarvo::ActionType::Registration, true, encode(r)));
         },
         "", "registerApp", ""},
        {"action 6", unknownAction(6), "false", "", ""},
        {"action 8", unknownAction(8), "false", "", ""},
        {"action 11", unknownAction(11), "false", "", ""},
        {"action 12", unknownAction(12), "false", "", ""},
        {"action 13", unknownAction(13), "false", "", ""},
        {"action 7 is a command result",
         [&] {
             // The body is the same type as an alias command's result, and it must reach the
             // setAlias callback although the action number differs.
             return stanza(sealedContainer(tarvo::ActionType::SetConfig, commandResult("set-alias", "cfg")));
         },
         "", "setAlias", "cfg"},
        {"17-byte encrypted action",
         [&] { return stanza(serverContainer(tarvo::ActionType::Subscription, true, std::string(17, 'x'))); },
         "done", "", ""},
        {"inner layer under another secret",
         [&] {
             // The wrong key has a valid length and the ciphertext is whole blocks, so the failure
             // can only show once the client tries to open the action.
             const std::string wrong = tarvo::aesCbcEncrypt("another 16 b key", actiontest::actionIv(),
                                                            encode(subscriptionResult("never")));
             return stanza(serverContainer(tarvo::ActionType::Subscription, true, wrong));
         },
         "done", "", ""},
        {"wrong payload key",
         [&] {
             // The inner layer is sealed properly here; just the outer RC4 key is wrong, so the
             // container itself comes out as noise.
             return stanza(sealedContainer(tarvo::ActionType::Subscription, subscriptionResult("never")),
                           true, otherSecurity);
         },
         "done", "", ""},
        {"container that does not decode",
         [&] {
             return messageStanza("srv-bad", false, "<s>" + tarvo::base64Encode("not a container") + "</s>");
         },
         "done", "", ""},
        {"no s element", [&] { return messageStanza("srv-empty", true, ""); }, "s != NULL", "", ""},
        {"stanza id that makes the RC4 key too long",
         [&] {
             // The id alone has 300 characters, which is past RC4's limit of 256 key bytes
             // whatever the security adds.
             return messageStanza(std::string(300, 'i'), true, "<s>" + tarvo::base64Encode("x") + "</s>");
         },
         "false", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counts are taken before sending, so the checks below look at what this stanza
        // caused and not at earlier cases.
        const std::size_t events = m_handler.events().size();
        const std::size_t lines = m_diag.size();
        ASSERT_TRUE(sendRaw(c.stanza()));
        if (!c.event.empty()) {
            const Event e = waitForEvent([&](const Event& x) { return x.name == c.event; }, events);
            EXPECT_EQ(e.name, c.event);
            EXPECT_EQ(e.a, tarvo::Success);
            if (c.event == "registerApp") {
                EXPECT_EQ(e.reg.m_regId, "reg-from-plain");
            } else {
                EXPECT_EQ(e.text, c.text);
            }
        }
        // The absence of an event means something only once the client has got past the stanza, so
        // the probe must come before the checks for silence.
        ASSERT_TRUE(probe());
        if (c.event.empty()) {
            EXPECT_TRUE(eventsSince(events).empty());
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(m_diag.contains(c.line, lines)) << ::testing::PrintToString(m_diag.since(lines));
        } else {
            // A case without an expected line must write none at all, which also catches a stanza
            // that is accepted but complained about.
            EXPECT_TRUE(m_diag.since(lines).empty()) << ::testing::PrintToString(m_diag.since(lines));
        }
        EXPECT_TRUE(m_client->isConnected());
    }
    const auto record = service().push().lastConnectionOf(user());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->closed);
    // Of all the results sent, just the accepted ones left a trace. The topic "plain" also
    // outlived the registration result that came after it.
    EXPECT_EQ(m_client->topics(), std::vector<std::string>{"plain"});
    EXPECT_EQ(m_client->aliases(), std::vector<std::string>{"cfg"});
}

// A security text that decodes to 251 bytes makes every payload key longer
// than RC4 allows: each action is reported and not sent, nothing is thrown,
// and the stream stays up.
TEST_F(ActionEnvelope, ActionWithOverlongPayloadKeyIsReportedAndNotSent) {
    emulator::DeviceRecord device;
    device.userId = "9000001";
    device.token = "long-key-token";
    // The key is 251 + 1 + the length of the stanza id, so any id of five or more characters takes
    // it past 256 bytes.
    device.security = tarvo::base64Encode(std::string(251, 'k'));
    device.deviceId = m_app.m_deviceId;
    device.appId = m_app.m_appId;
    device.appToken = m_app.m_appToken;
    device.appVersion = m_app.m_appVersion;
    device.packageName = m_app.m_packageName;
    device.model = m_app.m_model;
    // The device goes straight into the registry, so the service accepts a login with this
    // security. The values copied into m_login must match the record.
    service().registry().add(device);
    m_login.m_userId = device.userId;
    m_login.m_token = device.token;
    m_login.m_security = device.security;
    m_login.m_resource = "pcLongK";
    // The registration record is supplied ready-made, since registerApp cannot get through in this
    // session and the other operations check that a record is there.
    m_reg.m_regId = "reg-long";
    // The secret decodes to 16 bytes, so the inner encryption works and the failure comes from the
    // outer key.
    m_reg.m_regSecret = tarvo::base64Encode("0123456789abcdef");
    m_client = tarvo::createPushClient();
    m_client->setHandler(&m_handler);
    ASSERT_TRUE(login());

    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"registerApp", [&] { m_client->registerApp(nullptr); }},
        {"unregisterApp", [&] { m_client->unregisterApp(); }},
        {"subscribe", [&] { m_client->subscribe("t", ""); }},
        {"unsubscribe", [&] { m_client->unsubscribe("t", ""); }},
        {"setAlias", [&] { m_client->setAlias("a", ""); }},
        {"unsetAlias", [&] { m_client->unsetAlias("a", ""); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.first);
        const std::size_t lines = m_diag.size();
        EXPECT_NO_THROW(operation.second());
        EXPECT_TRUE(m_diag.containsPrefix("action not sent: RC4 key of ", lines))
            << ::testing::PrintToString(m_diag.since(lines));
        // The same line ends the failures in the test before the first login: with no message
        // built, there is nothing to hand over for sending.
        EXPECT_TRUE(m_diag.contains("message.get()", lines));
        EXPECT_TRUE(m_client->isConnected());
    }
    // The stream's end follows everything the client wrote before it.
    ASSERT_TRUE(logout());
    ASSERT_TRUE(service().push().waitFor([&] {
        const auto record = service().push().lastConnectionOf(device.userId);
        return record && record->streamEnded;
    }));
    const auto record = service().push().lastConnectionOf(device.userId);
    EXPECT_EQ(record->count("message"), 0u);
    // The raw text is searched as well, because a stanza cut off halfway would not be counted as
    // an element.
    EXPECT_EQ(record->received.find("<message"), std::string::npos);
    EXPECT_TRUE(eventsSince(0).size() == 2u);  // connected, then disconnected
}

// Before the first login there is no stream client to send through.
TEST_F(ActionEnvelope, ActionBeforeFirstLoginIsReported) {
    m_client = tarvo::createPushClient();
    m_client->setHandler(&m_handler);
    m_client->subscribe("t", "");
    // One call writes four lines, so a failed check is reported and the call carries on to the
    // next one. The order is part of the expectation.
    EXPECT_EQ(m_diag.lines(), (std::vector<std::string>{"!m_regInfo.empty()", "!m_loginInfo.empty()",
                                                        "m_xmpp", "message.get()"}));
    m_client->registerApp(nullptr);
    // Offset 4 skips the lines of the subscribe call. registerApp does not ask for an existing
    // registration, so it writes one line fewer.
    EXPECT_EQ(m_diag.since(4), (std::vector<std::string>{"!m_loginInfo.empty()", "m_xmpp", "message.get()"}));
    // The host gets no callback for these calls; the diagnostic lines are the sole sign of the
    // failure.
    EXPECT_EQ(m_handler.events().size(), 0u);
}

}  // namespace
