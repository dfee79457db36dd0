// The emulator's listeners when the process runs out of descriptors: they
// say so once, pause between attempts, and serve the waiting connection as
// soon as descriptors are free again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/http_server.h"
#include "emulator/push_server.h"
#include "tarvo/push.h"

namespace {

using namespace std::chrono_literals;

// Diagnostic lines of the process while it lives, waited for by prefix.
class DiagnosticCapture {
public:
    DiagnosticCapture() { tarvo::setDiagnosticSink(&DiagnosticCapture::sink, this); }
    ~DiagnosticCapture() { tarvo::setDiagnosticSink(nullptr, nullptr); }

    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }

private:
    static void sink(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<DiagnosticCapture*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line, length);
        self->m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Holds every descriptor the process may still open (under a lowered soft
// limit, so that few are needed) until released.
class DescriptorHog {
public:
    DescriptorHog() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_fds.push_back(fd);
        }
    }
    ~DescriptorHog() { release(); }
    void release() {
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

// Connects while no descriptor is left (the client's socket exists before),
// waits for the listener's report, frees the descriptors, then writes
// `request` and returns what comes back up to and including `until`.
std::string connectWhileExhausted(std::uint16_t port, DiagnosticCapture& diagnostics,
                                  const std::string& listener, const std::string& request,
                                  const std::string& until) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    DescriptorHog hog;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const bool reported = diagnostics.waitFor(listener + ": accept failed (Too many open files)");
    hog.release();
    EXPECT_TRUE(reported) << listener;
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::streambuf received;
    boost::system::error_code error;
    boost::asio::read_until(socket, received, until, error);
    return std::string(boost::asio::buffers_begin(received.data()),
                       boost::asio::buffers_end(received.data()));
}

TEST(DescriptorExhaustion, PushServerServesOnceDescriptorsReturn) {
    DiagnosticCapture diagnostics;
    emulator::DeviceRegistry registry;
    emulator::PushServer server(registry);
    const std::string reply = connectWhileExhausted(
        server.port(), diagnostics, "push server on port " + std::to_string(server.port()),
        "<stream:stream xmlns:stream='qz' xmlns='qz:client' to='x' version='105'>", "challenge=");
    EXPECT_NE(reply.find("<stream:stream"), std::string::npos) << reply;
    EXPECT_TRUE(server.waitFor([&] { return server.connection(1) && server.connection(1)->headerSeen; }));
}

TEST(DescriptorExhaustion, HttpServerServesOnceDescriptorsReturn) {
    DiagnosticCapture diagnostics;
    emulator::HttpServer server([](const emulator::HttpRequestInfo&) { return emulator::HttpReply{}; },
                                nullptr);
    const std::uint16_t port = server.start();
    const std::string reply =
        connectWhileExhausted(port, diagnostics, "HTTP server on port " + std::to_string(port),
                              "GET /v1/health HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\n");
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
}

}  // namespace
