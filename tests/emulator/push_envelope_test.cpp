// Decoding of hand-made Thrift bytes by the emulator: valid input decodes,
// forged lengths and unknown type bytes fail without allocating or UB.
#include "emulator/push_envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PushEnvelope, DecodeRefusesForgedInput) {
    // Target: 1 i64 5, 2 string "u", stop.
    const std::string target(
        "\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x05"
        "\x0b\x00\x02\x00\x00\x00\x01u\x00",
        20);
    tarvo::Target decoded;
    ASSERT_TRUE(emulator::decodeStruct(target, decoded));
    EXPECT_EQ(decoded.channelId, 5);
    EXPECT_EQ(decoded.userId, "u");
    EXPECT_EQ(emulator::encodeStruct(decoded).substr(0, 19), target.substr(0, 19));

    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"string length beyond the input", std::string("\x0b\x00\x02\x7f\xff\xff\xff", 7)},
        {"negative string length", std::string("\x0b\x00\x02\xff\xff\xff\xfe", 7)},
        {"unknown field type", std::string("\xa5\x00\x02\x00", 4)},
        {"list count beyond the input", std::string("\x0f\x00\x09\x0b\x10\x00\x00\x00\x00", 9)},
        {"unknown list element type", std::string("\x0f\x00\x09\x7e\x00\x00\x00\x01\x00", 9)},
        {"no stop byte", std::string("\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x05", 11)},
        {"required field missing", std::string("\x0a\x00\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00", 12)},
    };
    for (const auto& c : cases) {
        tarvo::Target t;
        tarvo::QzPushActionCommand command;  // field 9 is a string there; 6 is the list
        EXPECT_FALSE(emulator::decodeStruct(c.bytes, t)) << c.name;
        EXPECT_FALSE(emulator::decodeStruct(c.bytes, command)) << c.name;
    }
}

}  // namespace
