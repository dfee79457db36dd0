// Test support: a TCP server on 127.0.0.1 that accepts connections and never
// answers, standing in for a resolver or registration service that hangs.
#ifndef TARVO_TESTS_SUPPORT_SILENT_SERVER_H
#define TARVO_TESTS_SUPPORT_SILENT_SERVER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Accepts every connection, reads what the client writes and writes nothing.
// Counts the connections it accepted and the ones the client has closed; the
// destructor closes what is still open. Served on its own thread.
class SilentServer {
public:
    SilentServer() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() {
        m_io.stop();
        m_thread.join();
    }

    // "127.0.0.1:<port>", a host setting that points here.
    std::string host() const { return "127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    std::size_t accepted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }
    // Connections whose client has closed (or reset) them.
    std::size_t closedByClient() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

private:
    struct Peer {
        explicit Peer(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        char buffer[4096];
    };

    void accept() {
        auto peer = std::make_shared<Peer>(m_io);
        m_acceptor.async_accept(peer->socket, [this, peer](const boost::system::error_code& error) {
            if (error) return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_accepted;
                m_peers.push_back(peer);
            }
            read(peer);
            accept();
        });
    }

    void read(const std::shared_ptr<Peer>& peer) {
        peer->socket.async_read_some(boost::asio::buffer(peer->buffer),
                                     [this, peer](const boost::system::error_code& error, std::size_t) {
                                         if (!error) return read(peer);
                                         std::lock_guard<std::mutex> lock(m_mutex);
                                         ++m_closed;
                                     });
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::size_t m_accepted = 0;
    std::size_t m_closed = 0;
    std::vector<std::shared_ptr<Peer>> m_peers;
    std::thread m_thread;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_SILENT_SERVER_H
