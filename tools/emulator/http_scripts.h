// The per-request scripts and the request record shared by the emulator's
// HTTP services.
#ifndef TARVO_EMULATOR_HTTP_SCRIPTS_H
#define TARVO_EMULATOR_HTTP_SCRIPTS_H

#include <cstddef>
#include <deque>
#include <mutex>

#include "emulator/http_server.h"

namespace emulator {

// A queue of scripted replies, one per request in order, and the count and
// last of the requests served. Safe from any thread.
template <class Script>
class ScriptedRequests {
public:
    void push(const Script& script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.push_back(script);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.clear();
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    HttpRequestInfo last() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }
    // Records `request` and hands out the next script (a default one, the
    // normal reply, when none is queued).
    Script take(const HttpRequestInfo& request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_last = request;
        Script script;
        if (!m_scripts.empty()) {
            script = m_scripts.front();
            m_scripts.pop_front();
        }
        return script;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Script> m_scripts;
    std::size_t m_count = 0;
    HttpRequestInfo m_last;
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_HTTP_SCRIPTS_H
