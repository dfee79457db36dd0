// Test support: the emulator's three services on loopback with the library's
// settings pointed at them, and a PushHandler that records every callback.
#ifndef TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H
#define TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/local_service.h"
#include "http/server_resolver.h"
#include "support/io_wait.h"
#include "tarvo/push.h"

namespace testsupport {

// The emulator's services (emulator::LocalPushService: registration over
// HTTPS, resolver over HTTP, push server over TCP, sender API) on 127.0.0.1,
// with the settings of the library pointing at them and the timers short
// (or as `timers` sets them). The resolver lists the push server under the
// default host's name, so a failure counts as a failure on the default
// server. The destructor stops the services and restores the built-in
// settings. Tests and benchmarks share it.
class LocalService {
public:
    using Tuning = std::function<void(tarvo::PushSettings&)>;

    LocalService() : LocalService(&testTimers) {}
    explicit LocalService(const Tuning& timers) : m_service(serviceOptions()) {
        // Loopback requests never go through a proxy the environment names.
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        m_service.start();
        tarvo::PushSettings settings = m_service.clientSettings();
        timers(settings);
        tarvo::setPushSettings(settings);
        tarvo::ServerResolver::instance().reset();
    }
    ~LocalService() {
        m_service.stop();
        tarvo::setPushSettings(tarvo::PushSettings());
    }
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // The timers of a test: reconnects within milliseconds, transfers that
    // end in seconds, no keep-alive ping inside a test's span.
    static void testTimers(tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 20;
        s.m_httpTimeoutMs = 3000;
        s.m_keepAliveMs = 60000;
    }

    // Applies a change to the settings in force.
    static void tune(const Tuning& change) {
        tarvo::PushSettings s = tarvo::pushSettings();
        change(s);
        tarvo::setPushSettings(s);
    }

    emulator::LocalPushService& service() { return m_service; }
    emulator::DeviceRegistry& registry() { return m_service.registry(); }
    emulator::RegistrationService& registration() { return m_service.registration(); }
    emulator::ResolverService& resolver() { return m_service.resolver(); }
    emulator::PushServer& push() { return m_service.push(); }
    const std::string& caFile() const { return m_service.caFile(); }

    static tarvo::PushAppInfo app(const std::string& deviceId = "device-1",
                                  const std::string& packageName = "com.example.app") {
        tarvo::PushAppInfo app;
        app.m_appVersion = "2.3.4";
        app.m_packageName = packageName;
        app.m_appId = "2882303761517";
        app.m_appToken = "5601751712345";
        app.m_deviceId = deviceId;
        app.m_model = "pc";
        return app;
    }

private:
    static emulator::LocalPushServiceOptions serviceOptions() {
        emulator::LocalPushServiceOptions options;
        options.events = false;
        return options;
    }

    emulator::LocalPushService m_service;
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
