/*
 * Generates the keys, certificates and identifiers of one pairing with OpenSSL and writes them out
 * as PEM text and as an XML property list. make() creates three RSA keys, has the root issue the
 * host and device certificates, and turns each object into text through pem(), which gives the
 * writers a memory buffer to print into. plist() only packs the finished strings. A failed step in
 * these helpers reaches check(), which throws Fail, so make() returns either a complete record or
 * none.
 */
#include "PairRecord.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "base/Fail.h"
#include "base/Text.h"
#include "tls/TlsServer.h"
#include "usbmux/Plist.h"

namespace vantry::sim {
namespace {

constexpr int kKeyBits = 2048;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* step) {
    if (!ok) throw Fail(std::string("pair record: cannot ") + step + ": " + sslErrorText("failed"));
}

// Runs write on a memory BIO and returns what it printed. data points into memory the BIO owns, so
// the bytes are copied into the string before bio is freed on return, with n as their length.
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
            // The null cipher and passphrase arguments leave the key unencrypted, so a reader
            // needs no passphrase.
            return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1;
        },
        "write a key");
}

// PKCS#1 ("RSA PUBLIC KEY"), the form a phone reports as DevicePublicKey.
std::string publicPem(EVP_PKEY* key) {
    return pem(
        [&](BIO* b) {
            // key holds both halves; the EVP_PKEY_PUBLIC_KEY selection limits the output to the
            // public one. The context can come back null, so enc is tested first, and either
            // failure reaches check() as false.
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
    // 0xfc clears the two lowest bits and 0x02 sets the second: a random 0xff becomes 0xfe, and
    // 0x01 becomes 0x02.
    b[0] = static_cast<unsigned char>((b[0] & 0xfc) | 0x02);  // locally administered, unicast
    // Six pairs of hex digits, five colons and the closing zero make 18.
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
    KeyPtr rootKey = rsaKey(kKeyBits);
    KeyPtr hostKey = rsaKey(kKeyBits);
    KeyPtr deviceKey = rsaKey(kKeyBits);
    using Role = CertOptions::Role;
    // The root comes first because the other two certificates take it as issuer and its key as
    // issuerKey.
    CertPtr root = makeCertificate(
        rootKey.get(), {.commonName = "Root Certification Authority", .role = Role::ca});
    CertPtr host = makeCertificate(hostKey.get(), {.commonName = "Host",
                                                   .issuer = root.get(),
                                                   .issuerKey = rootKey.get(),
                                                   .role = Role::leaf});
    CertPtr device = makeCertificate(deviceKey.get(), {.commonName = "Device",
                                                       .issuer = root.get(),
                                                       .issuerKey = rootKey.get(),
                                                       .role = Role::leaf});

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
