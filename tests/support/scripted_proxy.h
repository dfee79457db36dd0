// Test support: a proxy that misbehaves on 127.0.0.1, and a listener that
// black-holes connects (its backlog full, further SYNs are dropped).
#ifndef TARVO_TESTS_SUPPORT_SCRIPTED_PROXY_H
#define TARVO_TESTS_SUPPORT_SCRIPTED_PROXY_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Accepts connections and, once the client has written its request,
// answers as `mode` says: a fixed reply (which may be garbage), nothing at
// all, or a reply that never ends (written until the client goes). Served on
// its own thread; the destructor closes everything.
class ScriptedProxy {
public:
    enum Mode { Reply, Silent, Endless };

    ScriptedProxy(Mode mode, std::string reply = std::string())
        : m_mode(mode),
          m_reply(std::move(reply)),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ScriptedProxy() {
        m_io.stop();
        m_thread.join();
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    struct Peer {
        explicit Peer(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        char buffer[4096];
        std::string filler;
    };

    void accept() {
        auto peer = std::make_shared<Peer>(m_io);
        m_acceptor.async_accept(peer->socket, [this, peer](const boost::system::error_code& error) {
            if (error) return;
            m_peers.push_back(peer);
            peer->socket.async_read_some(boost::asio::buffer(peer->buffer),
                                         [this, peer](const boost::system::error_code& e, std::size_t) {
                                             if (!e) answer(peer);
                                         });
            accept();
        });
    }

    void answer(const std::shared_ptr<Peer>& peer) {
        if (m_mode == Silent) return;
        if (m_mode == Reply) {
            boost::asio::async_write(peer->socket, boost::asio::buffer(m_reply),
                                     [](const boost::system::error_code&, std::size_t) {});
            return;
        }
        peer->filler = "HTTP/1.1 200 Connection established\r\nX-Filler: ";
        endless(peer);
    }

    void endless(const std::shared_ptr<Peer>& peer) {
        boost::asio::async_write(peer->socket, boost::asio::buffer(peer->filler),
                                 [this, peer](const boost::system::error_code& error, std::size_t) {
                                     if (error) return;  // the client has gone
                                     peer->filler.assign(4096, 'a');
                                     endless(peer);
                                 });
    }

    Mode m_mode;
    std::string m_reply;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Peer>> m_peers;
    std::thread m_thread;
};

// A listener on 127.0.0.1 whose queue is full: a connect to it hangs as it
// would towards an address that drops every packet.
class BlackHole {
public:
    BlackHole() : m_acceptor(m_io), m_filler(m_io) {
        m_acceptor.open(boost::asio::ip::tcp::v4());
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        // Backlog 0 holds one connection; SYNs after it are dropped.
        m_acceptor.listen(0);
        m_filler.connect(endpoint());
    }
    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), m_acceptor.local_endpoint().port()};
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::socket m_filler;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_SCRIPTED_PROXY_H
