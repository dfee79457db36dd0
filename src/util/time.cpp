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

// The bytes handed to Boost are those its readers take safely. Its number
// reader (lexical_cast) multiplies a byte's digit value before it checks that
// the byte is a digit; for a byte below '0' (and every byte from 0x80: it
// reads signed chars) the product overflows int, undefined behaviour, once
// five digits follow. It also takes a leading '+' or '-' as a sign, and '-'
// wraps an unsigned field. So a number field holds ASCII digits only, and
// other bytes are allowed only where the reader splits at them (or, in the
// date, reads month names, which it looks up rather than computes).
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The date reader splits at ",-./ " and takes "Mar" or "March" as a month.
bool isDateByte(char c) {
    return isDigit(c) || std::strchr(",-./ ", c) != nullptr || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

// The duration reader splits at "-:,." only; '-' never reaches it (the zone
// split takes it), and a leading one would make the time negative.
bool isTimeByte(char c) { return isDigit(c) || std::strchr(":,.", c) != nullptr; }

template <class Allowed>
bool onlyBytes(const std::string& text, Allowed allowed) {
    for (char c : text) {
        if (c == '\0' || !allowed(c)) return false;
    }
    return true;
}

int twoDigits(const std::string& text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// A zone offset after its sign: "hh:mm" or "hhmm", hours 00-23 and minutes
// 00-59. Read here rather than by the duration reader, which takes "0800"
// as 800 hours.
pt::time_duration zoneOffset(const std::string& text) {
    const bool colon = text.size() == 5 && text[2] == ':';
    if (!colon && text.size() != 4) throw parse_error("Iso8601::parse parse error");
    const std::size_t minutesAt = colon ? 3 : 2;
    if (!isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[minutesAt]) || !isDigit(text[minutesAt + 1]))
        throw parse_error("Iso8601::parse parse error");
    const int hours = twoDigits(text, 0);
    const int minutes = twoDigits(text, minutesAt);
    if (hours > 23 || minutes > 59) throw parse_error("Iso8601::parse parse error");
    return pt::hours(hours) + pt::minutes(minutes);
}

}  // namespace

pt::ptime parse(const std::string& text) {
    try {
        std::string datePart, timePart;
        splitAtT(text, datePart, timePart);
        if (!onlyBytes(datePart, isDateByte)) throw parse_error("Iso8601::parse parse error");
        const greg::date date = greg::from_simple_string(datePart);

        // "10:20:30+08:00" -> "10:20:30" "+" "08:00"; "10:20:30Z" -> "10:20:30" "Z" "".
        boost::char_separator<char> separator("", "-+Z", boost::keep_empty_tokens);
        boost::tokenizer<boost::char_separator<char>> tokenizer(timePart, separator);
        const std::vector<std::string> tokens(tokenizer.begin(), tokenizer.end());
        if (tokens.empty()) throw parse_error("Iso8601::parse invalid time string");

        if (!onlyBytes(tokens[0], isTimeByte)) throw parse_error("Iso8601::parse parse error");
        pt::time_duration time = pt::duration_from_string(tokens[0]);
        if (tokens.size() != 3) throw parse_error("Iso8601::parse invalid time zone");
        if (tokens[1] == "+")
            time -= zoneOffset(tokens[2]);
        else if (tokens[1] == "-")
            time += zoneOffset(tokens[2]);
        else if (!tokens[2].empty())
            throw parse_error("Iso8601::parse parse error");  // "Z" ends the text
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
            if (!onlyBytes(datePart, isDigit) || !onlyBytes(timePart, isTimeByte)) {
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
