// The soak's driving side: the emulator's push server and resolver, the
// events of the host process, and the accounting of every message written.
#ifndef TARVO_BENCH_SOAK_DRIVER_H
#define TARVO_BENCH_SOAK_DRIVER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "emulator/resolver_service.h"
#include "soak_host.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    bool cycles = false;
    int messages = 100000;
    int cycleCount = 10000;
    std::uint64_t seed = 1;
    // Mean number of messages between two server kicks / host reconnects.
    int kickEvery = 1000;
    int reconnectEvery = 1000;
    // Messages written on a stream and not yet seen by the host, at most.
    int window = 512;
    // Cycles between two memory samples.
    int sampleEvery = 1000;
    // The host's delivery store (empty: the default mode).
    std::string store;
    // Mean number of messages between two SIGKILLs of the host process
    // (0: none); the host is started again on the same store.
    int killHostEvery = 0;
    // What went unacknowledged is written again under its own id (as the
    // service does) rather than as a new message.
    bool redeliverById = false;
};

struct Rss {
    long rssKb = 0;
    long peakKb = 0;
};

// VmRSS and VmHWM of a process, from /proc.
inline Rss readRss(pid_t pid) {
    Rss rss;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> rss.rssKb;
        if (key == "VmHWM:") status >> rss.peakKb;
        status.ignore(1 << 20, '\n');
    }
    return rss;
}

// One onConnectionChanged of the host.
struct Report {
    int connected = 0;
    int result = 0;
    int code = 0;
};

// Reads the host's event lines on its own thread and lets the driver wait
// for them (every wait bounded).
class HostEvents {
public:
    explicit HostEvents(int fd) : m_reader(fd), m_thread([this] { run(); }) {}
    ~HostEvents() { join(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Reads the lines of the next host process (the last one is gone: its
    // pipe ended); what was counted stays.
    void restart(int fd) {
        join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reader = LineReader(fd);
        m_gone = false;
        m_ready = false;
        ++m_generation;
        m_thread = std::thread([this] { run(); });
    }
    // Messages one host process was given more than once, and messages a
    // host process was given that an earlier (killed) one had been given.
    std::size_t repeatsInOneHost() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_repeatsInOneHost;
    }
    std::size_t repeatsAcrossHosts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_repeatsAcrossHosts;
    }
    // Of those, the ones that were the last message the earlier host
    // reported: it may have been killed inside that callback, before it
    // returned (callbacks run one at a time, so no other message can be).
    std::size_t repeatsOfInterruptedCallbacks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_repeatsInterrupted;
    }

    // The nth connection report (1-based), within the limit.
    std::optional<Report> connection(std::size_t nth, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_connections.size() >= nth || m_gone; });
        if (m_connections.size() < nth) return std::nullopt;
        return m_connections[nth - 1];
    }
    std::size_t connections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections.size();
    }
    std::vector<Report> allConnections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    std::optional<int> registerApp(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return !m_registerApp.empty() || m_gone; });
        if (m_registerApp.empty()) return std::nullopt;
        return m_registerApp.front();
    }
    bool ready(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_ready || m_gone; }) && m_ready;
    }
    // Times the host was given the message of this id.
    int seen(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_seen.find(id);
        return it == m_seen.end() ? 0 : it->second;
    }
    std::size_t messageEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    // Until `predicate` holds (checked at every event) or the limit passes.
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const std::size_t version = m_version;
            lock.unlock();
            if (predicate()) return true;
            lock.lock();
            if (m_gone || Clock::now() >= end) return false;
            m_changed.wait_until(lock, std::min(end, Clock::now() + 20ms),
                                 [&] { return m_version != version; });
        }
    }
    // The host's diagnostic line count from its farewell, or -1.
    long farewell(std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_diagnostics >= 0 || m_gone; });
        return m_diagnostics;
    }

private:
    void run() {
        std::string line;
        while (m_reader.next(line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (kind == "message") {
                std::string id;
                words >> id;
                if (++m_seen[id] > 1) {
                    const int last = m_seenBy[id];
                    ++(last == m_generation ? m_repeatsInOneHost : m_repeatsAcrossHosts);
                    if (last != m_generation && m_lastOf[last] == id) ++m_repeatsInterrupted;
                }
                m_seenBy[id] = m_generation;
                m_lastOf[m_generation] = id;
                ++m_messages;
            } else if (kind == "connection") {
                Report r;
                words >> r.connected >> r.result >> r.code;
                m_connections.push_back(r);
            } else if (kind == "registerApp") {
                int result = -1;
                words >> result;
                m_registerApp.push_back(result);
            } else if (kind == "ready") {
                m_ready = true;
            } else if (kind == "bye") {
                words >> m_diagnostics;
            }
            ++m_version;
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = true;
        m_changed.notify_all();
    }

    LineReader m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_version = 0;
    std::unordered_map<std::string, int> m_seen;
    std::unordered_map<std::string, int> m_seenBy;  // the host process that saw it last
    int m_generation = 0;
    std::size_t m_repeatsInOneHost = 0;
    std::size_t m_repeatsAcrossHosts = 0;
    std::size_t m_repeatsInterrupted = 0;
    std::unordered_map<int, std::string> m_lastOf;  // each host process's last message
    std::size_t m_messages = 0;
    std::vector<Report> m_connections;
    std::vector<int> m_registerApp;
    bool m_ready = false;
    bool m_gone = false;
    long m_diagnostics = -1;
    std::thread m_thread;
};

// One message written by the server: its id, which logical message it
// carries, on which connection, and whether the stream was live (no kick and
// no host reconnect had been started on it when it was written).
struct Delivery {
    std::string id;
    int message = 0;
    int connection = 0;
    bool live = true;
};

// Runs the two modes (defined in soak.cpp). Single-threaded; only
// HostEvents reads concurrently.
class Driver {
public:
    // `spawn` starts a host process: its pid, and its command and event
    // descriptors.
    using Spawn = std::function<pid_t(int& commandFd, int& eventFd)>;
    Driver(const Options& options, LineWriter& toHost, HostEvents& events, pid_t host, Spawn spawn);
    int runMessages();
    int runCycles();

private:
    bool start(bool registerApp);
    // "login" and the next connected report; m_connection is then the new id.
    bool login();
    // "logout" and its loss report.
    bool logout();
    // Writes logical message `k`; false when the device had no stream.
    bool write(int k, bool live);
    void kick();
    void reconnect();
    // Once the stream is closed: what it carried unacknowledged goes again.
    // `hostGone`: no acknowledgement is on its way.
    void endConnection(int id, bool hostGone = false);
    // SIGKILL of the host process, and a new one on the same store.
    void killHost();
    bool startHost();
    void refreshAcks();
    bool quiesce();
    void flowControl();
    bool finishMessages();
    void quitHost();
    void sampleRss();

    Options m_options;
    LineWriter& m_toHost;
    HostEvents& m_events;
    pid_t m_host;
    Spawn m_spawn;
    int m_hostKills = 0;
    std::mt19937_64 m_random;
    std::string m_user;
    emulator::DeviceRegistry m_registry;
    emulator::ResolverService m_resolver;
    std::unique_ptr<emulator::PushServer> m_server;

    int m_connection = 0;
    bool m_live = true;
    int m_next = 0;
    std::deque<int> m_redeliver;
    std::vector<Delivery> m_deliveries;
    std::vector<std::size_t> m_onConnection;  // indexes of m_deliveries
    std::size_t m_firstUnseen = 0;            // into m_onConnection
    std::size_t m_firstUnacked = 0;           // into m_onConnection
    std::unordered_map<std::string, int> m_idToMessage;
    std::vector<std::string> m_messageIds;  // the id each message was written under first
    std::uint64_t m_ackedCountRead = 0;
    std::unordered_set<std::string> m_acked;
    std::vector<char> m_messageAcked;
    std::map<std::string, int> m_kicks;
    std::map<std::string, int> m_reconnects;
    bool m_stalled = false;
    std::string m_stallWhy;
    long m_peakClientKb = 0;
};

}  // namespace soak

#endif  // TARVO_BENCH_SOAK_DRIVER_H
