// Known-answer and edge-case tests of the crypto and encoding helpers.
// Vectors: RFC 4648 (Base64), FIPS 180 (SHA-1), RFC 6229 (RC4), NIST SP
// 800-38A (AES-CBC); PKCS#7 cases from `openssl enc -aes-128-cbc`.
#include "payload/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wire_bytes.h"

namespace tarvo {
namespace {

using test::fromHex;
using test::toHex;

// Compares the Base64, SHA-1, RC4 and AES-CBC helpers with fixed answers, then checks their length
// limits, their error types and their behaviour under reuse and threads. Binary keys and expected
// bytes are written as hex: fromHex turns them into bytes for the call and toHex turns results
// back, so a mismatch prints readably. Later tests deliberately repeat calls with other keys,
// directions and failures in between, because leftover state would not show in a single call.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [data, text] : vectors) {
        EXPECT_EQ(base64Encode(data), text) << data;
        EXPECT_EQ(base64Decode(text), data) << text;
    }
}

TEST(Base64, ReusedBuffersGiveFreshResults) {
    // The decoded lengths go 6, 1, 0, 5, 3, 4, so the buffers both shrink and grow between rounds.
    // Bytes left from a longer earlier result would show as a mismatch with the returning form.
    const char* const texts[] = {"Zm9vYmFy", "Zg==", "", "Zm9v\r\nYmE=", "Zm9vY", "Zm9vYg"};
    // Both buffers start longer than any result below, so the first round already has old content
    // to drop.
    std::string data(100, 'x');
    std::string text(100, 'y');
    for (const char* t : texts) {
        base64DecodeInto(t, data);
        EXPECT_EQ(data, base64Decode(t)) << t;
        base64EncodeInto(data, text);
        EXPECT_EQ(text, base64Encode(data)) << t;
    }
}

TEST(Base64, EncodesOnOneLine) {
    // 100 bytes are 33 groups of three plus one byte: 33 * 4 + 4 = 136 characters. That is longer
    // than the usual 64 or 76 column wrap, so an encoder that breaks lines would be caught.
    const std::string text = base64Encode(std::string(100, 'x'));
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // `openssl base64 -A` of 100 bytes of zero.
    EXPECT_EQ(base64Encode(std::string(100, '\0')), std::string(132, 'A') + "AA==");
}

TEST(Base64, EncodesEveryByteValue) {
    // Where char is signed, bytes 128 to 255 are negative, so an encoder that shifts or indexes
    // without going through unsigned char fails here.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Bytes 0..255 through `openssl base64 -A`: first and last characters.
    const std::string text = base64Encode(all);
    // 256 bytes are 85 groups of three plus one byte: 85 * 4 + 4 = 344.
    ASSERT_EQ(text.size(), 344u);
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    // The tail holds bytes f9 to ff. It uses both "+" and "/", the two characters in which the
    // URL-safe alphabet differs, and the lone last byte ff becomes "/w==".
    EXPECT_EQ(text.substr(text.size() - 12), "+fr7/P3+/w==");
    EXPECT_EQ(base64Decode(text), all);
}

// Characters outside the alphabet are skipped wherever they stand.
TEST(Base64, DecodesTolerantly) {
    // In the case with "=" in the middle, the characters ZgZm carry 24 bits, which are the bytes
    // 66 06 66, and the 8 left over has too few bits for another byte. Its expected literal is
    // split because a hex escape takes every hex digit that follows, so the second f would join
    // \x06.
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v\nYmFy", "foobar"},     // line break between groups
        {"Zm9vYmFy\r\n", "foobar"},   // line end
        {"  Zm9v YmFy  ", "foobar"},  // blanks
        {"Zm\n9vYg==", "foob"},       // break inside a group
        {"Zg==Zm8=",
         "f\x06"
         "f"},               // "=" in the middle is skipped too: "ZgZm" + "8"
        {"Zm9vYg", "foob"},  // missing padding
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"},          // a lone trailing character yields nothing
        {"Zm9v!Ym*Fy", "foobar"},  // punctuation
        {"====", ""},              // no valid characters
        {"\n\r \t!*-", ""},
    };
    for (const auto& [text, data] : cases) EXPECT_EQ(base64Decode(text), data) << text;
    // The explicit length 5 keeps the zero byte inside the string; built from the bare literal it
    // would end after "Zm". The decoder must skip the zero byte and not stop at it.
    EXPECT_EQ(base64Decode(std::string("Zm\0"
                                       "9v",
                                       5)),
              "foo");
    // Bytes above 127 are negative where char is signed, so a table lookup in the decoder has to
    // treat them as unsigned before it can skip them.
    EXPECT_EQ(base64Decode("\xff\x80Zm9v\xc3\xa9"), "foo");
}

TEST(Sha1, Fips180Vectors) {
    // The 56-byte message leaves no room in its 64-byte block for the marker byte and the 8-byte
    // length, so the padding spills into a second block. One million bytes are exactly 15625
    // blocks, with the padding in a block of its own.
    const std::pair<std::string, const char*> vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [data, digest] : vectors) {
        const std::string raw = sha1Digest(data);
        EXPECT_EQ(raw.size(), 20u);
        EXPECT_EQ(toHex(raw), digest);
    }
}

// RFC 6229 keystreams (offsets 0 and 16), i.e. RC4 of 32 zero bytes.
TEST(Rc4, Rfc6229Keystreams) {
    // The key lengths run 5, 8, 16, 32 and back to 5 bytes, so the length has to be set anew for
    // each call and must not stay at an earlier value.
    const std::pair<const char*, const char*> vectors[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
         "eaa6bd25880bf93d3f5d1e4ca2611d91cfa45c9f7e714b54bdfa80027cb14380"},
        {"833222772a", "80ad97bdc973df8a2e879e92a497efda20f060c2f2e5126501d3d4fea10d5fc0"},
    };
    for (const auto& [key, stream] : vectors)
        EXPECT_EQ(toHex(rc4Transform(fromHex(key), std::string(32, '\0'))), stream) << key;
}

// RC4's key schedule cycles through the key, so the 8-byte RFC key repeated
// 32 times is a 256-byte key with the same keystream.
TEST(Rc4, LongestKeyIsAccepted) {
    std::string key;
    for (int i = 0; i < 32; ++i) key += fromHex("0102030405060708");
    ASSERT_EQ(key.size(), 256u);
    EXPECT_EQ(toHex(rc4Transform(key, std::string(32, '\0'))),
              "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09");
}

TEST(Rc4, AppliedTwiceGivesTheData) {
    const std::string data = "push payload \0 with a zero byte";
    // RC4 XORs the data with a keystream, so one function serves both directions. This works only
    // if each call restarts the keystream from the key; a second call that carried on would XOR
    // with other bytes.
    EXPECT_EQ(rc4Transform("key", rc4Transform("key", data)), data);
    EXPECT_EQ(rc4Transform("key", ""), "");
}

TEST(Rc4, RejectsKeyLengthsOutsideOneTo256) {
    // 0 and 257 are the nearest lengths outside the range. Empty data is tried as well, because
    // the key must be checked even when there is nothing to transform.
    for (std::size_t length : {std::size_t(0), std::size_t(257), std::size_t(1000)}) {
        EXPECT_THROW(rc4Transform(std::string(length, 'k'), "data"), InvalidKeyLength) << length;
        EXPECT_THROW(rc4Transform(std::string(length, 'k'), ""), InvalidKeyLength) << length;
    }
    try {
        rc4Transform("", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("1 to 256"));
    }
}

// The expected AES ciphertexts in this file all depend on this IV, so changing it would invalidate
// them.
const char* const kNistIv = "000102030405060708090a0b0c0d0e0f";
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// One key size with its expected output, in hex apart from the name. nistCipher followed by
// padBlock is the full result of aesCbcEncrypt.
struct AesVector {
    // Becomes the last part of the test name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    const char* key;
    const char* nistCipher;  // SP 800-38A F.2.x, four blocks, no padding
    const char* padBlock;    // the PKCS#7 block `openssl enc` appends
};

class AesNist : public testing::TestWithParam<AesVector> {};

TEST_P(AesNist, EncryptsAndDecrypts) {
    const AesVector& v = GetParam();
    const std::string key = fromHex(v.key);
    const std::string iv = fromHex(kNistIv);
    const std::string cipher = aesCbcEncrypt(key, iv, fromHex(kNistPlain));
    // The plaintext is 64 bytes, exactly four blocks, so PKCS#7 adds a whole fifth block of
    // padding. The result is therefore 80 bytes, and the published vectors cover only the first
    // 64.
    EXPECT_EQ(toHex(cipher), std::string(v.nistCipher) + v.padBlock);
    EXPECT_EQ(toHex(aesCbcDecrypt(key, iv, cipher)), kNistPlain);
}

INSTANTIATE_TEST_SUITE_P(
    Sp80038a, AesNist,
    testing::Values(AesVector{"Aes128", "2b7e151628aed2a6abf7158809cf4f3c",
                              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
                              "8cb82807230e1321d3fae00d18cc2012"},
                    AesVector{"Aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                              "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                              "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd",
                              "612ccd79224b350935d45dd6a98f8176"},
                    AesVector{"Aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                              "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                              "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
                              "3f461796d6b0d6b2e0c2a72b4d80e644"}),
    [](const testing::TestParamInfo<AesVector>& info) { return std::string(info.param.name); });

const char* const kNistKey128 = "2b7e151628aed2a6abf7158809cf4f3c";

// `head -c N` of "The quick brown fox jumps over the lazy dog" through
// `openssl enc -aes-128-cbc -K 2b7e...4f3c -iv 0001...0e0f`.
TEST(AesCbc, PaddingMatchesOpensslForEachLength) {
    const std::string sentence = "The quick brown fox jumps over the lazy dog";
    // Length 0 gives one block of padding alone, 15 leaves room for a single padding byte, and 16
    // and 32 need an extra block. The ciphertexts for 16, 17 and 32 start with the same block
    // because their first 16 plaintext bytes, key and IV are equal.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "c84af0b613435d5d9182801a9bd9320b"},
        {1, "79e397f79212042d051c3d672dbd8c76"},
        {15, "b4da9c62cebe454ccf3f3bfa729e75f9"},
        {16, "bd13204f67d8167f20211c99b0a7cc054b730ae51ae435e69c3b238744880005"},
        {17, "bd13204f67d8167f20211c99b0a7cc05482b0331cd4e181b493544fc5bc1e18a"},
        {32,
         "bd13204f67d8167f20211c99b0a7cc0506d5c703eafb01a7d0473b5cc999aaa2"
         "b64c2a5423482593ea02611bc8a8bef6"},
    };
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    for (const auto& [length, cipher] : cases) {
        const std::string plain = sentence.substr(0, length);
        EXPECT_EQ(toHex(aesCbcEncrypt(key, iv, plain)), cipher) << length;
        EXPECT_EQ(aesCbcDecrypt(key, iv, fromHex(cipher)), plain) << length;
    }
}

// Plaintexts that end in bytes looking like padding come back whole: the
// padding is added once and removed once (both from `openssl enc`).
TEST(AesCbc, RemovesPaddingExactlyOnce) {
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    // The first plaintext is "abc" and a byte 03: trusting that last byte in a second removal
    // would leave just "a". The second is 16 bytes ending in 03 03 03, which a second removal
    // would cut to 13 even with a full padding check.
    const std::pair<const char*, const char*> cases[] = {
        {"61626303", "33b3577ace07a6d988bc46f2283ce0eb"},
        {"61616161616161616161616161030303",
         "1ad9fc7b918e427034dc83c8d474d4b2df5e14238d0adfbe0f99c4bb29ce11a5"},
    };
    for (const auto& [plain, cipher] : cases) {
        EXPECT_EQ(toHex(aesCbcEncrypt(key, iv, fromHex(plain))), cipher);
        EXPECT_EQ(toHex(aesCbcDecrypt(key, iv, fromHex(cipher))), plain);
    }
}

TEST(AesCbc, DecryptFailuresThrow) {
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    const std::string goodOneBlock = fromHex("b4da9c62cebe454ccf3f3bfa729e75f9");
    // The first three fail on length: a ciphertext is a positive multiple of 16, and even an empty
    // plaintext encrypts to one block, so empty input is an error. The others have a proper length
    // but fail on padding, whose last byte must be 1 to 16 and be repeated that many times.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"15 bytes", goodOneBlock.substr(0, 15)},
        {"17 bytes", goodOneBlock + "x"},
        // `openssl enc -nopad` of blocks ending ...ee00, ...ee11 and ...0d0103.
        {"final byte 0", fromHex("7c19dde74a304ad4ba26369a957ce340")},
        {"final byte 17", fromHex("7d8cfe3fe9af8f5dc6a4b21bfe0fabb5")},
        {"inconsistent padding", fromHex("4023e6e2e4067d9a157d1ca5c126ff9d")},
    };
    for (const auto& [name, cipher] : cases)
        EXPECT_THROW(aesCbcDecrypt(key, iv, cipher), CryptoError) << name;
    // A block ending 03 03 03 is valid padding: 13 bytes come back.
    EXPECT_EQ(toHex(aesCbcDecrypt(key, iv, fromHex("c70d328c8476e313c57641c60b775bc9"))),
              "0011223344556677889900aabb");
}

TEST(AesCbc, WrongKeyOrIvLengthThrows) {
    const std::string iv = fromHex(kNistIv);
    const std::string block = fromHex("b4da9c62cebe454ccf3f3bfa729e75f9");
    // These lengths surround the valid 16 and 32 or lie between and beyond them; 16, 24 and 32 are
    // left out because AES accepts them. IV and ciphertext are valid, so only the key length can
    // cause the exception.
    for (std::size_t length : {0, 1, 15, 17, 20, 31, 33, 64}) {
        const std::string key(length, 'k');
        EXPECT_THROW(aesCbcEncrypt(key, iv, "plaintext"), InvalidKeyLength) << length;
        EXPECT_THROW(aesCbcDecrypt(key, iv, block), InvalidKeyLength) << length;
    }
    const std::string key = fromHex(kNistKey128);
    // Only 16 is valid for an IV whatever the key size, so 32, a good key length, is wrong here. A
    // bad IV raises the same InvalidKeyLength as a bad key.
    for (std::size_t length : {0, 8, 15, 17, 32}) {
        EXPECT_THROW(aesCbcEncrypt(key, std::string(length, 'i'), "plaintext"), InvalidKeyLength) << length;
        EXPECT_THROW(aesCbcDecrypt(key, std::string(length, 'i'), block), InvalidKeyLength) << length;
    }
}

TEST(AesCbc, LengthsOfTheResult) {
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    for (std::size_t length : {0, 15, 16, 17, 31, 32, 1000}) {
        const std::string plain(length, 'p');
        const std::string cipher = aesCbcEncrypt(key, iv, plain);
        // Padding adds 1 to 16 bytes, never 0, so the size goes to the next multiple of 16 above
        // the length: 15 gives 16, 16 gives 32 and 1000 gives 1008.
        EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
        EXPECT_EQ(aesCbcDecrypt(key, iv, cipher), plain) << length;
    }
}

// Cipher contexts are reused per thread: a failure, a partial block or
// another key must leave nothing behind for the next call.
TEST(AesCbc, NoStateCarriesOverBetweenCalls) {
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    const std::string key256 = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string sentence = "The quick brown fox jumps over the lazy dog";
    // The repeats make the rejected RC4 key at the end of one round come directly before the
    // failing decryption that starts the next.
    for (int round = 0; round < 3; ++round) {
        // The padding is checked only at the end of decryption, so this fails after the context
        // has taken the key and a block.
        EXPECT_THROW(aesCbcDecrypt(key, iv, fromHex("7c19dde74a304ad4ba26369a957ce340")), CryptoError);
        // The 17th byte stays buffered until the padding completes its block, which would harm the
        // next call if it were kept.
        EXPECT_EQ(toHex(aesCbcEncrypt(key, iv, sentence.substr(0, 17))),
                  "bd13204f67d8167f20211c99b0a7cc05482b0331cd4e181b493544fc5bc1e18a");
        EXPECT_EQ(aesCbcDecrypt(key, iv, fromHex("79e397f79212042d051c3d672dbd8c76")), "T");
        // Moves from a 128-bit to a 256-bit key and compares only the first block, 32 hex digits,
        // which is enough to show a stale key or IV.
        EXPECT_EQ(toHex(aesCbcEncrypt(key256, iv, fromHex(kNistPlain))).substr(0, 32),
                  "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
        EXPECT_EQ(toHex(rc4Transform(fromHex("0102030405"), std::string(16, '\0'))),
                  "b2396305f03dc027ccc3524a0a1118a8");
        EXPECT_THROW(rc4Transform("", "x"), InvalidKeyLength);
    }
}

// A thread keeps its cipher contexts keyed between calls: every call in a
// sequence that switches keys, key lengths, IVs and directions gives what
// the same call gives on a fresh thread, whose contexts are new.
TEST(Crypto, ReusedContextsMatchFreshOnes) {
    const std::string key128 = fromHex(kNistKey128), iv = fromHex(kNistIv);
    const std::string key192 = fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const std::string key256 = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string otherIv = fromHex("7649abac8119b246cee98e9b12e9197d");
    const std::string plain = fromHex(kNistPlain) + "tail";
    struct Step {
        int kind;  // 0 AES encrypt, 1 AES decrypt of the encryption, 2 RC4
        std::string key;
        std::string iv;
    };
    const std::vector<Step> steps = {
        {0, key128, iv},
        {0, key128, iv},
        {1, key128, iv},
        {0, key128, otherIv},
        {1, key128, otherIv},
        {0, key256, iv},
        {1, key256, iv},
        {0, key128, iv},
        {2, "12345", ""},
        {2, std::string(16, 'k'), ""},
        {2, "1234567", ""},
        {2, "12345", ""},
        {2, std::string(256, 'z'), ""},
        {0, key192, otherIv},
        {1, key192, otherIv},
        {0, key128, iv},
        {1, key128, iv},
        {2, "abc_def", ""},
        {2, "abc_deg", ""},
        // A message's key and its acknowledgement's alternate in length; a
        // third length takes the place of the one used least recently.
        {2, "sec_f123", ""},
        {2, "sec_Ab3dE-12", ""},
        {2, "sec_f124", ""},
        {2, "sec_Ab3dE-13", ""},
        {2, "sec_f1234567", ""},
        {2, "sec_f125", ""},
        {2, "sec_Ab3dE-14", ""},
        {0, key128, iv},
        {2, "sec_f126", ""},
    };
    auto run = [&](const Step& step) {
        if (step.kind == 2) return rc4Transform(step.key, plain);
        const std::string cipher = aesCbcEncrypt(step.key, step.iv, plain);
        if (step.kind == 0) return cipher;
        std::string out(3, 'x');
        aesCbcDecryptInto(step.key, step.iv, cipher, out);
        return out;
    };
    std::vector<std::string> fresh;
    for (const Step& step : steps) {
        std::thread([&] { fresh.push_back(run(step)); }).join();
    }
    std::string reused(100, 'r');
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(toHex(run(steps[i])), toHex(fresh[i])) << "step " << i;
            if (steps[i].kind == 0) {
                aesCbcEncryptInto(steps[i].key, steps[i].iv, plain, reused);
                EXPECT_EQ(toHex(reused), toHex(fresh[i])) << "step " << i;
            }
        }
        // A failure in between retires a context: the next call is unharmed.
        EXPECT_THROW(aesCbcDecrypt(key128, iv, fromHex("7c19dde74a304ad4ba26369a957ce340")), CryptoError);
    }
    EXPECT_EQ(toHex(aesCbcEncrypt(key128, iv, fromHex(kNistPlain))).substr(0, 32),
              "7649abac8119b246cee98e9b12e9197d");
}

TEST(Base64, EncodesInPlaceLeavingTheNextByte) {
    for (std::size_t size = 0; size < 8; ++size) {
        const std::string data(size, '\xfb');
        std::string text(base64EncodedSize(size) + 1, '!');
        base64EncodeTo(data, text.data());
        EXPECT_EQ(text, base64Encode(data) + "!") << size;
    }
}

TEST(Crypto, ConcurrentCallsOnManyThreads) {
    const std::string key = fromHex(kNistKey128), iv = fromHex(kNistIv);
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the single assertion runs on the main thread after
    // the joins.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            // Each thread has its own length, 0 to 49 bytes, and its own letter, so a result mixed
            // up between threads cannot match.
            const std::string plain(static_cast<std::size_t>(t * 7), 'a' + t);
            for (int i = 0; i < 200; ++i) {
                if (aesCbcDecrypt(key, iv, aesCbcEncrypt(key, iv, plain)) != plain) ++wrong;
                if (toHex(rc4Transform(fromHex("0102030405"), std::string(16, '\0'))) !=
                    "b2396305f03dc027ccc3524a0a1118a8")
                    ++wrong;
                if (toHex(sha1Digest("abc")) != "a9993e364706816aba3e25717850c26c9cd0d89d") ++wrong;
            }
        });
    }
    // Joining must come before wrong is read and before the vector goes away, since destroying a
    // joinable std::thread ends the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo
