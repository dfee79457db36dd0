// The process-wide I/O service, one TCP connection to the push server, and the
// interface through which a connection reports to its user.
#ifndef TARVO_NET_CONNECTION_H
#define TARVO_NET_CONNECTION_H

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy.h"
#include "util/thread_annotations.h"

namespace xmpp {

class EndpointRace;

enum ConnectionState { Disconnected = 0, Connecting = 1, Connected = 2 };

// Called by a Connection on the I/O thread.
class ConnectionDataHandler {
public:
    virtual ~ConnectionDataHandler() = default;
    // Bytes arrived; returning false stops reading.
    virtual bool handleReceivedData(const char* data, std::size_t length) = 0;
    // The TCP connection is established; the handler writes first.
    virtual void handleConnect() = 0;
    // The connection is gone; value 0 for a requested close.
    virtual void handleDisconnect(const boost::system::error_code& error) = 0;
};

// The I/O service of the process: one or more threads, each running an
// io_context of its own. Every socket completion, timer and posted task of the
// library runs on one of them; a client, its connection and its timers stay on
// the context pick() gave it, so each client's handlers run in order on one
// thread while different clients may run at once. The instance is created on
// first use and lives until the library unloads; an exception that escapes a
// handler is reported as a diagnostic line and that thread's loop goes on.
class ConnectionService {
public:
    // Most threads a service runs; larger requests get this many.
    static constexpr int kMaxThreads = 64;

    // The running service, created on first use (safe under concurrent
    // calls). A service started here runs `threads` threads (values below 1
    // count as 1, above kMaxThreads as kMaxThreads); a running one keeps the
    // number it started with.
    static ConnectionService* instance(int threads = 1);
    // Stops and frees the service: tasks already queued on each context (the
    // deletion of a destroyed client among them) still run, then every thread
    // is joined. Callable from any thread, one of the service's own included:
    // its threads are then joined later (by the next destroyInstance or
    // instance() from another thread, or at the end of the process), never
    // by themselves; the next instance() starts a new service. Only for the
    // end of the process or of a test, once no connection or timer of the old
    // service is alive.
    static void destroyInstance();

    // The first context (for tools, tests and clients given no other).
    boost::asio::io_context& ioService() { return m_workers.front()->io; }
    // The context a new client and its connection run on for their life:
    // each call takes the next one in turn.
    boost::asio::io_context& pick();
    // The number of threads, and the context of thread i (0 <= i < threadCount()).
    std::size_t threadCount() const { return m_workers.size(); }
    boost::asio::io_context& context(std::size_t i) { return m_workers[i]->io; }
    // True on any thread of this service.
    bool onIoThread() const;

    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

private:
    // One thread and the context it runs.
    struct Worker {
        Worker();
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
        // The thread's id, set when it starts and never changed: onIoThread()
        // reads it while the thread object itself may be being joined.
        std::thread::id id;
    };

    explicit ConnectionService(int threads);
    ~ConnectionService();
    static void run(Worker& worker);
    // Lets every context end once the tasks queued on it so far have run;
    // the context of the calling thread, if one of them, ends after the
    // current handler.
    void stop();
    void join();

    friend struct ServiceRegistry;

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<std::size_t> m_next{0};
};

// The addresses a name stands for, answered instead of the system's lookup
// while set: a seam for tests that need a name with several addresses (an
// empty answer leaves the name to the system). Any thread; null removes it.
using AddressLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host,
                                                                                const std::string& port)>;
void setAddressLookupForTests(AddressLookup lookup);

// One TCP connection: resolves, connects, reads into its I/O thread's read
// buffer (kReadSize), writes queued texts whole and in order (all that wait
// in one gathered write), closes, and reports each event to one
// ConnectionDataHandler under m_handlerMutex (the outermost lock of the
// library: the whole handling of received bytes, host callbacks included,
// runs under it). Every pending operation holds a
// shared reference, so the object lives until its owner and its operations
// have let go. send(), close() and abort() may be called from any thread;
// everything else happens on the I/O thread.
//
// An end this side starts (a close, or the peer's end of file with texts
// still queued) writes what is queued, then hands the socket to a linger:
// the sending side is shut down and what the peer still sends is read and
// dropped until its end of file, within a bound of time and bytes, before
// the socket is closed. The loss is reported when the linger starts, not
// when it ends; the linger owns the socket, so a new connect() of the same
// object starts on a fresh one at once. An abort, a transport error and a
// close whose texts did not go out within the drain bound close at once.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(boost::asio::io_context& ioService);
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Installs the handler and returns the previous one. Once it returns, no
    // call into the previous handler is running or will start. Must not be
    // called from inside a handler operation of this connection.
    ConnectionDataHandler* setHandler(ConnectionDataHandler* handler) EXCLUDES(m_handlerMutex);
    // Resolves `host` (IPv4 and IPv6 together; an address literal, also in
    // brackets, needs no lookup) and connects to `port`, the addresses
    // tried in a Happy Eyeballs race (see setRace); through the proxy when
    // one is set and `host` does not bypass it: the proxy's name is resolved
    // and raced instead, and its handshake is spoken before the handler
    // hears handleConnect. The outcome arrives through the handler; a
    // failure of any step is also one diagnostic line naming it.
    void connect(const std::string& host, const std::string& port);
    // The proxy text ("http://..." or "socks5h://...", empty for none) and
    // the hosts that bypass it (see bypassesProxy). A text that is not a
    // proxy ends the next connect() with invalid_argument. Set before
    // connect().
    void setProxy(const std::string& proxy, const std::string& noProxy) {
        m_proxyText = proxy;
        m_noProxy = noProxy;
    }
    // The race over a name's addresses: the next address starts `stagger`
    // after the one before; each attempt ends by itself after
    // `attemptBound`. Set before connect().
    void setRace(std::chrono::milliseconds stagger, std::chrono::milliseconds attemptBound) {
        m_stagger = stagger;
        m_attemptBound = attemptBound;
    }
    // Copies `data` and queues it for writing on the I/O thread.
    void send(std::string data);
    // As send(), but on the connection's own thread, connected, with nothing
    // queued or in flight and no close under way, `data` is written at once
    // (what the socket does not take is queued) and reading starts, as after
    // any completed write. For the texts of a login, each written from a
    // handler and answered before the next: the peer has the text one
    // scheduling round sooner, and no batching is lost. No handler runs
    // inside; a failed write is reported as send() would report it.
    void sendNow(std::string data);
    // Requests an asynchronous close; the handler hears handleDisconnect(0).
    // A non-empty `lastText` (the closing tag of a stream) is queued in the
    // same step, behind what was sent before, and goes out before the close:
    // from the call on, nothing that completes can report a loss other than
    // the requested one.
    void close(const std::string& lastText = std::string());
    // Ends the connection at once, whatever it is doing (resolving,
    // connecting, reading or writing), and reports `loss` to the handler,
    // unless a loss was reported already. Any thread.
    void abort(const boost::system::error_code& loss);
    // Bytes queued beyond this bound (a peer that stops reading) end the
    // connection as a loss. Set before connect().
    void setWriteQueueLimit(std::size_t bytes) { m_writeQueueLimit = bytes; }
    // TCP keep-alive of the connected socket: probes start after `idle` of
    // silence, and the link counts as dead once `deadline` passes without
    // an answer to them or an acknowledgement of sent data (TCP user
    // timeout). Zero values leave the system's own. Set before connect().
    void setKeepAlive(std::chrono::milliseconds idle, std::chrono::milliseconds deadline) {
        m_keepAliveIdle = idle;
        m_keepAliveDeadline = deadline;
    }
    // The client id its diagnostic lines and its handler's carry
    // (tarvo::DiagClientScope). Set before connect().
    void setDiagClient(std::uint64_t client) { m_diagClient = client; }
    ConnectionState state() const { return m_state.load(); }
    // The socket's local and remote addresses while it is connected; false
    // otherwise. I/O thread only.
    bool endpoints(boost::asio::ip::tcp::endpoint& local, boost::asio::ip::tcp::endpoint& remote) const;

protected:
    virtual void notifyConnected();
    virtual void notifyDisconnected(const boost::system::error_code& error);
    virtual bool notifyData(const char* data, std::size_t length);
    virtual void handleError(const boost::system::error_code& error);

private:
    void handleResolve(const boost::system::error_code& error,
                       std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void handleRaceDone(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket,
                        std::size_t tried);
    void handleConnectResult(const boost::system::error_code& error);
    // The handshake with the proxy on the connected socket: each write is
    // followed by a read of the answer, each answer fed to m_handshake.
    void writeProxy(std::string text);
    void readProxy();
    void handleProxyReply(const boost::system::error_code& error, const char* data, std::size_t length);
    // The proxy's address as a diagnostic line may show it, or the server's.
    std::string shownTarget() const;
    void startRead();
    void handleReadable(const boost::system::error_code& error);
    void doWrite(std::string text);
    void startWrite();
    void handleWrite(const boost::system::error_code& error);
    void doClose();
    void doAbort(const boost::system::error_code& loss);
    // Forgets what an earlier attempt of this object left queued.
    void resetWriteState();
    // Writes what is queued (bounded by a timer), then finishClose reports
    // `loss` (0 for a requested close).
    void drain(const boost::system::error_code& loss);
    // Ends the socket and reports the loss. `written`: everything queued went
    // out, and the socket lingers (see Linger) instead of closing at once.
    void finishClose(bool written);

    // The end of a socket whose texts were all written: it waits, on its own,
    // for the peer to read them (connection.cpp).
    class Linger;

    boost::asio::io_context& m_ioService;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_socket;
    ConnectionDataHandler* m_handler GUARDED_BY(m_handlerMutex) = nullptr;
    tarvo::Mutex m_handlerMutex;
    std::atomic<ConnectionState> m_state{Disconnected};
    // A read waits for the socket to be readable, then reads into its I/O
    // thread's buffer (kReadSize bytes) and hands the bytes over at once: a
    // waiting connection holds no read buffer, a busy one takes many stanzas
    // per read.
    bool m_reading = false;
    static constexpr std::size_t kReadSize = 256 * 1024;
    std::deque<std::string> m_writeQueue;
    // Texts at the front of m_writeQueue that the write in flight carries,
    // and their buffers.
    std::size_t m_writing = 0;
    std::vector<boost::asio::const_buffer> m_gather;
    // Bytes held by m_writeQueue, and the bound on them.
    std::size_t m_queuedBytes = 0;
    std::size_t m_writeQueueLimit = static_cast<std::size_t>(-1);
    // The push server as connect() was given it, the proxy and the race.
    std::string m_host;
    std::string m_port;
    std::string m_proxyText;
    std::string m_noProxy;
    ProxyConfig m_proxy;
    std::chrono::milliseconds m_stagger{250};
    std::chrono::milliseconds m_attemptBound{10000};
    std::shared_ptr<EndpointRace> m_race;
    // Set while the proxy's handshake runs. Its answer is read into a
    // buffer owned by the read in flight, so that a connection past its
    // handshake holds none.
    std::unique_ptr<ProxyHandshake> m_handshake;
    std::string m_proxyOut;
    std::chrono::milliseconds m_keepAliveIdle{0};
    std::chrono::milliseconds m_keepAliveDeadline{0};
    std::uint64_t m_diagClient = 0;
    // True from a close request until the next connect. One per connection:
    // closing one connection never silences another.
    std::atomic<bool> m_closing{false};
    // Mirrors m_socket.is_open() for close(), which may run on any thread.
    std::atomic<bool> m_open{false};
    // Bumped by every connect(): completions, posted texts and timers of an
    // earlier attempt of this object find a newer value and do nothing.
    std::atomic<std::uint64_t> m_generation{0};
    // A close waits for the write in flight and the texts queued behind it.
    bool m_draining = false;
    boost::system::error_code m_drainLoss;
    boost::asio::steady_timer m_drainTimer;
};

}  // namespace xmpp

#endif  // TARVO_NET_CONNECTION_H
