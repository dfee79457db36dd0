// ISO 8601 readers and seconds since 1970, under time zones far from UTC.
#include "util/time.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/environment.h"

namespace {

namespace pt = boost::posix_time;

// "" stands for not-a-time.
std::string show(const pt::ptime& t) { return t.is_special() ? "" : pt::to_iso_extended_string(t); }

struct ParseCase {
    const char* text;
    const char* utc;  // expected instant, "" when refused
};

TEST(ParseTime, AcceptedAndRefusedForms) {
    const ParseCase cases[] = {
        {"2014-03-01T10:20:30+08:00", "2014-03-01T02:20:30"},
        {"2014-03-01T10:20:30-01:30", "2014-03-01T11:50:30"},
        {"2014-03-01T10:20:30Z", "2014-03-01T10:20:30"},
        {"2014-03-01T23:30:00-01:00", "2014-03-02T00:30:00"},
        {"2014-03-01T10:20:30.25Z", "2014-03-01T10:20:30.250000"},
        {"20140301T10:20:30", "2014-03-01T10:20:30"},  // compact, 17 bytes
        {"2014-03-01T10:20:30", ""},                   // no zone
        {"2014-03-01", ""},
        {"2014-13-01T10:20:30Z", ""},
        {"2014-02-30T10:20:30Z", ""},
        {"20141301T10:20:30", ""},
        {"20140301 10:20:30", ""},  // 17 bytes without 'T'
        {"2014-03-01T10:20:30+08:00Z", ""},
        {"2014-03-01T1x:20:30Z", ""},
        {"soon", ""},
        {"", ""},
        // Zone offsets: +hh:mm, +hhmm and Z, with either sign; nothing else.
        {"2014-03-01T10:20:30+0800", "2014-03-01T02:20:30"},
        {"2014-03-01T10:20:30-0130", "2014-03-01T11:50:30"},
        {"2014-03-01T10:20:30+00:00", "2014-03-01T10:20:30"},
        {"2014-03-01T10:20:30-00:00", "2014-03-01T10:20:30"},
        {"2014-03-01T10:20:30+23:59", "2014-02-28T10:21:30"},
        {"2014-03-01T10:20:30+08", ""},
        {"2014-03-01T10:20:30+8:00", ""},
        {"2014-03-01T10:20:30+08:0", ""},
        {"2014-03-01T10:20:30+080", ""},
        {"2014-03-01T10:20:30+08000", ""},
        {"2014-03-01T10:20:30+08:00:00", ""},
        {"2014-03-01T10:20:30+0800.5", ""},
        {"2014-03-01T10:20:30+24:00", ""},
        {"2014-03-01T10:20:30+08:60", ""},
        {"2014-03-01T10:20:30+", ""},
        {"2014-03-01T10:20:30+ 8:00", ""},
        {"2014-03-01T10:20:30+08,00", ""},
        {"2014-03-01T10:20:30Z0800", ""},
        {"2014-03-01T10:20:30Zulu", ""},
        // Fields the readers take apart at their own delimiters.
        {"2014-03-01T10,20,30Z", "2014-03-01T10:20:30"},
        {"2014 03 01T10:20:30Z", "2014-03-01T10:20:30"},
        {"2014-Mar-01T10:20:30Z", "2014-03-01T10:20:30"},
        {"2014-03-01T1:2:3.5+01:00", "2014-03-01T00:02:03.500000"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(Iso8601::parseTime(c.text)), c.utc) << c.text;
}

struct ErrorCase {
    const char* text;
    const char* what;
};

TEST(Iso8601Parse, ErrorTexts) {
    const ErrorCase cases[] = {
        {"2014-03-01", "Iso8601::parse invalid time string"},
        {"2014-03-01T", "Iso8601::parse invalid time string"},
        {"2014-03-01T10:20:30", "Iso8601::parse invalid time zone"},
        {"2014-03-01T10:20:30+08:00-01:00", "Iso8601::parse invalid time zone"},
        {"2014-13-01T10:20:30Z", "Iso8601::parse parse error"},
        {"2014-03-01T10:2x:30Z", "Iso8601::parse parse error"},
        {"2014-03-01T10:20:30+0x:00", "Iso8601::parse parse error"},
        {"2014-03-01T10:20:30+08", "Iso8601::parse parse error"},
        {"2014-03-01T10:20:30Zulu", "Iso8601::parse parse error"},
        {"2000-01-01T0:0 00000Z", "Iso8601::parse parse error"},
        {"", "Iso8601::parse parse error"},
    };
    for (const auto& c : cases) {
        try {
            Iso8601::parse(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const Iso8601::parse_error& e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
        }
    }
}

// Runs each case with the process's zone set to `GetParam()`, then restores it.
class DelayToSeconds : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        if (m_hadTz) m_oldTz = old;
        testsupport::setEnvironment("TZ", GetParam());
        testsupport::rereadTimeZone();
    }
    void TearDown() override {
        if (m_hadTz)
            testsupport::setEnvironment("TZ", m_oldTz.c_str());
        else
            testsupport::unsetEnvironment("TZ");
        testsupport::rereadTimeZone();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

struct SecondsCase {
    const char* text;
    long long seconds;  // from `date -u -d <instant> +%s`
};

TEST_P(DelayToSeconds, InstantIndependentOfLocalZone) {
    const SecondsCase cases[] = {
        {"2014-03-01T10:20:30+08:00", 1393640430},
        {"2014-03-01T10:20:30-01:30", 1393674630},
        {"2014-03-01T10:20:30Z", 1393669230},
        {"20140301T10:20:30", 1393669230},
        // 01:30 local happens twice in New York that night.
        {"2014-11-02T05:30:00Z", 1414906200},
        {"2014-11-02T06:30:00Z", 1414909800},
        {"2014-03-09T07:30:00Z", 1394350200},
        {"1970-01-01T00:00:01Z", 1},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", 0},
        {"1970-01-01T00:30:00+01:00", 0},
        {"2014-03-01T10:20:30+0800", 1393640430},
        {"2014-03-01T10:20:30-0130", 1393674630},
        {"2014-03-01T10:20:30+08", 0},
        {"2014-03-01T10:20:30", 0},
        {"2014-13-01T10:20:30Z", 0},
        {"soon", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvo::delayToSeconds(c.text), c.seconds) << c.text;
}

// POSIX zone strings need no zone database.
INSTANTIATE_TEST_SUITE_P(Zones, DelayToSeconds,
                         ::testing::Values("UTC0", "<+14>-14", "<-12>12", "EST5EDT,M3.2.0,M11.1.0",
                                           "<+0530>-5:30"));

}  // namespace

namespace {

// Boost's number reader multiplies a byte's digit value before it checks the
// byte is a digit, which overflows (undefined behaviour) for a byte below '0'
// (0x80 and up included: it reads signed chars) ahead of five digits, and it
// takes a leading '+' or '-' as a sign. A numeric field therefore holds
// digits only, and the time of day splits only at ':', ',' and '.'.
TEST(ParseTime, RefusesBytesBoostCannotReadSafely) {
    const std::string cases[] = {
        "!00000",
        "2014-03-01T!00000Z",
        "\"00000-03-01T10:20:30Z",
        "2014-03-01T10:20:30+!00000",
        "\xca"
        "35076",
        std::string("2014-03-01T10:20:30Z\0", 21),
        "2000-01-01T0:0 00000Z",  // a space inside the time of day
        "2014-03-01T10:20: 30Z",
        "2014-03-01T10:20:30 Z",
        "2014-03-01T10:20:\t30Z",
        "2014-03-01T10:20:3\xb0Z",
        "2014-03-01T10:20:30.\xff"
        "00000Z",
        "2014-03-01T10:20:30/5Z",
        "2014-03-+1T10:20:30Z",  // a sign inside a date field
        "+014-03-01T10:20:30Z",
        "2014-03-01\xb0T10:20:30Z",
        "2014-03-01\tT10:20:30Z",
        "+0140301T10:20:30",  // the compact form
        "20140301T10:20:+0",
        "20140301T10:20 30",
        "20140301T10:-0:30",
        "2014 301T10:20:30",
    };
    for (const std::string& text : cases) {
        EXPECT_TRUE(Iso8601::parseTime(text).is_special()) << text;
        EXPECT_EQ(tarvo::delayToSeconds(text), 0) << text;
    }
    EXPECT_EQ(tarvo::delayToSeconds("2014-03-01T10:20:30Z"), 1393669230);
}

}  // namespace
