// The resolver request, the lenient reading of its reply and the rotation of
// the addresses it lists.
#include "http/server_resolver.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "http/easy_curl.h"
#include "http/json_reply.h"
#include "util/diag.h"
#include "util/params.h"

namespace tarvo {
namespace {

// Fetches address lists per network type with one blocking GET, stores them behind a mutex and
// deals them out by index. resolve() first asks answerWithoutFetch(), which settles the call from
// stored lists or a running pause; otherwise it goes to the network unlocked and takes the mutex
// again to store the reply or count a failure. nextHost() reads just what is stored, so without a
// successful resolve() it yields the defaults. Methods ending in Locked leave the locking to their
// caller.
const char* const kNetworkTypes[] = {"wifi", "wap"};

bool equalsIgnoringCase(const std::string& text, const char* expected) {
    std::size_t i = 0;
    for (; i < text.size() && expected[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(expected[i])))
            return false;
    }
    // Equal only if both texts ended together: "okay" stops at i = 2 with text left over, and "o"
    // stops at 1 with expected[1] still to come.
    return i == text.size() && !expected[i];
}

// The member `name` of an object; null for a missing member or a null value.
// Any other type cannot hold members: false.
bool member(const JsonValue& value, const std::string& name, JsonValue& out) {
    if (value.is_null()) {
        out = JsonValue();
        return true;
    }
    if (!value.is_object()) return false;
    out = jsonMember(value, name.c_str());
    return true;
}

// Appends the addresses at R.<type>.<listName> to `out`, each element read as
// text (null as the empty text, numbers and booleans as their text). Returns
// false at the first value of the wrong type; what was appended stays.
bool readList(const JsonValue& r, const std::string& type, const std::string& listName,
              std::vector<std::string>& out) {
    JsonValue byType;
    JsonValue list;
    if (!member(r, type, byType) || !member(byType, listName, list)) return false;
    if (list.is_null()) return true;
    if (!list.is_array()) return false;
    for (const JsonValue& element : list) {
        if (element.is_null()) {
            out.emplace_back();
        } else if (element.is_string() || element.is_number() || element.is_boolean()) {
            out.push_back(jsonAsText(element));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

ServerResolver& ServerResolver::instance() {
    // Never destroyed: a connection attempt on the I/O thread may still use
    // it while the process ends.
    static ServerResolver* s_instance = new ServerResolver();
    return *s_instance;
}

ServerResolver::ServerResolver() { clearLocked(); }

void ServerResolver::clearLocked() {
    m_failures = 0;
    m_hosts.clear();
    m_indices.clear();
    for (const char* type : kNetworkTypes) m_hosts[type];
    resetIndicesLocked();
}

void ServerResolver::resetIndicesLocked() {
    // nextHost() increments before it reads, so -1 makes entry 0 the next one.
    for (const char* type : kNetworkTypes) m_indices[type] = -1;
}

void ServerResolver::resetIndices() {
    MutexLock lock(m_mutex);
    resetIndicesLocked();
}

void ServerResolver::reset() {
    MutexLock lock(m_mutex);
    clearLocked();
}

bool ServerResolver::answerWithoutFetch(const ResolverOptions& options, bool& resolved) {
    MutexLock lock(m_mutex);
    if (!m_hosts["wifi"].empty() || !m_hosts["wap"].empty()) {
        resolved = true;
        return true;
    }
    if (pausedLocked(options)) {
        resolved = false;
        return true;
    }
    return false;
}

bool ServerResolver::resolve(const std::string& userId, const ResolverOptions& options) {
    try {
        bool answer = false;
        if (answerWithoutFetch(options, answer)) return answer;
        const std::string& listName = options.listName;
        ParamList query;
        query.add("list", listName, true);
        query.add("type", "wifi", true);
        query.add("uuid", userId, true);
        const std::string url = "http://" + options.resolverHost + "/gslb/?" + query.join();

        std::string body;
        EasyCurl curl(options.http);
        if (options.abort) curl.setAbortFunction(options.abort);
        const int code = curl.get(url, &body, options.timeout);
        if (EasyCurl::outcome(code) == EasyCurl::Aborted) return false;
        if (EasyCurl::outcome(code) != EasyCurl::Done) {
            if (curl.bodyLimitPassed())
                diag("resolver reply longer than " + std::to_string(curl.bodyLimit()) + " bytes");
            return fetchFailed();
        }

        JsonValue root;
        if (!readJsonReply(body, root)) return fetchFailed();
        if (!root.is_object()) return fetchFailed();
        const JsonValue& status = jsonMember(root, "S");
        if (!status.is_string() || !equalsIgnoringCase(status.get<std::string>(), "ok")) return fetchFailed();

        bool malformed = false;
        bool listed = false;
        {
            MutexLock lock(m_mutex);
            for (auto& entry : m_hosts) entry.second.clear();
            const JsonValue& r = jsonMember(root, "R");
            for (const char* type : kNetworkTypes) {
                if (!readList(r, type, listName, m_hosts[type])) {
                    malformed = true;
                    break;
                }
            }
            listed = !m_hosts["wifi"].empty() || !m_hosts["wap"].empty();
            if (listed) {
                m_failures = 0;
            } else {
                noteFailureLocked();
            }
        }
        // Written without the lock: the sink is the host's code.
        if (malformed) diag(kDiagFalse);
        return listed;
    } catch (const std::exception&) {
        diag(kDiagFalse);
        MutexLock lock(m_mutex);
        noteFailureLocked();
        return false;
    }
}

bool ServerResolver::fetchFailed() {
    MutexLock lock(m_mutex);
    noteFailureLocked();
    return false;
}

void ServerResolver::noteFailureLocked() {
    ++m_failures;
    m_lastFailure = std::chrono::steady_clock::now();
}

// No pause after the first failure, then the reconnect delay's steps: the
// initial delay, doubled for each further failure, up to the maximum.
bool ServerResolver::pausedLocked(const ResolverOptions& options) const {
    if (m_failures < 2) return false;
    std::int64_t steps = std::max<std::int32_t>(1, options.pauseInitialSteps);
    // With initial 3 and maximum 10, two failures give 3 steps, three give 6 and four give 12,
    // which the next line cuts to 10. Stopping at the maximum also keeps the 64-bit value from
    // overflowing, however many failures pile up.
    for (int i = 2; i < m_failures && steps < options.pauseMaxSteps; ++i) steps *= 2;
    steps = std::min<std::int64_t>(steps, std::max<std::int32_t>(1, options.pauseMaxSteps));
    const auto pause = steps * options.pauseUnit;
    return std::chrono::steady_clock::now() - m_lastFailure < pause;
}

void ServerResolver::nextHost(std::string& host, std::string& port, const std::string& networkType,
                              const std::string& defaultHost, const std::string& defaultPort) {
    host = defaultHost;
    port = defaultPort;
    MutexLock lock(m_mutex);
    const auto list = m_hosts.find(networkType);
    if (list == m_hosts.end() || list->second.empty()) return;
    int& index = m_indices[networkType];
    ++index;
    if (index < 0 || static_cast<std::size_t>(index) >= list->second.size()) {
        resetIndicesLocked();
        return;
    }
    splitHostPort(list->second[static_cast<std::size_t>(index)], host, port);
}

bool splitHostPort(const std::string& entry, std::string& host, std::string& port) {
    std::size_t colon;
    std::string name;
    if (!entry.empty() && entry.front() == '[') {
        // "[v6 address]:port": the address's own colons stay inside.
        const std::size_t close = entry.find(']');
        if (close == std::string::npos || close == 1 || close + 1 >= entry.size() || entry[close + 1] != ':')
            return false;
        name = entry.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = entry.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        name = entry.substr(0, colon);
    }
    host = name;
    if (colon + 1 < entry.size()) port = entry.substr(colon + 1);
    return true;
}

}  // namespace tarvo
