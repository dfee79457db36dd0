// The envelope's cipher layers: payload key, RC4+Base64 payload, AES action
// body under the action IV setting. Ciphertexts come from `openssl enc` and
// the published RC4 examples ("Key"/"Plaintext", "Secret"/"Attack at dawn").
#include "payload/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "payload/crypto.h"
#include "tarvo/push.h"
#include "wire_bytes.h"

namespace tarvo {
namespace {

using test::fromHex;
using test::toHex;

// base64 of the SP 800-38A AES-128 key 2b7e151628aed2a6abf7158809cf4f3c.
const char* const kSecret128 = "K34VFiiu0qar9xWICc9PPA==";
// base64 of the SP 800-38A AES-256 key.
const char* const kSecret256 = "YD3rEBXKcb4rc67whX13gR81LAc7YQjXLZgQowkU3/Q=";

TEST(PayloadKey, IsDecodedSecurityUnderscoreAndStanzaId) {
    EXPECT_EQ(payloadKey("c2VjcmV0", "abc12"), "secret_abc12");
    EXPECT_EQ(payloadKey("c2Vj\ncmV0", "x"), "secret_x");  // tolerant decoding
    EXPECT_EQ(payloadKey("", "id"), "_id");
    EXPECT_EQ(payloadKey(base64Encode(std::string("\0\x01", 2)), ""), std::string("\0\x01_", 3));
}

TEST(Payload, KnownRc4Examples) {
    EXPECT_EQ(encryptPayload("Key", "Plaintext"), "u/MW6NlArwrT");  // bbf316e8d940af0ad3
    EXPECT_EQ(encryptPayload("Secret", "Attack at dawn"), "RaAfZF/DWzg1UlRLm/U=");
    EXPECT_EQ(decryptPayload("Key", "u/MW6NlArwrT"), "Plaintext");
    EXPECT_EQ(decryptPayload("Secret", "RaAf\r\nZF/DWzg1\nUlRLm/U="), "Attack at dawn");
}

TEST(Payload, RoundTripOfBinaryContainer) {
    const std::string key = payloadKey("c2VjcmV0", "id42");
    const std::string container("\x08\x00\x01\x00\x00\x00\x05\x00", 8);
    const std::optional<std::string> text = encryptPayload(key, container);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decryptPayload(key, *text), container);
    // Another stanza id, another key: the same container gives another text.
    EXPECT_NE(encryptPayload(payloadKey("c2VjcmV0", "id43"), container), text);
    EXPECT_EQ(encryptPayload(key, ""), "");
}

// A key over RC4's 256 bytes (a long security text or stanza id) is a
// failure result with a reason, never an exception towards the sender.
TEST(Payload, KeyTooLongIsAFailureResult) {
    const std::string security = base64Encode(std::string(250, 's'));
    ASSERT_EQ(payloadKey(security, "12345").size(), 256u);
    EXPECT_TRUE(encryptPayload(payloadKey(security, "12345"), "container"));

    const std::string tooLong = payloadKey(security, "123456");
    ASSERT_EQ(tooLong.size(), 257u);
    std::string error;
    std::optional<std::string> text;
    EXPECT_NO_THROW(text = encryptPayload(tooLong, "container", &error));
    EXPECT_FALSE(text);
    EXPECT_THAT(error, testing::HasSubstr("257"));
    error.clear();
    EXPECT_NO_THROW(text = decryptPayload(tooLong, "Y29udGFpbmVy", &error));
    EXPECT_FALSE(text);
    EXPECT_THAT(error, testing::HasSubstr("1 to 256"));
    EXPECT_FALSE(encryptPayload("", "container"));  // no error text asked for
    EXPECT_FALSE(decryptPayload("", ""));
}

// The built-in action IV.
const std::string kDefaultIv = PushSettings().m_actionIv;

// `openssl enc -aes-128-cbc -K 2b7e...4f3c -iv 0a1b2c3d4e5f60718293a4b5c6d7e8f9`.
TEST(ActionBody, UsesTheDefaultActionIv) {
    EXPECT_EQ(toHex(PushSettings().m_actionIv), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    const std::string body = encryptActionBody(kSecret128, kDefaultIv, "encoded action");
    EXPECT_EQ(toHex(body), "15785827ad1484303e0cc001a7e95480");
    EXPECT_EQ(decryptActionBody(kSecret128, kDefaultIv, body), "encoded action");
    // An empty action still goes out as one block of padding.
    EXPECT_EQ(toHex(encryptActionBody(kSecret128, kDefaultIv, "")), "f3616a4d3992765ca967eea289de504c");
}

// `openssl enc -aes-256-cbc -K 603d...dff4 -iv 000102030405060708090a0b0c0d0e0f`.
TEST(ActionBody, FollowsTheIvItIsGiven) {
    const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string body = encryptActionBody(kSecret256, iv, "encoded action");
    EXPECT_EQ(toHex(body), "dc11e8a36b19897a8b53c7618e8ae2c8");
    EXPECT_EQ(decryptActionBody(kSecret256, iv, body), "encoded action");
}

TEST(ActionBody, FailuresGiveEmpty) {
    const std::string good = encryptActionBody(kSecret128, kDefaultIv, "encoded action");
    // No registration secret yet, or one of a wrong length (15 bytes).
    EXPECT_EQ(encryptActionBody("", kDefaultIv, "encoded action"), "");
    EXPECT_EQ(encryptActionBody(base64Encode(std::string(15, 'k')), kDefaultIv, "encoded action"), "");
    EXPECT_EQ(decryptActionBody("", kDefaultIv, good), "");
    // A pushAction of 17 bytes, or one under another key (bad padding).
    EXPECT_EQ(decryptActionBody(kSecret128, kDefaultIv, good + "x"), "");
    EXPECT_EQ(decryptActionBody(kSecret128, kDefaultIv, ""), "");
    EXPECT_EQ(decryptActionBody(kSecret256, kDefaultIv, good), "");
    // An IV of the wrong length fails the same way, without raising.
    EXPECT_EQ(encryptActionBody(kSecret128, "short", "encoded action"), "");
    EXPECT_EQ(decryptActionBody(kSecret128, "short", good), "");
}

// The forms that write into the caller's buffer give what the returning
// forms give, whatever the buffer held before and however often it is reused.
TEST(Envelope, ReusedBuffersGiveFreshResults) {
    const std::string container("\x08\x00\x01\x00\x00\x00\x05\x00", 8);
    const std::string longer(3000, 'c');
    std::string key(500, 'k');
    std::string text(5000, 't');
    std::string bytes(7000, 'b');
    std::string action(9000, 'a');
    for (const std::string* data : {&longer, &container, &longer}) {
        for (const char* security : {"c2VjcmV0", "a2V5", "c2VjcmV0"}) {
            payloadKeyInto(security, "id42", key);
            EXPECT_EQ(key, payloadKey(security, "id42"));
            ASSERT_TRUE(encryptPayloadInto(key, *data, text));
            EXPECT_EQ(text, encryptPayload(key, *data));
            ASSERT_TRUE(decryptPayloadInto(key, text, bytes));
            EXPECT_EQ(bytes, *data);
        }
        const std::string body = encryptActionBody(kSecret128, kDefaultIv, *data);
        decryptActionBodyInto(kSecret128, kDefaultIv, body, action);
        EXPECT_EQ(action, *data);
        decryptActionBodyInto(kSecret256, kDefaultIv, body, action);  // bad padding
        EXPECT_EQ(action, "");
    }
    std::string error;
    EXPECT_FALSE(decryptPayloadInto(std::string(300, 'k'), text, bytes, &error));
    EXPECT_THAT(error, testing::HasSubstr("RC4 key of 300 bytes"));
    EXPECT_FALSE(encryptPayloadInto("", container, text));
}

// The forms that write into a stanza's text and into a reused body give the
// returning forms' bytes, and touch nothing around the payload's place.
TEST(Envelope, PayloadWrittenInPlaceMatchesTheReturnedText) {
    std::string body(9000, 'a');
    for (std::size_t size : {0, 1, 2, 3, 8, 200, 3000}) {
        for (const char* security : {"c2VjcmV0", "a2V5"}) {
            const std::string key = payloadKey(security, "id" + std::to_string(size));
            std::string container(size, '\0');
            for (std::size_t i = 0; i < size; ++i) container[i] = static_cast<char>(i * 7 + size);
            const std::string expected = *encryptPayload(key, container);
            ASSERT_EQ(expected.size(), base64EncodedSize(size));
            std::string stanza = "<s>" + std::string(expected.size(), '?') + "</s>";
            ASSERT_TRUE(encryptPayloadTo(key, container, stanza.data() + 3));
            EXPECT_EQ(stanza, "<s>" + expected + "</s>") << size;
        }
        const std::string plain(size, 'p');
        encryptActionBodyInto(kSecret128, kDefaultIv, plain, body);
        EXPECT_EQ(body, encryptActionBody(kSecret128, kDefaultIv, plain));
        EXPECT_EQ(decryptActionBody(kSecret128, kDefaultIv, body), plain);
    }
    std::string container = "abc";
    std::string text(8, '?');
    std::string error;
    EXPECT_FALSE(encryptPayloadTo(std::string(257, 'k'), container, text.data(), &error));
    EXPECT_THAT(error, testing::HasSubstr("RC4 key of 257 bytes"));
    encryptActionBodyInto("", kDefaultIv, "x", body);  // no registration secret
    EXPECT_EQ(body, "");
    encryptActionBodyInto(kSecret128, "short", "x", body);
    EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace tarvo
