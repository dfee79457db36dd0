// One TCP connection to the push server: resolve, connect, read, write, close.
#include "net/connection.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

#include "net/keep_alive.h"
#include "util/diag.h"

namespace xmpp {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {
// How long a close waits for the texts queued before it.
constexpr std::chrono::seconds kDrainLimit(2);
// How long, and for how many of the peer's bytes, an ended socket waits for
// the peer's end of file.
constexpr std::chrono::seconds kLingerLimit(2);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Texts one gathered write carries at most (well below the system's IOV_MAX).
constexpr std::size_t kMaxGather = 64;

// A view of the buffers of the write in flight: the write copies the view,
// not the list, which stays in the connection until the write completes.
struct BufferRange {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
};

// The read buffer of the calling I/O thread, shared by its connections: each
// hands its bytes to its handler before the thread runs anything else.
char* threadReadBuffer(std::size_t size) {
    thread_local std::unique_ptr<char[]> buffer(new char[size]);
    return buffer.get();
}

// The endpoint of a dotted IPv4 address and a decimal port, or false for
// anything a name lookup has to answer.
bool numericEndpoint(const std::string& host, const std::string& port, tcp::endpoint& endpoint) {
    if (port.empty() || port.size() > 5) return false;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535) return false;
    error_code error;
    const auto address = boost::asio::ip::make_address_v4(host, error);
    if (error) return false;
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(number));
    return true;
}

}  // namespace

// Closing a socket with the peer's bytes unread makes the system answer with
// a reset, and a server that learns of the reset (its next write fails) ends
// the connection without reading what it had not read yet: the last
// acknowledgements and the closing tag. So the sending side is shut down
// first (the peer reads everything we wrote, then our end of file), what the
// peer still sends is read and dropped, and the socket is closed at the
// peer's end of file, at an error, or at the first bound passed. The linger
// holds only itself: its owner may go, or connect again, meanwhile.
class Connection::Linger : public std::enable_shared_from_this<Linger> {
public:
    Linger(tcp::socket socket, boost::asio::io_context& io) : m_socket(std::move(socket)), m_timer(io) {}

    void start() {
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        auto self = shared_from_this();
        m_timer.expires_after(kLingerLimit);
        m_timer.async_wait([self](const error_code& error) {
            if (!error) self->end();
        });
        waitReadable();
    }

private:
    void waitReadable() {
        auto self = shared_from_this();
        m_socket.async_wait(tcp::socket::wait_read,
                            [self](const error_code& error) { self->onReadable(error); });
    }
    void onReadable(const error_code& waitError) {
        if (!m_socket.is_open()) return;
        error_code error = waitError;
        if (!error) {
            const std::size_t count =
                m_socket.read_some(boost::asio::buffer(threadReadBuffer(kReadSize), kReadSize), error);
            if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
                waitReadable();
                return;
            }
            m_dropped += count;
            if (!error && m_dropped <= kLingerBytes) {
                waitReadable();
                return;
            }
        }
        end();
    }
    void end() {
        m_timer.cancel();
        error_code ignored;
        m_socket.close(ignored);
    }

    tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    std::size_t m_dropped = 0;
};

Connection::Connection(boost::asio::io_context& ioService)
    : m_ioService(ioService), m_resolver(ioService), m_socket(ioService), m_drainTimer(ioService) {}

Connection::~Connection() {
    setHandler(nullptr);
    m_closing = true;
    error_code ignored;
    if (m_socket.is_open()) m_socket.close(ignored);
}

ConnectionDataHandler* Connection::setHandler(ConnectionDataHandler* handler) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    ConnectionDataHandler* previous = m_handler;
    m_handler = handler;
    return previous;
}

void Connection::connect(const std::string& host, const std::string& port) {
    tarvo::softAssert(!m_socket.is_open(), "!m_socket.is_open()");
    // A new attempt of this object: nothing an earlier one left queued or in
    // flight may act on it.
    const std::uint64_t generation = ++m_generation;
    m_closing = false;
    m_reading = false;
    resetWriteState();
    m_state = Connecting;
    auto self = shared_from_this();
    // A numeric address needs no lookup (which runs on a thread of its own).
    tcp::endpoint endpoint;
    if (numericEndpoint(host, port, endpoint)) {
        boost::asio::post(m_ioService, [self, generation, endpoint, host, port] {
            if (generation == self->m_generation)
                self->handleResolve(error_code(), tcp::resolver::results_type::create(endpoint, host, port));
        });
        return;
    }
    m_resolver.async_resolve(
        tcp::v4(), host, port, tcp::resolver::address_configured,
        [self, generation](const error_code& error, const tcp::resolver::results_type& endpoints) {
            if (generation == self->m_generation) self->handleResolve(error, endpoints);
        });
}

void Connection::resetWriteState() {
    m_writeQueue.clear();
    m_writing = 0;
    m_queuedBytes = 0;
    m_draining = false;
    m_drainLoss = error_code();
    m_drainTimer.cancel();
}

void Connection::handleResolve(const error_code& error, const tcp::resolver::results_type& endpoints) {
    if (error) {
        handleError(error);
        return;
    }
    // Aborted while resolving: the loss was reported already.
    if (m_state == Disconnected) return;
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::async_connect(m_socket, endpoints,
                               [self, generation](const error_code& e, const tcp::endpoint&) {
                                   if (generation == self->m_generation) self->handleConnectResult(e);
                               });
    m_open = true;
}

void Connection::handleConnectResult(const error_code& error) {
    if (error) {
        handleError(error);
        return;
    }
    if (m_state == Disconnected) return;  // aborted as the connect completed
    // Acknowledgements and actions are small writes in quick succession.
    // With Nagle's algorithm each one waits for the server's next segment
    // (measured: an acknowledgement reached the server one push period late,
    // and the last of a burst only with the server's delayed ACK, ~40 ms).
    error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    applyKeepAlive(m_socket, m_keepAliveIdle, m_keepAliveDeadline);
    // Reads take what is there once the socket is readable (see startRead).
    error_code failure;
    m_socket.non_blocking(true, failure);
    if (failure) {
        handleError(failure);
        return;
    }
    notifyConnected();
}

bool Connection::endpoints(tcp::endpoint& local, tcp::endpoint& remote) const {
    if (m_state != Connected || !m_socket.is_open()) return false;
    error_code error;
    local = m_socket.local_endpoint(error);
    if (!error) remote = m_socket.remote_endpoint(error);
    return !error;
}

void Connection::notifyConnected() {
    m_state = Connected;
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    if (m_handler) m_handler->handleConnect();
}

void Connection::notifyDisconnected(const error_code& error) {
    // One loss is reported once, however many completions observe it (a
    // close during the connect, a write failing after a read error, a
    // second close request).
    if (m_state.exchange(Disconnected) == Disconnected) return;
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    if (m_handler) m_handler->handleDisconnect(error);
}

bool Connection::notifyData(const char* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    return m_handler ? m_handler->handleReceivedData(data, length) : true;
}

void Connection::handleError(const error_code& error) {
    error_code ignored;
    m_open = false;
    m_socket.close(ignored);
    notifyDisconnected(error);
}

void Connection::startRead() {
    if (m_reading || !m_socket.is_open()) return;
    m_reading = true;
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    m_socket.async_wait(tcp::socket::wait_read, [self, generation](const error_code& error) {
        if (generation == self->m_generation) self->handleReadable(error);
    });
}

void Connection::handleReadable(const error_code& waitError) {
    if (m_closing) return;
    m_reading = false;
    char* const buffer = threadReadBuffer(kReadSize);
    error_code error = waitError;
    std::size_t count = 0;
    if (!error) {
        // The socket is non-blocking: a wake-up with nothing to read waits
        // again.
        count = m_socket.read_some(boost::asio::buffer(buffer, kReadSize), error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
            startRead();
            return;
        }
    }
    if (error == boost::asio::error::eof && m_socket.is_open() && !m_writeQueue.empty()) {
        // The server ended its side in order and may still read: what was
        // queued before (acknowledgements of messages the host already has)
        // goes out, within the bound of a close, before the loss is reported.
        m_closing = true;
        drain(error);
        return;
    }
    if (error) {
        handleError(error);
        return;
    }
    if (notifyData(buffer, count)) startRead();
}

// send(), close() and abort() post, also from the I/O thread: a deferred
// text would wait behind the current handler, so a close that another thread
// requests meanwhile (a host logging out once it has a message) would
// overtake the acknowledgement of that message.
void Connection::send(std::string data) {
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::post(m_ioService, [self, generation, text = std::move(data)]() mutable {
        if (generation == self->m_generation) self->doWrite(std::move(text));
    });
}

void Connection::doWrite(std::string text) {
    if (m_state == Disconnected) return;
    if (m_queuedBytes + text.size() > m_writeQueueLimit) {
        // The peer stopped reading: holding more would let it grow this
        // process without bound.
        tarvo::diag("connection closed: more than " + std::to_string(m_writeQueueLimit) +
                    " bytes wait to be written");
        doAbort(boost::asio::error::no_buffer_space);
        return;
    }
    const bool writing = !m_writeQueue.empty();
    m_queuedBytes += text.size();
    m_writeQueue.push_back(std::move(text));
    if (!writing && m_socket.is_open()) startWrite();
}

void Connection::startWrite() {
    // Everything queued goes out in one gathered write: a burst of
    // acknowledgements costs one system call and wakes the peer once.
    m_writing = std::min(m_writeQueue.size(), kMaxGather);
    m_gather.clear();
    for (std::size_t i = 0; i < m_writing; ++i) m_gather.push_back(boost::asio::buffer(m_writeQueue[i]));
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::async_write(m_socket, BufferRange{m_gather.data(), m_gather.data() + m_gather.size()},
                             [self, generation](const error_code& error, std::size_t) {
                                 if (generation == self->m_generation) self->handleWrite(error);
                             });
}

void Connection::handleWrite(const error_code& error) {
    if (error) {
        // Nothing more can be written on this socket; what is left queued
        // is dropped, so that nothing believes a write is still in flight.
        const bool draining = m_draining;
        m_writeQueue.clear();
        m_writing = 0;
        m_queuedBytes = 0;
        if (draining) {
            finishClose(false);
            return;
        }
        // A close under way reports the end itself.
        if (m_closing || error == boost::asio::error::connection_aborted) return;
        handleError(error);
        return;
    }
    for (; m_writing > 0; --m_writing) {
        m_queuedBytes -= m_writeQueue.front().size();
        m_writeQueue.pop_front();
    }
    if (m_draining) {
        if (m_writeQueue.empty()) {
            finishClose(true);
        } else {
            startWrite();
        }
        return;
    }
    // A close requested while this text was on its way lets the texts queued
    // before the close follow it: the close waits for the write in flight.
    if (!m_writeQueue.empty()) startWrite();
    if (!m_closing) startRead();
}

void Connection::close(const std::string& lastText) {
    // Set before anything is posted: a read or write completing from here on
    // belongs to the close and reports nothing of its own.
    m_closing = true;
    if (!m_open) return;
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::post(m_ioService, [self, generation, text = lastText]() mutable {
        if (generation != self->m_generation) return;
        if (!text.empty()) self->doWrite(std::move(text));
        self->doClose();
    });
}

void Connection::abort(const error_code& loss) {
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::post(m_ioService, [self, generation, loss] {
        if (generation == self->m_generation) self->doAbort(loss);
    });
}

void Connection::doAbort(const error_code& loss) {
    if (m_state == Disconnected) return;
    m_closing = true;
    m_draining = false;
    m_drainTimer.cancel();
    m_resolver.cancel();
    handleError(loss);
}

void Connection::doClose() {
    if (m_draining || m_state == Disconnected) return;
    if (m_socket.is_open() && !m_writeQueue.empty()) {
        // A write is in flight: the texts sent before the close (the closing
        // tag of the stream) go out first, within a bound.
        drain(error_code());
        return;
    }
    finishClose(true);
}

void Connection::drain(const error_code& loss) {
    m_draining = true;
    m_drainLoss = loss;
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    m_drainTimer.expires_after(kDrainLimit);
    m_drainTimer.async_wait([self, generation](const error_code& error) {
        if (!error && generation == self->m_generation && self->m_draining) self->finishClose(false);
    });
}

void Connection::finishClose(bool written) {
    m_draining = false;
    m_drainTimer.cancel();
    error_code ignored;
    m_open = false;
    if (written && m_state == Connected && m_socket.is_open()) {
        // The read waiting on this socket, if any, completes as cancelled
        // and finds the close under way; from here on the socket is the
        // linger's, and m_socket is a fresh one for the next connect().
        m_socket.cancel(ignored);
        std::make_shared<Linger>(std::move(m_socket), m_ioService)->start();
    } else if (m_socket.is_open()) {
        m_socket.close(ignored);
    }
    // Reported now: a slow peer holds the linger, never the session.
    const error_code loss = m_drainLoss;
    m_drainLoss = error_code();
    notifyDisconnected(loss);
}

}  // namespace xmpp
