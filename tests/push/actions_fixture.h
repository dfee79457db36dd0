// Shared by the push action tests: a logged-in client against the local push
// service, the diagnostic lines it writes, and server-side stanzas built here
// with the Thrift runtime and the crypto helpers, never the session's envelope.
#ifndef TARVO_TESTS_PUSH_ACTIONS_FIXTURE_H
#define TARVO_TESTS_PUSH_ACTIONS_FIXTURE_H

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "payload/crypto.h"
#include "payload/push_types.h"
#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "support/local_service.h"
#include "support/push_container.h"

namespace actiontest {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The action IV the service and the client share by default.
inline std::string actionIv() {
    return std::string("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
}

// Binary protocol straight from the Thrift runtime.
inline std::string encode(const apache::thrift::TBase& value) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

inline bool decode(const std::string& bytes, apache::thrift::TBase& value) {
    try {
        auto buffer = std::make_shared<TMemoryBuffer>();
        buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
        TBinaryProtocol protocol(buffer);
        value.read(&protocol);
        return true;
    } catch (...) {
        return false;
    }
}

// The field ids on the wire of the structure at `path` (a chain of field ids
// of nested structures, empty for the outermost one), in wire order.
inline std::vector<int> fieldIds(const std::string& bytes, const std::vector<int>& path = {}) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    TBinaryProtocol protocol(buffer);
    std::vector<int> ids;
    std::string name;
    std::size_t depth = 0;
    protocol.readStructBegin(name);
    for (;;) {
        TType type;
        int16_t id;
        protocol.readFieldBegin(name, type, id);
        if (type == apache::thrift::protocol::T_STOP) break;
        if (depth < path.size() && id == path[depth] && type == apache::thrift::protocol::T_STRUCT) {
            protocol.readStructBegin(name);
            ++depth;
            continue;
        }
        if (depth == path.size()) ids.push_back(id);
        protocol.skip(type);
    }
    return ids;
}

using DiagnosticLog = testsupport::DiagnosticLog;

// Records like RecordingHandler and also keeps the error text of the four
// callbacks whose recorded text is the topic or alias.
class ActionHandler : public testsupport::RecordingHandler {
public:
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        keep("subscribe", error);
        RecordingHandler::onSubscribe(result, error, topic);
    }
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        keep("unsubscribe", error);
        RecordingHandler::onUnsubscribe(result, error, topic);
    }
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        keep("setAlias", error);
        RecordingHandler::onSetAlias(result, error, alias);
    }
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        keep("unsetAlias", error);
        RecordingHandler::onUnsetAlias(result, error, alias);
    }
    // The error text of the last callback of that name.
    std::string lastReason(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_reasons.rbegin(); it != m_reasons.rend(); ++it)
            if (it->first == name) return it->second;
        return std::string();
    }

private:
    void keep(const char* name, const tarvo::PushError& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons.emplace_back(name, error.m_message);
    }
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_reasons;
};

// Ends the process when a wait that only a deadlock can outlast has failed:
// the stuck library thread would otherwise keep the test from ending.
inline void exitIfStuck(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "stuck: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

// A client logged in to the local push service as a freshly registered
// device, with its application registered unless the test says otherwise.
class ActionsFixture : public ::testing::Test {
protected:
    ~ActionsFixture() override { destroyClient(); }

    void destroyClient() {
        if (m_client == nullptr) return;
        m_client->setHandler(nullptr);
        tarvo::destroyPushClient(&m_client);
        // The deletion of a destroyed client and the completions of its closed
        // connection run before the test ends.
        testsupport::drainIo();
    }

    // Registers the device and logs in; false on a failed step.
    bool connect() {
        m_client = tarvo::createPushClient();
        m_client->setHandler(&m_handler);
        m_client->registerDevice(m_app);
        const testsupport::Event registered = m_handler.waitFor("registerDevice");
        if (registered.a != tarvo::Success || registered.login.empty()) return false;
        m_login = registered.login;
        return login();
    }
    // Logs in (again) with the stored records and waits for the connection.
    bool login() {
        const std::size_t before = m_handler.count("connection");
        m_client->login(m_app, m_login, m_reg);
        const testsupport::Event connected = m_handler.waitFor("connection", before + 1);
        return connected.a == 1 && service().push().waitForLogin(user());
    }
    bool logout() {
        const std::size_t before = m_handler.count("connection");
        m_client->logout();
        return m_handler.waitFor("connection", before + 1).a == 0;
    }
    bool registerApp() {
        const std::size_t before = m_handler.count("registerApp");
        m_client->registerApp(nullptr);
        const testsupport::Event done = m_handler.waitFor("registerApp", before + 1);
        if (done.a != tarvo::Success || done.reg.empty()) return false;
        m_reg = done.reg;
        return true;
    }
    bool connectAndRegister() { return connect() && registerApp(); }

    testsupport::LocalService& service() { return m_service; }
    const std::string& user() const { return m_login.m_userId; }
    std::string fullJid() const {
        return m_login.m_userId + "@" + tarvo::pushSettings().m_serviceDomain + "/" + m_login.m_resource;
    }

    // A container as the server fills it, carrying `body` as it is.
    tarvo::QzPushActionContainer serverContainer(int action, bool encryptAction,
                                                 const std::string& body) const {
        return testsupport::actionContainer(
            {m_app.m_appId, m_app.m_packageName, m_login.m_userId, m_login.m_resource, std::string()}, action,
            false, encryptAction, body);
    }
    // `action` AES-sealed under the registration secret, in a container.
    tarvo::QzPushActionContainer sealedContainer(int action, const apache::thrift::TBase& inner) const {
        const std::string key = tarvo::base64Decode(m_reg.m_regSecret);
        return serverContainer(action, true, tarvo::aesCbcEncrypt(key, actionIv(), encode(inner)));
    }

    // The message stanza of a container: RC4 under the stanza's key made
    // from `security` (the login's when empty) when `rc4`, else plain Base64.
    std::string stanza(const tarvo::QzPushActionContainer& container, bool rc4 = true,
                       std::string security = std::string()) {
        const std::string id = "srv-t" + std::to_string(++m_stanzas);
        if (security.empty()) security = m_login.m_security;
        std::string bytes = encode(container);
        if (rc4) bytes = tarvo::rc4Transform(tarvo::base64Decode(security) + "_" + id, bytes);
        return messageStanza(id, rc4, "<s>" + tarvo::base64Encode(bytes) + "</s>");
    }
    std::string messageStanza(const std::string& id, bool encrypted, const std::string& children) const {
        return "<message to='" + fullJid() + "' from='" + tarvo::pushSettings().m_serviceDomain + "' id='" +
               id + "' type='push' chid='5' s='" + (encrypted ? "1" : "0") + "'>" + children + "</message>";
    }
    bool sendRaw(const std::string& xml) { return service().push().send(user(), xml); }

    // Waits for the first event after the first `skip` events that matches.
    testsupport::Event waitForEvent(const std::function<bool(const testsupport::Event&)>& match,
                                    std::size_t skip = 0,
                                    std::chrono::milliseconds limit = testsupport::kPatience) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::vector<testsupport::Event> events = m_handler.events();
            for (std::size_t i = skip; i < events.size(); ++i)
                if (match(events[i])) return events[i];
            if (std::chrono::steady_clock::now() > end) return testsupport::Event();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A stanza the session reports and leaves every record alone with (a
    // failed subscription result, sent plain): once its callback has come,
    // every stanza written before it has been handled.
    bool probe() {
        const std::string topic = "probe-" + std::to_string(++m_probes);
        tarvo::QzPushActionSubscriptionResult result;
        result.id = topic;
        result.__set_errorCode(1);
        result.__set_topic(topic);
        const std::size_t skip = m_handler.events().size();
        if (!sendRaw(stanza(serverContainer(tarvo::ActionType::Subscription, false, encode(result)), false)))
            return false;
        return waitForEvent(
                   [&](const testsupport::Event& e) { return e.name == "subscribe" && e.text == topic; },
                   skip)
                   .name == "subscribe";
    }
    // The events after the first `skip`, probes left out.
    std::vector<testsupport::Event> eventsSince(std::size_t skip) {
        std::vector<testsupport::Event> out;
        const std::vector<testsupport::Event> events = m_handler.events();
        for (std::size_t i = skip; i < events.size(); ++i)
            if (events[i].text.compare(0, 6, "probe-") != 0) out.push_back(events[i]);
        return out;
    }
    // The actions the server received from this device, opened by the server.
    std::vector<emulator::ReceivedAction> received() {
        const auto device = service().push().device(user());
        return device ? device->received : std::vector<emulator::ReceivedAction>();
    }
    std::size_t receivedOf(int action) {
        std::size_t n = 0;
        for (const auto& r : received()) n += r.action == action;
        return n;
    }

    DiagnosticLog m_diag;
    testsupport::LocalService m_service;
    ActionHandler m_handler;
    tarvo::PushClient* m_client = nullptr;
    tarvo::PushAppInfo m_app = testsupport::LocalService::app();
    tarvo::PushLoginInfo m_login;
    tarvo::PushRegInfo m_reg;
    int m_stanzas = 0;
    int m_probes = 0;
};

}  // namespace actiontest

#endif  // TARVO_TESTS_PUSH_ACTIONS_FIXTURE_H
