// Test support: a handler that records every event of one connection, for
// tests that wait on them with a bound, and a loopback server that accepts
// one connection and runs a script on it.
#ifndef TARVO_TESTS_SUPPORT_CONNECTION_RECORDER_H
#define TARVO_TESTS_SUPPORT_CONNECTION_RECORDER_H

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "support/io_wait.h"

namespace testsupport {

// Records the bytes, connects and losses of a connection. The handler calls
// run on the I/O thread under `m_mutex`; a test reads the members under it,
// or after a wait whose predicate saw them settled.
class ConnectionRecorder : public xmpp::ConnectionDataHandler {
public:
    bool handleReceivedData(const char* data, std::size_t length) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_data.append(data, length);
            m_cv.notify_all();
        }
        if (m_onData) m_onData(std::string(data, length));
        return m_keepReading;
    }
    void handleConnect() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connects;
            m_dataAtConnect = m_data;
            m_events += 'C';
            m_cv.notify_all();
        }
        if (m_onConnect) m_onConnect();
    }
    void handleDisconnect(const boost::system::error_code& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disconnects.push_back(error);
        m_events += 'D';
        m_cv.notify_all();
    }

    // Until `pred` (called under the lock) holds; false after the limit.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(); });
    }
    bool waitData(std::size_t bytes) {
        return waitFor([&] { return m_data.size() >= bytes; });
    }
    bool waitConnects(int n = 1) {
        return waitFor([&] { return m_connects >= n; });
    }
    bool waitDisconnects(std::size_t n = 1) {
        return waitFor([&] { return m_disconnects.size() >= n; });
    }
    // Until the connect completed or failed.
    bool waitOutcome() {
        return waitFor([&] { return m_connects > 0 || !m_disconnects.empty(); });
    }

    bool connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connects > 0;
    }
    bool lost() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_disconnects.empty();
    }
    std::vector<boost::system::error_code> disconnects() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnects;
    }
    // The first loss reported; success while there is none.
    boost::system::error_code firstLoss() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnects.empty() ? boost::system::error_code() : m_disconnects.front();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_data;
    std::string m_dataAtConnect;  // what had arrived when the connect was reported
    int m_connects = 0;
    std::vector<boost::system::error_code> m_disconnects;
    std::string m_events;       // 'C' per connect, 'D' per loss, in order
    bool m_keepReading = true;  // what handleReceivedData answers; set before the connect
    // Run on the I/O thread after the connect or each piece is recorded,
    // without the lock (they may send or close); set before the connect.
    std::function<void()> m_onConnect;
    std::function<void(const std::string&)> m_onData;
};

// A connection on the service's first I/O context that reports to `handler`.
inline std::shared_ptr<xmpp::Connection> makeConnection(xmpp::ConnectionDataHandler& handler) {
    auto connection = std::make_shared<xmpp::Connection>(xmpp::ConnectionService::instance()->ioService());
    connection->setHandler(&handler);
    return connection;
}

// Accepts one connection on `address` (127.0.0.1 by default) and runs
// `script` on it, on a thread of its own; the destructor waits for the
// script.
class OneShotServer {
public:
    explicit OneShotServer(std::function<void(boost::asio::ip::tcp::socket&)> script)
        : OneShotServer("127.0.0.1", std::move(script)) {}
    OneShotServer(const std::string& address, std::function<void(boost::asio::ip::tcp::socket&)> script)
        : m_acceptor(m_io, {boost::asio::ip::make_address(address), 0}) {
        m_thread = std::thread([this, script] {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            m_accepted = true;
            if (!error) script(socket);
        });
    }
    OneShotServer(const OneShotServer&) = delete;
    OneShotServer& operator=(const OneShotServer&) = delete;
    ~OneShotServer() {
        // A client that never came: a connect of its own ends the waiting
        // accept (closing the acceptor from here would not).
        if (!m_accepted) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket wake(io);
            boost::system::error_code ignored;
            wake.connect(m_acceptor.local_endpoint(), ignored);
        }
        m_thread.join();
    }
    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_CONNECTION_RECORDER_H
