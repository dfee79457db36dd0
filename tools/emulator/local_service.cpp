// Start, stop and description of the bundled local push service.
#include "emulator/local_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "emulator/host_text.h"

namespace emulator {
namespace {

// Makes the temporary CA file's name distinct, so that several services on one machine do not
// share a file. The range 0 to 35 covers exactly the 36 characters of the alphabet.
std::string randomSuffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 35);
    static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 12; ++i) out.push_back(alphabet[digit(device)]);
    return out;
}

std::string hostPort(const std::string& address, std::uint16_t port) { return hostWithPort(address, port); }

// Where a service failed to listen, for its error text.
std::string listenFailure(const char* service, const std::string& address, std::uint16_t port,
                          const std::exception& e) {
    return std::string(service) + ": cannot listen on " +
           (port == 0 ? address + " (a free port)" : hostPort(address, port)) + ": " + e.what();
}

}  // namespace

LocalPushService::LocalPushService(LocalPushServiceOptions options) : m_options(std::move(options)) {}

LocalPushService::~LocalPushService() { stop(); }

void LocalPushService::start() {
    if (running()) throw std::logic_error("the local push service is already running");
    m_caFile = m_options.caFile;
    m_ownsCaFile = m_caFile.empty();
    if (m_ownsCaFile) {
        m_caFile =
            (std::filesystem::temp_directory_path() / ("tarvo-push-emulator-ca-" + randomSuffix() + ".pem"))
                .string();
    }
    const std::string& address = m_options.address;
    EventLog* log = !m_options.events ? nullptr : m_options.log ? m_options.log : &m_ownLog;
    m_registry.setEventLog(log);
    EmulatorState saved;
    if (!m_options.stateFile.empty()) {
        const StateFile file(m_options.stateFile);
        saved = file.load();
        for (const DeviceRecord& record : saved.devices) m_registry.add(record);
        m_state = std::make_unique<StateKeeper>(file, [this] { return snapshot(); });
        m_registry.setChangeListener([this] { stateChanged(); });
    }
    try {
        RegistrationService::Options registration;
        registration.address = address;
        registration.port = m_options.registrationPort;
        registration.caFile = m_caFile;
        registration.certificateName = m_options.certificateName;
        registration.log = log;
        m_registration = std::make_unique<RegistrationService>(m_registry, registration);
        try {
            m_registration->start();
        } catch (const std::exception& e) {
            throw std::runtime_error(listenFailure("registration service", address, registration.port, e));
        }

        PushServerOptions push;
        const tarvo::PushSettings settings = tarvo::pushSettings();
        push.domain = settings.m_serviceDomain;
        push.actionIv = settings.m_actionIv;
        push.host = address;
        push.port = m_options.pushPort;
        push.log = log;
        push.onRegistrationChange = [this] { stateChanged(); };
        push.redeliver = m_options.redeliver;
        try {
            m_push = std::make_unique<PushServer>(m_registry, push);
        } catch (const std::exception& e) {
            throw std::runtime_error(listenFailure("push server", address, push.port, e));
        }
        for (const DeviceState& app : saved.apps) m_push->restoreRegistration(app);
        if (m_options.refuseLogin || m_options.stallLogin) {
            PushScript script;
            script.answer = m_options.refuseLogin ? LoginAnswer::Failure : LoginAnswer::Silence;
            script.refusal = script.answer;
            m_push->setDefaultScript(script);
        }

        m_resolver =
            std::make_unique<ResolverService>(std::vector<std::string>{hostPort(address, m_push->port())});
        m_resolver->setEventLog(log);
        try {
            m_resolver->start(address, m_options.resolverPort);
        } catch (const std::exception& e) {
            throw std::runtime_error(listenFailure("resolver", address, m_options.resolverPort, e));
        }

        m_api = std::make_unique<SenderApi>(*m_push, m_registry, log);
        try {
            m_api->start(address, m_options.apiPort);
        } catch (const std::exception& e) {
            throw std::runtime_error(listenFailure("sender API", address, m_options.apiPort, e));
        }
        if (m_state) m_state->start();
    } catch (...) {
        stop();
        throw;
    }
    if (log) {
        const JsonValue where = describe();
        auto listening = [&](const char* service, const std::string& url) {
            JsonValue fields = JsonValue::object();
            fields["service"] = service;
            fields["url"] = url;
            if (std::string(service) == "registration") fields["caBundle"] = m_caFile;
            log->write("service.listening", fields);
        };
        listening("registration",
                  "https://" + jsonString(jsonMember(where, "registrationHost")) + "/pass/register");
        listening("resolver", "http://" + jsonString(jsonMember(where, "resolverHost")) + "/gslb/");
        listening("push", "tcp://" + hostPort(address, m_push->port()));
        listening("api", m_api->url() + "/v1/");
    }
}

// Stops the services in the reverse order of start() and destroys them only when all have stopped,
// because the API refers to the push server and the state's last write reads it through
// snapshot(). A repeated call finds null pointers and does nothing.
void LocalPushService::stop() {
    if (m_api) m_api->stop();
    if (m_resolver) m_resolver->stop();
    if (m_push) m_push->stop();
    if (m_registration) m_registration->stop();
    // The last write, while the push server can still be read.
    if (m_state) m_state->stop();
    m_api.reset();
    m_resolver.reset();
    m_push.reset();
    m_registration.reset();
    // Goes last, since callbacks from the registry and the push server reach it through
    // stateChanged().
    m_state.reset();
    if (m_ownsCaFile && !m_caFile.empty()) {
        std::remove(m_caFile.c_str());
        m_ownsCaFile = false;
    }
}

EmulatorState LocalPushService::snapshot() const {
    EmulatorState state;
    state.devices = m_registry.all();
    if (m_push) state.apps = m_push->deviceSummaries();
    return state;
}

void LocalPushService::stateChanged() {
    // Null without a state file, and again after stop(), although the registry keeps its listener.
    if (m_state) m_state->changed();
}

tarvo::PushSettings LocalPushService::clientSettings() const {
    tarvo::PushSettings settings;
    // The push server stands for the whole service here: before start() and after stop() the
    // caller gets default settings.
    if (!m_push) return settings;
    settings.m_registrationHost = m_registration->host();
    settings.m_caBundle = m_caFile;
    settings.m_resolverHost = m_resolver->host();
    settings.m_pushServerHost = m_options.address;
    settings.m_pushServerPort = std::to_string(m_push->port());
    return settings;
}

JsonValue LocalPushService::describe() const {
    JsonValue out = JsonValue::object();
    if (!m_push) return out;
    out["registrationHost"] = m_registration->host();
    out["caBundle"] = m_caFile;
    out["resolverHost"] = m_resolver->host();
    out["pushServerHost"] = m_options.address;
    out["pushServerPort"] = std::to_string(m_push->port());
    out["senderApi"] = m_api->url();
    return out;
}

// Writes beside the target and then renames, so a program waiting for the file does not find it
// half written. For "info.json" the text goes to "info.json.partial" in the same directory, which
// keeps the rename within one file system.
void LocalPushService::writeDescription(const std::string& path) const {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << EventLog::line(describe()) << "\n";
        // Closed before the test because buffered text may reach the disk only now, and a full
        // disk would show up only here.
        out.close();
        if (!out) {
            // Read before std::remove(), which may change errno.
            const std::string why = std::strerror(errno);
            std::remove(partial.c_str());
            throw std::runtime_error("cannot write the info file '" + path + "': " + why);
        }
    }
    std::error_code error;
    // The overload with an error code does not throw, which leaves room to delete the partial file
    // first.
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::remove(partial.c_str());
        throw std::runtime_error("cannot write the info file '" + path + "': " + error.message());
    }
}

}  // namespace emulator
