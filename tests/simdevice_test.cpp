// The simulated phone's device services as libimobiledevice meets them, spoken to by a small
// client of our own: the pair record and BUID from usbmuxd, lockdownd in plain and inside its
// TLS session, a service start that leads to house_arrest, the refusals each knob causes,
// streams that lie about their lengths, and the cable pulled under open sessions.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "Admin.h"
#include "Lockdown.h"
#include "Phone.h"
#include "support.h"
#include "usbmux/Plist.h"
#include "usbmux/UsbmuxProtocol.h"

using namespace vantry;
using namespace vantry::sim;
using namespace std::chrono_literals;
using vantry::testing::eventually;
using vantry::testing::TempDir;

namespace {

// The comma calls testHome() for its effect during static initialisation, before a test body runs;
// the constant itself carries no information.
const bool kHomeSet = (vantry::testing::testHome(), true);

constexpr const char* kSerial = "00008110-00TESTSERIAL01";

// An absent key reads as empty text, so comparing "Error" with "" is how the tests check for
// success.
std::string str(plist_t dict, const char* key) {
    return plistText(plist_dict_get_item(dict, key)).value_or("");
}

// The bytes are copied out because the pointer leads into the node; the result may outlive the
// dictionary. A missing key or another node type gives empty text.
std::string data(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_DATA) return "";
    uint64_t n = 0;
    const char* p = plist_get_data_ptr(node, &n);
    return std::string(p, n);
}

// A dictionary of string values.
PlistPtr dict(std::initializer_list<std::pair<const char*, std::string>> items) {
    PlistPtr d(plist_new_dict());
    // The dictionary takes over each new node, so freeing it frees them all. Values pass through
    // c_str() and would end at a NUL.
    for (const auto& [k, v] : items) plist_dict_set_item(d.get(), k, plist_new_string(v.c_str()));
    return d;
}

std::string be32(uint32_t n) {
    // Built from a list of four characters, so zero bytes are kept: 100 becomes 00 00 00 64.
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

bool isUpperUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The dashes of the 8-4-4-4-12 form. All other places must be digits or capital A to F, so
        // a lower-case UUID is refused.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Reads until the peer closes; false when it does not within the limit (or we gave up).
bool closes(Conn& c) {
    try {
        // Data sent before the close is read and dropped; only the end of the stream matters.
        while (c.get(1 << 16, 1, 10s)) {
        }
        return !c.cancelled();
    } catch (const Fail&) {
        // An error while reading counts as an end too, unless we cancelled the connection
        // ourselves.
        return !c.cancelled();
    }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr certFrom(const std::string& pemText) {
    // The buffer reads straight from pemText without copying, which is fine as both live to the
    // end of the call. Text that holds no certificate gives an empty pointer, which callers have
    // to check.
    std::unique_ptr<BIO, decltype(&BIO_free)> b(
        BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
}

KeyPtr keyFrom(const std::string& pemText) {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(
        BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
    return KeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

std::string der(X509* cert) {
    unsigned char* p = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, hence OPENSSL_free
    // below. A negative length means failure and gives empty text.
    int n = i2d_X509(cert, &p);
    std::string out(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(p);
    return out;
}

// A TLS client over an open Conn, as libimobiledevice makes one: it presents the given
// certificate and accepts whatever the server shows. Memory buffers let the stream go on in
// plain after close().
class TlsOver {
  public:
    TlsOver(Conn& c, const std::string& certPem, const std::string& keyPem) : conn_(c) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        auto cert = certFrom(certPem);
        auto key = keyFrom(keyPem);
        // A certificate or key that did not parse is caught here, before OpenSSL would be handed a
        // null pointer.
        if (!ctx_ || !cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1)
            throw Fail("test tls: bad certificate");
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // The SSL object takes over both buffers and frees them with itself; in_ and out_ stay
        // usable here but must not be freed.
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_connect_state(ssl_.get());
    }

    bool handshake() {
        for (;;) {
            int rc = SSL_do_handshake(ssl_.get());
            // The error is fetched before push() so that no other call comes between it and the
            // handshake step it describes.
            int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
            // Needed on success as well: the client's last handshake messages are still in the
            // buffer when the call reports that it is done, and the server waits for them.
            push();
            // Under TLS 1.3 a refused client certificate is only told at the next read.
            if (err == SSL_ERROR_NONE) return true;
            if (err != SSL_ERROR_WANT_READ || !pull()) {
                // OpenSSL keeps its error queue per thread, so an entry left behind could mislead
                // a later SSL_get_error on another connection.
                ERR_clear_error();
                return false;
            }
        }
    }

    std::string serverCertificate() {
        // This call hands out a reference of its own, which the smart pointer releases.
        X509Ptr cert(SSL_get1_peer_certificate(ssl_.get()), X509_free);
        return cert ? der(cert.get()) : "";
    }

    void write(std::string_view bytes) {
        // ASSERT_EQ returns from the function on failure, which is why this one returns nothing. A
        // memory buffer grows as needed, so the whole text goes in with one call.
        ASSERT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
        push();
    }

    // Returns as soon as some plaintext is there, so the result can be shorter than max. A
    // close_notify, an error and the end of the stream all give nullopt.
    std::optional<std::string> read(size_t max) {
        std::string buf(max, '\0');
        for (;;) {
            int rc = SSL_read(ssl_.get(), buf.data(), static_cast<int>(max));
            if (rc > 0) {
                buf.resize(static_cast<size_t>(rc));
                return buf;
            }
            int err = SSL_get_error(ssl_.get(), rc);
            // Reading can produce output too, such as an alert, and the peer sees it only if it is
            // sent on.
            push();
            if (err != SSL_ERROR_WANT_READ || !pull()) {
                ERR_clear_error();
                return std::nullopt;
            }
        }
    }

    // Our close_notify, one way, as libimobiledevice ends a session.
    void close() {
        // Called once, this only sends our alert and does not wait for the peer's.
        SSL_shutdown(ssl_.get());
        push();
    }

  private:
    void push() {
        char buf[16384];
        int n;
        // Moves whatever OpenSSL has queued to the connection. An empty memory buffer returns no
        // positive count, which ends the loop; the chunk size need not match the TLS records.
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0)
            conn_.put(std::string_view(buf, static_cast<size_t>(n)), 10s);
    }
    bool pull() {
        // Waits for at least one byte, since it is called only when OpenSSL cannot go on without
        // input. False means that the stream ended.
        auto bytes = conn_.get(16384, 1, 10s);
        return bytes && BIO_write(in_, bytes->data(), static_cast<int>(bytes->size())) > 0;
    }

    // Deleter types rather than function pointers let both smart pointers start out empty and be
    // filled in the constructor body.
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    Conn& conn_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    // Encrypted bytes from the peer go into in_, and those for the peer come out of out_; both
    // belong to ssl_.
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// lockdownd's and house_arrest's framing, in plain or through a TlsOver.
class ServiceClient {
  public:
    explicit ServiceClient(std::shared_ptr<Conn> c) : conn(std::move(c)) {}

    void send(plist_t message) { sendRaw(serviceFrame(plistXml(message))); }
    void sendRaw(const std::string& bytes) {
        // Whether tls is set decides for each message, so a test switches between plain and TLS in
        // mid-stream just by setting or resetting it.
        if (tls)
            tls->write(bytes);
        else
            conn->put(bytes, 10s);
    }

    // The next message; nullptr when the stream ends first.
    PlistPtr receive() {
        auto head = read(4);
        if (!head) return nullptr;
        // Read as unsigned, or a byte of 0x80 and above would spread its sign over the higher
        // bits. The length is big-endian and leaves out these four bytes: 00 00 01 2c announces
        // 300.
        auto h = reinterpret_cast<const unsigned char*>(head->data());
        uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        auto body = read(n);
        if (!body) return nullptr;
        plist_t parsed = nullptr;
        // Takes XML and binary alike. A body that does not parse leaves the pointer null, so
        // nullptr can also mean a broken message.
        plist_from_memory(body->data(), static_cast<uint32_t>(body->size()), &parsed);
        return PlistPtr(parsed);
    }

    PlistPtr ask(const PlistPtr& request) {
        send(request.get());
        return receive();
    }

    // Declared before tls and so destroyed after it, as TlsOver only refers to this connection. It
    // refers to the Conn and not to this client, so the client can still be moved.
    std::shared_ptr<Conn> conn;
    std::unique_ptr<TlsOver> tls;

  private:
    std::optional<std::string> read(size_t n) {
        std::string out;
        while (out.size() < n) {
            // Never asks for more than is missing: bytes beyond the message may belong to the next
            // one, or to a TLS handshake that has to read them itself.
            auto piece = tls ? tls->read(n - out.size()) : conn->get(n - out.size(), 1, 10s);
            if (!piece) return std::nullopt;
            out += *piece;
        }
        return out;
    }
};

// A whole phone with its usbmuxd socket, spoken to as libimobiledevice does.
class SimDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd.sock";
        o.folder = dir / "app";
        o.serial = kSerial;
        o.password = "pw";
        o.name = "Test Phone";
        phone = std::make_unique<Phone>(o);
        auto record = readPairRecord();
        ASSERT_TRUE(record);
        // Kept from the first record because later steps need them when no record is given out, as
        // with trust off.
        hostId = str(record.get(), "HostID");
        buid = str(record.get(), "SystemBUID");
        rootCert = data(record.get(), "RootCertificate");
        rootKey = data(record.get(), "RootPrivateKey");
    }

    std::string admin(const std::string& line) {
        // A line that does not parse yields another alternative and makes std::get throw, so a
        // mistyped command fails the test instead of passing unnoticed.
        return phone->run(std::get<Command>(parseCommand(line)));
    }

    // Finds a word of the form key=value: with "tunnels=0" in the status, "tunnels" gives "0". The
    // match is at the start of the word, and an unknown key gives empty text.
    std::string statusValue(const std::string& key) {
        std::istringstream words(phone->status());
        std::string w;
        while (words >> w)
            if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
        return "";
    }

    // One usbmuxd request on a fresh connection; the reply, with the connection left open.
    std::pair<std::shared_ptr<Conn>, PlistPtr> mux(const PlistPtr& request) {
        // Each request gets a connection of its own because some change what it is for: after
        // Connect it carries the tunnel, after Listen the events.
        auto c = Conn::unixSocket(dir / "usbmuxd.sock");
        c->open(5s);
        c->put(usbmux::frame(plistXml(request.get())), 5s);
        return {c, readMuxFrame(*c)};
    }

    static PlistPtr readMuxFrame(Conn& c) {
        std::string bytes;
        // Header and body are read to their exact sizes, so that what follows stays in the stream:
        // the next event for a listener, or the service's bytes after a Connect.
        while (bytes.size() < usbmux::kHeaderSize) {
            auto b = c.get(usbmux::kHeaderSize - bytes.size(), 1, 10s);
            if (!b) return nullptr;
            bytes += *b;
        }
        // This length includes the header, which is why the header's size is taken off again for
        // the parser.
        size_t length = usbmux::parseHeader(bytes).length;
        while (bytes.size() < length) {
            auto b = c.get(length - bytes.size(), 1, 10s);
            if (!b) return nullptr;
            bytes += *b;
        }
        plist_t parsed = nullptr;
        plist_from_memory(bytes.data() + usbmux::kHeaderSize,
                          static_cast<uint32_t>(length - usbmux::kHeaderSize), &parsed);
        return PlistPtr(parsed);
    }

    PlistPtr readPairRecord() {
        auto [c, reply] = mux(dict({{"MessageType", "ReadPairRecord"}, {"PairRecordID", kSerial}}));
        // The record is a property list of its own, packed as data inside the reply, so it is
        // parsed a second time. A refusal carries no such data and ends in nullptr.
        std::string record = reply ? data(reply.get(), "PairRecordData") : "";
        if (record.empty()) return nullptr;
        plist_t parsed = nullptr;
        plist_from_memory(record.data(), static_cast<uint32_t>(record.size()), &parsed);
        return PlistPtr(parsed);
    }

    // A stream to the phone's port, or nullptr when usbmuxd refuses it.
    std::shared_ptr<Conn> tunnel(uint16_t port) {
        PlistPtr request = dict({{"MessageType", "Connect"}});
        // Looked up for each tunnel, since plugging in again changes the id. The status must name
        // one even while unplugged, because std::stoull throws on empty text.
        plist_dict_set_item(request.get(), "DeviceID",
                            plist_new_uint(std::stoull(statusValue("deviceid"))));
        // usbmuxd expects the port in network byte order: on a little-endian host 62078, which is
        // 0xF27E, goes out as 0x7EF2, or 32498.
        plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(usbmux::swapPort(port)));
        auto [c, reply] = mux(request);
        // Only the number 0 means connected; a reply without a number counts as a refusal too.
        if (!reply || plistUint(plist_dict_get_item(reply.get(), "Number")) != 0u) return nullptr;
        return c;
    }

    ServiceClient lockdown() {
        auto c = tunnel(kLockdownPort);
        if (!c) throw Fail("no lockdownd");
        return ServiceClient(c);
    }

    static PlistPtr request(const std::string& kind,
                            std::initializer_list<std::pair<const char*, std::string>> more = {}) {
        PlistPtr d = dict(more);
        plist_dict_set_item(d.get(), "Label", plist_new_string("simdevice_test"));
        plist_dict_set_item(d.get(), "Request", plist_new_string(kind.c_str()));
        return d;
    }

    // StartSession with our HostID; the answer, and the session's TLS running when it says so.
    PlistPtr startSession(ServiceClient& ld, const std::string& host) {
        auto answer = ld.ask(request("StartSession", {{"HostID", host}, {"SystemBUID", buid}}));
        // Only the key's presence is looked at. A refusal lacks it, so the answer comes back with
        // its Error and the client stays plain.
        if (answer && plist_dict_get_item(answer.get(), "EnableSessionSSL")) {
            // The client shows the pair record's root certificate, not the host one. If the
            // handshake then fails, nullptr is returned but tls stays set.
            ld.tls = std::make_unique<TlsOver>(*ld.conn, rootCert, rootKey);
            if (!ld.tls->handshake()) return nullptr;
        }
        return answer;
    }

    // house_arrest on the port a StartService gave; its answer to the command.
    PlistPtr vend(uint16_t port, const std::string& command, const std::string& id) {
        // Uses up the port, which takes a single connection. The tunnel goes at the end of the
        // call, while the parsed answer lives on.
        auto c = tunnel(port);
        if (!c) return nullptr;
        ServiceClient ha(c);
        return ha.ask(dict({{"Command", command}, {"Identifier", id}}));
    }

    // Declared before the phone so that it is destroyed after it: the socket and the app folder
    // lie in here.
    TempDir dir{"simdevice"};
    std::unique_ptr<Phone> phone;
    std::string hostId, buid, rootCert, rootKey;
};

TEST_F(SimDevice, PairRecordIsARealPairingAndFollowsTrust) {
    auto record = readPairRecord();
    ASSERT_TRUE(record);
    auto root = certFrom(data(record.get(), "RootCertificate"));
    auto host = certFrom(data(record.get(), "HostCertificate"));
    auto device = certFrom(data(record.get(), "DeviceCertificate"));
    auto hostKey = keyFrom(data(record.get(), "HostPrivateKey"));
    auto rootKeyParsed = keyFrom(data(record.get(), "RootPrivateKey"));
    ASSERT_TRUE(root && host && device && hostKey && rootKeyParsed);

    // The root signed both certificates, and each key belongs to its certificate.
    EVP_PKEY* rootPub = X509_get0_pubkey(root.get());
    // The root is self-signed, so its own public key verifies it as well as the other two.
    // X509_verify checks the signature alone, not dates or issuer names.
    EXPECT_EQ(X509_verify(root.get(), rootPub), 1);
    EXPECT_EQ(X509_verify(host.get(), rootPub), 1);
    EXPECT_EQ(X509_verify(device.get(), rootPub), 1);
    EXPECT_EQ(X509_check_private_key(host.get(), hostKey.get()), 1);
    EXPECT_EQ(X509_check_private_key(root.get(), rootKeyParsed.get()), 1);
    for (X509* c : {root.get(), host.get(), device.get()}) {
        EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(c)), 2048);
    }
    // A result of 1 marks a certificate authority and 0 an end certificate, so the host
    // certificate could not be used to sign further ones.
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    EXPECT_EQ(X509_check_ca(host.get()), 0);
    EXPECT_NE(der(host.get()), der(device.get()));

    EXPECT_TRUE(isUpperUuid(str(record.get(), "HostID"))) << str(record.get(), "HostID");
    EXPECT_TRUE(isUpperUuid(str(record.get(), "SystemBUID"))) << str(record.get(), "SystemBUID");
    EXPECT_NE(str(record.get(), "HostID"), str(record.get(), "SystemBUID"));
    EXPECT_FALSE(str(record.get(), "WiFiMACAddress").empty());
    // The device's private key must stay with the phone; the computer's record holds only the
    // certificate.
    EXPECT_EQ(record.get() ? plist_dict_get_item(record.get(), "DevicePrivateKey") : nullptr,
              nullptr);

    auto buidOf = [&] {
        auto [c, reply] = mux(dict({{"MessageType", "ReadBUID"}}));
        return reply ? str(reply.get(), "BUID") : "";
    };
    EXPECT_EQ(buidOf(), buid);

    // No record while untrusted; the computer's BUID stays.
    EXPECT_EQ(admin("trust off"), "ok");
    EXPECT_EQ(readPairRecord(), nullptr);
    EXPECT_EQ(buidOf(), buid);
    EXPECT_EQ(admin("trust on"), "ok");
    auto again = readPairRecord();
    ASSERT_TRUE(again);
    // Trust coming back restores the same pairing and does not make a new one, so a client that
    // remembered its HostID can go on using it.
    EXPECT_EQ(str(again.get(), "HostID"), hostId);
}

// One connection goes through the whole sequence: plain questions, TLS session, service start,
// session stop, plain again and goodbye. The order counts, as the phone's answers depend on the
// state it is in.
TEST_F(SimDevice, SessionSwitchesToTlsStartsHouseArrestAndEndsInPlain) {
    auto ld = lockdown();
    auto type = ld.ask(request("QueryType"));
    ASSERT_TRUE(type);
    EXPECT_EQ(str(type.get(), "Request"), "QueryType");
    EXPECT_EQ(str(type.get(), "Type"), "com.apple.mobile.lockdown");

    // Binary property lists are read as well as XML.
    {
        char* bin = nullptr;
        uint32_t n = 0;
        auto q = request("GetValue", {{"Key", "ProductVersion"}});
        plist_to_bin(q.get(), &bin, &n);
        // The length is passed on because a binary property list contains NUL bytes. The buffer is
        // libplist's and goes back through its own free function.
        ld.sendRaw(serviceFrame(std::string(bin, n)));
        plist_to_bin_free(bin);
        auto v = ld.receive();
        ASSERT_TRUE(v);
        EXPECT_EQ(str(v.get(), "Value"), "17.5");
    }
    auto all = ld.ask(request("GetValue"));
    ASSERT_TRUE(all);
    // Without a Key the phone answers with all its values in one dictionary. This pointer belongs
    // to the answer and is good only as long as that lives.
    plist_t values = plist_dict_get_item(all.get(), "Value");
    ASSERT_TRUE(values);
    EXPECT_EQ(str(values, "UniqueDeviceID"), kSerial);
    EXPECT_EQ(str(values, "DeviceName"), "Test Phone");
    EXPECT_EQ(str(values, "DeviceClass"), "iPhone");
    // An unknown key gets an error answer, and the connection carries on with the session start
    // that follows.
    auto missing = ld.ask(request("GetValue", {{"Key", "NoSuchValue"}}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(str(missing.get(), "Error"), "MissingValue");
    EXPECT_EQ(str(missing.get(), "Request"), "GetValue");

    auto session = startSession(ld, hostId);
    ASSERT_TRUE(session);
    ASSERT_TRUE(ld.tls);
    std::string sessionId = str(session.get(), "SessionID");
    EXPECT_TRUE(isUpperUuid(sessionId));
    // The phone presents its own certificate from the pair record.
    EXPECT_EQ(ld.tls->serverCertificate(),
              der(certFrom(data(readPairRecord().get(), "DeviceCertificate")).get()));

    auto name = ld.ask(request("GetValue", {{"Key", "DeviceName"}}));
    ASSERT_TRUE(name);
    EXPECT_EQ(str(name.get(), "Value"), "Test Phone");

    auto started = ld.ask(request("StartService", {{"Service", kHouseArrestService}}));
    ASSERT_TRUE(started);
    EXPECT_EQ(str(started.get(), "Error"), "");
    EXPECT_EQ(str(started.get(), "Service"), kHouseArrestService);
    auto port = plistUint(plist_dict_get_item(started.get(), "Port"));
    ASSERT_TRUE(port);
    plist_t ssl = plist_dict_get_item(started.get(), "EnableServiceSSL");
    ASSERT_TRUE(ssl && plist_get_node_type(ssl) == PLIST_BOOLEAN);
    // Starts at 1 so that the check fails if the call below writes nothing. Zero tells the client
    // to speak plain on the new port, as vend() does.
    uint8_t sslOn = 1;
    plist_get_bool_val(ssl, &sslOn);
    EXPECT_EQ(sslOn, 0);

    auto vended = vend(static_cast<uint16_t>(*port), "VendDocuments", kAppIdentifier);
    ASSERT_TRUE(vended);
    EXPECT_EQ(str(vended.get(), "Status"), "Complete");
    EXPECT_EQ(str(vended.get(), "Error"), "");
    // A started service's port takes one connection.
    EXPECT_EQ(tunnel(static_cast<uint16_t>(*port)), nullptr);
    // Ports no service start handed out lead nowhere.
    EXPECT_EQ(tunnel(static_cast<uint16_t>(*port + 7)), nullptr);

    // StopSession inside TLS, then the client's close_notify, then plain again.
    auto stopped = ld.ask(request("StopSession", {{"SessionID", sessionId}}));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(str(stopped.get(), "Error"), "");
    // The stop's answer had to be read inside TLS first. Now the phone is told that TLS ends, and
    // only then is the client switched, so the next request goes out plain on the same connection.
    ld.tls->close();
    ld.tls.reset();
    auto plain = ld.ask(request("GetValue", {{"Key", "ProductType"}}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(str(plain.get(), "Value").empty());
    // The same request that worked inside the session is refused once the session has ended.
    auto outside = ld.ask(request("StartService", {{"Service", kHouseArrestService}}));
    ASSERT_TRUE(outside);
    EXPECT_EQ(str(outside.get(), "Error"), "SessionInactive");

    auto bye = ld.ask(request("Goodbye"));
    ASSERT_TRUE(bye);
    EXPECT_EQ(str(bye.get(), "Request"), "Goodbye");
    // Goodbye is answered first, and only then does the phone close the connection.
    EXPECT_TRUE(closes(*ld.conn));
}

TEST_F(SimDevice, SessionNeedsThePairedCertificate) {
    TempDir keys("stranger");
    auto made = makeSelfSigned(keys.str(), "stranger");
    auto slurp = [](const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    struct Case {
        const char* name;
        std::string cert, key;
        bool accepted;
    };
    const Case cases[] = {
        {"the pair record's root", rootCert, rootKey, true},
        {"a stranger's certificate", slurp(made.certPath), slurp(made.keyPath), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ld = lockdown();
        auto answer = ld.ask(request("StartSession", {{"HostID", hostId}, {"SystemBUID", buid}}));
        ASSERT_TRUE(answer);
        // Set up by hand because startSession() always shows the paired root; here the certificate
        // changes with the case.
        ld.tls = std::make_unique<TlsOver>(*ld.conn, k.cert, k.key);
        bool shook = ld.tls->handshake();
        // A finished handshake proves nothing yet under TLS 1.3, so the certificate counts as
        // accepted only when a request gets an answer. A refusal at either point leaves reply
        // empty.
        auto reply = shook ? ld.ask(request("GetValue", {{"Key", "DeviceName"}})) : nullptr;
        EXPECT_EQ(reply != nullptr, k.accepted);
    }
}

TEST_F(SimDevice, RefusalsFollowTheKnobs) {
    // The order matters: the test compares steps with <= and >=, so a new step has to go where
    // those comparisons still hold.
    enum class Step { validatePair, pair, session, service, vend };
    struct Case {
        const char* name;
        std::vector<std::string> knobs;  // admin commands before the step
        Step step;
        std::string detail;  // HostID, service name or identifier; empty: the right one
        std::string error;   // expected Error; empty: success
    };
    const Case cases[] = {
        {"validate, trusted", {}, Step::validatePair, "", ""},
        {"validate, untrusted", {"trust off"}, Step::validatePair, "", "InvalidHostID"},
        {"validate, another host", {}, Step::validatePair, "0000-OTHER", "InvalidHostID"},
        {"pair, trusted", {}, Step::pair, "", ""},
        {"pair, untrusted", {"trust off"}, Step::pair, "", "PairingDialogResponsePending"},
        {"session, untrusted", {"trust off"}, Step::session, "", "InvalidHostID"},
        {"session, another host", {}, Step::session, "0000-OTHER", "InvalidHostID"},
        {"session, locked", {"lock on"}, Step::session, "", "PasswordProtected"},
        {"service, file sharing off", {"afc off"}, Step::service, "", "ServiceProhibited"},
        {"service, another one", {}, Step::service, "com.apple.afc", "InvalidService"},
        {"vend, denied", {"vend deny"}, Step::vend, "", "InstallationLookupFailed"},
        {"vend, another app", {}, Step::vend, "com.example.other", "ApplicationLookupFailed"},
        {"vend, container", {}, Step::vend, "VendContainer", ""},
        {"vend, unknown command", {}, Step::vend, "Reboot", "UnknownCommand"},
    };
    // Puts back all the knobs the cases touch, whichever of them was set. A case that uses a new
    // knob needs its line here, or it changes the cases after it.
    const std::vector<std::string> restore = {"trust on", "lock off", "afc on", "vend allow"};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto& line : k.knobs) ASSERT_EQ(admin(line), "ok");
        auto ld = lockdown();
        // Only the first three steps take detail as a HostID; service and vend need a working
        // session first and so use the real one.
        std::string host = k.detail.empty() || k.step >= Step::service ? hostId : k.detail;
        PlistPtr answer;
        if (k.step <= Step::pair) {
            PlistPtr r = request(k.step == Step::pair ? "Pair" : "ValidatePair");
            // The outer dictionary takes over the inner one, so release() gives up ours; otherwise
            // it would be freed twice.
            plist_dict_set_item(r.get(), "PairRecord", dict({{"HostID", host}}).release());
            answer = ld.ask(r);
        } else {
            answer = startSession(ld, host);
            if (k.step >= Step::service) {
                ASSERT_TRUE(answer);
                ASSERT_EQ(str(answer.get(), "Error"), "");
                std::string service =
                    k.step == Step::service && !k.detail.empty() ? k.detail : kHouseArrestService;
                answer = ld.ask(request("StartService", {{"Service", service}}));
            }
            if (k.step == Step::vend) {
                ASSERT_TRUE(answer);
                auto port = plistUint(plist_dict_get_item(answer.get(), "Port"));
                ASSERT_TRUE(port);
                // For a vend, detail is either a command or an app: "Reboot" is sent with the
                // right identifier, while "com.example.other" goes as the identifier of a
                // VendDocuments.
                bool command = k.detail == "VendContainer" || k.detail == "Reboot";
                answer = vend(static_cast<uint16_t>(*port), command ? k.detail : "VendDocuments",
                              command || k.detail.empty() ? kAppIdentifier : k.detail);
            }
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(str(answer.get(), "Error"), k.error);
        if (k.step == Step::vend && k.error.empty()) {
            EXPECT_EQ(str(answer.get(), "Status"), "Complete");
        }
        if (k.step == Step::session && !k.error.empty()) {
            EXPECT_EQ(ld.tls, nullptr);  // a refused session stays plain
        }
        for (const auto& line : restore) ASSERT_EQ(admin(line), "ok");
    }
}

TEST_F(SimDevice, GarbageAndLyingLengthsEndOnlyThatConnection) {
    // A valid property list that is no dictionary, to tell this refusal apart from that of
    // unreadable bytes.
    PlistPtr array(plist_new_array());
    struct Case {
        const char* name;
        std::string bytes;
        bool inSession = false;  // sent where the TLS handshake belongs
        // For the message that promises 100 bytes and brings 10: closing our sending side shows
        // the phone that the rest will not come.
        bool halfClose = false;
    };
    const Case cases[] = {
        {"length of 4 GiB", be32(0xffffffffu) + "junk"},
        {"length past the cap", be32(kMaxServiceMessage + 1) + "junk"},
        {"zero length", be32(0)},
        {"shorter than its length", be32(100) + "<?xml vers", false, true},
        {"not a property list", serviceFrame("hello, phone")},
        {"not a dictionary", serviceFrame(plistXml(array.get()))},
        {"junk for a handshake", std::string(64, 'x'), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ld = lockdown();
        if (k.inSession) {
            auto answer =
                ld.ask(request("StartSession", {{"HostID", hostId}, {"SystemBUID", buid}}));
            ASSERT_TRUE(answer);
        }
        // Written to the connection itself, past the framing. In the session case tls was never
        // set, so the bytes arrive where the phone expects a handshake.
        ld.conn->put(k.bytes, 5s);
        if (k.halfClose) ::shutdown(ld.conn->fd(), SHUT_WR);
        EXPECT_TRUE(closes(*ld.conn));

        // A new connection must work as before, so the damage stayed with the one that caused it.
        auto fresh = lockdown();
        auto type = fresh.ask(request("QueryType"));
        ASSERT_TRUE(type);
        EXPECT_EQ(str(type.get(), "Type"), "com.apple.mobile.lockdown");
    }
    // Answers without a request word, never a crash.
    auto ld = lockdown();
    // The request has no Request key at all. It gets an error answer, and the same connection then
    // serves the next question.
    auto odd = ld.ask(dict({{"Whatever", "x"}}));
    ASSERT_TRUE(odd);
    EXPECT_FALSE(str(odd.get(), "Error").empty());
    auto unknown = ld.ask(request("EnterRecovery"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(str(unknown.get(), "Request"), "EnterRecovery");
    EXPECT_FALSE(str(unknown.get(), "Error").empty());
}

TEST_F(SimDevice, UnplugDropsSessionsAndTellsListeners) {
    auto [listener, ok] = mux(dict({{"MessageType", "Listen"}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(plistUint(plist_dict_get_item(ok.get(), "Number")), 0u);
    // A new listener is told about a phone that is already plugged in, right behind the reply and
    // on the same connection.
    auto attached = readMuxFrame(*listener);
    ASSERT_TRUE(attached);
    EXPECT_EQ(str(attached.get(), "MessageType"), "Attached");
    uint64_t firstId = plistUint(plist_dict_get_item(attached.get(), "DeviceID")).value_or(0);

    // One plain and one encrypted connection are opened before the cable is pulled, since both
    // kinds have to end.
    auto plain = lockdown();
    ASSERT_TRUE(plain.ask(request("QueryType")));
    auto secure = lockdown();
    auto session = startSession(secure, hostId);
    ASSERT_TRUE(session && secure.tls);

    EXPECT_EQ(admin("unplug"), "ok");
    EXPECT_TRUE(closes(*plain.conn));
    // The session is dropped: a clean end or a reset, whichever the timing gives.
    EXPECT_TRUE([&] {
        try {
            // Only a message that still arrives counts as a failure here.
            return secure.receive() == nullptr;
        } catch (const std::exception&) {
            return true;
        }
    }());
    auto detached = readMuxFrame(*listener);
    ASSERT_TRUE(detached);
    EXPECT_EQ(str(detached.get(), "MessageType"), "Detached");
    EXPECT_EQ(plistUint(plist_dict_get_item(detached.get(), "DeviceID")), firstId);
    // The phone may count its tunnels down a little after the client sees the close, so this waits
    // for the number.
    EXPECT_TRUE(eventually([&] { return statusValue("tunnels") == "0"; }));
    EXPECT_EQ(tunnel(kLockdownPort), nullptr);

    EXPECT_EQ(admin("plug"), "ok");
    auto back = readMuxFrame(*listener);
    ASSERT_TRUE(back);
    EXPECT_EQ(str(back.get(), "MessageType"), "Attached");
    // A phone that comes back has a new id, so a client cannot go on with the one it noted before.
    EXPECT_NE(plistUint(plist_dict_get_item(back.get(), "DeviceID")), firstId);
    auto again = lockdown();
    // The pairing outlasts the cable: the HostID read at the start still opens a session.
    auto resumed = startSession(again, hostId);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(str(resumed.get(), "Error"), "");
}

TEST_F(SimDevice, StatusAndDescriptionNameTheDeviceServices) {
    // The starting values come first, so the checks after the commands show that each knob really
    // changed.
    EXPECT_EQ(statusValue("afc"), "on");
    EXPECT_EQ(statusValue("lock"), "off");
    EXPECT_EQ(statusValue("vend"), "allow");
    EXPECT_EQ(admin("afc off"), "ok");
    EXPECT_EQ(admin("lock on"), "ok");
    EXPECT_EQ(admin("vend deny"), "ok");
    EXPECT_EQ(statusValue("afc"), "off");
    EXPECT_EQ(statusValue("lock"), "on");
    EXPECT_EQ(statusValue("vend"), "deny");
    EXPECT_NE(statusValue("lockdownport"), "0");

    bool named = false;
    // Both texts must stand in the same line of the description; finding them in two separate
    // lines is not enough.
    for (const auto& line : phone->describe())
        named |= line.find("62078") != std::string::npos &&
                 line.find(kAppIdentifier) != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
