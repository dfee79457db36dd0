// What the emulator's HTTP services share around their HttpServer: the
// listener's start, stop and port, and the replies a script or a wrong path
// decides alone.
#ifndef TARVO_EMULATOR_HTTP_SERVICE_H
#define TARVO_EMULATOR_HTTP_SERVICE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "emulator/http_server.h"
#include "emulator/tls.h"

namespace emulator {

// One service's listener, restartable after stop(). Every operation is safe
// from any thread, the service's own handler included: stop() joins the
// server's thread without holding the listener's lock, so a handler that
// reads port() never deadlocks against it.
class HttpListener {
public:
    HttpListener() = default;
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;
    ~HttpListener() { stop(); }

    // Listens on address:port (port 0: a free port) with `handler`, over TLS
    // when `tls` is set, and returns the port. Throws std::runtime_error when
    // the address cannot be bound, std::logic_error while running.
    std::uint16_t start(HttpServer::Handler handler, const TlsIdentity* tls, const std::string& address,
                        std::uint16_t port);
    // Closes the listener and every connection and joins the server's
    // thread. Idempotent.
    void stop();
    bool running() const;
    // 0 while stopped.
    std::uint16_t port() const;
    // The address of the last start, empty before it.
    std::string address() const;
    // "<address>:<port>", an IPv6 address in brackets.
    std::string hostPort() const;
    // Throws std::logic_error while running (the check before a start's
    // slow preparation).
    void checkStopped() const;

private:
    mutable std::mutex m_mutex;
    std::string m_address;
    std::unique_ptr<HttpServer> m_server;
};

// The reply when `script` decides it alone (a connection closed without a
// reply, or a body sent as it is: "text/html" unless the script names a
// type); nullopt when the service builds the body, starting from `reply`,
// which carries the script's status, delay and content type.
std::optional<HttpReply> scriptedReply(const HttpScript& script, HttpReply& reply);

// Turns `reply` into the plain-text 404 of a method or path a service does
// not serve.
HttpReply& notFound(HttpReply& reply);

}  // namespace emulator

#endif  // TARVO_EMULATOR_HTTP_SERVICE_H
