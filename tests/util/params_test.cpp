// ParamList joining and sorting, and percent-encoding.
#include "util/params.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvo/push.h"

namespace {

// Pins the exact text produced by percent-encoding and by joining key and value pairs. A list
// keeps insertion order until it is sorted explicitly, and a flag given with each pair decides
// whether its value is encoded. The empty-key case also routes diagnostics through a plain
// callback into a string of its own.
struct EncodeCase {
    std::string in;
    std::string out;
};

TEST(UrlEncode, ReservedUnreservedAndUtf8Bytes) {
    // Hex digits are expected in upper case. The row with a zero byte passes its length, since a
    // bare literal would end at that byte.
    const EncodeCase cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"/", "%2F"},
        {"\xC3\xA9", "%C3%A9"},  // é in UTF-8
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"%", "%25"},
        {std::string("\0\xFF", 2), "%00%FF"},
        {":?#[]@!$'()*,;", "%3A%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B"},
    };
    for (const auto& c : cases) EXPECT_EQ(tarvo::urlEncode(c.in), c.out) << c.in;
}

TEST(ParamList, SortedJoin) {
    tarvo::ParamList p;
    p.add("b", "2", false);
    p.add("a", "1", false);
    p.sortByKey();
    EXPECT_EQ(p.join(), "a=1&b=2");
}

TEST(ParamList, EmptyListAndEmptyValue) {
    tarvo::ParamList p;
    EXPECT_EQ(p.join(), "");
    p.add("k", "", true);
    EXPECT_EQ(p.join(), "k=");
    p.add("x", "y", false);
    EXPECT_EQ(p.join(), "k=&x=y");
}

TEST(ParamList, PrefixKeySortsFirstAndBytesCompareUnsigned) {
    tarvo::ParamList p;
    p.add("ab", "3", false);
    p.add("\xC3", "5", false);  // high byte sorts after ASCII
    p.add("a", "1", false);
    p.add("abc", "4", false);
    p.add("a", "2", false);  // equal keys keep their order
    p.add("B", "0", false);
    p.sortByKey();
    // 'B' (0x42) precedes 'a' (0x61). Compared as signed chars, 0xC3 would be -61 and come first
    // instead of last.
    EXPECT_EQ(p.join(), "B=0&a=1&a=2&ab=3&abc=4&\xC3=5");
}

TEST(ParamList, EncodeFlag) {
    tarvo::ParamList p;
    p.add("q", "a b/c", true);
    p.add("r", "a b", false);
    EXPECT_EQ(p.join(), "q=a%20b%2Fc&r=a b");
}

std::string* s_captured = nullptr;
// The newline ends each report, so a second one would show up in the comparison.
void capture(const char* data, std::size_t size, void*) { s_captured->append(data, size).push_back('\n'); }

TEST(ParamList, EmptyKeyIsReportedAndKept) {
    std::string lines;
    s_captured = &lines;
    tarvo::setDiagnosticSink(&capture, nullptr);
    tarvo::ParamList p;
    p.add("", "v", false);
    // Removed before the checks, because a failed ASSERT returns at once and `lines` would be
    // destroyed while the sink could still write to it.
    tarvo::setDiagnosticSink(nullptr, nullptr);
    EXPECT_EQ(lines, "pcszKey != NULL && *pcszKey != 0\n");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.join(), "=v");
}

}  // namespace
