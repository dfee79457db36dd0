// Test support: the library's diagnostic lines collected while a log lives,
// with the queries the tests make of them.
#ifndef TARVO_TESTS_SUPPORT_DIAGNOSTIC_LOG_H
#define TARVO_TESTS_SUPPORT_DIAGNOSTIC_LOG_H

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo/push.h"

namespace testsupport {

// Installs itself as the diagnostics sink and removes itself when it goes.
// The sink is process-wide, so one log at a time; `m_hook` runs inside the
// sink (the library's sink lock held).
class DiagnosticLog {
public:
    DiagnosticLog() { tarvo::setDiagnosticSink(&DiagnosticLog::sink, this); }
    ~DiagnosticLog() { tarvo::setDiagnosticSink(nullptr, nullptr); }
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }
    // The lines from index `from` on.
    std::vector<std::string> since(std::size_t from) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (from >= m_lines.size()) return {};
        return std::vector<std::string>(m_lines.begin() + static_cast<long>(from), m_lines.end());
    }
    // A line equal to `line`.
    bool contains(const std::string& line, std::size_t from = 0) {
        for (const std::string& l : since(from))
            if (l == line) return true;
        return false;
    }
    bool containsPrefix(const std::string& prefix, std::size_t from = 0) {
        for (const std::string& l : since(from))
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    // A line with `part` anywhere in it.
    bool containsPart(const std::string& part) {
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::function<void()> m_hook;

private:
    static void sink(const char* line, std::size_t length, void* context) {
        auto* self = static_cast<DiagnosticLog*>(context);
        if (self->m_hook) self->m_hook();
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line, length);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace testsupport

#endif  // TARVO_TESTS_SUPPORT_DIAGNOSTIC_LOG_H
