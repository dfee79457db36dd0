// The emulator's JSON-lines event log.
#include "emulator/event_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace emulator {
namespace {

// Enough for a page opened late to see the session so far; a few hundred KB.
const std::size_t kKeptEntries = 2000;

// UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms));
    return text;
}

}  // namespace

EventLog::EventLog(std::ostream* out) : m_out(out) {}

EventLog::EventLog(const std::string& path) : m_file(path, std::ios::app) {
    if (!m_file) throw std::runtime_error("cannot open the event log " + path);
    m_out = &m_file;
}

std::string EventLog::line(const JsonValue& value) { return jsonLine(value); }

void EventLog::write(const std::string& event, const JsonValue& fields) {
    JsonValue entry = JsonValue::object();
    if (fields.is_object()) {
        for (const auto& member : fields.items())
            if (member.key() != "time" && member.key() != "event") entry[member.key()] = member.value();
    }
    entry["time"] = timestamp();
    entry["event"] = event;
    const std::string text = line(entry);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_recent.push_back(std::move(entry));
    if (m_recent.size() > kKeptEntries) m_recent.pop_front();
    if (!m_out) return;
    *m_out << text << '\n';
    m_out->flush();
}

JsonValue EventLog::since(std::uint64_t after, std::size_t limit, std::uint64_t& next,
                          std::uint64_t& missed) const {
    JsonValue out = JsonValue::array();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (after > m_count) after = 0;                             // numbers of an earlier run of the service
    const std::uint64_t first = m_count - m_recent.size() + 1;  // number of m_recent.front()
    const std::uint64_t from = std::max<std::uint64_t>(after + 1, first);
    missed = from > after + 1 && after < m_count ? from - after - 1 : 0;
    next = from - 1;
    for (std::uint64_t seq = from; seq <= m_count && out.size() < limit; ++seq) {
        JsonValue entry = m_recent[seq - first];
        entry["seq"] = seq;
        out.push_back(std::move(entry));
        next = seq;
    }
    return out;
}

std::size_t EventLog::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

}  // namespace emulator
