// Time stamps of presence stanzas: ISO 8601 text (and one compact form) to
// UTC time points and to seconds since 1970-01-01T00:00:00 UTC.
#ifndef TARVO_UTIL_TIME_H
#define TARVO_UTIL_TIME_H

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Iso8601 {

// The failure of parse(); what() is one of "Iso8601::parse invalid time
// string", "Iso8601::parse invalid time zone", "Iso8601::parse parse error".
class parse_error : public std::runtime_error {
public:
    explicit parse_error(const std::string& what) : std::runtime_error(what) {}
};

// Reads `YYYY-MM-DDThh:mm:ss[.fff]` followed by `Z`, `+hh:mm`, `+hhmm`,
// `-hh:mm` or `-hhmm` and returns the instant as UTC. A time without a zone
// designator, any other zone form, and any byte Boost's readers cannot take
// safely (a sign, space or control byte inside a number field) are refused.
// Throws parse_error only.
boost::posix_time::ptime parse(const std::string& text);

// Like parse(), but a text of exactly 17 bytes is read as the compact
// `YYYYMMDDThh:mm:ss`, taken as UTC. Returns not_a_date_time on any failure;
// throws nothing.
boost::posix_time::ptime parseTime(const std::string& text) noexcept;

}  // namespace Iso8601

namespace tarvo {

using Iso8601::parseTime;

// Seconds since 1970-01-01T00:00:00 UTC of the instant parseTime() reads from
// `text`, independent of the process's time zone; 0 for a text that cannot be
// read and for instants before 1970. Throws nothing.
std::int64_t delayToSeconds(const std::string& text) noexcept;

}  // namespace tarvo

#endif  // TARVO_UTIL_TIME_H
