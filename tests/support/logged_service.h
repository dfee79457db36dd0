// Test support: the local push service with its event log
// kept in memory and the library's settings pointed at it, and a library
// client brought up to a logged-in device with its app registered.
#ifndef TARVO_TESTS_SUPPORT_LOGGED_SERVICE_H
#define TARVO_TESTS_SUPPORT_LOGGED_SERVICE_H

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/local_service.h"
#include "http/server_resolver.h"
#include "support/local_service.h"

namespace clitest {

// Started by the constructor; stop() (or the destructor) stops it and puts
// the library's settings back. Read written() only after stop(): the
// service's threads write the log until then.
class LoggedService {
public:
    LoggedService() : m_log(&m_written), m_service(withLog(&m_log)) {
        m_service.start();
        m_api = m_service.api().url();
        tarvo::PushSettings settings = m_service.clientSettings();
        settings.m_reconnectUnitMs = 20;
        settings.m_httpTimeoutMs = 3000;
        tarvo::setPushSettings(settings);
        // The server list is fetched once per process; this service's is new.
        tarvo::ServerResolver::instance().reset();
    }
    ~LoggedService() { stop(); }

    void stop() {
        if (!m_service.running()) return;
        m_service.stop();
        tarvo::setPushSettings(tarvo::PushSettings());
        tarvo::ServerResolver::instance().reset();
    }
    emulator::LocalPushService& service() { return m_service; }
    std::string api() const { return m_api; }
    std::string written() const { return m_written.str(); }

    // The log's lines, each parsed.
    std::vector<emulator::JsonValue> entries() const {
        std::vector<emulator::JsonValue> out;
        std::istringstream lines(m_written.str());
        std::string line;
        while (std::getline(lines, line)) {
            emulator::JsonValue entry = emulator::JsonValue::parse(line, nullptr, false);
            EXPECT_FALSE(entry.is_discarded()) << line;
            out.push_back(entry.is_discarded() ? emulator::JsonValue() : entry);
        }
        return out;
    }

private:
    static emulator::LocalPushServiceOptions withLog(emulator::EventLog* log) {
        emulator::LocalPushServiceOptions options;
        options.log = log;
        return options;
    }

    std::ostringstream m_written;
    emulator::EventLog m_log;
    emulator::LocalPushService m_service;
    std::string m_api;
};

// registerDevice, login and registerApp through `client`, each awaited;
// `registered` and `reg` get the two results. Fails the test (false) when a
// step does not succeed.
inline bool bringUp(tarvo::PushClient* client, testsupport::RecordingHandler& handler,
                    testsupport::Event& registered, testsupport::Event& reg) {
    const tarvo::PushAppInfo app = testsupport::LocalService::app();
    client->setHandler(&handler);
    client->registerDevice(app);
    registered = handler.waitFor("registerDevice");
    EXPECT_EQ(registered.a, tarvo::Success);
    if (registered.a != tarvo::Success || registered.name.empty()) return false;
    client->login(app, registered.login, tarvo::PushRegInfo());
    const testsupport::Event connected = handler.waitFor("connection");
    EXPECT_EQ(connected.a, 1);
    if (connected.a != 1) return false;
    client->registerApp(nullptr);
    reg = handler.waitFor("registerApp");
    EXPECT_EQ(reg.a, tarvo::Success);
    return reg.a == tarvo::Success && !reg.name.empty();
}

}  // namespace clitest

#endif  // TARVO_TESTS_SUPPORT_LOGGED_SERVICE_H
