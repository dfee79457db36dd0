// Push server discovery: the address lists fetched once per process from the
// resolver service and handed out in rotation.
#ifndef TARVO_HTTP_SERVER_RESOLVER_H
#define TARVO_HTTP_SERVER_RESOLVER_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {

struct PushSettings;

// The process-wide source of push server addresses. Until a fetch succeeds,
// resolve() asks the resolver service again ("http://" + resolver host +
// "/gslb/?..."); after one success the lists stay for the life of the
// process. A failed fetch is asked again at once, but after two failures in a
// row resolve() answers false without a request until a pause has passed
// (the reconnect delay's steps: its initial value, doubled per further
// failure, up to its maximum), so a resolver that always fails is not asked
// on every connection attempt. nextHost() rotates through the list of a network type, then yields
// the default host once, then starts over. The lists and indices are guarded
// by a mutex that is never held during the HTTP transfer; the session calls
// resolve and nextHost one at a time from its connection attempts.
class ServerResolver {
public:
    // The single instance, created on first use (safe when two threads ask
    // at once) and destroyed at process exit.
    static ServerResolver& instance();

    // True when address lists are available, fetching them when none are yet
    // (and no pause is running). A failed transfer, a body longer than the
    // HTTP body bound, a body that is not JSON, an "S" other than "ok" or a
    // reply of the wrong JSON types yields false; nothing is thrown.
    bool resolve(const std::string& userId);

    // The address to try next for `networkType`: the next list entry, or
    // `defaultHost` and the default port (settings) when the list is empty,
    // has been run through, or the entry is not `host[:port]`.
    void nextHost(std::string& host, std::string& port, const std::string& networkType,
                  const std::string& defaultHost);

    // Starts the rotation of "wifi" and "wap" from the first entry again.
    void resetIndices();

    // Back to the state of a fresh process: no lists, indices at the start,
    // no failures, so the next resolve() fetches again. For tests.
    void reset();

private:
    ServerResolver();
    void resetIndicesLocked();
    void clearLocked();
    // Counts a failed fetch; returns false for resolve() to pass on.
    bool fetchFailed();
    void noteFailureLocked();
    bool pausedLocked(const PushSettings& settings) const;

    std::mutex m_mutex;
    std::map<std::string, int> m_indices;
    std::map<std::string, std::vector<std::string>> m_hosts;
    int m_failures = 0;  // failed fetches since the last success
    std::chrono::steady_clock::time_point m_lastFailure;
};

}  // namespace tarvo

#endif  // TARVO_HTTP_SERVER_RESOLVER_H
