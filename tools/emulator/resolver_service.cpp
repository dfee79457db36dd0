// The emulator's resolver: routing, scripting and the JSON address lists.
#include "emulator/resolver_service.h"

#include <json/json.h>

#include <stdexcept>

#include "emulator/event_log.h"
#include "emulator/host_text.h"

namespace emulator {
namespace {

std::string toJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value addressList(const std::vector<std::string>& addresses) {
    Json::Value list(Json::arrayValue);
    for (const std::string& address : addresses) list.append(address);
    return list;
}

}  // namespace

ResolverService::ResolverService(std::vector<std::string> pushServers)
    : m_pushServers(std::move(pushServers)) {}

ResolverService::~ResolverService() { stop(); }

std::uint16_t ResolverService::start(const std::string& address, std::uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_server) throw std::logic_error("the service is already running");
    }
    auto server = std::make_unique<HttpServer>(
        [this](const HttpRequestInfo& request) { return handle(request); }, nullptr);
    const std::uint16_t bound = server->start(address, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address;
    m_server = std::move(server);
    return bound;
}

void ResolverService::stop() {
    std::unique_ptr<HttpServer> server;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
    }
    if (server) server->stop();  // outside the lock: its handler takes it
}

std::uint16_t ResolverService::port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server ? m_server->port() : 0;
}

std::string ResolverService::host() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hostWithPort(m_address, m_server ? m_server->port() : 0);
}

void ResolverService::setPushServers(std::vector<std::string> pushServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pushServers = std::move(pushServers);
}

void ResolverService::script(const Script& reply) { m_requests.push(reply); }

void ResolverService::clearScripts() { m_requests.clear(); }

std::size_t ResolverService::requestCount() const { return m_requests.count(); }

HttpRequestInfo ResolverService::lastRequest() const { return m_requests.last(); }

HttpReply ResolverService::handle(const HttpRequestInfo& request) {
    const Script script = m_requests.take(request);
    if (m_log) {
        Json::Value fields(Json::objectValue);
        fields["target"] = request.target;
        fields["requests"] = static_cast<Json::UInt64>(m_requests.count());
        m_log->write("resolver.request", fields);
    }
    std::vector<std::string> servers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        servers = m_pushServers;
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
    const std::size_t question = request.target.find('?');
    if (request.method != "GET" || request.target.compare(0, question, "/gslb/") != 0) {
        reply.status = 404;
        reply.contentType = "text/plain";
        reply.body = "not found";
        return reply;
    }

    const std::string query =
        question == std::string::npos ? std::string() : request.target.substr(question + 1);
    const auto form = parseForm(query);
    const auto list = form.find("list");
    const std::string listName = list == form.end() ? std::string() : list->second;
    Json::Value root(Json::objectValue);
    root["S"] = script.statusText;
    Json::Value& r = root["R"];
    r["wifi"][listName] = addressList(script.wifi ? *script.wifi : servers);
    r["wap"][listName] = addressList(script.wap ? *script.wap : servers);
    reply.body = toJson(root);
    return reply;
}

}  // namespace emulator
