// Fuzzes the time-stamp readers: Iso8601::parse throws parse_error with one
// of its three texts and nothing else; parseTime agrees with it on every text
// that is not of the compact length; delayToSeconds is never negative.
#include "util/time.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

bool knownText(const char* what) {
    return std::strcmp(what, "Iso8601::parse invalid time string") == 0 ||
           std::strcmp(what, "Iso8601::parse invalid time zone") == 0 ||
           std::strcmp(what, "Iso8601::parse parse error") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    boost::posix_time::ptime parsed(boost::date_time::not_a_date_time);
    try {
        parsed = Iso8601::parse(text);
    } catch (const Iso8601::parse_error& e) {
        if (!knownText(e.what()))
            fuzzsupport::invariantFailed("parse_error carries a known text", "", e.what());
    }

    const boost::posix_time::ptime read = Iso8601::parseTime(text);
    if (text.size() != 17 && !(read == parsed || (read.is_not_a_date_time() && parsed.is_not_a_date_time())))
        fuzzsupport::invariantFailed("parseTime agrees with parse",
                                     boost::posix_time::to_simple_string(parsed),
                                     boost::posix_time::to_simple_string(read));

    if (tarvo::delayToSeconds(text) < 0)
        fuzzsupport::invariantFailed("delayToSeconds is not negative", text, "");
    return 0;
}
