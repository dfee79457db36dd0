// The emulator's registration service: routing, scripting and the JSON reply.
#include "emulator/registration_service.h"

#include <json/json.h>

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "emulator/event_log.h"

namespace emulator {
namespace {

std::string toJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_server) throw std::logic_error("the service is already running");
    }
    TlsIdentity identity = makeSelfSignedIdentity(m_options.address, m_options.certificateName);
    if (!m_options.caFile.empty()) {
        std::ofstream out(m_options.caFile, std::ios::binary | std::ios::trunc);
        out << identity.certificatePem;
        out.close();
        if (!out) throw std::runtime_error("cannot write the CA file " + m_options.caFile);
    }
    auto server = std::make_unique<HttpServer>(
        [this](const HttpRequestInfo& request) { return handle(request); }, &identity);
    const std::uint16_t port = server->start(m_options.address, m_options.port);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = std::move(identity);
    m_server = std::move(server);
    return port;
}

void RegistrationService::stop() {
    std::unique_ptr<HttpServer> server;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
    }
    if (server) server->stop();  // outside the lock: its handler takes it
}

std::uint16_t RegistrationService::port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server ? m_server->port() : 0;
}

std::string RegistrationService::host() const { return m_options.address + ":" + std::to_string(port()); }

std::string RegistrationService::caPem() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identity.certificatePem;
}

void RegistrationService::script(const Script& reply) { m_requests.push(reply); }

void RegistrationService::clearScripts() { m_requests.clear(); }

std::size_t RegistrationService::requestCount() const { return m_requests.count(); }

HttpRequestInfo RegistrationService::lastRequest() const { return m_requests.last(); }

HttpReply RegistrationService::handle(const HttpRequestInfo& request) {
    const Script script = m_requests.take(request);
    if (m_options.log) {
        Json::Value fields(Json::objectValue);
        fields["method"] = request.method;
        fields["path"] = pathOf(request.target);
        fields["requests"] = static_cast<Json::UInt64>(m_requests.count());
        m_options.log->write("registration.request", fields);
    }
    HttpReply reply;
    reply.status = script.status;
    reply.delay = script.delay;
    reply.closeWithoutReply = script.closeWithoutReply;
    if (reply.closeWithoutReply) return reply;
    if (script.body) {
        reply.contentType = script.contentType.empty() ? "text/html" : script.contentType;
        reply.body = *script.body;
        return reply;
    }
    if (!script.contentType.empty()) reply.contentType = script.contentType;
    if (request.method != "POST" || pathOf(request.target) != "/pass/register") {
        reply.status = 404;
        reply.contentType = "text/plain";
        reply.body = "not found";
        return reply;
    }

    const auto form = parseForm(request.body);
    Json::Value root(Json::objectValue);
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
        Json::Value& data = root["data"];
        data["userId"] = record.userId;
        data["token"] = record.token;
        data["ssecurity"] = record.security;
    }
    reply.body = toJson(root);
    return reply;
}

}  // namespace emulator
