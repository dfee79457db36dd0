// ISO 8601 readers on Boost.Date_Time and the conversion to seconds since 1970.
#include "util/time.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/tokenizer.hpp>
#include <cstring>
#include <vector>

namespace pt = boost::posix_time;
namespace greg = boost::gregorian;

namespace Iso8601 {
namespace {

// Splits at the first 'T'; without one the whole text is the date part.
void splitAtT(const std::string& text, std::string& date, std::string& time) {
    const std::string::size_type t = text.find('T');
    if (t == std::string::npos) {
        date = text;
        time.clear();
    } else {
        date = text.substr(0, t);
        time = text.substr(t + 1);
    }
}

// True when every byte below '0' in `text` is one of `separators`. Boost's
// number reader multiplies a byte's digit value before it checks that the
// byte is a digit, which overflows (undefined behaviour) for a byte below
// '0' ahead of five digits (bytes from 0x80 count as below '0': the reader
// works on signed chars); such a text is refused before Boost sees it.
bool plainFields(const std::string& text, const char* separators) {
    for (char c : text) {
        if (static_cast<signed char>(c) < '0' && (c == '\0' || std::strchr(separators, c) == nullptr)) return false;
    }
    return true;
}

}  // namespace

pt::ptime parse(const std::string& text) {
    try {
        std::string datePart, timePart;
        splitAtT(text, datePart, timePart);
        if (!plainFields(datePart, " ,-./") || !plainFields(timePart, " ,-.+"))
            throw parse_error("Iso8601::parse parse error");
        const greg::date date = greg::from_simple_string(datePart);

        // "10:20:30+08:00" -> "10:20:30" "+" "08:00"; "10:20:30Z" -> "10:20:30" "Z" "".
        boost::char_separator<char> separator("", "-+Z", boost::keep_empty_tokens);
        boost::tokenizer<boost::char_separator<char>> tokenizer(timePart, separator);
        const std::vector<std::string> tokens(tokenizer.begin(), tokenizer.end());
        if (tokens.empty()) throw parse_error("Iso8601::parse invalid time string");

        pt::time_duration time = pt::duration_from_string(tokens[0]);
        if (tokens.size() != 3) throw parse_error("Iso8601::parse invalid time zone");
        if (tokens[1] == "+")
            time -= pt::duration_from_string(tokens[2]);
        else if (tokens[1] == "-")
            time += pt::duration_from_string(tokens[2]);
        return pt::ptime(date, time);
    } catch (const parse_error&) {
        throw;
    } catch (...) {
        throw parse_error("Iso8601::parse parse error");
    }
}

pt::ptime parseTime(const std::string& text) noexcept {
    try {
        if (text.size() == 17) {
            std::string datePart, timePart;
            splitAtT(text, datePart, timePart);
            if (!plainFields(datePart, "") || !plainFields(timePart, ".")) {
                return pt::ptime(boost::date_time::not_a_date_time);
            }
            return pt::ptime(greg::from_undelimited_string(datePart), pt::duration_from_string(timePart));
        }
        return parse(text);
    } catch (...) {
        return pt::ptime(boost::date_time::not_a_date_time);
    }
}

}  // namespace Iso8601

namespace tarvo {

std::int64_t delayToSeconds(const std::string& text) noexcept {
    try {
        const pt::ptime instant = parseTime(text);
        if (instant.is_special()) return 0;
        // Plain arithmetic on the UTC instant: a round trip through local
        // calendar time and mktime() is ambiguous in the repeated hour at the
        // end of daylight saving time and so could be an hour off.
        static const pt::ptime s_epoch(greg::date(1970, 1, 1));
        if (instant < s_epoch) return 0;
        return static_cast<std::int64_t>((instant - s_epoch).total_seconds());
    } catch (...) {
        return 0;
    }
}

}  // namespace tarvo
