// Push actions against the emulator's push server: the test plays the client
// with hand-written stanzas, its own keys and the Thrift runtime.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/push_crypto.h"
#include "emulator/push_envelope.h"
#include "emulator/push_server.h"
#include "login_vectors.h"
#include "raw_client.h"

using emulator::DeliveryTarget;
using emulatortest::RawClient;

namespace {

// Plays a logged-in device against the push server and checks push actions in both directions:
// requests with their results, and server messages with their acks. An outgoing Thrift struct is
// AES-encrypted unless it is a registration, put into a container, passed through RC4 and written
// as Base64 in a message stanza; nextContainer() and open() undo these layers. The fixture gives
// the server the same IV and challenge that the client side uses. The client logs in while it is
// constructed, and registerApp() then supplies the secret that encrypted actions need.
const std::string kIv("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
// Decoded security text of device 1 and the separator of the payload key.
const std::string kKeyHead = "secret-key-12345_";

// Device 1, logged in, speaking push actions.
class DeviceClient {
public:
    // Logs in before returning. The bind is a fixed text whose signature covers the challenge
    // c0ffee42, so the constructor first checks that the server really issued that one.
    explicit DeviceClient(unsigned short port) : m_raw(port) {
        m_raw.write(kHeader);
        EXPECT_TRUE(m_raw.readUntilContains("challenge='c0ffee42'>"));
        m_raw.write(kBind1);
        EXPECT_TRUE(m_raw.readUntilContains("type='result'"));
        // Moves the reading position past the login exchange, so that nextContainer() starts with
        // what comes after it.
        m_offset = m_raw.received().size();
    }

    void sendAction(int action, const std::string& body, const std::string& id) {
        tarvo::QzPushActionContainer container;
        container.action = action;
        // Action 1, the registration, has to travel in plain form: its result is what delivers the
        // secret used to encrypt the others.
        container.encryptAction = action != 1;
        // The secret must decode to a 16-byte key here, as value() needs a successful encryption.
        // Either registerApp() or a direct assignment to regSecret has to come first.
        container.pushAction =
            action == 1 ? body : emulator::aesEncrypt(emulator::fromBase64(regSecret), kIv, body).value();
        container.__set_appid("app1");
        container.__set_packageName("com.example.app");
        container.target.userId = "1000001";
        container.target.__set_resource("pcAbCdE");
        // The stanza id is part of the RC4 key: id "r1" gives "secret-key-12345_r1". The same id
        // must therefore stand in the stanza, or the server derives another key and cannot read
        // the container.
        const auto sealed = emulator::rc4Apply(kKeyHead + id, emulator::encodeStruct(container)).value();
        sendRaw("<message to='push.tarvo.invalid' from='1000001@push.tarvo.invalid/pcAbCdE' id='" + id +
                "' type='push' chid='5' s='1'><s>" + emulator::toBase64(sealed) + "</s></message>");
    }
    // Bypasses every layer, which lets a test send stanzas that sendAction() would never build.
    void sendRaw(const std::string& text) { m_raw.write(text); }

    // The next message stanza from the server, opened.
    tarvo::QzPushActionContainer nextContainer() {
        // Taken before the read and searched after it, so this has to stay a reference to the
        // client's growing buffer; a copy would miss the bytes that arrive in between.
        const std::string& all = m_raw.received();
        EXPECT_TRUE(m_raw.readUntil(
            [&](const std::string& text) { return text.find("</message>", m_offset) != std::string::npos; }));
        const std::size_t end = all.find("</message>", m_offset);
        tarvo::QzPushActionContainer container;
        // After a timeout the failure is already recorded, and a default container goes back to
        // the caller instead of a substr() with a bad length.
        if (end == std::string::npos) return container;
        const std::string stanza = all.substr(m_offset, end - m_offset);
        // The closing tag is 10 characters long. Stepping just past it keeps later stanzas from
        // the same read for the following calls.
        m_offset = end + 10;
        // The comparison is textual, so attribute order and quote style count as well as the
        // values.
        const std::string head =
            "<message to='1000001@push.tarvo.invalid/pcAbCdE' from='push.tarvo.invalid' id='";
        EXPECT_EQ(stanza.find(head), 0u) << stanza;
        const std::size_t idEnd = stanza.find('\'', head.size());
        const std::string id = stanza.substr(head.size(), idEnd - head.size());
        // Searching from idEnd and expecting idEnd back means this text must follow the id
        // directly.
        EXPECT_EQ(stanza.find("' type='push' chid='5' s='1'><s>", idEnd), idEnd) << stanza;
        // Both 3s are the length of "<s>". With "<s>" at 100 and "</s>" at 110, the text starts at
        // 103 and has 110 - 100 - 3 = 7 characters.
        const std::string text =
            stanza.substr(stanza.find("<s>") + 3, stanza.find("</s>") - stanza.find("<s>") - 3);
        // RC4 is its own inverse, so the call that seals also opens. The key uses the id the
        // server chose for this stanza.
        const auto bytes = emulator::rc4Apply(kKeyHead + id, emulator::fromBase64(text)).value();
        EXPECT_TRUE(emulator::decodeStruct(bytes, container));
        return container;
    }
    template <class T>
    T open(const tarvo::QzPushActionContainer& container) {
        T value;
        // The container's own flag decides whether to decrypt. A failed decryption becomes an
        // empty body, which has no stop byte and so fails the decode expectation below.
        const std::string body =
            container.encryptAction
                ? emulator::aesDecrypt(emulator::fromBase64(regSecret), kIv, container.pushAction)
                      .value_or("")
                : container.pushAction;
        EXPECT_TRUE(emulator::decodeStruct(body, value));
        return value;
    }
    // Registers app1 and keeps the secret.
    void registerApp() {
        tarvo::QzPushActionRegistration registration;
        registration.id = "a-1";
        registration.appId = "app1";
        registration.token = "apptoken";
        registration.__set_packageName("com.example.app");
        // The id inside the struct ("a-1") and the stanza id ("r1") are independent; only the
        // latter enters the RC4 key.
        sendAction(1, emulator::encodeStruct(registration), "r1");
        const auto result = open<tarvo::QzPushActionRegistrationResult>(nextContainer());
        regSecret = result.regSecret;
    }

    // Base64 text as the server sent it, decoded at each use. It is public so that a test can
    // plant a secret the server never issued.
    std::string regSecret;

private:
    RawClient m_raw;
    // Index in the received text of the first byte that nextContainer() has not yet consumed.
    std::size_t m_offset = 0;
};

class PushActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the devices, IV and challenge must all be in place before the client
        // is constructed, because its constructor already logs in.
        addDevices(m_registry);
        emulator::PushServerOptions options;
        options.domain = kDomain;
        options.actionIv = kIv;
        m_server = std::make_unique<emulator::PushServer>(m_registry, options);
        emulator::PushScript script;
        script.challenge = kChallenge;
        m_server->setDefaultScript(script);
        m_client = std::make_unique<DeviceClient>(m_server->port());
        // The client has only seen the bind result on the wire; this waits until the server's own
        // state shows the login too.
        ASSERT_TRUE(m_server->waitForLogin("1000001"));
    }
    // Returns a snapshot, so tests call it again after each exchange instead of keeping the
    // result.
    emulator::DeviceState device() { return m_server->device("1000001").value(); }

    // Members are destroyed in reverse order: the client first, then the server, and last the
    // registry the server was built on.
    emulator::DeviceRegistry m_registry;
    std::unique_ptr<emulator::PushServer> m_server;
    std::unique_ptr<DeviceClient> m_client;
};

TEST_F(PushActionsTest, RegistrationIssuesCredentials) {
    tarvo::QzPushActionRegistration registration;
    registration.id = "a-1";
    registration.appId = "app1";
    registration.token = "apptoken";
    m_client->sendAction(1, emulator::encodeStruct(registration), "r1");
    const auto container = m_client->nextContainer();
    EXPECT_EQ(container.action, 1);
    // The result carries the new secret, so the client could not yet decrypt it.
    EXPECT_FALSE(container.encryptAction);
    EXPECT_FALSE(container.isRequest);
    EXPECT_EQ(container.appid, "app1");
    EXPECT_EQ(container.target.userId, "1000001");
    EXPECT_EQ(container.target.resource, "pcAbCdE");
    const auto result = m_client->open<tarvo::QzPushActionRegistrationResult>(container);
    EXPECT_EQ(result.id, "a-1");
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_FALSE(result.regId.empty());
    // Sixteen bytes is the AES-128 key size that sendAction() and open() depend on.
    EXPECT_EQ(emulator::fromBase64(result.regSecret).size(), 16u);
    const auto state = device();
    EXPECT_TRUE(state.registered);
    EXPECT_EQ(state.regId, result.regId);
    ASSERT_EQ(state.received.size(), 1u);
    // The server records the struct bytes with all transport layers removed, hence the exact match
    // with what was encoded here.
    EXPECT_EQ(state.received[0].body, emulator::encodeStruct(registration));
    EXPECT_EQ(state.received[0].stanzaId, "r1");

    // A registration for another app than the device's is refused.
    registration.appId = "app2";
    m_client->sendAction(1, emulator::encodeStruct(registration), "r2");
    EXPECT_EQ(m_client->open<tarvo::QzPushActionRegistrationResult>(m_client->nextContainer()).errorCode, 22);
}

TEST_F(PushActionsTest, TopicsAndAliasesFollowTheAnswers) {
    m_client->registerApp();
    // Sends one topic request and returns its opened result. The checks below show action 3 adding
    // topics and action 4 removing them.
    auto subscription = [&](int action, const std::string& topic, const std::string& id) {
        tarvo::QzPushActionSubscription request;
        request.id = id;
        request.appId = "app1";
        request.topic = topic;
        m_client->sendAction(action, emulator::encodeStruct(request), id);
        const auto container = m_client->nextContainer();
        EXPECT_EQ(container.action, action);
        EXPECT_TRUE(container.encryptAction);
        return m_client->open<tarvo::QzPushActionSubscriptionResult>(container);
    };
    // All commands share action 10; cmdName tells the server what to do with the arguments.
    auto command = [&](const std::string& name, const std::string& alias, const std::string& id) {
        tarvo::QzPushActionCommand request;
        request.id = id;
        request.appId = "app1";
        request.cmdName = name;
        request.__set_cmdArgs({alias});
        m_client->sendAction(10, emulator::encodeStruct(request), id);
        return m_client->open<tarvo::QzPushActionCommandResult>(m_client->nextContainer());
    };
    const auto subscribed = subscription(3, "a,b", "s1");
    // The result repeats the topic text as sent, while the device state holds it split at the
    // comma into two topics.
    EXPECT_EQ(subscribed.topic, "a,b");
    EXPECT_EQ(subscribed.errorCode, 0);
    EXPECT_EQ(device().topics, (std::vector<std::string>{"a", "b"}));
    subscription(4, "a", "s2");
    EXPECT_EQ(device().topics, (std::vector<std::string>{"b"}));

    const auto set = command("set-alias", "x", "c1");
    EXPECT_EQ(set.cmdName, "set-alias");
    EXPECT_EQ(set.cmdArgs, (std::vector<std::string>{"x"}));
    EXPECT_EQ(device().aliases, (std::vector<std::string>{"x"}));
    command("unset-alias", "x", "c2");
    EXPECT_TRUE(device().aliases.empty());

    // Scripts an error for action 3 of this user. The refused request must leave the topics alone,
    // so "c" does not join "b".
    m_server->setActionError("1000001", 3, 7, "nope");
    const auto refused = subscription(3, "c", "s3");
    EXPECT_EQ(refused.errorCode, 7);
    EXPECT_EQ(refused.reason, "nope");
    EXPECT_EQ(device().topics, (std::vector<std::string>{"b"}));

    tarvo::QzPushActionUnRegistration unregistration;
    unregistration.id = "u1";
    unregistration.appId = "app1";
    m_client->sendAction(2, emulator::encodeStruct(unregistration), "u1");
    // The client still holds its copy of the secret, so open() can read an encrypted answer
    // although the server's state ends up without one.
    EXPECT_EQ(m_client->open<tarvo::QzPushActionUnRegistrationResult>(m_client->nextContainer()).errorCode,
              0);
    EXPECT_FALSE(device().registered);
    EXPECT_TRUE(device().regSecret.empty());
}

TEST_F(PushActionsTest, MessagesReachTheirTargetsAndAcksAreRecorded) {
    m_client->registerApp();
    tarvo::QzPushActionSubscription topic;
    topic.id = "s1";
    topic.appId = "app1";
    topic.topic = "news";
    m_client->sendAction(3, emulator::encodeStruct(topic), "s1");
    // The answer is read and dropped. Left unread, it would be taken for the first pushed message
    // in the loop, and the topic might not be set yet when sending starts.
    m_client->nextContainer();
    tarvo::QzPushActionCommand alias;
    alias.id = "c1";
    alias.appId = "app1";
    alias.cmdName = "set-alias";
    alias.__set_cmdArgs({"me"});
    m_client->sendAction(10, emulator::encodeStruct(alias), "c1");
    m_client->nextContainer();

    const DeliveryTarget targets[] = {DeliveryTarget::user("1000001"), DeliveryTarget::regId(device().regId),
                                      DeliveryTarget::topic("news"), DeliveryTarget::alias("me")};
    int n = 0;
    for (const auto& target : targets) {
        SCOPED_TRACE(target.value);
        // True for messages 0 and 2, false for 1 and 3. The test acks all four regardless, which
        // is why four acks are awaited at the end.
        const bool needAck = n % 2 == 0;
        const auto report = m_server->sendMessage(target, "hello " + std::to_string(n), "cat", 1, 2, needAck);
        // Stops here if nobody was addressed, since nextContainer() would then wait for a message
        // that is not coming.
        ASSERT_EQ(report.userIds, (std::vector<std::string>{"1000001"}));
        const auto container = m_client->nextContainer();
        EXPECT_EQ(container.action, 5);
        ASSERT_TRUE(container.__isset.metaInfo);
        EXPECT_EQ(container.metaInfo.id, report.messageId);
        EXPECT_EQ(container.metaInfo.notifyType, 1);
        EXPECT_EQ(container.metaInfo.passThrough, 2);
        const auto message = m_client->open<tarvo::QzPushActionSendMessage>(container);
        EXPECT_EQ(message.id, report.messageId);
        EXPECT_EQ(message.message.payload, "hello " + std::to_string(n));
        EXPECT_EQ(message.category, "cat");
        EXPECT_EQ(message.needAck, needAck);
        // The topic and alias fields are filled only when the message was addressed that way; user
        // and regId targets leave both empty.
        EXPECT_EQ(message.topic, target.kind == DeliveryTarget::Topic ? "news" : "");
        EXPECT_EQ(message.aliasName, target.kind == DeliveryTarget::Alias ? "me" : "");

        tarvo::QzPushActionAckMessage ack;
        ack.id = message.id;
        ack.appId = "app1";
        ack.messageTs = container.metaInfo.messageTs;
        m_client->sendAction(6, emulator::encodeStruct(ack), "k" + std::to_string(n));
        ++n;
    }
    // No answer to the acks is read, so their arrival has to be awaited in the server's state.
    ASSERT_TRUE(m_server->waitFor([&] { return device().acked.size() == 4; }));
    EXPECT_EQ(device().acked, device().delivered);
    EXPECT_TRUE(m_server->sendMessage(DeliveryTarget::topic("sport"), "x").userIds.empty());
}

TEST_F(PushActionsTest, RegistrationExpiredNotification) {
    m_client->registerApp();
    ASSERT_TRUE(m_server->trigger("1000001", emulator::Fault::RegistrationExpired));
    const auto container = m_client->nextContainer();
    EXPECT_EQ(container.action, 9);
    EXPECT_EQ(m_client->open<tarvo::QzPushActionNotification>(container).notificationType,
              "Registration Id Expired");
}

TEST_F(PushActionsTest, UnusableStanzasAreRecorded) {
    struct Case {
        const char* stanza;
        const char* why;
    } cases[] = {
        {"<message id='z1' type='push' s='1'/>", "message without s"},
        {"<message id='z2' type='push' s='1'><s>QUJD</s></message>", "container does not decode"},
    };
    for (const auto& c : cases) {
        m_client->sendRaw(c.stanza);
        ASSERT_TRUE(m_server->waitFor([&] {
            // Looks only at the newest error, so neighbouring cases need different reasons; with
            // equal ones the second would pass on the first one's entry.
            const auto record = m_server->lastConnectionOf("1000001");
            return record && !record->actionErrors.empty() && record->actionErrors.back() == c.why;
        })) << c.why;
    }
    // An encrypted action before any registration secret exists.
    tarvo::QzPushActionSubscription request;
    request.id = "s1";
    request.appId = "app1";
    request.topic = "t";
    // A made-up key of valid length lets sendAction() encrypt, while the server has no secret for
    // this device to decrypt with.
    m_client->regSecret = emulator::toBase64(std::string(16, 'k'));
    m_client->sendAction(3, emulator::encodeStruct(request), "z3");
    EXPECT_TRUE(m_server->waitFor([&] {
        // The cases above have already left an entry, so back() has something to return even
        // before the new error arrives.
        return m_server->lastConnectionOf("1000001")->actionErrors.back() == "action body does not decrypt";
    }));
}

}  // namespace
