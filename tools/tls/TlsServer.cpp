/*
 * Makes keys and X.509 certificates with OpenSSL and builds the server context that presents them.
 * makeSelfSigned ties the first part together: it creates an EC key, has makeCertificate fill in
 * and sign a certificate, and writes both as PEM files. A TlsServer is then built from such paths,
 * loading the files through serverContext. OpenSSL failures are turned into Fail, and the
 * unique_ptr owners release whatever was made before the throw.
 */
#include "tls/TlsServer.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/Fail.h"
#include "base/Text.h"

namespace vantry {
namespace {

// Any step that fails would leave a certificate that no handshake accepts, or none.
void check(bool ok, const char* step) {
    if (!ok) throw Fail(std::string("tls: cannot ") + step + ": " + sslErrorText("failed"));
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates an extension value refers to; "hash", for one,
    // is computed from the subject's public key, so that key must already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "add an extension");
}

// Loads certPem and keyPem into a new server context.
SSL_CTX* serverContext(const std::string& certPem, const std::string& keyPem) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    if (!ctx) throw Fail("tls: " + sslErrorText("no context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A write may report that just part of the data went out, and a retry may pass the same bytes
    // from a different address. Without the second mode OpenSSL rejects such a retry as a bad
    // write.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes the connection without a close_notify is then seen as an ordinary end of
    // stream and not as a protocol error.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The certificate goes first: OpenSSL compares the key with the certificate already loaded, so
    // a mismatched pair fails here and not in a later handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyPem.c_str(), SSL_FILETYPE_PEM) != 1)
        throw Fail("tls: " + sslErrorText("bad certificate or key"));
    return ctx.release();
}

}  // namespace

KeyPtr ecKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "make a key");
    return key;
}

KeyPtr rsaKey(int bits) {
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
    check(key != nullptr, "make a key");
    return key;
}

CertPtr makeCertificate(EVP_PKEY* key, const CertOptions& options) {
    CertPtr cert(X509_new(), X509_free);
    check(cert != nullptr, "make a certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "set the version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "make a serial number");
    // Clearing the top bit keeps the number within 63 bits: a first byte of 0xff becomes 0x7f, and
    // the encoded integer needs no extra leading zero byte to stay positive.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                   BN_free);
    check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())),
          "set the serial number");
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600),
          "set the validity");
    check(X509_set_pubkey(cert.get(), key) == 1, "set the public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* commonName = reinterpret_cast<const unsigned char*>(options.commonName.c_str());
    check(name && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, commonName, -1, -1, 0) == 1,
          "set the name");
    // A self-signed certificate is its own signer, so its subject name has to be set before it is
    // copied as the issuer name below.
    X509* signer = options.issuer ? options.issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "set the issuer");
    if (options.role != CertOptions::Role::bare) {
        const bool ca = options.role == CertOptions::Role::ca;
        addExtension(cert.get(), signer, NID_basic_constraints,
                     ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        addExtension(
            cert.get(), signer, NID_key_usage,
            ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    // Falls back separately from issuer, so callers must give both or neither; an issuer without
    // its key would put that name on a signature made with the certificate's own key.
    EVP_PKEY* signingKey = options.issuerKey ? options.issuerKey : key;
    // Signing covers all the fields and extensions set above, so it must stay last. X509_sign
    // returns the signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), signingKey, EVP_sha256()) > 0, "sign");
    return cert;
}

SelfSigned makeSelfSigned(const std::string& dir, const std::string& commonName) {
    KeyPtr key = ecKey();
    CertPtr cert = makeCertificate(key.get(), {.commonName = commonName});
    SelfSigned out{dir + "/cert.pem", dir + "/key.pem", certFingerprint(cert.get())};
    check(!out.fingerprint.empty(), "take the fingerprint");
    auto writePem = [](const std::string& path, mode_t mode, auto&& write) {
        // The mode given to open counts only for a new file and is cut by the umask; fchmod also
        // corrects a file left from an earlier run before anything is written to it.
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!fd || ::fchmod(fd.get(), mode) != 0)
            throw Fail("tls: cannot write " + path + ": " + errnoText(errno));
        std::unique_ptr<FILE, decltype(&fclose)> f(fdopen(fd.get(), "w"), fclose);
        if (!f) throw Fail("tls: cannot write " + path + ": " + errnoText(errno));
        fd.release();  // the FILE closes it now
        bool ok = write(f.get());
        // Buffered bytes may reach the disk only at fclose, so a full disk can show up here.
        // release() keeps the unique_ptr from closing the file a second time.
        if (fclose(f.release()) != 0) ok = false;
        if (!ok) throw Fail("tls: cannot write " + path);
    };
    // No cipher or passphrase is passed, so the key is stored unencrypted and can be loaded
    // without a prompt.
    writePem(out.keyPath, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    writePem(out.certPath, 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    return out;
}

TlsServer::TlsServer(const std::string& certPem, const std::string& keyPem)
    : TlsContext(serverContext(certPem, keyPem)) {}

}  // namespace vantry
