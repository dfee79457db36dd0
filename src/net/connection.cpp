// One TCP connection to the push server: resolve, connect, read, write, close.
#include "net/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "net/endpoint_race.h"
#include "net/keep_alive.h"
#include "util/diag.h"
#include "util/thread_annotations.h"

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
// Texts queued on the I/O thread are joined up to this size.
constexpr std::size_t kJoinBytes = 64 * 1024;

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

// A decimal port, or 0.
unsigned short numericPort(const std::string& port) {
    if (port.empty() || port.size() > 5) return 0;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number > 65535 ? 0 : static_cast<unsigned short>(number);
}

// An IPv6 literal may come in brackets ("[::1]"), as in a host text with a
// port.
std::string unbracketed(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The endpoint of an IPv4 or IPv6 address and a decimal port, or false for
// anything a name lookup has to answer.
bool numericEndpoint(const std::string& host, const std::string& port, tcp::endpoint& endpoint) {
    const unsigned short number = numericPort(port);
    if (number == 0) return false;
    error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return false;
    endpoint = tcp::endpoint(address, number);
    return true;
}

tarvo::Mutex& lookupMutex() {
    static auto* s_mutex = new tarvo::Mutex;
    return *s_mutex;
}

AddressLookup& lookupSeam() REQUIRES(lookupMutex()) {
    static auto* s_lookup = new AddressLookup;
    return *s_lookup;
}

std::vector<tcp::endpoint> seamAnswer(const std::string& host, const std::string& port) {
    AddressLookup lookup;
    {
        tarvo::MutexLock lock(lookupMutex());
        lookup = lookupSeam();
    }
    return lookup ? lookup(host, port) : std::vector<tcp::endpoint>();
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
    tarvo::MutexLock lock(m_handlerMutex);
    ConnectionDataHandler* previous = m_handler;
    m_handler = handler;
    return previous;
}

void setAddressLookupForTests(AddressLookup lookup) {
    tarvo::MutexLock lock(lookupMutex());
    lookupSeam() = std::move(lookup);
}

void Connection::connect(const std::string& host, const std::string& port) {
    tarvo::softAssert(!m_socket.is_open(), "!m_socket.is_open()");
    // A new attempt of this object: nothing an earlier one left queued or in
    // flight may act on it.
    const std::uint64_t generation = ++m_generation;
    m_closing = false;
    m_reading = false;
    m_handshake.reset();
    resetWriteState();
    m_state = Connecting;
    m_host = unbracketed(host);
    m_port = port;
    auto self = shared_from_this();
    std::string proxyError;
    if (!parseProxy(m_proxyText, m_proxy, proxyError)) {
        tarvo::diag(proxyError);
        boost::asio::post(m_ioService, [self, generation] {
            if (generation == self->m_generation) self->handleError(boost::asio::error::invalid_argument);
        });
        return;
    }
    if (m_proxy.kind != ProxyConfig::None && bypassesProxy(m_host, m_noProxy)) m_proxy = ProxyConfig();
    // Through a proxy only the proxy's own name is looked up here.
    const std::string target = m_proxy.kind != ProxyConfig::None ? unbracketed(m_proxy.host) : m_host;
    const std::string targetPort = m_proxy.kind != ProxyConfig::None ? m_proxy.port : m_port;
    // A numeric address needs no lookup (which runs on a thread of its own).
    tcp::endpoint endpoint;
    std::vector<tcp::endpoint> answer;
    if (numericEndpoint(target, targetPort, endpoint)) answer.push_back(endpoint);
    if (answer.empty()) answer = seamAnswer(target, targetPort);
    if (!answer.empty()) {
        // On the connection's own thread the race starts at once: it reports
        // nothing before its first completion, so no handler runs inside
        // connect().
        if (m_ioService.get_executor().running_in_this_thread()) {
            handleResolve(error_code(), std::move(answer));
            return;
        }
        boost::asio::post(m_ioService, [self, generation, answer]() mutable {
            if (generation == self->m_generation) self->handleResolve(error_code(), std::move(answer));
        });
        return;
    }
    // A and AAAA together, also where the host has no address of a family
    // configured: an address that cannot be reached fails at once in the
    // race.
    m_resolver.async_resolve(
        target, targetPort, tcp::resolver::flags(),
        [self, generation](const error_code& error, const tcp::resolver::results_type& results) {
            if (generation != self->m_generation) return;
            std::vector<tcp::endpoint> endpoints;
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
            self->handleResolve(error, std::move(endpoints));
        });
}

std::string Connection::shownTarget() const {
    if (m_proxy.kind != ProxyConfig::None) return "proxy " + m_proxy.shown();
    return m_host;
}

void Connection::resetWriteState() {
    m_writeQueue.clear();
    m_writing = 0;
    m_queuedBytes = 0;
    m_draining = false;
    m_drainLoss = error_code();
    m_drainTimer.cancel();
}

void Connection::handleResolve(const error_code& error, std::vector<tcp::endpoint> endpoints) {
    if (error) {
        if (error != boost::asio::error::operation_aborted)
            tarvo::diag("cannot resolve " + shownTarget() + ": " + error.message());
        handleError(error);
        return;
    }
    // An abort during the lookup reported the loss already: a cancelled
    // lookup arrives above as an error; a numeric address's posted answer, or
    // a lookup that completed first, arrives here.
    if (m_state == Disconnected) return;
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    m_open = true;
    m_race =
        EndpointRace::start(m_ioService, interleaveFamilies(endpoints), m_stagger, m_attemptBound,
                            [self, generation](const error_code& e, tcp::socket socket, std::size_t tried) {
                                if (generation == self->m_generation)
                                    self->handleRaceDone(e, std::move(socket), tried);
                            });
}

void Connection::handleRaceDone(const error_code& error, tcp::socket socket, std::size_t tried) {
    m_race.reset();
    // An abort cancelled the race and reports the loss itself; a close or
    // abort meanwhile leaves the socket to go with this handler.
    if (error == boost::asio::error::operation_aborted || m_state == Disconnected) return;
    if (error) {
        tarvo::diag("no address of " + shownTarget() + " answered (" + std::to_string(tried) + " tried)");
        handleError(error);
        return;
    }
    m_socket = std::move(socket);
    handleConnectResult(error_code());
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
    // Reads take what is there once the socket is readable (see startRead).
    error_code failure;
    m_socket.non_blocking(true, failure);
    if (failure) {
        handleError(failure);
        return;
    }
    if (m_proxy.kind != ProxyConfig::None) {
        m_handshake = std::make_unique<ProxyHandshake>(m_proxy, m_host, m_port);
        writeProxy(m_handshake->request());
    } else {
        notifyConnected();
    }
    // The keep-alive options (five system calls) matter only once the
    // stream is idle: they are set behind the first write, which the
    // handler's handleConnect (or the proxy's request) queued, while the
    // peer answers it.
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::post(m_ioService, [self, generation] {
        if (generation == self->m_generation && self->m_socket.is_open())
            applyKeepAlive(self->m_socket, self->m_keepAliveIdle, self->m_keepAliveDeadline);
    });
}

bool Connection::endpoints(tcp::endpoint& local, tcp::endpoint& remote) const {
    if (m_state != Connected || !m_socket.is_open()) return false;
    error_code error;
    local = m_socket.local_endpoint(error);
    if (!error) remote = m_socket.remote_endpoint(error);
    return !error;
}

void Connection::writeProxy(std::string text) {
    m_proxyOut = std::move(text);
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_proxyOut),
                             [self, generation](const error_code& error, std::size_t) {
                                 if (generation != self->m_generation || self->m_state == Disconnected)
                                     return;
                                 if (error) {
                                     tarvo::diag(self->shownTarget() + ": " + error.message());
                                     self->handleError(error);
                                     return;
                                 }
                                 self->readProxy();
                             });
}

void Connection::readProxy() {
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    auto buffer = std::make_shared<std::array<char, 4096>>();
    m_socket.async_read_some(boost::asio::buffer(*buffer),
                             [self, generation, buffer](const error_code& error, std::size_t length) {
                                 if (generation == self->m_generation)
                                     self->handleProxyReply(error, buffer->data(), length);
                             });
}

void Connection::handleProxyReply(const error_code& error, const char* data, std::size_t length) {
    // A close or abort during the handshake reported the end already.
    if (m_state == Disconnected || !m_handshake) return;
    if (error) {
        tarvo::diag(shownTarget() + ": " +
                    (error == boost::asio::error::eof
                         ? std::string("closed the connection during the handshake")
                         : error.message()));
        handleError(error);
        return;
    }
    std::string out;
    switch (m_handshake->feed(data, length, out)) {
        case ProxyHandshake::Step::More:
            readProxy();
            return;
        case ProxyHandshake::Step::Write:
            writeProxy(std::move(out));
            return;
        case ProxyHandshake::Step::Failed:
            // The proxy would not or could not open the tunnel: a transport
            // loss like a refused connection.
            tarvo::diag(m_handshake->error());
            m_handshake.reset();
            handleError(boost::asio::error::connection_refused);
            return;
        case ProxyHandshake::Step::Done:
            break;
    }
    // What came behind the proxy's answer is the server's first bytes.
    const std::string leftover = m_handshake->leftover();
    m_handshake.reset();
    std::string().swap(m_proxyOut);
    notifyConnected();
    if (!leftover.empty() && m_state == Connected && notifyData(leftover.data(), leftover.size()))
        startRead();
}

void Connection::notifyConnected() {
    const tarvo::DiagClientScope scope(m_diagClient);
    m_state = Connected;
    tarvo::MutexLock lock(m_handlerMutex);
    if (m_handler) m_handler->handleConnect();
}

void Connection::notifyDisconnected(const error_code& error) {
    // One loss is reported once, however many completions observe it (a
    // close during the connect, a write failing after a read error, a
    // second close request).
    if (m_state.exchange(Disconnected) == Disconnected) return;
    const tarvo::DiagClientScope scope(m_diagClient);
    tarvo::MutexLock lock(m_handlerMutex);
    if (m_handler) m_handler->handleDisconnect(error);
}

bool Connection::notifyData(const char* data, std::size_t length) {
    const tarvo::DiagClientScope scope(m_diagClient);
    tarvo::MutexLock lock(m_handlerMutex);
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

// close() and abort() post, also from the I/O thread; send() posts from any
// other thread. A deferred text would wait behind the current handler, so a
// close that another thread requests meanwhile (a host logging out once it
// has a message) would overtake the acknowledgement of that message. On the
// connection's own thread, while no close is under way, a text that fits the
// queue is queued at once (nothing is reported from there, so no handler
// runs inside send(), and it stays ahead of any close posted after it), and
// the write starts behind the current handler: the texts the rest of it
// queues (the acknowledgements of one read) go out in the same gathered
// write. Any other text is posted, so that a close requested before it keeps
// its place and the abort a full queue brings runs outside the caller's
// locks.
void Connection::send(std::string data) {
    if (m_ioService.get_executor().running_in_this_thread() && m_state != Disconnected && !m_closing &&
        m_queuedBytes + data.size() <= m_writeQueueLimit) {
        const bool idle = m_writeQueue.empty();
        m_queuedBytes += data.size();
        // Short texts join the last one waiting (not the write in flight),
        // so that a read's acknowledgements leave in few system calls: a
        // gathered write takes at most kMaxGather buffers.
        if (m_writeQueue.size() > m_writing && m_writeQueue.back().size() + data.size() <= kJoinBytes) {
            std::string& last = m_writeQueue.back();
            if (last.capacity() < kJoinBytes) last.reserve(kJoinBytes);  // one allocation, not a doubling
            last.append(data);
        } else {
            m_writeQueue.push_back(std::move(data));
        }
        if (idle) {
            auto self = shared_from_this();
            const std::uint64_t generation = m_generation;
            boost::asio::post(m_ioService, [self, generation] {
                // A write started meanwhile (a close's drain) takes the queue
                // with it.
                if (generation != self->m_generation || self->m_writing > 0 || self->m_state == Disconnected)
                    return;
                if (!self->m_writeQueue.empty() && self->m_socket.is_open()) self->startWrite();
            });
        }
        return;
    }
    auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    boost::asio::post(m_ioService, [self, generation, text = std::move(data)]() mutable {
        if (generation == self->m_generation) self->doWrite(std::move(text));
    });
}

void Connection::sendNow(std::string data) {
    if (!m_ioService.get_executor().running_in_this_thread() || m_state != Connected || m_closing ||
        m_draining || m_handshake || !m_writeQueue.empty() || m_writing > 0 || !m_socket.is_open() ||
        data.size() > m_writeQueueLimit) {
        send(std::move(data));
        return;
    }
    error_code error;
    const std::size_t written = m_socket.write_some(boost::asio::buffer(data), error);
    if (!error && written == data.size()) {
        startRead();
        return;
    }
    // Not taken whole (a full send buffer, or an error the queued write will
    // meet and report): the rest goes the usual way.
    if (!error) data.erase(0, written);
    m_queuedBytes += data.size();
    m_writeQueue.push_back(std::move(data));
    startWrite();
}

void Connection::doWrite(std::string text) {
    if (m_state == Disconnected) return;
    if (m_queuedBytes + text.size() > m_writeQueueLimit) {
        // The peer stopped reading: holding more would let it grow this
        // process without bound.
        const tarvo::DiagClientScope scope(m_diagClient);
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
    // The race reports its cancel to handleRaceDone, which lets it go.
    if (auto race = std::move(m_race)) race->cancel();
    if (m_handshake && loss == boost::asio::error::timed_out)
        tarvo::diag(shownTarget() + ": no answer to the handshake");
    m_handshake.reset();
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
