// The emulator's registration service: routing, scripting and the JSON reply.
#include "emulator/registration_service.h"

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "emulator/event_log.h"
#include "emulator/host_text.h"
#include "emulator/http_service.h"
#include "emulator/json_text.h"

namespace emulator {
namespace {

// Without a '?' find() returns npos and substr() keeps the whole target; "/pass/register?x=1"
// gives "/pass/register".
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The name of a field whose value is past the bound, if any.
std::optional<std::string> overlongField(const std::map<std::string, std::string>& form) {
    for (const auto& field : form)
        if (field.second.size() > RegistrationService::kMaxFieldBytes) return field.first;
    return std::nullopt;
}

}  // namespace

RegistrationService::RegistrationService(DeviceRegistry& registry)
    : RegistrationService(registry, Options()) {}

RegistrationService::RegistrationService(DeviceRegistry& registry, Options options)
    : m_registry(registry), m_options(std::move(options)) {}

RegistrationService::~RegistrationService() { stop(); }

std::uint16_t RegistrationService::start() {
    m_listener.checkStopped();
    TlsIdentity identity = makeSelfSignedIdentity(m_options.address, m_options.certificateName);
    if (!m_options.caFile.empty()) {
        std::ofstream out(m_options.caFile, std::ios::binary | std::ios::trunc);
        out << identity.certificatePem;
        out.close();
        if (!out) throw std::runtime_error("cannot write the CA file " + m_options.caFile);
    }
    const std::uint16_t port =
        m_listener.start([this](const HttpRequestInfo& request) { return handle(request); }, &identity,
                         m_options.address, m_options.port);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = std::move(identity);
    return port;
}

void RegistrationService::stop() { m_listener.stop(); }

std::uint16_t RegistrationService::port() const { return m_listener.port(); }

std::string RegistrationService::host() const { return hostWithPort(m_options.address, port()); }

std::string RegistrationService::caPem() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // stop() does not clear the identity, so the PEM stays readable after it until the next
    // start() replaces it.
    return m_identity.certificatePem;
}

void RegistrationService::script(const Script& reply) { m_requests.push(reply); }

void RegistrationService::clearScripts() { m_requests.clear(); }

std::size_t RegistrationService::requestCount() const { return m_requests.count(); }

HttpRequestInfo RegistrationService::lastRequest() const { return m_requests.last(); }

HttpReply RegistrationService::handle(const HttpRequestInfo& request) {
    const Script script = m_requests.take(request);
    if (m_options.log) {
        JsonValue fields = JsonValue::object();
        fields["method"] = request.method;
        fields["path"] = pathOf(request.target);
        fields["requests"] = static_cast<std::uint64_t>(m_requests.count());
        m_options.log->write("registration.request", fields);
    }
    HttpReply reply;
    if (const auto decided = scriptedReply(script, reply)) return *decided;
    if (request.method != "POST" || pathOf(request.target) != "/pass/register") return notFound(reply);

    const auto form = parseForm(request.body);
    JsonValue root = JsonValue::object();
    if (script.code != 0) {
        root["code"] = script.code;
        if (script.description) root["description"] = *script.description;
    } else if (const auto overlong = overlongField(form)) {
        root["code"] = 400;
        root["description"] =
            "field '" + *overlong + "' is longer than " + std::to_string(kMaxFieldBytes) + " bytes";
    } else {
        const DeviceRecord record = m_registry.registerDevice(form);
        root["code"] = 0;
        JsonValue& data = root["data"];
        data["userId"] = record.userId;
        data["token"] = record.token;
        data["ssecurity"] = record.security;
    }
    reply.body = jsonLine(root);
    return reply;
}

}  // namespace emulator
