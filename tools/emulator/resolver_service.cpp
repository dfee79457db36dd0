// The emulator's resolver: routing, scripting and the JSON address lists.
#include "emulator/resolver_service.h"

#include "emulator/event_log.h"
#include "emulator/host_text.h"
#include "emulator/http_service.h"
#include "emulator/json_text.h"

namespace emulator {
namespace {

JsonValue addressList(const std::vector<std::string>& addresses) {
    JsonValue list = JsonValue::array();
    for (const std::string& address : addresses) list.push_back(address);
    return list;
}

}  // namespace

ResolverService::ResolverService(std::vector<std::string> pushServers)
    : m_pushServers(std::move(pushServers)) {}

ResolverService::~ResolverService() { stop(); }

std::uint16_t ResolverService::start(const std::string& address, std::uint16_t port) {
    return m_listener.start([this](const HttpRequestInfo& request) { return handle(request); }, nullptr,
                            address, port);
}

void ResolverService::stop() { m_listener.stop(); }

std::uint16_t ResolverService::port() const { return m_listener.port(); }

std::string ResolverService::host() const { return m_listener.hostPort(); }

void ResolverService::setPushServers(std::vector<std::string> pushServers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Requests that have already copied the old list finish with it; later ones get the new list.
    m_pushServers = std::move(pushServers);
}

void ResolverService::script(const Script& reply) { m_requests.push(reply); }

void ResolverService::clearScripts() { m_requests.clear(); }

std::size_t ResolverService::requestCount() const { return m_requests.count(); }

HttpRequestInfo ResolverService::lastRequest() const { return m_requests.last(); }

HttpReply ResolverService::handle(const HttpRequestInfo& request) {
    const Script script = m_requests.take(request);
    if (m_log) {
        JsonValue fields = JsonValue::object();
        fields["target"] = request.target;
        fields["requests"] = static_cast<std::uint64_t>(m_requests.count());
        m_log->write("resolver.request", fields);
    }
    std::vector<std::string> servers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        servers = m_pushServers;
    }
    HttpReply reply;
    if (const auto decided = scriptedReply(script, reply)) return *decided;
    const std::size_t question = request.target.find('?');
    if (request.method != "GET" || request.target.compare(0, question, "/gslb/") != 0) return notFound(reply);

    const std::string query =
        question == std::string::npos ? std::string() : request.target.substr(question + 1);
    const auto form = parseForm(query);
    const auto list = form.find("list");
    const std::string listName = list == form.end() ? std::string() : list->second;
    JsonValue root = JsonValue::object();
    root["S"] = script.statusText;
    JsonValue& r = root["R"];
    r["wifi"][listName] = addressList(script.wifi ? *script.wifi : servers);
    r["wap"][listName] = addressList(script.wap ? *script.wap : servers);
    reply.body = jsonLine(root);
    return reply;
}

}  // namespace emulator
