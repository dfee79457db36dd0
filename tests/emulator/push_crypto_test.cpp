// The emulator's digest, Base64 and ciphers against published vectors and
// the openssl command.
#include "emulator/push_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(PushCrypto, DigestAndBase64Vectors) {
    // FIPS 180 "abc"; printf abc | openssl sha1 -binary | base64
    EXPECT_EQ(emulator::sha1Bytes("abc"), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(emulator::toBase64(emulator::sha1Bytes("abc")), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // RFC 4648 section 10.
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(emulator::toBase64(plain[i]), coded[i]);
        EXPECT_EQ(emulator::fromBase64(coded[i]), plain[i]);
    }
    // Tolerant decoding: foreign characters skipped, missing padding accepted.
    EXPECT_EQ(emulator::fromBase64("Zm9v\r\nYmE"), "fooba");
    EXPECT_EQ(emulator::fromBase64("Zm 9v Yg"), "foob");
    EXPECT_EQ(emulator::fromBase64("*=*"), "");
    EXPECT_EQ(emulator::toBase64(std::string(100, 'x')).size(), 136u);
}

TEST(PushCrypto, Rc4Vector) {
    // RFC 6229, 40-bit key 0x0102030405, keystream offset 0.
    const auto out = emulator::rc4Apply(unhex("0102030405"), std::string(16, '\0'));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, unhex("b2396305f03dc027ccc3524a0a1118a8"));
    EXPECT_FALSE(emulator::rc4Apply("", "x"));
    EXPECT_FALSE(emulator::rc4Apply(std::string(257, 'k'), "x"));
    EXPECT_TRUE(emulator::rc4Apply(std::string(256, 'k'), "x"));
}

TEST(PushCrypto, AesCbcVectors) {
    const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    // NIST SP 800-38A F.2.1 block 1, followed by the padding block (openssl enc -aes-128-cbc).
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172a");
    const auto sealed = emulator::aesEncrypt(key, iv, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, unhex("7649abac8119b246cee98e9b12e9197d8964e0b149c10b7b682e6e39aaeb731c"));
    EXPECT_EQ(emulator::aesDecrypt(key, iv, *sealed).value_or("?"), plain);
    // printf hello | openssl enc -aes-128-cbc -K <key> -iv 0a1b2c3d4e5f60718293a4b5c6d7e8f9
    const std::string actionIv = unhex("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    EXPECT_EQ(emulator::aesEncrypt(key, actionIv, "hello").value_or(""),
              unhex("b6ed4d44c7e8571997e63a080b88c10e"));
    EXPECT_EQ(emulator::aesEncrypt(key, actionIv, "").value_or("").size(), 16u);
    EXPECT_FALSE(emulator::aesEncrypt(key.substr(0, 15), actionIv, "x"));
    EXPECT_FALSE(emulator::aesDecrypt(key, actionIv, std::string(17, 'x')));
    EXPECT_FALSE(emulator::aesDecrypt(key, actionIv, ""));
    // The wrong key leaves padding that does not check out (almost always).
    EXPECT_FALSE(emulator::aesDecrypt(unhex("000102030405060708090a0b0c0d0e0f"), actionIv,
                                      unhex("b6ed4d44c7e8571997e63a080b88c10e")));
}

}  // namespace
