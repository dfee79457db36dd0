// Push server discovery: the address lists fetched once per process from the
// resolver service and handed out in rotation.
#ifndef TARVO_HTTP_SERVER_RESOLVER_H
#define TARVO_HTTP_SERVER_RESOLVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/easy_curl.h"
#include "util/thread_annotations.h"

namespace tarvo {

// What one fetch of the address lists asks and how failures pause it.
struct ResolverOptions {
    // The resolver service host ("http://" + host + "/gslb/?...").
    std::string resolverHost;
    // The name of the list asked for (the fallback push server host).
    std::string listName;
    std::chrono::milliseconds timeout{0};
    HttpOptions http;
    // The pause after repeated failures, in steps of `pauseUnit`: the
    // initial number of steps, doubled per further failure, up to the maximum.
    std::int32_t pauseInitialSteps = 0;
    std::int32_t pauseMaxSteps = 0;
    std::chrono::milliseconds pauseUnit{0};
    // Polled during the transfer; true ends it. An ended transfer is no
    // failure of the resolver: it neither counts towards the pause nor
    // changes the lists. Empty: never.
    std::function<bool()> abort;
};

// The process-wide source of push server addresses. Until a fetch succeeds,
// resolve() asks the resolver service again ("http://" + resolver host +
// "/gslb/?..."); after one success the lists stay for the life of the
// process. A failed fetch is asked again at once, but after two failures in a
// row resolve() answers false without a request until a pause has passed
// (the reconnect delay's steps: its initial value, doubled per further
// failure, up to its maximum), so a resolver that always fails is not asked
// on every connection attempt. nextHost() rotates through the list of a network type, then yields
// the default host once, then starts over. The lists and indices are guarded
// by a mutex that is never held during the HTTP transfer, so sessions on
// different threads may call resolve and nextHost at the same time (each
// fetch that runs while no lists are in writes them whole).
class ServerResolver {
public:
    // The single instance, created on first use (safe when two threads ask
    // at once) and destroyed at process exit.
    static ServerResolver& instance();

    // True when address lists are available, fetching them when none are yet
    // (and no pause is running). A failed transfer, a body longer than the
    // HTTP body bound, a body that is not JSON, an "S" other than "ok" or a
    // reply of the wrong JSON types yields false; nothing is thrown.
    bool resolve(const std::string& userId, const ResolverOptions& options);

    // What resolve() would answer without a transfer: true, with that answer
    // in `resolved`, when the lists are in (true) or a pause runs (false);
    // false when only a fetch can tell.
    bool answerWithoutFetch(const ResolverOptions& options, bool& resolved);

    // The address to try next for `networkType`: the next list entry, or
    // `defaultHost` and `defaultPort` when the list is empty, has been run
    // through, or the entry is not `host:[port]` (see splitHostPort).
    void nextHost(std::string& host, std::string& port, const std::string& networkType,
                  const std::string& defaultHost, const std::string& defaultPort);

    // Starts the rotation of "wifi" and "wap" from the first entry again.
    void resetIndices();

    // Back to the state of a fresh process: no lists, indices at the start,
    // no failures, so the next resolve() fetches again. For tests.
    void reset();

private:
    ServerResolver();
    void resetIndicesLocked() REQUIRES(m_mutex);
    void clearLocked() REQUIRES(m_mutex);
    // Counts a failed fetch; returns false for resolve() to pass on.
    bool fetchFailed() EXCLUDES(m_mutex);
    void noteFailureLocked() REQUIRES(m_mutex);
    bool pausedLocked(const ResolverOptions& options) const REQUIRES(m_mutex);

    Mutex m_mutex;
    std::map<std::string, int> m_indices GUARDED_BY(m_mutex);
    std::map<std::string, std::vector<std::string>> m_hosts GUARDED_BY(m_mutex);
    int m_failures GUARDED_BY(m_mutex) = 0;  // failed fetches since the last success
    std::chrono::steady_clock::time_point m_lastFailure GUARDED_BY(m_mutex);
};

// Splits a list entry `host:port` or `[v6 address]:port` (an empty port
// keeps `port`); false, and both left as they were, for an entry without
// the colon or with an empty host.
bool splitHostPort(const std::string& entry, std::string& host, std::string& port);

}  // namespace tarvo

#endif  // TARVO_HTTP_SERVER_RESOLVER_H
