// A push feeder for many clients, run in a helper process: one port that logs
// in any number of devices (epoll worker threads), the resolver and a silent
// resolver beside it, and on command prepared messages to every logged-in
// client or a paced stream to one.
#ifndef TARVO_BENCH_MANY_FEEDER_H
#define TARVO_BENCH_MANY_FEEDER_H

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_channel.h"
#include "emulator/push_crypto.h"
#include "whole_client.h"

namespace bench {

// ---------------------------------------------------------------- devices

// The i-th device of a run: the credentials the feeder's registry holds and
// the host logs in with, derived from i alone so that neither process needs
// to tell the other.
struct ManyDevice {
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;
};

// onElement() subtracts this from the checked user id to get the device index back: device 42 logs
// in as "3000042" and 3000042 - 3000000 is 42. manyDevice() and onElement() have to use the same
// base.
const int kFirstManyUser = 3000000;

// Bytes that depend on the device and a salt only (splitmix64): cheap, so
// that deriving a device costs little inside a timed login loop.
inline std::string derivedBytes(int device, std::uint64_t salt, std::size_t n) {
    // The shift leaves the low eight bits to the salt, so for salts below 256 no two pairs of
    // device and salt start from the same state: device 5 with salt 2 gives 1280 ^ 2 = 1282.
    std::uint64_t state = (static_cast<std::uint64_t>(device) << 8) ^ salt;
    std::string s;
    while (s.size() < n) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // Each round yields eight bytes, lowest first whatever the host's byte order, and the
        // second condition cuts the last round short: 16 bytes take two rounds, 20 would take
        // three and use half of the third.
        for (int b = 0; b < 8 && s.size() < n; ++b) s += static_cast<char>((z >> (8 * b)) & 0xff);
    }
    return s;
}

// Salts 1, 2 and 3 keep the token, the security key and the registration secret of one device
// different. The result has to stay a pure function of i, or the registry and the logins stop
// matching.
inline ManyDevice manyDevice(int i) {
    static const char hex[] = "0123456789abcdef";
    ManyDevice d;
    d.app = Services::app("bench-many-" + std::to_string(i));
    d.login.m_userId = std::to_string(kFirstManyUser + i);
    for (char c : derivedBytes(i, 1, 16)) {
        // The high half of the byte goes first, so 0xa7 becomes "a7" and the 16 derived bytes
        // become a token of 32 characters.
        d.login.m_token += hex[(static_cast<unsigned char>(c) >> 4) & 15];
        d.login.m_token += hex[static_cast<unsigned char>(c) & 15];
    }
    d.login.m_security = emulator::toBase64(derivedBytes(i, 2, 16));
    d.login.m_resource = "r" + std::to_string(i);
    d.reg.m_regId = "reg" + std::to_string(i);
    d.reg.m_regSecret = emulator::toBase64(derivedBytes(i, 3, 16));
    return d;
}

// The registry's side of the device. The registration secret is not copied: the login check works
// from this record, while the secret is needed for building messages and reaches them through
// manyKeys().
inline emulator::DeviceRecord manyRecord(int i) {
    const ManyDevice d = manyDevice(i);
    emulator::DeviceRecord r;
    r.userId = d.login.m_userId;
    r.token = d.login.m_token;
    r.security = d.login.m_security;
    r.deviceId = d.app.m_deviceId;
    r.appId = d.app.m_appId;
    r.appToken = d.app.m_appToken;
    r.appVersion = d.app.m_appVersion;
    r.packageName = d.app.m_packageName;
    r.model = d.app.m_model;
    return r;
}

// What pushStanza() needs to address and encrypt for device i. Domain and action IV come from
// default PushSettings, as does the worker's m_domain, so a client run with other values for these
// would not match the feeder.
inline DeviceKeys manyKeys(int i) {
    const ManyDevice d = manyDevice(i);
    const tarvo::PushSettings defaults;
    DeviceKeys k;
    k.userId = d.login.m_userId;
    k.resource = d.login.m_resource;
    k.security = d.login.m_security;
    k.regSecret = d.reg.m_regSecret;
    k.appId = d.app.m_appId;
    k.packageName = d.app.m_packageName;
    k.domain = defaults.m_serviceDomain;
    k.actionIv = defaults.m_actionIv;
    return k;
}

// ---------------------------------------------------------------- feeder

// What the feeder serves and writes.
struct FeedPlan {
    int devices = 1;
    int threads = 4;
    long messagesPerClient = 1;  // prepared for each logged-in client
    std::size_t payload = 2048;
    long streamMessages = 0;  // pool of the paced stream
    // Time between two stanzas, so 1000 means about a thousand a second. Zero would leave the
    // timer disarmed and the stream would never start.
    long streamIntervalUs = 1000;
    std::size_t streamPayload = 200;
};

// One thread with its own epoll set serving the connections handed to it:
// the login (the emulator's check against the registry), acknowledgements
// counted, pings answered, and writes that never block the thread. Silent
// connections (the silent resolver's) are read and never answered. Commands
// from the feeder's main thread run on the worker thread between events.
class FeedWorker {
public:
    // The registry and the counter are kept by reference and must outlive the worker. The thread
    // starts last, once the three descriptors exist and the wake and timer descriptors are in the
    // epoll set, because loop() uses them at once.
    FeedWorker(const FeedPlan& plan, const emulator::DeviceRegistry& registry, std::atomic<long>& acks)
        : m_plan(plan), m_registry(registry), m_acks(acks), m_domain(tarvo::PushSettings().m_serviceDomain) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        watch(m_wake, EPOLLIN, EPOLL_CTL_ADD);
        watch(m_timer, EPOLLIN, EPOLL_CTL_ADD);
        m_thread = std::thread([this] { loop(); });
    }
    // The quit command takes its turn in the queue, so commands posted earlier still run. The join
    // must come before the closes, since until then the worker may be using these descriptors and
    // the connection map.
    ~FeedWorker() {
        post('q', 0);
        m_thread.join();
        for (auto& c : m_connections) ::close(c.first);
        ::close(m_timer);
        ::close(m_wake);
        ::close(m_epoll);
    }

    // Hands a new connection to the worker ('c': push stream, 'z': silent).
    void adopt(int fd, bool silent) { post(silent ? 'z' : 'c', fd); }

    // Queues a command: 'p' prepare, 'g' write the prepared messages, 's'
    // stream to device `value`, 'x' end the stream. wait() returns its value.
    void post(char kind, long value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back({kind, value});
        }
        // Written after the command is queued, so a woken worker finds it. An eventfd adds up its
        // writes: several posts may cause one wakeup, which is enough because runCommands() takes
        // the whole queue.
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    // Results come back in the order of the commands that give one: 'p', 'g', 's' and 'x'.
    // Adopting a connection and quitting give none, so a wait() without a matching post of those
    // four blocks forever.
    long wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_results.empty(); });
        const long value = m_results.front();
        m_results.pop_front();
        return value;
    }

private:
    struct Command {
        char kind;
        long value;
    };
    // Lives behind a unique_ptr because the reader's callbacks and m_byDevice keep its plain
    // address, which must not change while the connection exists.
    struct Connection {
        int fd = -1;
        bool silent = false;
        bool loggedIn = false;
        // Marks a connection for removal instead of removing it on the spot: reading and flushing
        // run with references to it further up the call stack, and drop() would destroy it under
        // them.
        bool dead = false;
        bool wantOut = false;
        int device = -1;
        std::string challenge;
        std::unique_ptr<emulator::XmppReader> reader;
        // Bytes before `sent` are already with the kernel. New text is appended behind the rest,
        // which keeps the stanzas whole and in order when a write stops halfway.
        std::string out;
        std::size_t sent = 0;
        std::string prepared;
    };

    void watch(int fd, std::uint32_t events, int op) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(m_epoll, op, fd, &e);
    }

    void loop() {
        pthread_setname_np(pthread_self(), "feed-worker");
        std::vector<char> buffer(65536);
        epoll_event events[256];
        while (!m_quit) {
            // There is no timeout, so an idle worker sleeps until a descriptor is ready; a
            // command, quit included, gets through by way of m_wake.
            const int n = ::epoll_wait(m_epoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wake) {
                    // Reading resets the eventfd, which would otherwise stay ready and spin the
                    // loop. It comes before runCommands() so that a command queued after the swap
                    // there causes a fresh wakeup.
                    std::uint64_t count;
                    (void)!::read(m_wake, &count, sizeof count);
                    runCommands();
                } else if (fd == m_timer) {
                    std::uint64_t expirations = 0;
                    // The read fails when the timer was stopped or set anew earlier in the same
                    // batch of events; nothing is then due.
                    if (::read(m_timer, &expirations, sizeof expirations) == sizeof expirations)
                        streamSome(static_cast<long>(expirations));
                } else {
                    auto it = m_connections.find(fd);
                    // A command or a stream write handled earlier in this batch may have dropped
                    // the connection, so its event can be stale.
                    if (it == m_connections.end()) continue;
                    Connection& c = *it->second;
                    // Hangups and errors go through recv() as well, which then returns zero or an
                    // error and marks the connection dead.
                    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c, buffer);
                    if (!c.dead && (events[i].events & EPOLLOUT)) flush(c);
                    if (c.dead) drop(fd);
                }
            }
        }
    }

    void runCommands() {
        std::deque<Command> commands;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taking the queue in one swap lets the commands run without the lock, so the acceptor
            // can go on handing over connections while a long prepare is running.
            commands.swap(m_commands);
        }
        for (const Command& command : commands) {
            long value = 0;
            switch (command.kind) {
                case 'c':
                case 'z':
                    add(static_cast<int>(command.value), command.kind == 'z');
                    // Skips the result below: nobody waits for an adopted connection, and an extra
                    // entry would shift the answers of later commands.
                    continue;
                case 'q':
                    m_quit = true;
                    continue;
                case 'p':
                    value = prepare();
                    break;
                case 'g':
                    value = writePrepared();
                    break;
                case 's':
                    value = startStream(static_cast<int>(command.value));
                    break;
                case 'x':
                    value = stopStream();
                    break;
                default:
                    break;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back(value);
            m_cv.notify_all();
        }
    }

    void add(int fd, bool silent) {
        auto c = std::make_unique<Connection>();
        // The callbacks capture this pointer because `c` is moved into the map below. The
        // connection owns the reader, so the callbacks go away together with what they point to.
        Connection* raw = c.get();
        c->fd = fd;
        c->silent = silent;
        // Open descriptors have different numbers, so no two connections open at the same time
        // share a challenge. onElement() checks the login against this same string.
        c->challenge = "c0ffee" + std::to_string(fd);
        if (!silent) {
            c->reader = std::make_unique<emulator::XmppReader>(emulator::XmppReader::Handlers{
                [this, raw](const emulator::XmlElement&) {
                    send(*raw, "<stream:stream xmlns:stream='qz' from='" + m_domain +
                                   "' id='feed' version='105' challenge='" + raw->challenge + "'>");
                },
                [this, raw](const emulator::XmlElement& e) { onElement(*raw, e); },
                [this, raw] { send(*raw, "</stream:stream>"); }});
        }
        m_connections[fd] = std::move(c);
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }

    // Destroys the Connection, so a reference to it is invalid afterwards; callers make this their
    // last use of it.
    void drop(int fd) {
        auto it = m_connections.find(fd);
        if (it == m_connections.end()) return;
        if (it->second->device >= 0) m_byDevice.erase(it->second->device);
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        m_connections.erase(it);
    }

    void readFrom(Connection& c, std::vector<char>& buffer) {
        // At most 16 reads of 64 KB, 1 MB in all, per event, so one busy client cannot hold up the
        // others. The epoll set is level-triggered, so bytes left in the socket raise the event
        // again.
        for (int round = 0; round < 16; ++round) {
            const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                c.dead = true;
                return;
            }
            // Silent connections have no reader. Their bytes are still taken off the socket, so it
            // does not stay readable and a close by the peer is noticed.
            if (c.silent) continue;
            if (!c.reader->feed(buffer.data(), static_cast<std::size_t>(n))) {
                std::fprintf(stderr, "feeder: bad XML from a client: %s\n", c.reader->error().c_str());
                c.dead = true;
                return;
            }
        }
    }

    void onElement(Connection& c, const emulator::XmlElement& e) {
        if (e.name == "message") {
            // Every <message> from a client counts as one acknowledgement, without a look at its
            // content. The counter is shared by all workers, hence atomic.
            ++m_acks;
        } else if (e.name == "bind") {
            const emulator::LoginCheck check = emulator::checkLogin(e, c.challenge, m_domain, m_registry);
            if (!check.ok) {
                std::fprintf(stderr, "feeder: login refused: %s\n", check.reason.c_str());
                // The connection stays open but never enters m_byDevice, so prepared messages and
                // the stream pass it by.
                send(c, "<failure><not-authorized/></failure>");
                return;
            }
            send(c, "<bind id='" + e.attribute("id") + "' type='result' from='" + m_domain + "' to='" +
                        e.attribute("from") + "'/>");
            c.loggedIn = true;
            c.device = std::atoi(check.userId.c_str()) - kFirstManyUser;
            // From here on the prepare, go and stream commands reach this client, as they look
            // clients up in this map and not in m_connections.
            m_byDevice[c.device] = &c;
        } else if (e.name == "iq" && e.child("ping")) {
            send(c, "<iq id='" + e.attribute("id") + "' type='result' from='" + m_domain + "' to='" +
                        e.attribute("from") + "'/>");
        }
    }

    void send(Connection& c, const std::string& text) {
        c.out += text;
        flush(c);
    }

    // Writes what the socket takes now; the rest waits for EPOLLOUT.
    void flush(Connection& c) {
        while (c.sent < c.out.size()) {
            const std::size_t chunk = std::min<std::size_t>(c.out.size() - c.sent, 1 << 20);
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket buffer is full. EPOLLOUT is requested once and wantOut remembers it,
                // which saves a system call when more text is queued before the socket drains.
                if (!c.wantOut) watch(c.fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
                c.wantOut = true;
                return;
            }
            c.dead = true;
            return;
        }
        // Swapping with an empty string gives the memory back, where clear() would keep the
        // capacity; with many clients, each would otherwise hold on to its largest batch.
        std::string().swap(c.out);
        c.sent = 0;
        // A socket with room is always writable, so leaving EPOLLOUT on would wake the worker
        // without end.
        if (c.wantOut) watch(c.fd, EPOLLIN, EPOLL_CTL_MOD);
        c.wantOut = false;
    }

    // All encryption for the batch happens here, which leaves writePrepared() with only moving and
    // sending bytes. Preparing again replaces a batch not yet written. Ids count per worker, so
    // clients on different workers can get the same id.
    long prepare() {
        long count = 0;
        for (auto& entry : m_byDevice) {
            Connection& c = *entry.second;
            const DeviceKeys keys = manyKeys(c.device);
            const std::string payload = payloadOf(m_plan.payload, static_cast<unsigned>(c.device));
            c.prepared.clear();
            for (long k = 0; k < m_plan.messagesPerClient; ++k) {
                const long id = ++m_nextId;
                c.prepared +=
                    pushStanza(keys, "m" + std::to_string(id), payload, static_cast<std::int32_t>(id));
                ++count;
            }
        }
        return count;
    }

    long writePrepared() {
        long bytes = 0;
        for (auto& entry : m_byDevice) {
            Connection& c = *entry.second;
            // Counted before the swap empties it. The sum is what was queued, which may be more
            // than the sockets have taken when the command answers.
            bytes += static_cast<long>(c.prepared.size());
            if (c.out.empty()) {
                // With nothing pending the batch changes hands without a copy; otherwise it has to
                // go behind the unsent bytes.
                c.out.swap(c.prepared);
            } else {
                c.out += c.prepared;
            }
            std::string().swap(c.prepared);
            flush(c);
        }
        // Dead connections are removed only after the walk over m_byDevice, because drop() erases
        // from that map too and could invalidate the iterator in use.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            const int fd = it->first;
            const bool dead = it->second->dead;
            // Advanced before drop() erases the element; erasing from a std::map leaves iterators
            // to other elements valid.
            ++it;
            if (dead) drop(fd);
        }
        return bytes;
    }

    // The command goes to every worker, and those not serving the device answer 0, so the sum over
    // the workers is the pool size. The stanzas are encrypted before the timer starts and do not
    // disturb the pace.
    long startStream(int device) {
        auto it = m_byDevice.find(device);
        if (it == m_byDevice.end()) return 0;
        m_stream = device;
        const DeviceKeys keys = manyKeys(device);
        const std::string payload = payloadOf(m_plan.streamPayload, 7);
        m_pool.clear();
        for (long k = 0; k < m_plan.streamMessages; ++k) {
            const long id = ++m_nextId;
            m_pool.push_back(
                pushStanza(keys, "s" + std::to_string(id), payload, static_cast<std::int32_t>(id)));
        }
        m_streamed = 0;
        itimerspec every{};
        // Split because tv_nsec must stay below one second: 2500000 us become 2 s and 500000000
        // ns.
        every.it_interval.tv_sec = m_plan.streamIntervalUs / 1000000;
        every.it_interval.tv_nsec = (m_plan.streamIntervalUs % 1000000) * 1000;
        every.it_value = every.it_interval;
        ::timerfd_settime(m_timer, 0, &every, nullptr);
        return static_cast<long>(m_pool.size());
    }

    // One stanza per timer expiry (those missed by a late wakeup go out together).
    void streamSome(long expirations) {
        auto it = m_byDevice.find(m_stream);
        if (it == m_byDevice.end()) return;
        Connection& c = *it->second;
        // Stops at the end of the pool: with 98 of 100 stanzas streamed and 5 expirations, two go
        // out. Later expirations add nothing.
        for (long i = 0; i < expirations && m_streamed < static_cast<long>(m_pool.size()); ++i)
            c.out += m_pool[static_cast<std::size_t>(m_streamed++)];
        flush(c);
        if (c.dead) drop(c.fd);
    }

    long stopStream() {
        // An all-zero it_value disarms the timer. Stanzas already moved to the connection's output
        // are still sent.
        itimerspec never{};
        ::timerfd_settime(m_timer, 0, &never, nullptr);
        m_pool.clear();
        m_stream = -1;
        return m_streamed;
    }

    const FeedPlan m_plan;
    const emulator::DeviceRegistry& m_registry;
    std::atomic<long>& m_acks;
    const std::string m_domain;
    int m_epoll = -1;
    int m_wake = -1;
    int m_timer = -1;
    // Needs no lock, as the worker thread alone reads and sets it, through the 'q' command.
    bool m_quit = false;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    std::map<int, Connection*> m_byDevice;
    long m_nextId = 0;
    int m_stream = -1;
    std::vector<std::string> m_pool;
    long m_streamed = 0;
    // Guards m_commands and m_results, the two queues shared with other threads. The connections,
    // the maps and the stream state belong to the worker thread until it is joined.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Command> m_commands;
    std::deque<long> m_results;
    std::thread m_thread;
};

// The helper process's body. Its first line is "ready <push port> <resolver
// host> <silent resolver host>"; then each command line gets "ok <value>":
//   prepare       builds each logged-in client's messages (value: messages)
//   go            queues them all for writing (value: bytes)
//   acks          acknowledgements received so far
//   stream <i>    a paced stream to device i starts (value: its pool)
//   stop          the stream ends (value: messages streamed)
// End of the command input ends the feeder.
inline int runFeeder(const FeedPlan& plan, int commandFd, int replyFd) {
    ::signal(SIGPIPE, SIG_IGN);
    emulator::DeviceRegistry registry;
    // Filled before the first worker exists and not changed afterwards, since the workers read it
    // without a lock.
    for (int i = 0; i < plan.devices; ++i) registry.add(manyRecord(i));
    unsigned short pushPort = 0, silentPort = 0;
    const int push = listenLoopback(4096, pushPort);
    const int silent = listenLoopback(64, silentPort);
    emulator::ResolverService resolver({"127.0.0.1:" + std::to_string(pushPort)});
    resolver.start();
    std::atomic<long> acks{0};
    std::vector<std::unique_ptr<FeedWorker>> workers;
    for (int i = 0; i < std::max(1, plan.threads); ++i)
        workers.push_back(std::make_unique<FeedWorker>(plan, registry, acks));

    // The acceptor polls without a timeout; writing to this descriptor is what ends it.
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread acceptor([&] {
        std::size_t next = 0;
        pollfd fds[3] = {{push, POLLIN, 0}, {silent, POLLIN, 0}, {stop, POLLIN, 0}};
        while (::poll(fds, 3, -1) >= 0 && !(fds[2].revents & POLLIN)) {
            for (int which = 0; which < 2; ++which) {
                if (!(fds[which].revents & POLLIN)) continue;
                // One connection per listener and round; poll() returns at once while more are
                // queued. SOCK_NONBLOCK applies to the new connection, not to the listener.
                const int fd = ::accept4(fds[which].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE) std::perror("feeder: accept");
                    continue;
                }
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (which == 0) {
                    // Push connections go round the workers in turn: with four workers the fifth
                    // lands on the first again.
                    workers[next++ % workers.size()]->adopt(fd, false);
                } else {
                    workers[0]->adopt(fd, true);
                }
            }
        }
    });

    writeLine(replyFd, "ready " + std::to_string(pushPort) + " " + resolver.host() +
                           " 127.0.0.1:" + std::to_string(silentPort));
    auto broadcast = [&](char kind, long value) {
        // Posts to all workers before waiting for the first, so they work in parallel. Each post
        // is matched by one wait(), so only kinds that give a result may be sent this way.
        for (auto& w : workers) w->post(kind, value);
        long sum = 0;
        for (auto& w : workers) sum += w->wait();
        return sum;
    };
    LineReader commands(commandFd);
    while (auto line = commands.next()) {
        const std::string word = line->substr(0, line->find(' '));
        // For "stream 17" the word is "stream" and atol() reads " 17", skipping the space. A line
        // without a space gets 0.
        const long argument =
            line->find(' ') == std::string::npos ? 0 : std::atol(line->c_str() + word.size());
        long value = 0;
        if (word == "prepare") {
            value = broadcast('p', 0);
        } else if (word == "go") {
            value = broadcast('g', 0);
        } else if (word == "acks") {
            // The total since the feeder started, never reset; the count for one phase is the
            // difference of two readings.
            value = acks.load();
        } else if (word == "stream") {
            value = broadcast('s', argument);
        } else if (word == "stop") {
            value = broadcast('x', 0);
        }
        writeLine(replyFd, "ok " + std::to_string(value));
    }
    const std::uint64_t one = 1;
    (void)!::write(stop, &one, sizeof one);
    // The acceptor must end first because it hands connections to the workers. Clearing them then
    // joins their threads and closes the clients' sockets while the registry and the counter still
    // exist.
    acceptor.join();
    workers.clear();
    resolver.stop();
    ::close(push);
    ::close(silent);
    ::close(stop);
    return 0;
}

}  // namespace bench

#endif  // TARVO_BENCH_MANY_FEEDER_H
