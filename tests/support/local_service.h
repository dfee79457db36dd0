// Test support: the emulator's three services on loopback with the library's
// settings pointed at them, and a PushHandler that records every callback.
#ifndef TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H
#define TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "emulator/registration_service.h"
#include "emulator/resolver_service.h"
#include "http/server_resolver.h"
#include "support/io_wait.h"
#include "tarvo/push.h"

namespace testsupport {

// Registration (HTTPS), resolver (HTTP) and push server (TCP) on 127.0.0.1,
// with the settings of the library pointing at them and the timers short.
// The resolver lists the push server under the default host's name, so a
// failure counts as a failure on the default server.
class LocalService {
public:
    LocalService()
        : m_caFile(tempPath("ca")),
          m_registration(m_registry, registrationOptions(m_caFile)),
          m_resolver(std::vector<std::string>()),
          m_push(m_registry) {
        // Loopback requests never go through a proxy the environment names.
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        m_registration.start();
        m_resolver.start();
        m_resolver.setPushServers({"127.0.0.1:" + std::to_string(m_push.port())});
        tarvo::PushSettings settings;
        settings.m_registrationHost = m_registration.host();
        settings.m_caBundle = m_caFile;
        settings.m_resolverHost = m_resolver.host();
        settings.m_pushServerHost = "127.0.0.1";
        settings.m_pushServerPort = std::to_string(m_push.port());
        settings.m_reconnectUnitMs = 20;
        settings.m_httpTimeoutMs = 3000;
        settings.m_keepAliveMs = 60000;
        tarvo::setPushSettings(settings);
        tarvo::ServerResolver::instance().reset();
    }
    ~LocalService() {
        m_push.stop();
        m_resolver.stop();
        m_registration.stop();
        std::remove(m_caFile.c_str());
        tarvo::setPushSettings(tarvo::PushSettings());
    }

    // Applies a change to the settings in force.
    static void tune(const std::function<void(tarvo::PushSettings&)>& change) {
        tarvo::PushSettings s = tarvo::pushSettings();
        change(s);
        tarvo::setPushSettings(s);
    }

    emulator::DeviceRegistry& registry() { return m_registry; }
    emulator::RegistrationService& registration() { return m_registration; }
    emulator::ResolverService& resolver() { return m_resolver; }
    emulator::PushServer& push() { return m_push; }

    static tarvo::PushAppInfo app(const std::string& deviceId = "device-1") {
        tarvo::PushAppInfo app;
        app.m_appVersion = "2.3.4";
        app.m_packageName = "com.example.app";
        app.m_appId = "2882303761517";
        app.m_appToken = "5601751712345";
        app.m_deviceId = deviceId;
        app.m_model = "pc";
        return app;
    }

private:
    static std::string tempPath(const char* what) {
        return "/tmp/tarvo-test-" + std::string(what) + "-" + std::to_string(::getpid()) + ".pem";
    }
    static emulator::RegistrationService::Options registrationOptions(const std::string& caFile) {
        emulator::RegistrationService::Options options;
        options.caFile = caFile;
        return options;
    }

    std::string m_caFile;
    emulator::DeviceRegistry m_registry;
    emulator::RegistrationService m_registration;
    emulator::ResolverService m_resolver;
    emulator::PushServer m_push;
};

// One recorded callback: its name, numbers and texts.
struct Event {
    Event() = default;
    Event(std::string n, int first, int second, int c, std::string t)
        : name(std::move(n)), a(first), b(second), code(c), text(std::move(t)) {}
    std::string name;
    int a = 0;  // result, or connected for onConnectionChanged
    int b = 0;  // the second number (result of onConnectionChanged, error code otherwise)
    int code = 0;
    std::string text;  // topic, alias, payload or error text
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
    tarvo::TarvoMessage message;
};

// Records every callback; tests wait for the n-th event of a name.
class RecordingHandler : public tarvo::PushHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError& error,
                          const tarvo::PushLoginInfo& info) override {
        Event e{"registerDevice", result, error.m_code, error.m_code, error.m_message};
        e.login = info;
        add(e);
    }
    void onConnectionChanged(int connected, int result, const tarvo::PushError& error) override {
        if (m_onConnection) m_onConnection(connected);
        add(Event{"connection", connected, result, error.m_code, error.m_message});
    }
    void onRegisterApp(int result, const tarvo::PushError& error, const tarvo::PushRegInfo& reg) override {
        Event e{"registerApp", result, error.m_code, error.m_code, error.m_message};
        e.reg = reg;
        add(e);
    }
    void onUnregisterApp(int result, const tarvo::PushError& error) override {
        add(Event{"unregisterApp", result, error.m_code, error.m_code, error.m_message});
    }
    void onMessage(const tarvo::TarvoMessage& message) override {
        Event e{"message", message.m_messageType, 0, 0, message.m_payload};
        e.message = message;
        add(e);
    }
    void onSubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        add(Event{"subscribe", result, error.m_code, error.m_code, topic});
    }
    void onUnsubscribe(int result, const tarvo::PushError& error, const std::string& topic) override {
        add(Event{"unsubscribe", result, error.m_code, error.m_code, topic});
    }
    void onSetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        add(Event{"setAlias", result, error.m_code, error.m_code, alias});
    }
    void onUnsetAlias(int result, const tarvo::PushError& error, const std::string& alias) override {
        add(Event{"unsetAlias", result, error.m_code, error.m_code, alias});
    }

    // Waits until `count` events of `name` have arrived and returns the last
    // of them; a default Event (empty name) when the wait timed out.
    Event waitFor(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds limit = kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Event found;
        m_cv.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const Event& e : m_events) {
                if (e.name == name && ++seen == count) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const Event& e : m_events) n += e.name == name;
        return n;
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Called on the I/O thread inside onConnectionChanged (before recording).
    std::function<void(int connected)> m_onConnection;

private:
    void add(const Event& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H
