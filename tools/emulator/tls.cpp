// Key and certificate generation with OpenSSL 3 for the emulator's HTTPS side.
#include "emulator/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace emulator {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;

// Reports the oldest entry of OpenSSL's error queue and drops the rest, so that a later failure on
// this thread does not show a stale reason.
[[noreturn]] void fail(const char* step) {
    char reason[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("TLS identity: ") + step + ": " + reason);
}

void check(int result, const char* step) {
    // Tests for zero or less because success is not 1 everywhere: X509_sign() returns the
    // signature's size.
    if (result <= 0) fail(step);
}

void addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is its own issuer, hence both roles. The "hash" key identifier is computed
    // from the subject's public key, so that key must be set before this is called.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), &X509_EXTENSION_free);
    if (!extension) fail("certificate extension");
    // X509_add_ext() stores a copy, so the local extension is still freed here; -1 appends it.
    check(X509_add_ext(cert, extension.get(), -1), "certificate extension");
}

// True when both halves of the certificate's ECDSA signature are `bytes`
// long. Some chain checks (Wine's) refuse a half that is shorter, which about
// one signature in 128 has.
bool fullLengthSignature(const X509* cert, int bytes) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    if (signature == nullptr) return false;
    const unsigned char* der = signature->data;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> halves(
        d2i_ECDSA_SIG(nullptr, &der, signature->length), &ECDSA_SIG_free);
    if (!halves) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(halves.get(), &r, &s);
    return BN_num_bytes(r) == bytes && BN_num_bytes(s) == bytes;
}

template <class Write>
std::string toPem(Write write, const char* step) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) fail(step);
    check(write(bio.get()), step);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TlsIdentity makeSelfSignedIdentity(const std::string& ipAddress, const std::string& dnsName) {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) fail("key generation");

    CertPtr cert(X509_new(), &X509_free);
    if (!cert) fail("certificate");
    check(X509_set_version(cert.get(), 2), "certificate version");
    BignumPtr serial(BN_new(), &BN_free);
    if (!serial) fail("serial number");
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial number");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial number");
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600)) fail("validity");
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600)) fail("validity");
    check(X509_set_pubkey(cert.get(), key.get()), "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* org = reinterpret_cast<const unsigned char*>("tarvo push emulator");
    const auto* common = reinterpret_cast<const unsigned char*>(ipAddress.c_str());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0), "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common, -1, -1, 0), "subject");
    check(X509_set_issuer_name(cert.get(), name), "issuer");

    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), NID_subject_alt_name,
                 "IP:" + ipAddress + (dnsName.empty() ? std::string() : ",DNS:" + dnsName));
    // ECDSA signs with a fresh nonce each time: a signature with a short half
    // is replaced by another (64 short ones in a row do not happen).
    for (int attempt = 0;; ++attempt) {
        check(X509_sign(cert.get(), key.get(), EVP_sha256()), "signature");
        if (fullLengthSignature(cert.get(), 32)) break;
        if (attempt == 63) fail("signature");
    }

    TlsIdentity identity;
    identity.certificatePem =
        toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }, "certificate PEM");
    identity.privateKeyPem = toPem(
        [&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        },
        "key PEM");
    return identity;
}

}  // namespace emulator
