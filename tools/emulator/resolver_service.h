// The emulator's server-list resolver: plain HTTP, GET "/gslb/?...", a JSON
// list of push server addresses.
#ifndef TARVO_EMULATOR_RESOLVER_SERVICE_H
#define TARVO_EMULATOR_RESOLVER_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/http_scripts.h"
#include "emulator/http_server.h"
#include "emulator/http_service.h"

namespace emulator {

class EventLog;

// A resolver on 127.0.0.1 over plain HTTP. A GET of "/gslb/?list=H&..."
// answers {"S":"ok","R":{"wifi":{"H":[addresses]},"wap":{"H":[addresses]}}}
// with the configured push server addresses ("host:port"), H being the
// "list" value the client sent; any other method or path gets 404. Tests
// script the next replies (one per request, in order) and read the counters.
// All operations are safe from any thread; requests are served on the
// service's own I/O thread.
class ResolverService {
public:
    // One scripted reply: `statusText` is sent as "S"; `wifi`/`wap`, when
    // set, replace the configured addresses; `body`, when set, is sent as it
    // is instead of any JSON.
    struct Script : HttpScript {
        std::string statusText = "ok";
        std::optional<std::vector<std::string>> wifi;
        std::optional<std::vector<std::string>> wap;
    };

    explicit ResolverService(std::vector<std::string> pushServers = {});
    ~ResolverService();

    // Starts listening (port 0: a free port) and returns the port. Throws
    // std::runtime_error when the address cannot be bound, std::logic_error
    // while running. Restartable after stop().
    std::uint16_t start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    void stop();

    std::uint16_t port() const;
    // "<address>:<port>", the resolver host setting for a client.
    std::string host() const;

    // The addresses of normal replies, each "host:port" (or anything a test
    // wants the client to read).
    void setPushServers(std::vector<std::string> pushServers);
    // Each request is written here as "resolver.request" (not owned; must
    // outlive the service; null: none). Before start().
    void setEventLog(EventLog* log) { m_log = log; }
    void script(const Script& reply);
    void clearScripts();

    // Requests received (any method or path) and the last of them.
    std::size_t requestCount() const;
    HttpRequestInfo lastRequest() const;

private:
    HttpReply handle(const HttpRequestInfo& request);

    mutable std::mutex m_mutex;  // guards m_pushServers
    std::vector<std::string> m_pushServers;
    ScriptedRequests<Script> m_requests;
    EventLog* m_log = nullptr;
    HttpListener m_listener;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_RESOLVER_SERVICE_H
