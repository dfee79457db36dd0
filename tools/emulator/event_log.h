// The emulator's structured event log: one JSON object per line, each with
// the time and the event's name, to standard output or a file.
#ifndef TARVO_EMULATOR_EVENT_LOG_H
#define TARVO_EMULATOR_EVENT_LOG_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>

#include "emulator/json_text.h"

namespace emulator {

// Writes one object per line with "time" (UTC, ms), "event" (the name) and
// the event's fields (members in name order), and flushes each line, so that
// a reader tailing the file sees every event at once. Safe from any
// thread; lines never interleave. Credentials (tokens, security texts,
// registration secrets) are never handed to it by the emulator. The newest
// entries are also kept in memory, numbered from 1, for the sender API's
// event feed (and so for a log that writes nowhere too).
class EventLog {
public:
    // Lines go to `out` (not owned; null drops them).
    explicit EventLog(std::ostream* out);
    // Lines go to a file, appended; throws std::runtime_error when it cannot
    // be opened.
    explicit EventLog(const std::string& path);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // `fields` must be an object (or null); members named "time" or "event"
    // are ignored.
    void write(const std::string& event, const JsonValue& fields = JsonValue());
    std::size_t count() const;

    // The kept entries numbered after `after` (at most `limit`, oldest
    // first), each with its number as "seq"; `next` gets the number to ask
    // after next time and `missed` how many were dropped from memory before
    // they could be read.
    JsonValue since(std::uint64_t after, std::size_t limit, std::uint64_t& next, std::uint64_t& missed) const;

    // One JSON value as a single line of text (no line end): jsonLine.
    static std::string line(const JsonValue& value);

private:
    mutable std::mutex m_mutex;
    std::ofstream m_file;
    std::ostream* m_out = nullptr;
    std::size_t m_count = 0;
    std::deque<JsonValue> m_recent;  // the newest entries; the last is number m_count
};

}  // namespace emulator

#endif  // TARVO_EMULATOR_EVENT_LOG_H
