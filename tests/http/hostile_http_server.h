// A scripted HTTP server on 127.0.0.1 for replies no real service sends: a
// compression bomb or a body without end, over plain TCP or TLS.
#ifndef TARVO_TESTS_HOSTILE_HTTP_SERVER_H
#define TARVO_TESTS_HOSTILE_HTTP_SERVER_H

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "emulator/tls.h"
#include "http_test_support.h"

namespace httptest {

// `decodedBytes` zero bytes compressed by the system's gzip (one member, no
// name).
inline std::string gzipOfZeros(std::uint64_t decodedBytes) {
    return commandOutput("head -c " + std::to_string(decodedBytes) + " /dev/zero | gzip -c -n");
}

// The same zeros as a zlib stream ("Content-Encoding: deflate"): the raw
// deflate data of the gzip member between a zlib header and the Adler-32 of
// the zeros (a = 1, b = count mod 65521).
inline std::string zlibOfZeros(std::uint64_t decodedBytes) {
    const std::string gzip = gzipOfZeros(decodedBytes);
    if (gzip.size() < 18) return std::string();
    const std::uint32_t adler = static_cast<std::uint32_t>((decodedBytes % 65521) << 16) | 1u;
    std::string out = "\x78\x01";
    out.append(gzip, 10, gzip.size() - 18);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xff));
    return out;
}

// Answers every request with the same headers and then either `body` or, when
// it is empty, `endlessBytes` of 'x' (as good as endless next to any bound a
// client has). One connection at a time on its own thread; the destructor
// stops it. Counts requests and notes whether a client closed the connection
// before the whole body was written.
class HostileHttpServer {
public:
    struct Reply {
        std::string headers;  // status line and header lines, without the empty line
        std::string body;
        std::uint64_t endlessBytes = 256ull << 20;
    };

    explicit HostileHttpServer(Reply reply, const emulator::TlsIdentity* tls = nullptr)
        : m_reply(std::move(reply)),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          m_tls(boost::asio::ssl::context::tls_server) {
        if (tls) {
            m_tls.use_certificate_chain(boost::asio::buffer(tls->certificatePem));
            m_tls.use_private_key(boost::asio::buffer(tls->privateKeyPem), boost::asio::ssl::context::pem);
            m_secure = true;
        }
        m_thread = std::thread([this] { run(); });
    }
    HostileHttpServer(const HostileHttpServer&) = delete;
    HostileHttpServer& operator=(const HostileHttpServer&) = delete;

    ~HostileHttpServer() {
        m_stopping = true;
        // Wakes the blocking accept; the thread then sees the flag.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    std::size_t requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // Waits (bounded) until a connection has ended; true when the client
    // closed it before the whole body was written.
    std::optional<bool> waitForEnd(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ended.wait_for(lock, bound, [this] { return m_endedCount > 0; })) return std::nullopt;
        return m_clientClosedEarly;
    }

private:
    void run() {
        while (!m_stopping) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (m_stopping) break;
            if (error) continue;
            if (m_secure) {
                boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, m_tls);
                stream.handshake(boost::asio::ssl::stream_base::server, error);
                if (!error) serve(stream);
            } else {
                serve(socket);
            }
        }
    }

    template <class Stream>
    void serve(Stream& stream) {
        boost::system::error_code error;
        boost::asio::streambuf request;
        boost::asio::read_until(stream, request, "\r\n\r\n", error);
        if (error) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_requests;
        }
        const std::string head = m_reply.headers + "\r\n\r\n";
        boost::asio::write(stream, boost::asio::buffer(head), error);
        if (m_reply.body.empty()) {
            const std::string piece(65536, 'x');
            for (std::uint64_t sent = 0; !error && sent < m_reply.endlessBytes; sent += piece.size())
                boost::asio::write(stream, boost::asio::buffer(piece), error);
        } else {
            for (std::size_t at = 0; !error && at < m_reply.body.size(); at += 16384)
                boost::asio::write(
                    stream,
                    boost::asio::buffer(m_reply.body.data() + at,
                                        std::min<std::size_t>(16384, m_reply.body.size() - at)),
                    error);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_endedCount;
        m_clientClosedEarly = static_cast<bool>(error);
        m_ended.notify_all();
    }

    Reply m_reply;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ssl::context m_tls;
    bool m_secure = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::size_t m_requests = 0;
    std::size_t m_endedCount = 0;
    bool m_clientClosedEarly = false;
};

}  // namespace httptest

#endif  // TARVO_TESTS_HOSTILE_HTTP_SERVER_H
