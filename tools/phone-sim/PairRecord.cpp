#include "PairRecord.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "base/Fail.h"
#include "base/Text.h"
#include "usbmux/Plist.h"

namespace vantry::sim {
namespace {

constexpr int kKeyBits = 2048;
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* step) {
    if (ok) return;
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char why[256] = "failed";
    if (e != 0) ERR_error_string_n(e, why, sizeof why);
    throw Fail(std::string("pair record: cannot ") + step + ": " + why);
}

Key newKey() {
    Key key(EVP_RSA_gen(kKeyBits), EVP_PKEY_free);
    check(key != nullptr, "make a key");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "add an extension");
}

// A certificate for key, signed by issuerKey as issuer (nullptr: self-signed).
Cert newCert(EVP_PKEY* key, const char* commonName, bool ca, X509* issuer, EVP_PKEY* issuerKey) {
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "make a certificate");
    check(X509_set_version(cert.get(), 2) == 1, "set the version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "make a serial number");
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                   BN_free);
    check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())),
          "set the serial number");
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds),
          "set the validity");
    check(X509_set_pubkey(cert.get(), key) == 1, "set the public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(name && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(commonName), -1,
                                             -1, 0) == 1,
          "set the name");
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "set the issuer");
    addExtension(cert.get(), signer, NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

template <typename Write>
std::string pem(Write&& write, const char* what) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr, "make a buffer");
    check(write(bio.get()), what);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
    return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; }, "write a certificate");
}

std::string privatePem(EVP_PKEY* key) {
    return pem(
        [&](BIO* b) {
            return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1;
        },
        "write a key");
}

// PKCS#1 ("RSA PUBLIC KEY"), the form a phone reports as DevicePublicKey.
std::string publicPem(EVP_PKEY* key) {
    return pem(
        [&](BIO* b) {
            std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
                OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific",
                                              nullptr),
                OSSL_ENCODER_CTX_free);
            return enc && OSSL_ENCODER_to_bio(enc.get(), b) == 1;
        },
        "write a public key");
}

std::string randomMac() {
    unsigned char b[6];
    check(RAND_bytes(b, sizeof b) == 1, "make an address");
    b[0] = static_cast<unsigned char>((b[0] & 0xfc) | 0x02);  // locally administered, unicast
    char out[18];
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return out;
}

void setData(plist_t dict, const char* key, const std::string& bytes) {
    plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

}  // namespace

PairRecord PairRecord::make() {
    Key rootKey = newKey();
    Key hostKey = newKey();
    Key deviceKey = newKey();
    Cert root = newCert(rootKey.get(), "Root Certification Authority", true, nullptr, nullptr);
    Cert host = newCert(hostKey.get(), "Host", false, root.get(), rootKey.get());
    Cert device = newCert(deviceKey.get(), "Device", false, root.get(), rootKey.get());

    PairRecord r;
    r.rootCertificate = certPem(root.get());
    r.rootPrivateKey = privatePem(rootKey.get());
    r.hostCertificate = certPem(host.get());
    r.hostPrivateKey = privatePem(hostKey.get());
    r.deviceCertificate = certPem(device.get());
    r.devicePrivateKey = privatePem(deviceKey.get());
    r.devicePublicKey = publicPem(deviceKey.get());
    r.hostId = randomUuid();
    r.systemBuid = randomUuid();
    r.wifiMacAddress = randomMac();
    return r;
}

std::string PairRecord::plist() const {
    PlistPtr d(plist_new_dict());
    setData(d.get(), "DeviceCertificate", deviceCertificate);
    setData(d.get(), "HostCertificate", hostCertificate);
    setData(d.get(), "HostPrivateKey", hostPrivateKey);
    setData(d.get(), "RootCertificate", rootCertificate);
    setData(d.get(), "RootPrivateKey", rootPrivateKey);
    plist_dict_set_item(d.get(), "HostID", plist_new_string(hostId.c_str()));
    plist_dict_set_item(d.get(), "SystemBUID", plist_new_string(systemBuid.c_str()));
    plist_dict_set_item(d.get(), "WiFiMACAddress", plist_new_string(wifiMacAddress.c_str()));
    return plistXml(d.get());
}

}  // namespace vantry::sim
