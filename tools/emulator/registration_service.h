// The emulator's device registration service: HTTPS, POST "/pass/register",
// a JSON reply with per-device credentials from the DeviceRegistry.
#ifndef TARVO_EMULATOR_REGISTRATION_SERVICE_H
#define TARVO_EMULATOR_REGISTRATION_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "emulator/device_registry.h"
#include "emulator/http_scripts.h"
#include "emulator/http_server.h"
#include "emulator/http_service.h"
#include "emulator/tls.h"

namespace emulator {

class EventLog;

// A registration service on 127.0.0.1 over HTTPS with a certificate made at
// start. A POST of the registration form to "/pass/register" registers the
// device and answers {"code":0,"data":{"userId","token","ssecurity"}}; any
// other method or path gets 404. Tests script the next replies (one script
// per request, in order; without one the normal reply is sent; a closed
// connection or a scripted error registers nothing) and read the
// counters. All operations are safe from any thread; requests are served on
// the service's own I/O thread. The registry must outlive the service.
class RegistrationService {
public:
    // The longest value (decoded) of one form field it takes: real ids,
    // tokens and names are far shorter. A longer one is answered
    // {"code":400,"description":...} and nothing is stored.
    static constexpr std::size_t kMaxFieldBytes = 4096;

    // One scripted reply. `code` non-zero answers {"code":code} plus
    // "description" when set, and registers nothing. `body`, when set, is
    // sent as it is instead of any JSON (an HTML page, a reply of the wrong
    // shape).
    struct Script : HttpScript {
        int code = 0;
        std::optional<std::string> description;
    };

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free port
        // Where the certificate PEM is written at start (the CA bundle a
        // client needs); empty writes nothing.
        std::string caFile;
        // A host name the certificate is also made for (empty: none).
        std::string certificateName;
        // Each request is written here as "registration.request" (not
        // owned; must outlive the service; null: none).
        EventLog* log = nullptr;
    };

    explicit RegistrationService(DeviceRegistry& registry);
    RegistrationService(DeviceRegistry& registry, Options options);
    ~RegistrationService();

    // Makes the certificate, writes it to Options::caFile, starts listening
    // and returns the port. Throws std::runtime_error on failure,
    // std::logic_error while running. Restartable after stop().
    std::uint16_t start();
    void stop();

    std::uint16_t port() const;
    // "127.0.0.1:<port>", the registration host setting for a client.
    std::string host() const;
    // The certificate PEM a client must trust (empty before start).
    std::string caPem() const;

    void script(const Script& reply);
    void clearScripts();

    // Requests received (any method or path) and the last of them.
    std::size_t requestCount() const;
    HttpRequestInfo lastRequest() const;

private:
    HttpReply handle(const HttpRequestInfo& request);

    DeviceRegistry& m_registry;
    Options m_options;
    mutable std::mutex m_mutex;  // guards m_identity
    ScriptedRequests<Script> m_requests;
    TlsIdentity m_identity;
    HttpListener m_listener;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_REGISTRATION_SERVICE_H
