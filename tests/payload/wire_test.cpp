// Wire bytes of the push structures and the failure rules of decoding, checked
// against hand-assembled binary-protocol bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "allocation_probe.h"
#include "payload/serialization.h"
#include "tarvo/push.h"
#include "wire_bytes.h"

namespace tarvo {
namespace {

using test::fromHex;
using test::toHex;
using test::Wire;

// Compares serializeStruct's output with expected bytes in hex, then feeds hand-built bytes to
// deserializeStruct and checks the result. Wrapping decoding in a Decoder hides the struct type,
// so one table can mix structures; the Decode and OversizedLength suites each run one body over
// such a table. Single tests after a table look at the decoded values, which the table cases throw
// away. The oversized cases also measure allocations, since a false result alone does not show
// that the claimed length was refused early.
const char* const kDomain = "push.tarvo.invalid";

TEST(Wire, DefaultTargetWritesAllFiveFields) {
    // The bytes are spelled out here without the builder, so this check does not depend on Wire. A
    // field reads as type, id, value: 0a is an i64, 0001 the id, then eight bytes. For the server,
    // 0b is a string and 00000012 its length, 18, the size of "push.tarvo.invalid".
    EXPECT_EQ(toHex(serializeStruct(Target())),
              "0a00010000000000000005"  // 1 channelId = 5
              "0b000200000000"          // 2 userId = ""
              "0b000300000012"
              "707573682e746172766f2e696e76616c6964"  // 3 server
              "0b000400000000"                        // 4 resource = ""
              "02000500"                              // 5 isPreview = false
              "00");
}

// The IDL default of Target.server is the built-in service domain setting.
TEST(Wire, DefaultTargetServerIsTheBuiltInServiceDomain) {
    // Ties the two defaults together: changing one without the other fails here.
    EXPECT_EQ(Target().server, PushSettings().m_serviceDomain);
}

TEST(Wire, ContainerWithOnlyAction) {
    QzPushActionContainer container;
    // Only the action is assigned; the two true flags, the empty string and the whole target in
    // the expected bytes come from defaults. Because the full output is compared, an unset
    // optional field that slipped out would fail the test as well.
    container.action = ActionType::SendMessage;
    // Stored as a std::string copy, because the temporary Wire that bytes() refers into is gone
    // after this statement.
    const std::string expected = Wire()
                                     .i32(1, 5)
                                     .boolean(2, true)
                                     .boolean(3, true)
                                     .string(4, "")
                                     .target(7, 5, "", kDomain, "", false)
                                     .stop()
                                     .bytes();
    EXPECT_EQ(toHex(serializeStruct(container)), toHex(expected));
}

TEST(Wire, DefaultSendMessageCarriesNeedAck) {
    // Field 9 goes out although nothing set it, so a default value can be written without a call
    // to a setter.
    EXPECT_EQ(toHex(serializeStruct(QzPushActionSendMessage())),
              toHex(Wire().string(3, "").string(4, "").boolean(9, true).stop().bytes()));
}

TEST(Wire, AckMessageAlwaysWritesIdAppIdAndTimestamp) {
    // Nothing is assigned, yet fields 3, 4 and 5 appear with empty or zero values. A receiver can
    // therefore not tell an unset id from an empty one.
    EXPECT_EQ(toHex(serializeStruct(QzPushActionAckMessage())),
              toHex(Wire().string(3, "").string(4, "").i64(5, 0).stop().bytes()));
    // Optional fields set to empty values still go out once flagged.
    QzPushActionAckMessage ack;
    // Plain assignment is enough for these three, since they are written regardless. Topic and
    // package name need their __set_ calls below, which raise the flag that puts them on the wire.
    ack.id = "m1";
    ack.appId = "app";
    ack.messageTs = 1700000000123;
    ack.__set_topic("");
    ack.__set_packageName("");
    EXPECT_EQ(toHex(serializeStruct(ack)), toHex(Wire()
                                                     .string(3, "m1")
                                                     .string(4, "app")
                                                     .i64(5, 1700000000123)
                                                     .string(6, "")
                                                     .string(9, "")
                                                     .stop()
                                                     .bytes()));
}

TEST(Wire, MapInKeyOrderAndListInOrder) {
    PushMetaInfo meta;
    meta.id = "i";
    // A negative number checks the sign handling: -1 must go out as eight ff bytes.
    meta.messageTs = -1;
    // Inserted out of order on purpose of the check: the output must follow the map's key order,
    // not this one. std::string compares bytes as unsigned, so the order is "A" (41), "a" (61),
    // "b" (62), then ff last.
    meta.__set_extra({{"b", "2"}, {"A", "0"}, {"a", "1"}, {std::string("\xff", 1), "3"}});
    EXPECT_EQ(toHex(serializeStruct(meta)),
              toHex(Wire()
                        .string(1, "i")
                        .i64(2, -1)
                        .map(10, {{"A", "0"}, {"a", "1"}, {"b", "2"}, {"\xff", "3"}})
                        .stop()
                        .bytes()));

    QzPushActionCommand command;
    command.id = "c";
    command.appId = "app";
    command.cmdName = "set-alias";
    // Unlike the map, the list must keep this unsorted order, and its empty last element still
    // counts, giving a count of 3.
    command.__set_cmdArgs({"z", "a", ""});
    EXPECT_EQ(toHex(serializeStruct(command)), toHex(Wire()
                                                         .string(3, "c")
                                                         .string(4, "app")
                                                         .string(5, "set-alias")
                                                         .list(6, {"z", "a", ""})
                                                         .stop()
                                                         .bytes()));
}

using Decoder = std::function<bool(std::string_view)>;

// Binds a struct type into a Decoder. Each call decodes into a fresh Struct, so no state carries
// over between cases, and only success or failure comes back; a test that needs the values calls
// deserializeStruct itself.
template <class Struct>
Decoder decoderOf() {
    return [](std::string_view bytes) {
        Struct value;
        return deserializeStruct(bytes, value);
    };
}

struct DecodeCase {
    // Serves as the printed form and as the suffix of the generated test name, so it must be
    // unique within the table and use only characters GoogleTest accepts in names.
    const char* name;
    // Owns its copy, since the Wire that produced it is a temporary that ends with the table's
    // construction.
    std::string bytes;
    Decoder decode;
    bool decodes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of a dump of the object's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public testing::TestWithParam<DecodeCase> {};

// Compares with the expected flag instead of asserting success, so accepted and rejected inputs
// share one table.
TEST_P(Decode, Outcome) { EXPECT_EQ(GetParam().decode(GetParam().bytes), GetParam().decodes); }

// Fields 1 to 4 of a container, without the target or the stop byte, so each case can append,
// alter or omit what follows. Returned by value, so cases cannot affect one another.
Wire containerHead() {
    Wire w;
    w.i32(1, 5).boolean(2, true).boolean(3, false).string(4, "body");
    return w;
}

// Fields 3, 4 and 5 of a command, enough for it to decode once the caller adds stop(). Without
// that stop the input counts as cut off.
Wire commandHead() {
    Wire w;
    w.string(3, "id").string(4, "app").string(5, "set-alias");
    return w;
}

std::string deeplyNested(int depth) {
    Wire w;
    w.string(3, "id");
    // Field 99 opens a struct inside the previous one. A level costs four bytes, three for the
    // header and one for its stop, so a depth of 100000 makes about 400 kB of input.
    for (int i = 0; i < depth; ++i) w.structBegin(99);
    for (int i = 0; i < depth; ++i) w.stop();
    // Closes the outer struct; the loop above closed only the nested ones.
    return w.stop().bytes();
}

// Rows often come in pairs that isolate one rule, such as a result with and without field 6. A
// missing required field fails, also inside the nested target; unknown fields are skipped; bytes
// after the outer stop are ignored. Lengths and counts are signed: 0xfffffffe reads as -2 and
// fails. The cut at 20 bytes keeps 7 + 4 + 4 bytes for fields 1 to 3, the 3-byte header of field 4
// and two of its four length bytes. The nesting rows place the depth limit between 60 and 100000
// without fixing it exactly.
INSTANTIATE_TEST_SUITE_P(
    Rules, Decode,
    testing::Values(
        DecodeCase{"RegistrationResultWithErrorCode",
                   Wire().string(3, "id").string(4, "app").i64(6, 0).stop().bytes(),
                   decoderOf<QzPushActionRegistrationResult>(), true},
        DecodeCase{"RegistrationResultWithoutErrorCode",
                   Wire().string(3, "id").string(4, "app").string(8, "reg").stop().bytes(),
                   decoderOf<QzPushActionRegistrationResult>(), false},
        DecodeCase{"NotificationWithoutField6", Wire().string(3, "id").string(5, "t").stop().bytes(),
                   decoderOf<QzPushActionNotification>(), false},
        DecodeCase{"SubscriptionResultWithOnlyId", Wire().string(3, "id").stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), true},
        DecodeCase{"UnSubscriptionResultWithOnlyId", Wire().string(3, "id").stop().bytes(),
                   decoderOf<QzPushActionUnSubscriptionResult>(), true},
        DecodeCase{"SubscriptionResultWithoutId", Wire().string(4, "app").stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"CommandWithStringField8", commandHead().string(8, "x").stop().bytes(),
                   decoderOf<QzPushActionCommand>(), true},
        DecodeCase{"CommandWithI64Field8", commandHead().i64(8, 7).stop().bytes(),
                   decoderOf<QzPushActionCommand>(), true},
        DecodeCase{"CommandWithStructField8",
                   commandHead().structBegin(8).string(1, "x").stop().stop().bytes(),
                   decoderOf<QzPushActionCommand>(), true},
        DecodeCase{"CommandWithListField8", commandHead().list(8, {"x", "y"}).stop().bytes(),
                   decoderOf<QzPushActionCommand>(), true},
        DecodeCase{"CommandResultWithField11",
                   Wire()
                       .string(3, "id")
                       .string(4, "app")
                       .string(5, "n")
                       .i64(7, 0)
                       .map(11, {{"k", "v"}})
                       .stop()
                       .bytes(),
                   decoderOf<QzPushActionCommandResult>(), true},
        DecodeCase{"ContainerComplete", containerHead().target(7, 5, "u", "d", "r", false).stop().bytes(),
                   decoderOf<QzPushActionContainer>(), true},
        DecodeCase{"ContainerActionAsI64",
                   Wire()
                       .i64(1, 5)
                       .boolean(2, true)
                       .boolean(3, false)
                       .string(4, "body")
                       .target(7, 5, "u", "d", "r", false)
                       .stop()
                       .bytes(),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"ContainerWithoutTarget", containerHead().stop().bytes(),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"ContainerTargetWithoutUserId",
                   containerHead().structBegin(7).i64(1, 5).stop().stop().bytes(),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"ContainerTrailingBytes",
                   containerHead().target(7, 5, "u", "d", "r", false).stop().raw("\x01\x02garbage").bytes(),
                   decoderOf<QzPushActionContainer>(), true},
        DecodeCase{"ContainerUnknownFields",
                   containerHead()
                       .string(42, "x")
                       .i32(-3, 1)
                       .map(43, {{"k", "v"}})
                       .target(7, 5, "u", "d", "r", false)
                       .stop()
                       .bytes(),
                   decoderOf<QzPushActionContainer>(), true},
        DecodeCase{"ContainerWithoutStopByte", containerHead().target(7, 5, "u", "d", "r", false).bytes(),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"ContainerCutInsideAString", containerHead().bytes().substr(0, 20),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"NegativeStringLength",
                   Wire().i32(1, 5).field(test::kString, 4).be32(0xfffffffe).stop().bytes(),
                   decoderOf<QzPushActionContainer>(), false},
        DecodeCase{"NegativeListCount",
                   commandHead().field(test::kList, 6).byte(test::kString).be32(0x80000000).stop().bytes(),
                   decoderOf<QzPushActionCommand>(), false},
        DecodeCase{"UnknownFieldType",
                   Wire().string(3, "id").field(test::WireType(7), 9).be32(0).stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"FieldTypeOutOfRange", Wire().string(3, "id").byte(0x80).be16(9).be32(0).stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"FieldTypeByte255", Wire().string(3, "id").byte(0xff).be16(9).stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"FieldTypeByte64", Wire().string(3, "id").byte(0x40).be16(9).stop().bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        // A known map or list is read as it is declared: its element type
        // bytes are not checked, even when no type has that code.
        DecodeCase{"MapKeyTypeOutOfRange",
                   Wire()
                       .string(1, "id")
                       .i64(2, 1)
                       .field(test::kMap, 10)
                       .byte(0x99)
                       .byte(test::kString)
                       .be32(1)
                       .text("k")
                       .text("v")
                       .stop()
                       .bytes(),
                   decoderOf<PushMetaInfo>(), true},
        DecodeCase{"SkippedMapValueTypeOutOfRange",
                   Wire()
                       .string(3, "id")
                       .field(test::kMap, 50)
                       .byte(test::kString)
                       .byte(0xa0)
                       .be32(1)
                       .text("k")
                       .text("v")
                       .stop()
                       .bytes(),
                   decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"ListElementTypeOutOfRange",
                   commandHead().field(test::kList, 6).byte(0xc0).be32(1).text("a").stop().bytes(),
                   decoderOf<QzPushActionCommand>(), true},
        DecodeCase{
            "SkippedSetElementTypeOutOfRange",
            Wire().string(3, "id").field(test::WireType(14), 50).byte(0x7f).be32(1).text("a").stop().bytes(),
            decoderOf<QzPushActionSubscriptionResult>(), false},
        DecodeCase{"NestingBeyondTheLimit", deeplyNested(100000), decoderOf<QzPushActionSubscriptionResult>(),
                   false},
        DecodeCase{"NestingWithinTheLimitDecodes", deeplyNested(60),
                   decoderOf<QzPushActionSubscriptionResult>(), true}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Decode, EmptyInputFailsForEveryReadStructure) {
    const Decoder decoders[] = {
        decoderOf<QzPushActionContainer>(),
        decoderOf<QzPushActionRegistrationResult>(),
        decoderOf<QzPushActionUnRegistrationResult>(),
        decoderOf<QzPushActionSubscriptionResult>(),
        decoderOf<QzPushActionUnSubscriptionResult>(),
        decoderOf<QzPushActionSendMessage>(),
        decoderOf<QzPushActionNotification>(),
        decoderOf<QzPushActionCommandResult>(),
    };
    // An empty input lacks even the stop byte, so it must fail and not pass as a struct with no
    // fields.
    for (const Decoder& decode : decoders) EXPECT_FALSE(decode(""));
}

TEST(Decode, NotificationField6FalseIsKept) {
    QzPushActionNotification notification;
    // ASSERT ends the test if decoding fails, so the flag is not judged on a half-read struct. The
    // Wire converts to a string_view here, and the temporary lives until the call has returned.
    // Field 6 must be present for a notification to decode, and an explicit false counts as
    // present.
    ASSERT_TRUE(deserializeStruct(Wire().string(3, "id").boolean(6, false).stop(), notification));
    EXPECT_FALSE(notification.spareFlag6);
}

TEST(Decode, RepeatedMapKeyKeepsTheLastValue) {
    PushMetaInfo meta;
    // The wire claims three entries but holds two distinct keys. The later "k" must overwrite the
    // earlier one; a plain insert into the map would keep "first".
    ASSERT_TRUE(deserializeStruct(
        Wire().string(1, "id").i64(2, 9).map(10, {{"k", "first"}, {"j", "x"}, {"k", "second"}}).stop(),
        meta));
    // Decoding raises the same flag as the setter, so a decoded map would be told apart from one
    // that was never sent.
    EXPECT_TRUE(meta.__isset.extra);
    EXPECT_EQ(meta.extra, (std::map<std::string, std::string>{{"j", "x"}, {"k", "second"}}));
}

TEST(Decode, MismatchedTypeOfAnOptionalFieldIsSkipped) {
    QzPushActionSendMessage message;
    // Field 9 arrives as a string where a bool is declared, and field 6 as an i32. Skipping has to
    // consume the value by the type on the wire, here a 4-byte length and 10 characters, or the
    // next header would be read from the wrong place.
    ASSERT_TRUE(deserializeStruct(
        Wire().string(3, "id").string(4, "app").string(9, "not a bool").i32(6, 1).stop(), message));
    EXPECT_TRUE(message.needAck);  // the default stays
    EXPECT_FALSE(message.__isset.topic);
}

TEST(Decode, CommandField8IsIgnored) {
    QzPushActionCommand command;
    // Field 9 follows the ignored field 8, so reading "cat" correctly shows that exactly the bytes
    // of "eight" were passed over.
    ASSERT_TRUE(deserializeStruct(commandHead().string(8, "eight").string(9, "cat").stop(), command));
    EXPECT_EQ(command.cmdName, "set-alias");
    EXPECT_EQ(command.category, "cat");
    // The text of field 8 must not end up in a neighbouring optional field.
    EXPECT_FALSE(command.__isset.packageName);
}

// A claimed length the remaining input cannot hold fails at once, before the
// decoder allocates anything of that size.
struct OversizedCase {
    // No expected outcome is stored beside it, as in DecodeCase, because the test body requires
    // each of these inputs to fail.
    const char* name;
    std::string bytes;
    Decoder decode;
};

// Needed again for this type, as the overload for DecodeCase does not apply to it.
void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }

class OversizedLength : public testing::TestWithParam<OversizedCase> {};

TEST_P(OversizedLength, FailsWithoutAllocatingIt) {
    // Created just before the decode. The input was built with the table and is passed as a
    // string_view, so handing it over makes no copy that could blur the measurement.
    test::AllocationProbe probe;
    EXPECT_FALSE(GetParam().decode(GetParam().bytes));
    // The bound leaves room for small allocations while lying far below a claim such as 1000000
    // bytes. For the claim of 6 bytes it proves nothing; there the false result is the check.
    EXPECT_LT(probe.largest(), 4096u);
}

// None of these inputs ends in a stop byte, so a decoder that allocated first would most likely
// still return false; the allocation bound is what exposes it. Claims range from one byte too
// many, 6 against the 5 of "short", up to 0x7fffffff. The list claims 20000000 strings with 5
// bytes left, and the map 10000000 entries with 10. Two rows give element type 0 with nothing
// after the count, so a check that relied on a size for that type code would have to handle it.
INSTANTIATE_TEST_SUITE_P(
    Claims, OversizedLength,
    testing::Values(
        OversizedCase{"StringOfTwoGigabytes",
                      Wire().i32(1, 5).field(test::kString, 4).be32(0x7fffffff).raw("short").bytes(),
                      decoderOf<QzPushActionContainer>()},
        OversizedCase{"StringOneMegabyte",
                      Wire().i32(1, 5).field(test::kString, 4).be32(1000000).raw("short").bytes(),
                      decoderOf<QzPushActionContainer>()},
        OversizedCase{"StringOneByteTooLong",
                      Wire().i32(1, 5).field(test::kString, 4).be32(6).raw("short").bytes(),
                      decoderOf<QzPushActionContainer>()},
        OversizedCase{"SkippedUnknownString", Wire().field(test::kString, 77).be32(50000000).raw("x").bytes(),
                      decoderOf<QzPushActionContainer>()},
        OversizedCase{
            "ListOfStrings",
            commandHead().field(test::kList, 6).byte(test::kString).be32(20000000).text("a").bytes(),
            decoderOf<QzPushActionCommand>()},
        OversizedCase{"ListOfVoidElements",
                      commandHead().field(test::kList, 6).byte(test::kStop).be32(0x7fffffff).bytes(),
                      decoderOf<QzPushActionCommand>()},
        OversizedCase{"ListInCommandResult",
                      Wire().string(3, "id").field(test::kList, 10).byte(test::kBool).be32(100000).bytes(),
                      decoderOf<QzPushActionCommandResult>()},
        OversizedCase{"MapOfStrings",
                      Wire()
                          .string(1, "id")
                          .i64(2, 1)
                          .field(test::kMap, 10)
                          .byte(test::kString)
                          .byte(test::kString)
                          .be32(10000000)
                          .text("k")
                          .text("v")
                          .bytes(),
                      decoderOf<PushMetaInfo>()},
        OversizedCase{"MapInNotification",
                      Wire()
                          .string(3, "id")
                          .field(test::kMap, 8)
                          .byte(test::kStop)
                          .byte(test::kStop)
                          .be32(0x7fffffff)
                          .bytes(),
                      decoderOf<QzPushActionNotification>()}),
    [](const testing::TestParamInfo<OversizedCase>& info) { return std::string(info.param.name); });

TEST(OversizedLength, LengthsThatFitStillDecode) {
    QzPushActionCommand command;
    // The counterpart to the refused claims: three elements of 5 bytes each really follow the
    // count, so a length check that is too strict would fail here.
    ASSERT_TRUE(deserializeStruct(commandHead().list(6, {"a", "b", "c"}).stop(), command));
    EXPECT_EQ(command.cmdArgs, (std::vector<std::string>{"a", "b", "c"}));
    // A string that ends exactly where the input ends still decodes; the
    // struct then lacks its stop byte, which is what fails.
    QzPushActionContainer container;
    // The length 5 equals the bytes left, so a check that demanded more than the claim would
    // wrongly refuse the string.
    EXPECT_FALSE(deserializeStruct(Wire().i32(1, 5).string(4, "exact").bytes(), container));
    // Fields read before the failure stay in the struct, so a false result does not mean the
    // output is untouched.
    EXPECT_EQ(container.pushAction, "exact");
}

}  // namespace
}  // namespace tarvo
