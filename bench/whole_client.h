// Shared pieces of the whole-client benchmarks: figures and options, the local
// services with a logged-in client, and a push feeder that writes prepared
// stanzas as fast as the socket takes them (or at a paced rate).
#ifndef TARVO_BENCH_WHOLE_CLIENT_H
#define TARVO_BENCH_WHOLE_CLIENT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_envelope.h"
#include "emulator/push_login.h"
#include "emulator/push_server.h"
#include "emulator/xmpp_reader.h"
#include "http/server_resolver.h"
#include "payload/push_types.h"
#include "support/local_service.h"
#include "support/push_container.h"
#include "tarvo/push.h"

namespace bench {

// ---------------------------------------------------------------- figures

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time (user + system) of the calling thread, in microseconds.
inline std::int64_t threadCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// CPU time of the calling thread in nanoseconds (finer than getrusage).
inline std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Sleeps until the absolute CLOCK_MONOTONIC time `deadline` (nowNs()'s
// clock): a pacer that never spins.
inline void sleepUntil(std::int64_t deadline) {
    timespec t{};
    t.tv_sec = deadline / 1000000000LL;
    t.tv_nsec = deadline % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// Waits, sleeping 50 us between looks, until `done` holds: a window wait
// that takes no core and puts no wakeup on the thread being measured.
template <typename Done>
bool sleepUntilTrue(Done done, std::int64_t limitNs = 120000000000LL) {
    const std::int64_t end = nowNs() + limitNs;
    while (!done()) {
        if (nowNs() > end) return false;
        sleepUntil(nowNs() + 50000);
    }
    return true;
}

// The cores this process may run on (sched_getaffinity), as "N (list)".
inline int coresAllowed(std::string* list = nullptr) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::thread::hardware_concurrency());
    if (list) {
        list->clear();
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &set)) continue;
            if (!list->empty()) *list += ",";
            *list += std::to_string(c);
        }
    }
    return CPU_COUNT(&set);
}

inline std::string coresText() {
    std::string list;
    const int n = coresAllowed(&list);
    return std::to_string(n) + " cores allowed (sched_getaffinity: " + list + ")";
}

// Nearest-rank percentile (p in 0..100) of unsorted samples.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * samples.size() + 0.999999);
    rank = std::min(std::max<std::size_t>(rank, 1), samples.size());
    return samples[rank - 1];
}

inline double median(const std::vector<double>& samples) { return percentile(samples, 50); }

// A figure over repeated runs: "median (min-max)" or just the value.
inline std::string spread(const std::vector<double>& runs, int decimals = 0) {
    char buf[128];
    if (runs.empty()) return "n/a";
    const double m = median(runs);
    const auto mm = std::minmax_element(runs.begin(), runs.end());
    if (runs.size() == 1) {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, m);
    } else {
        std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", decimals, m, decimals, *mm.first, decimals,
                      *mm.second);
    }
    return buf;
}

inline std::string ratio(double ours, double peer, int decimals = 2) {
    if (peer <= 0 || ours <= 0) return "n/a";
    char buf[64];
    const double r = ours / peer;
    std::snprintf(buf, sizeof buf, "%.*fx", r < 0.1 ? decimals + 1 : decimals, r);
    return buf;
}

// --name=value options and --flag switches.
class Options {
public:
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0) continue;
            const auto eq = a.find('=');
            if (eq == std::string::npos)
                m_values[a.substr(2)] = "1";
            else
                m_values[a.substr(2, eq - 2)] = a.substr(eq + 1);
        }
    }
    bool has(const std::string& name) const { return m_values.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = std::string()) const {
        auto it = m_values.find(name);
        return it == m_values.end() ? fallback : it->second;
    }
    long number(const std::string& name, long fallback) const {
        auto it = m_values.find(name);
        return it == m_values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }

private:
    std::map<std::string, std::string> m_values;
};

// Printable bytes, the same for a seed.
inline std::string payloadOf(std::size_t size, unsigned seed) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 engine(seed);
    std::string s(size, 'x');
    for (char& c : s) c = alphabet[engine() % (sizeof alphabet - 1)];
    return s;
}

// Index of a message id "m<digits>" (the feeder's ids), or -1.
inline long indexOf(const std::string& messageId) {
    if (messageId.size() < 2 || messageId[0] != 'm') return -1;
    return std::strtol(messageId.c_str() + 1, nullptr, 10);
}

// Sets TCP_NODELAY to `value` on this process's socket connected to `port`
// (the client's end of its push connection).
inline bool setClientNoDelay(unsigned short port, int value) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool done = false;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
        done = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 || done;
    }
    ::closedir(dir);
    return done;
}

// ---------------------------------------------------------------- handler

// Counts and keeps what the benchmarks wait for. onMessage and the action
// results run the hooks on the library's I/O thread.
class BenchHandler : public testsupport::NullHandler {
public:
    void onRegisterDevice(int result, const tarvo::PushError&, const tarvo::PushLoginInfo& info) override {
        // Callbacks run on the library's I/O thread: named for profiles.
        pthread_setname_np(pthread_self(), "tarvo-io");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_registerResult = result;
        m_login = info;
        ++m_registered;
        m_cv.notify_all();
    }
    void onConnectionChanged(int connected, int, const tarvo::PushError&) override {
        if (m_onConnection) m_onConnection(connected);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = connected;
        ++(connected ? m_ups : m_downs);
        m_cv.notify_all();
    }
    void onRegisterApp(int result, const tarvo::PushError&, const tarvo::PushRegInfo& reg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result == tarvo::Success) m_reg = reg;
        ++m_appResults;
        m_cv.notify_all();
    }
    void onMessage(const tarvo::TarvoMessage& message) override {
        if (m_onMessage) m_onMessage(message);
    }
    void onSubscribe(int, const tarvo::PushError&, const std::string&) override { actionDone(); }
    void onSetAlias(int, const tarvo::PushError&, const std::string&) override { actionDone(); }

    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, done);
    }
    // Wakes waiters whose condition reads state outside the handler.
    void poke() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }
    int ups() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ups;
    }
    int registrations() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registered;
    }
    int downs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downs;
    }

    // Read under m_mutex (inside waitFor conditions) or once the I/O thread is quiet.
    int m_registered = 0;
    int m_registerResult = -1;
    tarvo::PushLoginInfo m_login;
    int m_connected = 0;
    int m_ups = 0;
    int m_downs = 0;
    int m_appResults = 0;
    tarvo::PushRegInfo m_reg;
    std::atomic<long> m_actionResults{0};
    std::function<void(const tarvo::TarvoMessage&)> m_onMessage;
    std::function<void(int)> m_onConnection;

private:
    void actionDone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_actionResults;
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// ---------------------------------------------------------------- feeder

// The keys a server needs to write push messages a logged-in client opens.
struct DeviceKeys {
    std::string userId;
    std::string resource;
    std::string security;
    std::string regSecret;
    std::string appId;
    std::string packageName;
    std::string domain;
    std::string actionIv;
};

// The address of the device's stream (user@domain/resource).
inline std::string deviceAddress(const DeviceKeys& d) { return d.userId + "@" + d.domain + "/" + d.resource; }

// A container for the device's application carrying an action body sealed
// under its registration secret, as the push server sends it.
inline tarvo::QzPushActionContainer deviceContainer(const DeviceKeys& d, std::int32_t action, bool isRequest,
                                                    const std::string& sealedBody) {
    return testsupport::actionContainer({d.appId, d.packageName, d.userId, d.resource, d.domain}, action,
                                        isRequest, true, sealedBody);
}

// One delivered-message stanza, built the way the emulator's push server
// builds them (Thrift action sealed with AES under the registration secret,
// container with meta information, RC4 + Base64 under the stanza's key).
// needAck is left out of the action, so its default (true) applies.
inline std::string pushStanza(const DeviceKeys& d, const std::string& id, const std::string& payload,
                              std::int32_t notifyId) {
    tarvo::PushMessage message;
    message.id = id;
    message.appId = d.appId;
    message.payload = payload;
    message.__set_packageName(d.packageName);
    tarvo::QzPushActionSendMessage action;
    action.id = id;
    action.appId = d.appId;
    action.__set_packageName(d.packageName);
    action.__set_message(message);
    action.needAck = true;
    action.__isset.needAck = false;
    const auto sealed = emulator::sealAction(d.regSecret, d.actionIv, emulator::encodeStruct(action));
    if (!sealed) return std::string();
    tarvo::QzPushActionContainer container = deviceContainer(d, 5, true, *sealed);
    tarvo::PushMetaInfo meta;
    meta.id = id;
    meta.messageTs = 1700000000000LL + notifyId;
    meta.__set_notifyType(0);
    meta.__set_passThrough(0);
    meta.__set_notifyId(notifyId);
    container.__set_metaInfo(meta);
    return emulator::containerStanza(container, d.security, "f" + id, deviceAddress(d), d.domain)
        .value_or(std::string());
}

// A listening TCP socket on 127.0.0.1 with a free port, or the end of the
// program: a benchmark without its feeder measures nothing.
inline int listenLoopback(int backlog, unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        std::perror("feeder: listen");
        std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The socket side of a feeder that writes straight from the calling thread:
// a loopback listener, one accepted connection at a time served by start()'s
// function on a thread of its own, and blocking writes onto that connection
// from any thread. The accepted socket has TCP_NODELAY, so each write goes
// out at once. Its owner declares it last, so that it ends (and joins its
// thread) before the state the serving function uses.
class FeedSocket {
public:
    explicit FeedSocket(int backlog) { m_listener = listenLoopback(backlog, m_port); }
    FeedSocket(const FeedSocket&) = delete;
    FeedSocket& operator=(const FeedSocket&) = delete;
    ~FeedSocket() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        {
            std::lock_guard<std::mutex> lock(m_writeMutex);
            if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        }
        if (m_thread.joinable()) m_thread.join();
    }

    // Serves each accepted connection with `serve(fd)` until it returns, on
    // a thread named `name`, until the destruction.
    void start(const char* name, std::function<void(int fd)> serve) {
        m_thread = std::thread([this, name, serve] {
            pthread_setname_np(pthread_self(), name);
            while (!m_stopping) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd < 0) return;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                {
                    std::lock_guard<std::mutex> lock(m_writeMutex);
                    m_fd = fd;
                }
                serve(fd);
                std::lock_guard<std::mutex> lock(m_writeMutex);
                m_fd = -1;
                ::close(fd);
            }
        });
    }

    unsigned short port() const { return m_port; }

    // Writes the whole text; false when the connection is gone.
    bool write(const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        while (size > 0 && m_fd >= 0) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return size == 0;
    }
    bool write(const std::string& text) { return write(text.data(), text.size()); }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_writeMutex;
    int m_fd = -1;
};

// A push server for measurements: the emulator's login check and stream
// reader, but writes come straight from the calling thread onto the socket
// (blocking), so the feeder never stands between the client and the wire.
// Acknowledgements (the client's message stanzas) are counted and their
// arrival times kept; the k-th acknowledgement answers the k-th message,
// since the client acknowledges in order. With answerActions(keys), it also
// answers subscriptions and alias commands with success, as the emulator's
// push server does, but keeps nothing of them. One connection at a time; a
// reader thread serves it. write() may be called from any thread.
class FeedServer {
public:
    FeedServer(emulator::DeviceRegistry& registry, std::string domain)
        : m_registry(registry), m_domain(std::move(domain)) {
        m_socket.start("feeder", [this](int fd) {
            serveConnection(fd);
            m_loggedIn = false;
        });
    }

    unsigned short port() const { return m_socket.port(); }
    bool loggedIn() const { return m_loggedIn.load(); }

    // Writes the whole text; false when the connection is gone.
    bool write(const char* data, std::size_t size) { return m_socket.write(data, size); }
    bool write(const std::string& text) { return m_socket.write(text); }

    // Acknowledgements received so far, and the arrival time of each once
    // recordAcks(n) has made room for n of them.
    long acks() const { return m_acks.load(); }
    void recordAcks(std::size_t n) {
        std::lock_guard<std::mutex> lock(m_ackMutex);
        m_ackTimes.assign(n, 0);
        m_acks = 0;
    }
    std::vector<std::int64_t> ackTimes() {
        std::lock_guard<std::mutex> lock(m_ackMutex);
        return m_ackTimes;
    }
    // From now on subscriptions and alias commands of this device are answered.
    void answerActions(const DeviceKeys& keys) {
        std::lock_guard<std::mutex> lock(m_ackMutex);
        m_keys = keys;
        m_answer = true;
    }

private:
    void serveConnection(int fd) {
        std::string challenge = "c0ffee" + std::to_string(port());
        emulator::XmppReader reader(emulator::XmppReader::Handlers{
            [&](const emulator::XmlElement&) {
                write("<stream:stream xmlns:stream='qz' from='" + m_domain +
                      "' id='feed' version='105' challenge='" + challenge + "'>");
            },
            [&](const emulator::XmlElement& e) { onElement(e, challenge); },
            [&] { write("</stream:stream>"); }});
        // Acknowledgements are only counted: once logged in, a top-level
        // message element is skipped by a byte search, and only the rest goes
        // through the reader. Parsing every acknowledgement made the feeder
        // read slower than the client writes, so the client's write queue,
        // not its receive path, bounded the run.
        static constexpr char kOpen[] = "<message";
        static constexpr std::size_t kOpenLength = sizeof kOpen - 1;
        std::vector<char> buffer(256 * 1024);
        std::string pending;
        auto toReader = [&](std::size_t from, std::size_t to) {
            if (to <= from || reader.feed(pending.data() + from, to - from)) return true;
            std::fprintf(stderr, "feeder: bad XML from the client: %s\n", reader.error().c_str());
            return false;
        };
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            const bool skip = m_loggedIn && !m_answer;
            std::size_t pos = 0;
            while (pos < pending.size()) {
                if (!skip) {
                    if (!toReader(pos, pending.size())) return;
                    pos = pending.size();
                    break;
                }
                if (pending.compare(pos, kOpenLength, kOpen) == 0) {
                    const std::size_t close = pending.find('>', pos);
                    if (close == std::string::npos) break;
                    std::size_t end = close + 1;
                    if (pending[close - 1] != '/') {
                        end = pending.find("</message>", close);
                        if (end == std::string::npos) break;
                        end += 10;
                    }
                    countAck();
                    pos = end;
                    continue;
                }
                // Up to the next message, or all but a tail that may begin one.
                auto beginsOpen = [&](std::size_t at) {
                    const std::size_t rest = pending.size() - at;
                    return rest < kOpenLength && pending.compare(at, rest, kOpen, rest) == 0;
                };
                if (beginsOpen(pos)) break;
                std::size_t next = pending.find(kOpen, pos + 1);
                if (next == std::string::npos) {
                    const std::size_t last = pending.rfind('<');
                    next =
                        last != std::string::npos && last > pos && beginsOpen(last) ? last : pending.size();
                }
                if (!toReader(pos, next)) return;
                pos = next;
            }
            pending.erase(0, pos);
        }
    }

    void countAck() {
        const long k = m_acks.load();
        {
            std::lock_guard<std::mutex> lock(m_ackMutex);
            if (static_cast<std::size_t>(k) < m_ackTimes.size()) m_ackTimes[k] = nowNs();
        }
        m_acks = k + 1;
    }

    void onElement(const emulator::XmlElement& e, const std::string& challenge) {
        if (e.name == "message") {
            if (m_answer && answer(e)) return;
            countAck();
        } else if (e.name == "bind") {
            const emulator::LoginCheck check = emulator::checkLogin(e, challenge, m_domain, m_registry);
            if (!check.ok) {
                std::fprintf(stderr, "feeder: login refused: %s\n", check.reason.c_str());
                write("<failure><not-authorized/></failure>");
                return;
            }
            write("<bind id='" + e.attribute("id") + "' type='result' from='" + m_domain + "' to='" +
                  e.attribute("from") + "'/>");
            m_loggedIn = true;
        } else if (e.name == "iq" && e.child("ping")) {
            write("<iq id='" + e.attribute("id") + "' type='result' from='" + m_domain + "' to='" +
                  e.attribute("from") + "'/>");
        }
    }

    // Opens a client action; answers it and returns true when it is a
    // subscription or an alias command.
    bool answer(const emulator::XmlElement& message) {
        DeviceKeys k;
        {
            std::lock_guard<std::mutex> lock(m_ackMutex);
            k = m_keys;
        }
        std::string why;
        const auto container = emulator::openMessageStanza(message, k.security, why);
        if (!container || (container->action != 3 && container->action != 10)) return false;
        const auto body = emulator::openAction(k.regSecret, k.actionIv, container->pushAction);
        if (!body) return false;
        std::string result;
        if (container->action == 3) {
            tarvo::QzPushActionSubscription request;
            if (!emulator::decodeStruct(*body, request)) return false;
            tarvo::QzPushActionSubscriptionResult r;
            r.id = request.id;
            r.__set_appId(request.appId);
            r.__set_errorCode(0);
            r.__set_topic(request.topic);
            result = emulator::encodeStruct(r);
        } else {
            tarvo::QzPushActionCommand request;
            if (!emulator::decodeStruct(*body, request)) return false;
            tarvo::QzPushActionCommandResult r;
            r.id = request.id;
            r.appId = request.appId;
            r.cmdName = request.cmdName;
            r.errorCode = 0;
            r.__set_cmdArgs(request.cmdArgs);
            result = emulator::encodeStruct(r);
        }
        const auto sealed = emulator::sealAction(k.regSecret, k.actionIv, result);
        if (!sealed) return false;
        const tarvo::QzPushActionContainer reply = deviceContainer(k, container->action, false, *sealed);
        const auto stanza = emulator::containerStanza(reply, k.security, "a" + std::to_string(++m_answers),
                                                      deviceAddress(k), k.domain);
        if (stanza) write(*stanza);
        return true;
    }

    emulator::DeviceRegistry& m_registry;
    const std::string m_domain;
    std::atomic<bool> m_loggedIn{false};
    std::atomic<long> m_acks{0};
    std::mutex m_ackMutex;
    std::vector<std::int64_t> m_ackTimes;
    DeviceKeys m_keys;
    std::atomic<bool> m_answer{false};
    long m_answers = 0;
    FeedSocket m_socket{8};  // last: its thread ends before the members above
};

// ---------------------------------------------------------------- services

// The emulator's services on loopback (testsupport::LocalService, with the
// bench's timers: the built-in keep-alive), a feeder beside them, and the
// library's settings pointing at them. The push server to log in to is
// chosen with use().
class Services {
public:
    Services() : m_service(&benchTimers) {
        m_feed.reset(new FeedServer(registry(), tarvo::pushSettings().m_serviceDomain));
        useEmulator();
    }
    ~Services() { m_feed.reset(); }

    // The next login goes to the emulator's push server, or to the feeder.
    void useEmulator() { use(push().port()); }
    void useFeeder() { use(m_feed->port()); }
    // Or to another server of the benchmark's own on loopback.
    void useServer(unsigned short port) { use(port); }

    emulator::DeviceRegistry& registry() { return m_service.registry(); }
    emulator::PushServer& push() { return m_service.push(); }
    FeedServer& feed() { return *m_feed; }
    const std::string& caFile() const { return m_service.caFile(); }

    static tarvo::PushAppInfo app(const std::string& deviceId) {
        return testsupport::LocalService::app(deviceId, "com.example.bench");
    }

    DeviceKeys keys(const tarvo::PushAppInfo& app, const tarvo::PushLoginInfo& login,
                    const tarvo::PushRegInfo& reg) {
        DeviceKeys d;
        d.userId = login.m_userId;
        d.resource = login.m_resource;
        d.security = registry().find(login.m_userId)->security;
        d.regSecret = reg.m_regSecret;
        d.appId = app.m_appId;
        d.packageName = app.m_packageName;
        const auto settings = tarvo::pushSettings();
        d.domain = settings.m_serviceDomain;
        d.actionIv = settings.m_actionIv;
        return d;
    }

private:
    static void benchTimers(tarvo::PushSettings& s) {
        s.m_reconnectUnitMs = 20;
        s.m_httpTimeoutMs = 5000;
    }
    void use(unsigned short port) {
        m_service.resolver().setPushServers({"127.0.0.1:" + std::to_string(port)});
        tarvo::PushSettings s = tarvo::pushSettings();
        s.m_pushServerPort = std::to_string(port);
        tarvo::setPushSettings(s);
        tarvo::ServerResolver::instance().reset();
    }

    testsupport::LocalService m_service;
    std::unique_ptr<FeedServer> m_feed;
};

// A client with its handler, registered and logged in to the emulator with
// its application registered (so that it holds a registration secret).
struct Session {
    BenchHandler handler;
    tarvo::PushClient* client = nullptr;
    tarvo::PushAppInfo app;
    tarvo::PushLoginInfo login;
    tarvo::PushRegInfo reg;

    explicit Session(const std::string& deviceId) : app(Services::app(deviceId)) {
        client = tarvo::createPushClient();
        client->setHandler(&handler);
    }
    ~Session() {
        client->setHandler(nullptr);
        client->logout();
        tarvo::destroyPushClient(&client);
    }
    // Registers the device and logs in; with registerApp, also the app.
    bool start(bool registerApp) {
        client->registerDevice(app);
        if (!handler.waitFor([&] { return handler.m_registered > 0; }) || handler.m_registerResult != 0) {
            std::fprintf(stderr, "device registration failed (%d)\n", handler.m_registerResult);
            return false;
        }
        login = handler.m_login;
        if (!connect()) return false;
        if (!registerApp) return true;
        client->registerApp(nullptr);
        if (!handler.waitFor([&] { return handler.m_appResults > 0; }) || handler.m_reg.empty()) {
            std::fprintf(stderr, "application registration failed\n");
            return false;
        }
        reg = handler.m_reg;
        return true;
    }
    // Logs in (again) with the records held and waits for the login.
    bool connect() {
        const int ups = handler.ups();
        client->login(app, login, reg);
        if (!handler.waitFor([&] { return handler.m_ups > ups; })) {
            std::fprintf(stderr, "login failed\n");
            return false;
        }
        return true;
    }
    bool disconnect() {
        const int downs = handler.downs();
        client->logout();
        return handler.waitFor([&] { return handler.m_downs > downs; });
    }
};

// The machine, for the tables.
inline std::string machine() {
    std::string model = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            std::string l = line;
            if (l.rfind("model name", 0) == 0) {
                model = l.substr(l.find(':') + 2);
                model.erase(model.find_last_not_of("\n ") + 1);
                break;
            }
        }
        std::fclose(f);
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

}  // namespace bench

#endif  // TARVO_BENCH_WHOLE_CLIENT_H
