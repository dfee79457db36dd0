// The whole local push service in one object: device registry, registration
// service, resolver, push server and sender API, all writing to one event log.
#ifndef TARVO_EMULATOR_LOCAL_SERVICE_H
#define TARVO_EMULATOR_LOCAL_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/event_log.h"
#include "emulator/json_text.h"
#include "emulator/push_server.h"
#include "emulator/registration_service.h"
#include "emulator/resolver_service.h"
#include "emulator/sender_api.h"
#include "emulator/state_keeper.h"
#include "tarvo/push.h"

namespace emulator {

struct LocalPushServiceOptions {
    std::string address = "127.0.0.1";
    // 0: a free port.
    std::uint16_t registrationPort = 0;
    // A host name the registration service's certificate is also made for.
    std::string certificateName;
    std::uint16_t resolverPort = 0;
    std::uint16_t pushPort = 0;
    std::uint16_t apiPort = 0;
    // Where the registration service's certificate (the CA a client trusts)
    // is written; empty: a new file in the temporary folder, removed at stop.
    std::string caFile;
    // The push server answers every login with a refusal.
    bool refuseLogin = false;
    // The push server never answers a login (a host's wait for it stalls).
    bool stallLogin = false;
    // Events go here when set (not owned; must outlive the service); when
    // not, to a log of the service's own that only the sender API reads.
    EventLog* log = nullptr;
    // False: no event log at all (the sender API lists no events), for a
    // fixture that never reads one and should not pay for writing it.
    bool events = true;
    // What went unacknowledged is written again at the device's next login,
    // as the service does (PushServerOptions::redeliver).
    bool redeliver = true;
    // When set, the devices and their application registrations are read
    // from this file at start (missing: none yet) and written back to it,
    // mode 0600 and whole, after every change and at stop.
    std::string stateFile;
};

// Used by the tarvo-push-emulator executable and the CLI's demo. start()
// brings the services up in order and stop() takes them down in reverse;
// between the two the accessors are safe from any thread (the services are
// thread-safe). Runs the push server with the library settings in force at
// start (service domain, action IV).
class LocalPushService {
public:
    explicit LocalPushService(LocalPushServiceOptions options = LocalPushServiceOptions());
    ~LocalPushService();
    LocalPushService(const LocalPushService&) = delete;
    LocalPushService& operator=(const LocalPushService&) = delete;

    // Throws std::runtime_error naming the service that could not start
    // (a port in use, an unwritable CA or state file), StateFileError for a
    // state file that cannot be read or is malformed (before anything
    // listens); what had started is stopped.
    void start();
    void stop();
    bool running() const { return m_push != nullptr; }

    // The library settings of a client of this service: the defaults with
    // the hosts, ports and CA bundle pointed here.
    tarvo::PushSettings clientSettings() const;
    // {"registrationHost","caBundle","resolverHost","pushServerHost",
    //  "pushServerPort","senderApi"}: what a client or script needs.
    JsonValue describe() const;
    // Writes describe() to a file (whole, by rename); throws on failure.
    void writeDescription(const std::string& path) const;

    const std::string& caFile() const { return m_caFile; }
    DeviceRegistry& registry() { return m_registry; }
    RegistrationService& registration() { return *m_registration; }
    ResolverService& resolver() { return *m_resolver; }
    PushServer& push() { return *m_push; }
    SenderApi& api() { return *m_api; }

private:
    // What the state file keeps, as it is now.
    EmulatorState snapshot() const;
    void stateChanged();

    LocalPushServiceOptions m_options;
    std::string m_caFile;
    bool m_ownsCaFile = false;
    DeviceRegistry m_registry;
    std::unique_ptr<RegistrationService> m_registration;
    std::unique_ptr<ResolverService> m_resolver;
    std::unique_ptr<PushServer> m_push;
    std::unique_ptr<SenderApi> m_api;
    EventLog m_ownLog{nullptr};
    // Outlives the services, whose change hooks reach it.
    std::unique_ptr<StateKeeper> m_state;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_LOCAL_SERVICE_H
