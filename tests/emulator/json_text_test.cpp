// The tools' JSON text: the strict reader that keeps a string's bytes as
// they are, and the two writers' escaping of text that is not UTF-8.
#include "emulator/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using emulator::JsonReadOptions;
using emulator::JsonValue;

// One input for readJson and the outcome it must have. The value is compared only for accepted
// rows, so the rejected ones leave it empty.
struct ReadCase {
    const char* what;
    std::string text;
    bool accepted;
    std::string value;  // accepted: the "v" member's text
};

TEST(JsonText, ReadsStrictlyAndKeepsStringBytes) {
    // Some literals are cut in two after a hex escape because such an escape takes in every hex
    // digit that follows: written in one piece, \xff and the letter b would be read as a single
    // escape that does not fit a char.
    const ReadCase cases[] = {
        {"plain", "{\"v\":\"caf\xc3\xa9\"}", true, "caf\xc3\xa9"},
        {"bytes that are not UTF-8",
         "{\"v\":\"a\xff"
         "b\xc3(\"}",
         true,
         "a\xff"
         "b\xc3("},
        {"a raw control character", "{\"v\":\"a\x01\tb\"}", true, "a\x01\tb"},
        {"escapes beside raw bytes", "{\"v\":\"\xfe\\n\\u00e9\\ud83d\\ude00\\\"\\/\"}", true,
         "\xfe\n\xc3\xa9\xf0\x9f\x98\x80\"/"},
        {"a raw byte in a member name", "{\"\xff\":1,\"v\":\"x\"}", true, "x"},
        {"a raw string before the member", "{\"a\":[\"\xff\",\"\x80\"],\"v\":\"\xc0\"}", true, "\xc0"},
        {"a bad escape beside raw bytes", "{\"v\":\"\xff\\q\"}", false, ""},
        {"a lone low surrogate beside raw bytes", "{\"v\":\"\xff\\udc00\"}", false, ""},
        {"a member named twice", "{\"v\":\"a\",\"v\":\"b\"}", false, ""},
        {"a raw member named twice", "{\"\xff\":1,\"\xff\":2}", false, ""},
        {"text after the document", "{\"v\":\"a\"} {}", false, ""},
        {"a comment", "{\"v\":\"a\"} // note", false, ""},
        {"unterminated", "{\"v\":\"\xff", false, ""},
        {"a scalar root", "\"v\"", false, ""},
        {"a number too large for a double", "{\"v\":1e999}", false, ""},
        {"empty", "", false, ""},
        {"nested past the bound", std::string(40, '[') + std::string(40, ']'), false, ""},
    };
    JsonReadOptions options;
    // The bound matters only to the last row, whose 40 nested arrays are well-formed JSON with a
    // container root, so depth is the one ground for refusing it. The scalar root is refused by
    // the default of containerRoot, which ScalarRootWhenAllowed turns off.
    options.maxDepth = 32;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        JsonValue value;
        std::string error;
        const bool accepted = emulator::readJson(c.text, value, error, options);
        EXPECT_EQ(accepted, c.accepted) << error;
        if (accepted) {
            EXPECT_EQ(emulator::jsonString(emulator::jsonMember(value, "v")), c.value);
        } else {
            // A refusal must give a reason, and on one line, even for input that holds raw bytes
            // or ends early.
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

TEST(JsonText, ParseErrorsSayWhere) {
    JsonValue value;
    std::string error;
    ASSERT_FALSE(emulator::readJson("{\n  \"v\": tru }", value, error));
    EXPECT_NE(error.find("line 2, column"), std::string::npos) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
}

TEST(JsonText, ScalarRootWhenAllowed) {
    JsonReadOptions options;
    options.containerRoot = false;
    JsonValue value;
    std::string error;
    ASSERT_TRUE(emulator::readJson(" \"a\xff\" ", value, error, options)) << error;
    EXPECT_EQ(value, JsonValue("a\xff"));
}

// A broken sequence costs one U+FFFD per byte and never the ASCII after it.
TEST(JsonText, LineReplacesBrokenUtf8AndKeepsWhatFollows) {
    // The second row is a three-byte sequence cut short by a space: both of its bytes are replaced
    // and " x" stays. F4 8F BF BF is valid, being U+10FFFF, the highest code point, and comes out
    // as a surrogate pair; F4 90 is just past it.
    const struct {
        std::string text;
        const char* line;
    } cases[] = {
        {"a\xc3(b", "\"a\\ufffd(b\""},
        {"\xe2\x82 x", "\"\\ufffd\\ufffd x\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // an encoded surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
        {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
        {"\xff", "\"\\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(emulator::jsonLine(JsonValue(c.text)), c.line);
}

// Doubles carry 17 significant digits, enough to read back the same value, which is why 0.1 ends
// in 01. 3.0 keeps its ".0" and so stays apart from an integer such as -7.
TEST(JsonText, NumbersAsTheToolsAlwaysWroteThem) {
    JsonValue value = JsonValue::object();
    value["a"] = 0.1;
    value["b"] = 3.0;
    value["c"] = 1e300;
    value["d"] = -7;
    value["e"] = nullptr;
    EXPECT_EQ(emulator::jsonLine(value),
              "{\"a\":0.10000000000000001,\"b\":3.0,\"c\":1.0000000000000001e+300,\"d\":-7,\"e\":null}");
}

// Each level indents by two spaces, but empty containers stay closed up as {} or [] on their line.
// Unlike jsonLine, a member has a space on both sides of its colon, and no newline follows the
// last bracket.
TEST(JsonText, IndentedNestsContainersOnLinesOfTheirOwn) {
    JsonValue value = JsonValue::array();
    value.push_back(JsonValue::array({1, 2}));
    value.push_back(JsonValue::object());
    value.push_back(JsonValue::object({{"k", JsonValue::array()}}));
    EXPECT_EQ(emulator::jsonIndented(value),
              "[\n  [\n    1,\n    2\n  ],\n  {},\n  {\n    \"k\" : []\n  }\n]");
}

}  // namespace
