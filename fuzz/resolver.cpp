// Fuzzes the resolver's reading of its reply: each input is served as the
// body of the resolver's HTTP answer by a small server on 127.0.0.1, then
// ServerResolver::resolve reads it and the rotation is walked through both
// network types. The reader itself is private to the resolver, so the input
// takes the road a real reply takes (one loopback request per input).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "http/server_resolver.h"
#include "push/transfer_options.h"
#include "tarvo/push.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every request with the current body, one request per connection.
// The harness sets the body before each resolve; the server thread reads it.
class ReplyServer {
public:
    ReplyServer() : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        m_thread = std::thread([this] { run(); });
        m_thread.detach();  // serves until the process ends
    }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

    void setBody(std::string body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_body = std::move(body);
    }

private:
    void run() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket(m_io);
            m_acceptor.accept(socket, error);
            if (error) continue;
            asio::streambuf request(64 * 1024);
            asio::read_until(socket, request, "\r\n\r\n", error);
            if (error) continue;
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                reply =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
            }
            asio::write(socket, asio::buffer(reply), error);
            socket.shutdown(tcp::socket::shutdown_both, error);
        }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_body;
};

ReplyServer* s_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    // The loopback request must never go through a proxy from the environment.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    s_server = new ReplyServer();
    tarvo::PushSettings settings = tarvo::pushSettings();
    settings.m_resolverHost = "127.0.0.1:" + std::to_string(s_server->port());
    settings.m_httpTimeoutMs = 3000;
    tarvo::setPushSettings(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    s_server->setBody(std::string(reinterpret_cast<const char*>(data), size));
    tarvo::ServerResolver& resolver = tarvo::ServerResolver::instance();
    resolver.reset();
    if (resolver.resolve("fuzz-user", tarvo::resolverOptions(tarvo::pushSettings()))) {
        const std::string defaultHost = tarvo::pushSettings().m_pushServerHost;
        for (const char* type : {"wifi", "wap"}) {
            // A list holds fewer entries than the input has bytes, so this
            // walks it through to the default host that ends each round.
            std::string host;
            std::string port;
            bool sawDefault = false;
            for (std::size_t i = 0; i <= size + 1 && !sawDefault; ++i) {
                resolver.nextHost(host, port, type, defaultHost, tarvo::pushSettings().m_pushServerPort);
                sawDefault = host == defaultHost;
            }
        }
    }
    resolver.reset();
    return 0;
}
