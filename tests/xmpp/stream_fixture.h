// Shared fixture of the stream client tests: an emulator push server on
// loopback, one provisioned device, a listener that records what the client
// reports, and a capture of diagnostic lines.
#ifndef TARVO_TESTS_XMPP_STREAM_FIXTURE_H
#define TARVO_TESTS_XMPP_STREAM_FIXTURE_H

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "payload/crypto.h"
#include "push/transfer_options.h"
#include "support/diagnostic_log.h"
#include "support/io_wait.h"
#include "tarvo/push.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace streamtest {

const char kDomain[] = "push.tarvo.invalid";
const char kUser[] = "1000001";
const char kResource[] = "pcAbCdE";
const char kFullJid[] = "1000001@push.tarvo.invalid/pcAbCdE";
const char kToken[] = "tok123";
const char kSecurity[] = "c2VjcmV0LWtleS0xMjM0NQ==";
const char kStreamsNs[] = "urn:ietf:params:xml:ns:xmpp-streams";

constexpr std::chrono::seconds kWait(5);

// One onDisconnect as the listener heard it, with the reason the client held
// at that moment (the push session reads it the same way).
struct Loss {
    int code = 0;
    int reason = -1;
};

// Records onConnect, onDisconnect and every message; waits are bounded.
class Recorder : public xmpp::ConnectionListener, public xmpp::MessageHandler {
public:
    void onConnect() override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connects;
            hook = m_onConnect;
        }
        if (hook) hook();
        m_cv.notify_all();
    }
    void onDisconnect(const boost::system::error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_losses.push_back(Loss{error.value(), m_client ? m_client->disconnectReason() : -1});
        m_cv.notify_all();
    }
    bool handleMessage(xmpp::Message* message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message->m_id);
        m_mseqs.push_back(message->m_mseq);
        m_cv.notify_all();
        return true;
    }

    // Bounded wait for a condition over the recorded state (called locked).
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, condition);
    }
    bool waitConnects(int n) {
        return waitUntil([&] { return m_connects >= n; });
    }
    bool waitLosses(std::size_t n, std::chrono::milliseconds limit = kWait) {
        return waitUntil([&] { return m_losses.size() >= n; }, limit);
    }
    bool waitMessages(std::size_t n) {
        return waitUntil([&] { return m_messages.size() >= n; });
    }
    int connects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connects;
    }
    std::vector<Loss> losses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<std::int64_t> mseqs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mseqs;
    }

    // Set before connect(); read inside the callbacks.
    xmpp::Client* m_client = nullptr;
    std::function<void()> m_onConnect;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_connects = 0;
    std::vector<Loss> m_losses;
    std::vector<std::string> m_messages;
    std::vector<std::int64_t> m_mseqs;
};

using DiagCapture = testsupport::DiagnosticLog;

using testsupport::onIoThread;

// Settings for the tests: the default domain, a keep-alive that stays out of
// the way unless a test shortens it. OpenSSL is brought up here, before the
// first use of the I/O service: its exit-time cleanup then runs after the I/O
// thread was joined, and the per-thread state of that thread is released.
inline bool applySettings(std::int64_t keepAliveMs) {
    tarvo::sha1Digest("");
    tarvo::PushSettings settings;
    settings.m_serviceDomain = kDomain;
    settings.m_keepAliveMs = keepAliveMs;
    tarvo::setPushSettings(settings);
    return true;
}

class StreamTest : public ::testing::Test {
protected:
    explicit StreamTest(std::int64_t keepAliveMs = 60000)
        : m_settingsApplied(applySettings(keepAliveMs)), m_server(m_registry) {
        m_registry.add({kUser, kToken, kSecurity, "dev1", "app1", "", "", "", "pc"});
    }
    ~StreamTest() override {
        if (m_client) {
            m_client->disconnect(xmpp::DisconnectStopped);
            m_client.reset();
        }
        m_server.stop();
        tarvo::setPushSettings(tarvo::PushSettings());
    }

    // A client of the fixture's device and server, configured from the
    // settings in force as the push session does, then changed by `adjust`.
    std::shared_ptr<xmpp::Client> makeClient(const std::function<void(xmpp::ClientConfig&)>& adjust = {}) {
        const tarvo::PushSettings settings = tarvo::pushSettings();
        xmpp::ClientConfig config;
        tarvo::applyStreamSettings(settings, config);
        config.jid.setUsername(kUser);
        config.jid.setResource(kResource);
        config.host = "127.0.0.1";
        config.port = std::to_string(m_server.port());
        config.model = settings.m_model;
        config.token = kToken;
        config.security = kSecurity;
        config.clientAttrs = "sdk_ver:1.0";
        config.cloudAttrs = "sdk_ver:1,app_ver:1.0,dev_id:dev1,appid:app1";
        if (adjust) adjust(config);
        auto client = std::make_shared<xmpp::Client>(std::move(config));
        client->setConnectionListener(&m_recorder);
        client->setMessageHandler(&m_recorder);
        m_recorder.m_client = client.get();
        return client;
    }

    // Makes the fixture's client and connects it from the I/O thread, as the
    // push session does.
    void start(const emulator::PushScript& script = emulator::PushScript()) {
        m_server.scriptNextConnection(script);
        m_client = makeClient();
        bool connected = false;
        ASSERT_TRUE(onIoThread([&] { connected = m_client->connect(); }));
        ASSERT_TRUE(connected);
    }
    void startAndLogin(const emulator::PushScript& script = emulator::PushScript()) {
        start(script);
        ASSERT_TRUE(m_recorder.waitConnects(1));
    }

    // The record of the first (only) connection, once `condition` holds.
    emulator::ConnectionRecord serverSees(
        const std::function<bool(const emulator::ConnectionRecord&)>& condition) {
        emulator::ConnectionRecord record;
        m_server.waitFor(
            [&] {
                auto r = m_server.connection(1);
                if (r) record = *r;
                return r && condition(*r);
            },
            kWait);
        return record;
    }

    bool m_settingsApplied;
    DiagCapture m_diag;
    Recorder m_recorder;
    emulator::DeviceRegistry m_registry;
    emulator::PushServer m_server;
    std::shared_ptr<xmpp::Client> m_client;
};

}  // namespace streamtest

#endif  // TARVO_TESTS_XMPP_STREAM_FIXTURE_H
