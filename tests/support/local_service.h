// Test support: the emulator's services on loopback with the library's
// settings pointed at them (and, from recording_handler.h, the handlers).
#ifndef TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H
#define TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "emulator/local_service.h"
#include "http/server_resolver.h"
#include "support/recording_handler.h"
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
        // Tests that need the service's redelivery turn it on
        // (push().setRedeliver): the fault suite counts what the default
        // mode hands over twice.
        options.redeliver = false;
        return options;
    }

    emulator::LocalPushService m_service;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_LOCAL_SERVICE_H
