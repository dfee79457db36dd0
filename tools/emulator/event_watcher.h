// Turns what the emulator's services record (devices, connections, requests)
// into events of the structured log as they change.
#ifndef TARVO_EMULATOR_EVENT_WATCHER_H
#define TARVO_EMULATOR_EVENT_WATCHER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "emulator/registration_service.h"
#include "emulator/resolver_service.h"

namespace emulator {

class EventLog;

// A thread that compares the services' snapshots every `period` and writes
// one event per difference: device registered, registration and resolver
// requests, connection accepted/closed, login attempt/accepted, app
// (un)registered, topic and alias changes, actions received, messages
// delivered and acknowledged. Only connections still open are re-read, so
// the cost follows the live traffic. The services and the log must outlive
// it; start/stop from one thread.
class EventWatcher {
public:
    EventWatcher(EventLog& log, DeviceRegistry& registry, RegistrationService& registration,
                 ResolverService& resolver, PushServer& push,
                 std::chrono::milliseconds period = std::chrono::milliseconds(50));
    ~EventWatcher();
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    void start();
    // Writes what changed since the last look, then ends the thread.
    void stop();
    // One comparison now (the thread calls it; tests may too when stopped).
    void poll();

private:
    void pollConnections();
    void pollDevices();

    EventLog& m_log;
    DeviceRegistry& m_registry;
    RegistrationService& m_registration;
    ResolverService& m_resolver;
    PushServer& m_push;
    const std::chrono::milliseconds m_period;

    std::set<std::string> m_knownUsers;
    std::size_t m_registrationRequests = 0;
    std::size_t m_resolverRequests = 0;
    int m_nextConnection = 1;
    std::map<int, ConnectionRecord> m_openConnections;  // the last look at each
    std::map<std::string, DeviceState> m_devices;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_EVENT_WATCHER_H
