// A blocking loopback client for the emulator tests: writes hand-written
// stream text and reads with a bound on every wait.
#ifndef TARVO_TESTS_EMULATOR_RAW_CLIENT_H
#define TARVO_TESTS_EMULATOR_RAW_CLIENT_H

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace emulatortest {

// One TCP connection to 127.0.0.1:port. Not thread-safe; the test thread
// drives it.
class RawClient {
public:
    explicit RawClient(unsigned short port) : m_socket(m_io) {
        m_socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    void write(const std::string& text) { boost::asio::write(m_socket, boost::asio::buffer(text)); }
    // One write per byte.
    void writeBytewise(const std::string& text) {
        for (char c : text) boost::asio::write(m_socket, boost::asio::buffer(&c, 1));
    }

    // Reads until the predicate holds on everything received, the server
    // closes, or the timeout passes; returns whether the predicate held.
    bool readUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(m_received)) {
            if (m_eof || std::chrono::steady_clock::now() >= deadline) return false;
            bool finished = false;
            m_socket.async_read_some(boost::asio::buffer(m_buffer, sizeof m_buffer),
                                     [&](const boost::system::error_code& error, std::size_t count) {
                                         finished = true;
                                         if (error) m_eof = true;
                                         m_received.append(m_buffer, count);
                                     });
            m_io.restart();
            m_io.run_until(deadline);
            if (!finished) {
                m_socket.cancel();
                m_io.restart();
                m_io.run();
                return done(m_received);
            }
        }
        return true;
    }
    bool readUntilContains(const std::string& text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readUntil([&](const std::string& all) { return all.find(text) != std::string::npos; },
                         timeout);
    }
    // Until the server closes its end.
    bool readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return readUntil([&](const std::string&) { return m_eof; }, timeout) || m_eof;
    }

    const std::string& received() const { return m_received; }
    bool closed() const { return m_eof; }
    void close() {
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    char m_buffer[4096];
    std::string m_received;
    bool m_eof = false;
};

}  // namespace emulatortest

#endif  // TARVO_TESTS_EMULATOR_RAW_CLIENT_H
