// The emulator's push server and resolver for a reconnect storm, run in a
// helper process: on command the push server stops, stays away for an outage
// and starts again on the same port, and its accepts are counted over time.
#ifndef TARVO_BENCH_HERD_SERVER_H
#define TARVO_BENCH_HERD_SERVER_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_channel.h"
#include "emulator/device_registry.h"
#include "emulator/push_server.h"
#include "emulator/resolver_service.h"
#include "many_feeder.h"
#include "whole_client.h"

namespace bench {

// The most accepts in any window of `windowNs` over the samples (taken
// `stepNs` apart, each the number of accepts so far).
inline long peakInWindow(const std::vector<long>& counts, std::int64_t stepNs, std::int64_t windowNs) {
    const std::size_t span = static_cast<std::size_t>(std::max<std::int64_t>(1, windowNs / stepNs));
    long peak = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const long before = i >= span ? counts[i - span] : 0;
        peak = std::max(peak, counts[i] - before);
    }
    return peak;
}

// The descriptor of this process's socket listening on `port`, or -1.
inline int listenerOn(unsigned short port) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port)
            return fd;
    }
    return -1;
}

// Connections waiting in a listening socket's accept queue (the kernel tells
// it for a listener in tcpi_unacked), or 0.
inline long acceptQueue(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return static_cast<long>(info.tcpi_unacked);
}

// Counts the accepts of a server, and the connections the kernel completed
// for it (accepted or still queued), every millisecond on a thread of its
// own until it is stopped. The server must outlive it.
class AcceptSampler {
public:
    static constexpr std::int64_t kStepNs = 1000000;
    explicit AcceptSampler(const emulator::PushServer& server)
        : m_listener(listenerOn(server.port())), m_thread([this, &server] {
              std::int64_t next = nowNs();
              while (!m_stop.load()) {
                  const long queued = acceptQueue(m_listener);
                  const long n = server.acceptedConnections();
                  if (n > 0 && m_firstNs == 0) m_firstNs = nowNs();
                  m_counts.push_back(n);
                  m_arrived.push_back(n + queued);
                  m_longestQueue = std::max(m_longestQueue, queued);
                  next += kStepNs;
                  std::this_thread::sleep_until(
                      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
              }
          }) {}
    // Stops sampling; the figures are then stable.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ~AcceptSampler() { stop(); }
    long peak(std::int64_t windowNs) const { return peakInWindow(m_counts, kStepNs, windowNs); }
    // Connections the kernel completed (accepted or queued): what arrived.
    long peakArrived(std::int64_t windowNs) const { return peakInWindow(m_arrived, kStepNs, windowNs); }
    long longestQueue() const { return m_longestQueue; }
    long accepted() const { return m_counts.empty() ? 0 : m_counts.back(); }
    std::int64_t firstNs() const { return m_firstNs; }

private:
    std::atomic<bool> m_stop{false};
    const int m_listener;
    std::vector<long> m_counts;
    std::vector<long> m_arrived;
    long m_longestQueue = 0;
    std::int64_t m_firstNs = 0;
    std::thread m_thread;
};

// The helper process's body for `devices` devices. Its first line is "ready
// <push port> <resolver host>"; then
//   restart <outage ms>  stops the push server (every connection closes),
//                        waits the outage, starts it on the same port and
//                        counts its accepts; answers "ok <stop ns> <listen ns>"
//                        (steady clock, which both processes share)
//   figures              ends the count; answers "ok <peak accepts in 100 ms>
//                        <accepts> <first accept ns> <peak arrivals in 100 ms>
//                        <longest accept queue>"
// End of the command input ends the helper.
inline int runHerdServer(int devices, int commandFd, int replyFd) {
    ::signal(SIGPIPE, SIG_IGN);
    emulator::DeviceRegistry registry;
    for (int i = 0; i < devices; ++i) registry.add(manyRecord(i));
    emulator::PushServerOptions options;
    auto server = std::make_unique<emulator::PushServer>(registry, options);
    options.port = server->port();
    emulator::ResolverService resolver({"127.0.0.1:" + std::to_string(options.port)});
    resolver.start();
    writeLine(replyFd, "ready " + std::to_string(options.port) + " " + resolver.host());
    std::unique_ptr<AcceptSampler> sampler;
    LineReader commands(commandFd);
    while (auto line = commands.next()) {
        if (line->rfind("restart ", 0) == 0) {
            const long outageMs = std::atol(line->c_str() + 8);
            sampler.reset();
            const std::int64_t stopNs = nowNs();
            server->stop();
            server.reset();
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stopNs + outageMs * 1000000)));
            server = std::make_unique<emulator::PushServer>(registry, options);
            const std::int64_t listenNs = nowNs();
            sampler = std::make_unique<AcceptSampler>(*server);
            writeLine(replyFd, "ok " + std::to_string(stopNs) + " " + std::to_string(listenNs));
        } else if (*line == "figures" && sampler) {
            sampler->stop();
            writeLine(replyFd, "ok " + std::to_string(sampler->peak(100000000)) + " " +
                                   std::to_string(sampler->accepted()) + " " +
                                   std::to_string(sampler->firstNs()) + " " +
                                   std::to_string(sampler->peakArrived(100000000)) + " " +
                                   std::to_string(sampler->longestQueue()));
        } else {
            writeLine(replyFd, "failed");
        }
    }
    sampler.reset();
    server.reset();
    resolver.stop();
    return 0;
}

}  // namespace bench

#endif  // TARVO_BENCH_HERD_SERVER_H
