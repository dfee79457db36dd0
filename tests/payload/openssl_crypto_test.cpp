// The OpenSSL backend's own rules (its private library context and the
// legacy provider), and the portable RC4 of the Windows backend checked
// against OpenSSL's RC4 on the same keys and data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>

#include "payload/crypto.h"
#include "payload/crypto_context.h"
#include "payload/rc4.h"

namespace tarvo {
namespace {

// The legacy provider goes into our own library context only: a host that
// relies on OpenSSL's default context must not find RC4 appearing there.
TEST(Rc4, LeavesTheDefaultContextAlone) {
    ASSERT_EQ(rc4Transform("k", "x").size(), 1u);
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_EQ(rc4, nullptr);
    EVP_CIPHER_free(rc4);
}

TEST(Rc4, MissingLegacyProviderFailsClearly) {
    const CryptoContext noModules("/nonexistent/ossl-modules");
    EXPECT_EQ(noModules.rc4(), nullptr);
    EXPECT_THAT(noModules.rc4Problem(), testing::HasSubstr("legacy provider"));
    try {
        rc4Transform(noModules, "key", "data");
        FAIL() << "no error";
    } catch (const CryptoError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("RC4 is unavailable"));
    }
    // The default provider is built in: AES and SHA-1 stay available.
    EXPECT_NE(noModules.aesCbc(16), nullptr);
    EXPECT_NE(noModules.sha1(), nullptr);
}

// Keys of every length from 1 to 256 bytes over data of several lengths,
// each compared with OpenSSL's RC4, and the in-place form.
TEST(Rc4, PortableRoutineMatchesOpenssl) {
    std::mt19937 engine(20270101);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto randomText = [&](std::size_t length) {
        std::string text(length, '\0');
        for (char& c : text) c = static_cast<char>(byte(engine));
        return text;
    };
    for (std::size_t keyLength = 1; keyLength <= 256; ++keyLength) {
        const std::string key = randomText(keyLength);
        for (std::size_t length : {0, 1, 15, 256, 1000}) {
            const std::string data = randomText(length);
            std::string portable(data.size(), '\0');
            rc4Portable(key, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                        reinterpret_cast<unsigned char*>(portable.data()));
            ASSERT_EQ(portable, rc4Transform(key, data)) << keyLength << " " << length;
            std::string inPlace = data;
            rc4Portable(key, reinterpret_cast<const unsigned char*>(inPlace.data()), inPlace.size(),
                        reinterpret_cast<unsigned char*>(inPlace.data()));
            ASSERT_EQ(inPlace, portable);
        }
    }
}

}  // namespace
}  // namespace tarvo
