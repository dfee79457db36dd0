// The emulator's small HTTP/HTTPS server core (Boost.Beast): one listener on
// its own I/O thread, one handler function deciding every reply.
#ifndef TARVO_EMULATOR_HTTP_SERVER_H
#define TARVO_EMULATOR_HTTP_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/tls.h"

namespace emulator {

// One received request, as the handler sees it.
struct HttpRequestInfo {
    std::string method;       // "GET", "POST", ...
    std::string target;       // path and query, as sent
    std::string contentType;  // the Content-Type header, empty when absent
    std::string host;         // the Host header, empty when absent
    std::string origin;       // the Origin header (sent by browsers), empty when absent
    std::string body;
};

// What the server does with one request: after `delay`, either close the
// connection without a reply, or send `status` with `body`.
struct HttpReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};
    bool closeWithoutReply = false;
};

// The scriptable parts shared by the emulator's HTTP services: a status, a
// body sent instead of the normal one (an HTML page, JSON of the wrong shape),
// a delay before replying, or a connection closed without a reply.
struct HttpScript {
    unsigned status = 200;
    std::optional<std::string> body;
    std::string contentType;  // empty: the service's usual type
    std::chrono::milliseconds delay{0};
    bool closeWithoutReply = false;
};

// An HTTP/1.1 server with keep-alive, plain or (given a TlsIdentity) TLS. The
// handler runs on the server's single I/O thread, one request at a time, so it
// must not block (a delay is part of the reply, not a sleep); an exception
// from it becomes a 500 reply. start() binds and starts the thread; stop()
// closes the listener and every connection and joins the thread; the
// destructor stops. One start per object.
class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequestInfo&)>;

    // Plain HTTP when `tls` is null; the identity is copied.
    HttpServer(Handler handler, const TlsIdentity* tls);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Listens on address:port (port 0: a free port) and returns the port.
    // Throws a std::runtime_error (boost::system::system_error) when the
    // address cannot be bound, std::logic_error on a second start.
    std::uint16_t start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const;

    struct Impl;  // the server's state, private to http_server.cpp

private:
    std::unique_ptr<Impl> m_impl;
};

// Percent-decoding of one form or query component ("+" is a space; a "%"
// not followed by two hex digits stays as it is).
std::string percentDecode(std::string_view text);
// `a=1&b=2` into decoded name -> value (a later repeat of a name wins; a
// part without "=" is a name with the empty value).
std::map<std::string, std::string> parseForm(std::string_view text);

}  // namespace emulator

#endif  // TARVO_EMULATOR_HTTP_SERVER_H
