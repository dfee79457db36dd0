// The stream client and the push session of this build against an emulator
// in another process (the Linux build's, on loopback): remote_emulator.sh
// starts it with two known devices and passes where it listens through the
// environment. Messages and faults are asked for through its sender API.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/easy_curl.h"
#include "push/transfer_options.h"
#include "support/io_wait.h"
#include "support/recording_handler.h"
#include "tarvo/push.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace {

using testsupport::kPatience;

// The devices of the emulator's state file (remote_emulator.sh).
const char kStreamUser[] = "1000001";
const char kSessionUser[] = "1000002";
const char kToken[] = "0123456789abcdef0123456789abcdef";
const char kSecurity[] = "c2Vzc2lvbi1zZWNyZXQtMTI=";
const char kSessionRegId[] = "regwindowssession";
const char kRegSecret[] = "MDEyMzQ1Njc4OWFiY2RlZg==";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A POST of `body` to the emulator's sender API; the reply body, or the
// empty text when the exchange failed or was refused.
std::string senderApi(const std::string& path, const std::string& body) {
    tarvo::EasyCurl http;
    std::string reply;
    http.setWriteFunction(tarvo::CurlStringWriter(&reply));
    const int code = http.post(environment("TARVO_REMOTE_API") + path, body, std::chrono::seconds(30));
    if (code != 0 || http.responseCode() != 200) {
        ADD_FAILURE() << "POST " << path << ": code " << code << ", status " << http.responseCode() << ": "
                      << reply;
        return "";
    }
    return reply;
}

// The messageId of a sender API reply that delivered to `user`.
std::string sendTo(const std::string& user, const std::string& payload) {
    const std::string reply =
        senderApi("/v1/messages", "{\"userId\":\"" + user + "\",\"payload\":\"" + payload + "\"}");
    std::smatch match;
    if (!std::regex_search(reply, match, std::regex("\"messageId\":\"([^\"]+)\"")) ||
        reply.find("\"deliveredTo\":[\"" + user + "\"]") == std::string::npos) {
        ADD_FAILURE() << "not delivered: " << reply;
        return "";
    }
    return match[1];
}

void fault(const std::string& user, const std::string& name) {
    senderApi("/v1/devices/" + user + "/faults", "{\"fault\":\"" + name + "\"}");
}

std::string describe(const std::vector<testsupport::Event>& events) {
    std::string text;
    for (const auto& e : events)
        text += e.name + " " + std::to_string(e.a) + " " + std::to_string(e.b) + " " + e.text + "\n";
    return text;
}

class RemoteEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (environment("TARVO_REMOTE_PUSH_PORT").empty())
            GTEST_SKIP() << "no emulator named (run through remote_emulator.sh)";
        tarvo::PushSettings settings;
        settings.m_pushServerHost = "127.0.0.1";
        settings.m_pushServerPort = environment("TARVO_REMOTE_PUSH_PORT");
        settings.m_resolverHost = environment("TARVO_REMOTE_RESOLVER");
        settings.m_registrationHost = environment("TARVO_REMOTE_REGISTRATION");
        settings.m_caBundle = environment("TARVO_REMOTE_CA_BUNDLE");
        settings.m_reconnectUnitMs = 20;
        tarvo::setPushSettings(settings);
    }
    void TearDown() override { tarvo::setPushSettings(tarvo::PushSettings()); }
};

// Records what the stream client reports; waits are bounded.
class StreamRecorder : public xmpp::ConnectionListener, public xmpp::MessageHandler {
public:
    void onConnect() override {
        add([&] { ++m_connects; });
    }
    void onDisconnect(const boost::system::error_code& error) override {
        add([&] { m_losses.push_back(error.value()); });
    }
    bool handleMessage(xmpp::Message* message) override {
        const std::string id = message->m_id;
        add([&] { m_messages.push_back(id); });
        return true;
    }
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, condition);
    }

    int m_connects = 0;
    std::vector<int> m_losses;
    std::vector<std::string> m_messages;

private:
    void add(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

TEST_F(RemoteEmulator, StreamClientLogsInGetsAMessageAndHearsTheServerEndTheStream) {
    const tarvo::PushSettings settings = tarvo::pushSettings();
    xmpp::ClientConfig config;
    tarvo::applyStreamSettings(settings, config);
    config.jid.setUsername(kStreamUser);
    config.jid.setResource("pcWin01");
    config.host = "127.0.0.1";
    config.port = settings.m_pushServerPort;
    config.model = settings.m_model;
    config.token = kToken;
    config.security = kSecurity;
    config.clientAttrs = "sdk_ver:1.0";
    config.cloudAttrs = "sdk_ver:1,app_ver:2.3.4,dev_id:windows-stream,appid:2882303761517";
    StreamRecorder recorder;
    auto client = std::make_shared<xmpp::Client>(std::move(config));
    client->setConnectionListener(&recorder);
    client->setMessageHandler(&recorder);

    bool connected = false;
    ASSERT_TRUE(testsupport::onIoThread([&] { connected = client->connect(); }));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.m_connects == 1; }));

    const std::string id = sendTo(kStreamUser, "to-the-stream");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.m_messages.size() == 1; }));
    EXPECT_FALSE(recorder.m_messages[0].empty());

    // The server's stream error ends the stream: one loss, no second login.
    fault(kStreamUser, "stream-error");
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.m_losses.size() == 1; }));
    EXPECT_EQ(recorder.m_connects, 1);
    client->disconnect(xmpp::DisconnectStopped);
    EXPECT_TRUE(testsupport::drainIo());
    client.reset();
}

tarvo::PushAppInfo appOf(const std::string& deviceId) {
    tarvo::PushAppInfo app;
    app.m_appVersion = "2.3.4";
    app.m_packageName = "com.example.windows";
    app.m_appId = "2882303761517";
    app.m_appToken = "5601751712345";
    app.m_deviceId = deviceId;
    app.m_model = "pc";
    return app;
}

TEST_F(RemoteEmulator, SessionGetsADecryptedMessageAndLogsInAgainAfterTheServerCloses) {
    const tarvo::PushAppInfo app = appOf("windows-session");
    tarvo::PushLoginInfo login;
    login.m_userId = kSessionUser;
    login.m_token = kToken;
    login.m_security = kSecurity;
    login.m_resource = "pcWin02";
    tarvo::PushRegInfo reg;
    reg.m_regId = kSessionRegId;
    reg.m_regSecret = kRegSecret;

    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    client->login(app, login, reg);
    const testsupport::Event first = handler.waitFor("connection", 1);
    ASSERT_EQ(first.name, "connection");
    ASSERT_EQ(first.a, 1) << first.text;

    // Sealed by the Linux emulator, opened by this build's crypto.
    const std::string id = sendTo(kSessionUser, "from-the-emulator");
    const testsupport::Event message = handler.waitFor("message", 1);
    ASSERT_EQ(message.name, "message");
    EXPECT_EQ(message.message.m_messageId, id);
    EXPECT_EQ(message.message.m_payload, "from-the-emulator");

    // The server closes the socket: a transport loss; the host's next login
    // comes in after the reconnect delay.
    fault(kSessionUser, "close");
    const testsupport::Event lost = handler.waitFor("connection", 2);
    ASSERT_EQ(lost.name, "connection");
    EXPECT_EQ(lost.a, 0);
    EXPECT_EQ(lost.b, tarvo::NetworkError) << lost.text;
    client->login(app, login, reg);
    const testsupport::Event again = handler.waitFor("connection", 3);
    ASSERT_EQ(again.name, "connection") << describe(handler.events());
    EXPECT_EQ(again.a, 1) << again.text;
    const std::string second = sendTo(kSessionUser, "after-the-close");
    EXPECT_EQ(handler.waitFor("message", 2).message.m_payload, "after-the-close");
    EXPECT_FALSE(second.empty());

    client->setHandler(nullptr);
    client->logout();
    tarvo::destroyPushClient(&client);
    EXPECT_TRUE(testsupport::drainIo());
}

// A new device: registration over HTTPS by host name (WinHTTP checking the
// emulator's certificate against its CA bundle), then the actions this build
// encodes (app registration, a topic) as the Linux emulator reads them.
TEST_F(RemoteEmulator, SessionRegistersDeviceAndAppSubscribesAndGetsATopicMessage) {
    const tarvo::PushAppInfo app = appOf("windows-new-device");
    testsupport::RecordingHandler handler;
    tarvo::PushClient* client = tarvo::createPushClient();
    client->setHandler(&handler);
    client->registerDevice(app);
    const testsupport::Event registered = handler.waitFor("registerDevice", 1);
    ASSERT_EQ(registered.name, "registerDevice");
    ASSERT_EQ(registered.a, 0) << registered.text;
    ASSERT_FALSE(registered.login.empty());

    client->login(app, registered.login, tarvo::PushRegInfo());
    const testsupport::Event connected = handler.waitFor("connection", 1);
    ASSERT_EQ(connected.a, 1) << describe(handler.events());
    client->registerApp(nullptr);
    const testsupport::Event appRegistered = handler.waitFor("registerApp", 1);
    ASSERT_EQ(appRegistered.a, 0) << describe(handler.events());
    EXPECT_FALSE(appRegistered.reg.empty());
    client->subscribe("windows-news", "");
    const testsupport::Event subscribed = handler.waitFor("subscribe", 1);
    ASSERT_EQ(subscribed.a, 0) << describe(handler.events());
    EXPECT_EQ(subscribed.text, "windows-news");

    const std::string reply =
        senderApi("/v1/messages", "{\"topic\":\"windows-news\",\"payload\":\"to-the-topic\"}");
    EXPECT_NE(reply.find("\"deliveredTo\":[\"" + registered.login.m_userId + "\"]"), std::string::npos)
        << reply;
    const testsupport::Event message = handler.waitFor("message", 1);
    ASSERT_EQ(message.name, "message");
    EXPECT_EQ(message.message.m_topic, "windows-news");
    EXPECT_EQ(message.message.m_payload, "to-the-topic");

    client->setHandler(nullptr);
    client->logout();
    tarvo::destroyPushClient(&client);
    EXPECT_TRUE(testsupport::drainIo());
}

}  // namespace
