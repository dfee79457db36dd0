// A throw-away TLS identity for the emulator's HTTPS service: a fresh key and
// a self-signed certificate for one loopback address.
#ifndef TARVO_EMULATOR_TLS_H
#define TARVO_EMULATOR_TLS_H

#include <string>

namespace emulator {

// A certificate and its private key, both PEM. The certificate is its own
// authority: a client trusts the service by using certificatePem as its CA
// bundle.
struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// A new P-256 key and a self-signed certificate (CN and subjectAltName
// IP:`ipAddress`, valid from an hour ago for 30 days), whose signature's r
// and s are each a full 32 bytes. Throws
// std::runtime_error with OpenSSL's reason when a step fails.
// A non-empty `dnsName` is put in the subjectAltName too (DNS:`dnsName`),
// for clients that check HTTPS by host name.
TlsIdentity makeSelfSignedIdentity(const std::string& ipAddress = "127.0.0.1",
                                   const std::string& dnsName = std::string());

}  // namespace emulator

#endif  // TARVO_EMULATOR_TLS_H
