// The emulator's HTTP services' shared listener and script replies.
#include "emulator/http_service.h"

#include <stdexcept>
#include <utility>

#include "emulator/host_text.h"

namespace emulator {

std::uint16_t HttpListener::start(HttpServer::Handler handler, const TlsIdentity* tls,
                                  const std::string& address, std::uint16_t port) {
    checkStopped();
    auto server = std::make_unique<HttpServer>(std::move(handler), tls);
    const std::uint16_t bound = server->start(address, port);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_server) throw std::logic_error("the service is already running");
    m_address = address;
    m_server = std::move(server);
    return bound;
}

void HttpListener::stop() {
    std::unique_ptr<HttpServer> server;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        server = std::move(m_server);
    }
    if (server) server->stop();  // outside the lock: the handler may read port()
}

bool HttpListener::running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server != nullptr;
}

std::uint16_t HttpListener::port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server ? m_server->port() : 0;
}

std::string HttpListener::address() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

std::string HttpListener::hostPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hostWithPort(m_address, m_server ? m_server->port() : 0);
}

void HttpListener::checkStopped() const {
    if (running()) throw std::logic_error("the service is already running");
}

std::optional<HttpReply> scriptedReply(const HttpScript& script, HttpReply& reply) {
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
    return std::nullopt;
}

HttpReply& notFound(HttpReply& reply) {
    reply.status = 404;
    reply.contentType = "text/plain";
    reply.body = "not found";
    return reply;
}

}  // namespace emulator
