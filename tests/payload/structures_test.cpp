// Round trips of every structure the client writes, and decoding of every
// structure it reads from hand-assembled bytes.
#include <gtest/gtest.h>

#include "payload/serialization.h"
#include "wire_bytes.h"

namespace tarvo {
namespace {

using test::Wire;

// Checks the serialized structures from two sides. The round-trip tests fill a structure, write it
// with serializeStruct, read it back with deserializeStruct and compare the two with ==. That
// cannot reveal a wrong field id or type which writer and reader share, so the read tests build
// the bytes field by field with Wire and check the members they land in. Fields filled through a
// __set_ method also get their __isset flag, and an optional field without that flag is not
// written. someTarget() supplies the nested target for the round trips.
Target someTarget() {
    Target target;
    target.channelId = 5;
    target.userId = "1001";
    target.__set_server("push.example");
    target.__set_resource("res");
    target.__set_isPreview(true);
    return target;
}

// Works for a structure that has a default constructor and ==. The ASSERT inside returns from this
// helper only, so after a failed decode the comparison is skipped but the calling test goes on to
// its next structure.
template <class Struct>
void expectRoundTrip(const Struct& value) {
    Struct decoded;
    ASSERT_TRUE(deserializeStruct(serializeStruct(value), decoded));
    EXPECT_EQ(decoded, value);
}

TEST(RoundTrip, Container) {
    QzPushActionContainer container;
    container.action = ActionType::AckMessage;
    container.encryptAction = false;
    container.isRequest = false;
    // The length 10 counts the leading zero byte, which would otherwise end the string at once.
    // The bytes 00, 01 and ff show that the field is carried as raw bytes and not as text; the
    // space after \xff also ends the escape, which would otherwise take in the b.
    container.pushAction = std::string("\0\x01\xff binary", 10);
    container.__set_appid("app");
    container.__set_packageName("pkg");
    container.target = someTarget();
    PushMetaInfo meta;
    meta.id = "meta";
    // Negative values, here in a 64-bit field and for notifyType in a 32-bit one, show that the
    // sign survives.
    meta.messageTs = -42;
    meta.__set_topic("t");
    meta.__set_title("title");
    meta.__set_description("d");
    meta.__set_notifyType(-1);
    meta.__set_url("https://example.invalid/");
    meta.__set_passThrough(1);
    meta.__set_notifyId(7);
    // The second entry has an empty key and an empty value; it must still count as an entry, so
    // the map comes back with two.
    meta.__set_extra({{"k", "v"}, {"", ""}});
    container.__set_metaInfo(meta);
    expectRoundTrip(container);
    // No optional field is flagged here, so the writer must leave them out and the reader must
    // leave their flags clear for == to hold.
    expectRoundTrip(QzPushActionContainer());
}

TEST(RoundTrip, Requests) {
    QzPushActionRegistration registration;
    // id, appId and token are assigned directly, while the other fields go through their setters.
    // Assigning an optional field directly would leave its flag clear, and the round trip would
    // then no longer cover it.
    registration.__set_debug("dbg");
    registration.__set_target(someTarget());
    registration.id = "r1";
    registration.appId = "app";
    registration.__set_appVersion("1.2");
    registration.__set_packageName("pkg");
    registration.token = "tok";
    registration.__set_deviceId("dev");
    registration.__set_aliasName("alias");
    registration.__set_sdkVersion("1.0");
    expectRoundTrip(registration);

    QzPushActionUnRegistration unregistration;
    unregistration.id = "u1";
    unregistration.appId = "app";
    unregistration.__set_regId("reg");
    unregistration.__set_appVersion("1.2");
    unregistration.__set_packageName("pkg");
    unregistration.__set_token("tok");
    unregistration.__set_deviceId("dev");
    unregistration.__set_aliasName("alias");
    expectRoundTrip(unregistration);

    QzPushActionSubscription subscription;
    subscription.id = "s1";
    subscription.appId = "app";
    // The comma is plain text to the serializer: the topic comes back as one string and is not
    // split.
    subscription.topic = "news,sport";
    subscription.__set_packageName("pkg");
    subscription.__set_category("cat");
    expectRoundTrip(subscription);

    QzPushActionUnSubscription unsubscription;
    unsubscription.id = "s2";
    unsubscription.appId = "app";
    unsubscription.topic = "news";
    // Set but empty is different from not set. The field must be written with length 0 and come
    // back flagged, or == fails.
    unsubscription.__set_category("");
    expectRoundTrip(unsubscription);

    QzPushActionCommand command;
    command.id = "c1";
    command.appId = "app";
    command.cmdName = "set-alias";
    // The empty last argument must be kept, so the list comes back with two elements.
    command.__set_cmdArgs({"alias", ""});
    command.__set_packageName("pkg");
    command.__set_category("cat");
    expectRoundTrip(command);
}

TEST(RoundTrip, AckMessageWithItsRequest) {
    // This test nests four levels: the acknowledgement holds the message, which holds the inner
    // message, which holds a target. After each inner structure ends, the reader has to carry on
    // with the remaining fields of the one around it.
    QzPushActionSendMessage message;
    message.id = "m";
    message.appId = "app";
    message.__set_topic("t");
    PushMessage inner;
    inner.__set_to(someTarget());
    inner.id = "pm";
    inner.appId = "app";
    // 17 is 7 bytes of "payload", the zero byte and 9 bytes of "with zero"; without the length the
    // string would end at the zero byte.
    inner.payload = std::string("payload\0with zero", 17);
    inner.__set_createAt(1);
    inner.__set_ttl(2);
    inner.__set_collapseKey("ck");
    inner.__set_packageName("pkg");
    message.__set_message(inner);
    // A flagged false must be written like any other value; leaving it out because it is false
    // would lose the flag on the way back.
    message.__set_needAck(false);
    message.__set_params({{"a", "b"}});

    QzPushActionAckMessage ack;
    ack.__set_debug("dbg");
    ack.__set_target(someTarget());
    ack.id = "m";
    ack.appId = "app";
    // Far above the 32-bit limit of about 2.1 billion, so a timestamp narrowed to 32 bits anywhere
    // on the way would come back changed.
    ack.messageTs = 1700000000000;
    ack.__set_topic("t");
    ack.__set_aliasName("alias");
    ack.__set_request(message);
    ack.__set_packageName("pkg");
    ack.__set_category("cat");
    expectRoundTrip(ack);
}

TEST(ReadStructures, Container) {
    QzPushActionContainer container;
    // The first argument of each Wire call is the field id. structBegin(8) opens the nested
    // metaInfo, where ids start again from 1; the first stop() closes it and the second closes the
    // container. The ids inside jump from 3 to 6 to 10, since absent optional fields take no bytes
    // and the reader goes by id, not by position.
    ASSERT_TRUE(deserializeStruct(Wire()
                                      .i32(1, 5)
                                      .boolean(2, true)
                                      .boolean(3, false)
                                      .string(4, "inner")
                                      .string(5, "app")
                                      .string(6, "pkg")
                                      .target(7, 5, "1001", "d", "r", true)
                                      .structBegin(8)
                                      .string(1, "meta")
                                      .i64(2, 123)
                                      .string(3, "topic")
                                      .i32(6, 2)
                                      .map(10, {{"k", "v"}})
                                      .stop()
                                      .stop(),
                                  container));
    // The action travels as a plain 32-bit number, and 5 is the value of SendMessage.
    EXPECT_EQ(container.action, ActionType::SendMessage);
    EXPECT_TRUE(container.encryptAction);
    EXPECT_FALSE(container.isRequest);
    EXPECT_EQ(container.pushAction, "inner");
    EXPECT_EQ(container.appid, "app");
    EXPECT_EQ(container.packageName, "pkg");
    EXPECT_EQ(container.target.userId, "1001");
    EXPECT_TRUE(container.target.isPreview);
    // Stops the test when the nested structure was not read, as the checks below would then only
    // see default values.
    ASSERT_TRUE(container.__isset.metaInfo);
    EXPECT_EQ(container.metaInfo.id, "meta");
    EXPECT_EQ(container.metaInfo.messageTs, 123);
    EXPECT_EQ(container.metaInfo.topic, "topic");
    EXPECT_EQ(container.metaInfo.notifyType, 2);
    // title was not among the bytes, so its flag must stay clear although the fields around it
    // were read.
    EXPECT_FALSE(container.metaInfo.__isset.title);
    // at() throws for a missing key and so fails the test, where operator[] would quietly add an
    // empty entry.
    EXPECT_EQ(container.metaInfo.extra.at("k"), "v");
}

TEST(ReadStructures, RegistrationResults) {
    QzPushActionRegistrationResult registration;
    // The nested request in field 5 uses ids 3, 4 and 7 again, with other meanings: 7 is the token
    // inside the request but the reason in the result. The checks on both show that nested fields
    // do not end up in the outer structure.
    ASSERT_TRUE(deserializeStruct(Wire()
                                      .string(1, "dbg")
                                      .target(2, 5, "u", "d", "r", false)
                                      .string(3, "r1")
                                      .string(4, "app")
                                      .structBegin(5)
                                      .string(3, "r1")
                                      .string(4, "app")
                                      .string(7, "tok")
                                      .stop()
                                      .i64(6, 0)
                                      .string(7, "ok")
                                      .string(8, "reg-id")
                                      .string(9, "c2VjcmV0")
                                      .string(10, "x")
                                      .stop(),
                                  registration));
    EXPECT_EQ(registration.errorCode, 0);
    EXPECT_EQ(registration.reason, "ok");
    EXPECT_EQ(registration.regId, "reg-id");
    EXPECT_EQ(registration.regSecret, "c2VjcmV0");
    EXPECT_EQ(registration.request.token, "tok");
    EXPECT_EQ(registration.spareText10, "x");

    QzPushActionUnRegistrationResult unregistration;
    // Here the debug text, the target and the request are all missing, and decoding must still
    // succeed.
    ASSERT_TRUE(deserializeStruct(
        Wire().string(3, "u1").string(4, "app").i64(6, -5).string(7, "bad").string(8, "s").stop(),
        unregistration));
    // A negative number shows that the code was really read and kept its sign, which 0 could not,
    // being also the value of an untouched field.
    EXPECT_EQ(unregistration.errorCode, -5);
    EXPECT_EQ(unregistration.reason, "bad");
    EXPECT_EQ(unregistration.spareText8, "s");
}

TEST(ReadStructures, SubscriptionResults) {
    // The bytes are kept in a string because two types are decoded from them: both subscription
    // results share the same field ids and types.
    const std::string bytes = Wire()
                                  .string(3, "s1")
                                  .string(4, "app")
                                  .structBegin(5)
                                  .string(3, "s1")
                                  .string(4, "app")
                                  .string(5, "news")
                                  .stop()
                                  .i64(6, 3)
                                  .string(7, "why")
                                  .string(8, "a,b")
                                  .string(9, "n")
                                  .string(10, "t")
                                  .stop()
                                  .bytes();
    QzPushActionSubscriptionResult subscription;
    ASSERT_TRUE(deserializeStruct(bytes, subscription));
    EXPECT_EQ(subscription.errorCode, 3);
    // The topic of the result is field 8, while the request has its own topic in field 5.
    // Different texts, "a,b" and "news", show that the two are not confused.
    EXPECT_EQ(subscription.topic, "a,b");
    EXPECT_EQ(subscription.request.topic, "news");
    QzPushActionUnSubscriptionResult unsubscription;
    ASSERT_TRUE(deserializeStruct(bytes, unsubscription));
    EXPECT_EQ(unsubscription.reason, "why");
    EXPECT_EQ(unsubscription.spareText10, "t");
}

TEST(ReadStructures, SendMessage) {
    QzPushActionSendMessage message;
    // Field 8 is the inner message, which in turn starts with a target in its own field 1. Its ids
    // 1 to 8 are independent of the outer ones, and after its stop() the outer structure continues
    // with field 9.
    ASSERT_TRUE(deserializeStruct(Wire()
                                      .string(3, "m1")
                                      .string(4, "app")
                                      .string(5, "pkg")
                                      .string(6, "topic")
                                      .string(7, "alias")
                                      .structBegin(8)
                                      .target(1, 5, "u", "d", "r", false)
                                      .string(2, "pm")
                                      .string(3, "app")
                                      .string(4, "hello")
                                      .i64(5, 10)
                                      .i64(6, 20)
                                      .string(7, "ck")
                                      .string(8, "pkg")
                                      .stop()
                                      .boolean(9, false)
                                      .map(10, {{"p", "q"}})
                                      .string(11, "cat")
                                      .stop(),
                                  message));
    EXPECT_EQ(message.message.payload, "hello");
    // Fields 5 and 6 are both 64-bit numbers, so only their different values, 10 and 20, can show
    // that ttl is taken from field 6.
    EXPECT_EQ(message.message.ttl, 20);
    EXPECT_EQ(message.message.to.userId, "u");
    EXPECT_FALSE(message.needAck);
    EXPECT_EQ(message.params.at("p"), "q");
    EXPECT_EQ(message.category, "cat");
}

TEST(ReadStructures, NotificationAndCommandResult) {
    QzPushActionNotification notification;
    ASSERT_TRUE(deserializeStruct(Wire()
                                      .string(3, "n1")
                                      .string(5, "Registration ID Expired")
                                      .boolean(6, true)
                                      .string(7, "s7")
                                      .map(8, {{"a", "1"}})
                                      .string(9, "s9")
                                      .string(10, "s10")
                                      .stop(),
                                  notification));
    EXPECT_EQ(notification.notificationType, "Registration ID Expired");
    // Field 4 is left out of the bytes above, so the flag has to stay clear.
    EXPECT_FALSE(notification.__isset.appId);
    EXPECT_EQ(notification.spareMap8.at("a"), "1");

    QzPushActionCommandResult result;
    // There are two argument lists: field 6 of the nested request and field 10 of the result. They
    // differ in content and in length, so reading one into the other would be noticed.
    ASSERT_TRUE(deserializeStruct(Wire()
                                      .string(3, "c1")
                                      .string(4, "app")
                                      .string(5, "set-alias")
                                      .structBegin(6)
                                      .string(3, "c1")
                                      .string(4, "app")
                                      .string(5, "set-alias")
                                      .list(6, {"x"})
                                      .stop()
                                      .i64(7, 0)
                                      .string(8, "r")
                                      .string(9, "s9")
                                      .list(10, {"alias", "second"})
                                      .string(12, "s12")
                                      .stop(),
                                  result));
    EXPECT_EQ(result.cmdName, "set-alias");
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping, so the comma in the list would split the macro's arguments.
    EXPECT_EQ(result.cmdArgs, (std::vector<std::string>{"alias", "second"}));
    EXPECT_EQ(result.request.cmdArgs, (std::vector<std::string>{"x"}));
    // Id 11 is not sent, so this also shows that the reader goes on correctly after a gap.
    EXPECT_EQ(result.spareText12, "s12");
}

}  // namespace
}  // namespace tarvo
