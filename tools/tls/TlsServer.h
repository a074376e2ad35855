#pragma once
// The server side of TLS, which only the simulated phone and the suites serve: certificates
// made on the spot, and the context that serves one.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/Conn.h"

namespace vantry {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertPtr = std::unique_ptr<X509, void (*)(X509*)>;

// New keys; throw Fail.
KeyPtr ecKey();  // P-256
KeyPtr rsaKey(int bits);

// What a new certificate says besides its key: its name, who signs it and what it is for.
// Valid from an hour ago for ten years, with a random serial number, signed with SHA-256.
struct CertOptions {
    std::string commonName;
    // Signed with issuerKey under issuer's name; both nullptr: self-signed.
    X509* issuer = nullptr;
    EVP_PKEY* issuerKey = nullptr;
    // bare: no extensions. ca and leaf: critical basic constraints and key usage for a
    // certificate authority or for an end entity, and a subject key identifier.
    enum class Role { bare, ca, leaf };
    Role role = Role::bare;
};
// Throws Fail.
CertPtr makeCertificate(EVP_PKEY* key, const CertOptions& options);

// A fresh self-signed P-256 certificate and key written as PEM files into dir (the key with
// mode 0600). Throws Fail.
struct SelfSigned {
    std::string certPath;
    std::string keyPath;
    std::string fingerprint;  // of the certificate, as certFingerprint gives it
};
SelfSigned makeSelfSigned(const std::string& dir, const std::string& commonName);

// A context serving a PEM certificate (chain) and key; throws Fail on error.
class TlsServer : public TlsContext {
  public:
    TlsServer(const std::string& certPem, const std::string& keyPem);
};

}  // namespace vantry
