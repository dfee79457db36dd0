// The emulator's throw-away TLS identity: a certificate every client's chain
// check accepts, signed by the key that comes with it.
#include "emulator/tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace {

struct Parsed {
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

Parsed parse(const emulator::TlsIdentity& identity) {
    Parsed parsed;
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())),
        &BIO_free);
    parsed.cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())),
        &BIO_free);
    parsed.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    return parsed;
}

// Some chain checks (Wine's) refuse an ECDSA signature whose r or s is
// shorter than the curve's 32 bytes, which one signature in about 128 is;
// 600 identities meet such a signature with a probability of 99 %.
TEST(TlsIdentity, SignatureHalvesAreFullLengthAndVerify) {
    for (int i = 0; i < 600; ++i) {
        const auto identity = emulator::makeSelfSignedIdentity("127.0.0.1", "localhost");
        const Parsed parsed = parse(identity);
        ASSERT_TRUE(parsed.cert && parsed.key) << i;
        EXPECT_EQ(X509_verify(parsed.cert.get(), parsed.key.get()), 1) << i;
        EXPECT_EQ(X509_check_private_key(parsed.cert.get(), parsed.key.get()), 1) << i;

        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, parsed.cert.get());
        ASSERT_NE(signature, nullptr);
        const unsigned char* der = signature->data;
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> halves(
            d2i_ECDSA_SIG(nullptr, &der, signature->length), &ECDSA_SIG_free);
        ASSERT_TRUE(halves) << i;
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(halves.get(), &r, &s);
        ASSERT_EQ(BN_num_bytes(r), 32) << "identity " << i << "\n" << identity.certificatePem;
        ASSERT_EQ(BN_num_bytes(s), 32) << "identity " << i << "\n" << identity.certificatePem;
    }
}

}  // namespace
