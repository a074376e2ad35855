#include "Lockdown.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "AfcService.h"
#include "MuxServer.h"
#include "Server.h"
#include "base/Log.h"
#include "base/Text.h"
#include "usbmux/Plist.h"

namespace vantry::sim {
namespace {

constexpr Seconds kRequestWait{60};   // for the next request to begin
constexpr Seconds kMessageLimit{10};  // for the rest of a message once it has begun
constexpr Seconds kHandshakeLimit{10};
constexpr Seconds kAnswerLimit{10};
constexpr size_t kTlsRead = 16 << 10;  // one TLS record at most

constexpr const char* kLockdownType = "com.apple.mobile.lockdown";

Clock::time_point after(Seconds s) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(s);
}

Seconds left(Clock::time_point deadline) {
    return std::max(Seconds(deadline - Clock::now()), Seconds(0));
}

uint32_t readBe32(std::string_view b) {
    auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A dictionary from a message body in either property-list form; nullptr otherwise.
PlistPtr parseDict(const std::string& body) {
    plist_t parsed = nullptr;
    plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &parsed);
    PlistPtr dict(parsed);
    if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return nullptr;
    return dict;
}

std::string text(plist_t dict, const char* key) {
    return plistText(plist_dict_get_item(dict, key)).value_or("");
}

void setText(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// A TLS server session over an already open stream, driven through memory buffers so that
// the stream can carry plain messages before it and again after the peer ends it.
class TlsLayer {
  public:
    TlsLayer(SSL_CTX* ctx, Conn& conn) : conn_(conn), ssl_(SSL_new(ctx)) {
        if (!ssl_) throw Fail("tls: no session");
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        if (!in_ || !out_) {
            BIO_free(in_);
            BIO_free(out_);
            throw Fail("tls: no buffers");
        }
        SSL_set_bio(ssl_.get(), in_, out_);  // the session owns both from here
        SSL_set_accept_state(ssl_.get());
    }

    // False when the peer gave up or sent something that is not a handshake we accept.
    bool handshake(Clock::time_point deadline) {
        for (;;) {
            ERR_clear_error();
            int rc = SSL_do_handshake(ssl_.get());
            int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
            push(deadline);  // our flight, or the alert that tells the peer why not
            if (err == SSL_ERROR_NONE) return true;
            if (err != SSL_ERROR_WANT_READ || !pull(deadline)) return false;
        }
    }

    // Up to max bytes; nullopt when the peer ended the session (close_notify), the stream
    // ended or broke, or the deadline passed.
    std::optional<std::string> read(size_t max, Clock::time_point deadline) {
        std::string buf(max, '\0');
        for (;;) {
            ERR_clear_error();
            int rc = SSL_read(ssl_.get(), buf.data(), static_cast<int>(max));
            if (rc > 0) {
                buf.resize(static_cast<size_t>(rc));
                return buf;
            }
            int err = SSL_get_error(ssl_.get(), rc);
            push(deadline);
            if (err == SSL_ERROR_ZERO_RETURN) {
                ended_ = true;
                return std::nullopt;
            }
            if (err != SSL_ERROR_WANT_READ || !pull(deadline)) return std::nullopt;
        }
    }

    void write(std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            ERR_clear_error();
            int rc = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
            if (rc <= 0) throw Fail("tls: cannot write");
            bytes.remove_prefix(static_cast<size_t>(rc));
            push(deadline);
        }
    }

    // Whether the peer ended the session with close_notify (rather than dropping the stream).
    bool ended() const { return ended_; }

    // What arrived after the peer's close_notify: plain bytes again. No close_notify goes
    // back: libimobiledevice shuts down one way and would read ours as the length of the
    // next plain answer.
    std::string rest() {
        std::string out(static_cast<size_t>(BIO_ctrl_pending(in_)), '\0');
        if (!out.empty()) BIO_read(in_, out.data(), static_cast<int>(out.size()));
        return out;
    }

  private:
    // Sends whatever the session has written.
    void push(Clock::time_point deadline) {
        char buf[kTlsRead];
        int n;
        while ((n = BIO_read(out_, buf, sizeof buf)) > 0)
            conn_.put(std::string_view(buf, static_cast<size_t>(n)), left(deadline));
    }

    // Feeds the session one piece of the stream. False at its end or the deadline.
    bool pull(Clock::time_point deadline) {
        auto bytes = conn_.get(kTlsRead, 1, left(deadline));
        if (!bytes) return false;
        return BIO_write(in_, bytes->data(), static_cast<int>(bytes->size())) ==
               static_cast<int>(bytes->size());
    }

    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    Conn& conn_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    bool ended_ = false;
};

// One lockdownd connection's stream: plain, or inside the session's TLS.
class Wire {
  public:
    explicit Wire(Conn& conn) : conn_(conn) {}

    // Exactly n bytes, or nullopt when the stream (or the TLS session) ends or the deadline
    // passes first.
    std::optional<std::string> read(size_t n, Clock::time_point deadline) {
        std::string out;
        while (out.size() < n) {
            if (!pending_.empty()) {
                size_t take = std::min(n - out.size(), pending_.size());
                out += pending_.substr(0, take);
                pending_.erase(0, take);
                continue;
            }
            auto piece = tls_ ? tls_->read(std::min(n - out.size(), kTlsRead), deadline)
                              : conn_.get(n - out.size(), 1, left(deadline));
            if (!piece) return std::nullopt;
            out += *piece;
        }
        return out;
    }

    void write(std::string_view bytes) {
        auto deadline = after(kAnswerLimit);
        if (tls_)
            tls_->write(bytes, deadline);
        else
            conn_.put(bytes, left(deadline));
    }

    bool startTls(SSL_CTX* ctx) {
        tls_ = std::make_unique<TlsLayer>(ctx, conn_);
        return tls_->handshake(after(kHandshakeLimit));
    }

    bool inTls() const { return tls_ != nullptr; }

    // After a read found the session ended: back to plain if the peer closed it properly.
    bool leaveTls() {
        if (!tls_ || !tls_->ended()) return false;
        pending_ = tls_->rest();
        tls_.reset();
        return true;
    }

  private:
    Conn& conn_;
    std::string pending_;  // plain bytes that arrived behind the end of the TLS session
    std::unique_ptr<TlsLayer> tls_;
};

// The next message as a dictionary: nullopt when the stream ends, a length is out of bounds,
// the body is not a dictionary or a deadline passes.
std::optional<PlistPtr> readMessage(Wire& wire, Seconds firstByte) {
    auto head = wire.read(4, after(firstByte));
    if (!head) return std::nullopt;
    uint32_t length = readBe32(*head);
    if (length == 0 || length > kMaxServiceMessage) return std::nullopt;
    auto body = wire.read(length, after(kMessageLimit));
    if (!body) return std::nullopt;
    auto dict = parseDict(*body);
    if (!dict) return std::nullopt;
    return dict;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The certificates a paired host may present: the record's root (what libimobiledevice
// sends) or its host certificate.
struct Presentable {
    std::vector<std::string> der;
};

std::string derOf(const std::string& pemText) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) throw Fail("lockdownd: bad certificate in the pair record");
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) throw Fail("lockdownd: bad certificate in the pair record");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// The pairing replaces chain checks: the client must show one of the record's certificates.
int pairedClient(X509_STORE_CTX* store, void* arg) {
    auto* allowed = static_cast<const Presentable*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) return 0;
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    if (n <= 0) return 0;
    std::string shown(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    bool ok = std::find(allowed->der.begin(), allowed->der.end(), shown) != allowed->der.end();
    if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return ok ? 1 : 0;
}

}  // namespace

std::string serviceFrame(std::string_view body) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    out.append(body);
    return out;
}

struct DeviceServices::State {
    MuxServer& mux;
    std::shared_ptr<const PairRecord> record;
    DeviceValues values;
    std::shared_ptr<DeviceKnobs> knobs;
    std::function<std::shared_ptr<AFC>()> container;
    Presentable presentable;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls;
    // house_arrest's places: connections being served, and starts whose connection has not
    // come yet (each counts until its deadline).
    mutable std::mutex placesLock;
    size_t serving = 0;
    std::deque<Clock::time_point> unclaimed;
    size_t refused = 0;
    // Last, so they stop before anything their handlers use goes.
    std::unique_ptr<Server> lockdownd;
    std::unique_ptr<Server> houseArrest;

    explicit State(MuxServer& m) : mux(m) {}

    // A place for a service start; false (counted and logged) when all are taken.
    bool reservePlace();
    size_t placesTaken() const;  // under placesLock

    void makeTls();
    void serveLockdown(Conn& conn);
    // The answer to one request, and whether the connection carries on.
    bool answer(Wire& wire, plist_t request, std::optional<std::string>& session);
    PlistPtr value(const std::string& key) const;
    PlistPtr allValues() const;
    std::shared_ptr<AFC> vend(Conn& conn);
};

void DeviceServices::State::makeTls() {
    tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls) throw Fail("lockdownd: no TLS context");
    SSL_CTX* ctx = tls.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Tickets would be one more message after the handshake for nothing: sessions are never
    // resumed.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    auto load = [](const std::string& pemText, auto read) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), BIO_free);
        return bio ? read(bio.get()) : nullptr;
    };
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        load(record->deviceCertificate,
             [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }),
        X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        load(record->devicePrivateKey,
             [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); }),
        EVP_PKEY_free);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        ERR_clear_error();
        throw Fail("lockdownd: cannot load the device certificate");
    }
    presentable.der = {derOf(record->rootCertificate), derOf(record->hostCertificate)};
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, pairedClient, &presentable);
}

PlistPtr DeviceServices::State::value(const std::string& key) const {
    if (key == "ProductVersion") return PlistPtr(plist_new_string(values.productVersion.c_str()));
    if (key == "DeviceName") return PlistPtr(plist_new_string(values.name.c_str()));
    if (key == "ProductType") return PlistPtr(plist_new_string(values.productType.c_str()));
    if (key == "UniqueDeviceID") return PlistPtr(plist_new_string(values.serial.c_str()));
    if (key == "BuildVersion") return PlistPtr(plist_new_string(values.buildVersion.c_str()));
    if (key == "DeviceClass") return PlistPtr(plist_new_string("iPhone"));
    if (key == "ProductName") return PlistPtr(plist_new_string("iPhone OS"));
    if (key == "ActivationState") return PlistPtr(plist_new_string("Activated"));
    if (key == "PasswordProtected") return PlistPtr(plist_new_bool(knobs->locked.load()));
    if (key == "WiFiAddress") return PlistPtr(plist_new_string(record->wifiMacAddress.c_str()));
    if (key == "DevicePublicKey") {
        const std::string& k = record->devicePublicKey;
        return PlistPtr(plist_new_data(k.data(), k.size()));
    }
    return nullptr;
}

PlistPtr DeviceServices::State::allValues() const {
    PlistPtr all(plist_new_dict());
    for (const char* key : {"ActivationState", "BuildVersion", "DeviceClass", "DeviceName",
                            "DevicePublicKey", "PasswordProtected", "ProductName", "ProductType",
                            "ProductVersion", "UniqueDeviceID", "WiFiAddress"}) {
        plist_dict_set_item(all.get(), key, value(key).release());
    }
    return all;
}

bool DeviceServices::State::answer(Wire& wire, plist_t request,
                                   std::optional<std::string>& session) {
    std::string kind = text(request, "Request");
    PlistPtr out(plist_new_dict());
    setText(out.get(), "Request", kind);
    auto refuse = [&](const char* error) { setText(out.get(), "Error", error); };
    auto send = [&] { wire.write(serviceFrame(plistXml(out.get()))); };
    // The pair record the request carries names the host asking.
    auto askingHost = [&] {
        plist_t pair = plist_dict_get_item(request, "PairRecord");
        return pair && plist_get_node_type(pair) == PLIST_DICT ? text(pair, "HostID")
                                                               : std::string();
    };
    bool paired = knobs->trusted.load();

    if (kind == "QueryType") {
        setText(out.get(), "Type", kLockdownType);
    } else if (kind == "GetValue") {
        std::string key = text(request, "Key");
        bool domain = plist_dict_get_item(request, "Domain") != nullptr;
        PlistPtr v = domain ? nullptr : key.empty() ? allValues() : value(key);
        if (!key.empty()) setText(out.get(), "Key", key);
        if (v)
            plist_dict_set_item(out.get(), "Value", v.release());
        else
            refuse("MissingValue");
    } else if (kind == "ValidatePair") {
        if (!paired || askingHost() != record->hostId) refuse("InvalidHostID");
    } else if (kind == "Pair") {
        // The Trust dialog stays up until the person answers it; a trusted host pairs again.
        if (!paired || askingHost() != record->hostId) refuse("PairingDialogResponsePending");
    } else if (kind == "StartSession") {
        if (session) {
            refuse("SessionActive");
        } else if (!paired || text(request, "HostID") != record->hostId) {
            refuse("InvalidHostID");
        } else if (knobs->locked.load()) {
            refuse("PasswordProtected");
        } else {
            session = randomUuid();
            setText(out.get(), "SessionID", *session);
            plist_dict_set_item(out.get(), "EnableSessionSSL", plist_new_bool(1));
            send();
            // The next bytes are the client's TLS handshake.
            return wire.startTls(tls.get());
        }
    } else if (kind == "StopSession") {
        if (!session || text(request, "SessionID") != *session) {
            refuse("InvalidSessionID");
        } else {
            session.reset();
            // The client ends TLS next; the read that finds its close_notify goes back to plain.
        }
    } else if (kind == "StartService") {
        std::string service = text(request, "Service");
        if (!session || !wire.inTls()) {
            refuse("SessionInactive");
        } else if (service != kHouseArrestService) {
            refuse("InvalidService");
        } else if (!knobs->fileSharing.load()) {
            refuse("ServiceProhibited");
        } else if (!reservePlace()) {
            refuse("ServiceLimit");
        } else {
            uint16_t port = mux.openOnce(houseArrest->port());
            setText(out.get(), "Service", service);
            plist_dict_set_item(out.get(), "Port", plist_new_uint(port));
            plist_dict_set_item(out.get(), "EnableServiceSSL", plist_new_bool(0));
        }
    } else if (kind == "Goodbye") {
        send();
        return false;
    } else {
        refuse(kind.empty() ? "MissingRequest" : "InvalidRequest");
    }
    send();
    return true;
}

size_t DeviceServices::State::placesTaken() const {
    return serving + unclaimed.size();
}

bool DeviceServices::State::reservePlace() {
    {
        std::lock_guard g(placesLock);
        auto now = Clock::now();
        while (!unclaimed.empty() && unclaimed.front() <= now) unclaimed.pop_front();
        if (placesTaken() < kHouseArrestLimit) {
            unclaimed.push_back(now + std::chrono::duration_cast<Clock::duration>(kUnclaimedService));
            return true;
        }
        ++refused;
    }
    log("phone-sim: house_arrest refused: " + std::to_string(kHouseArrestLimit) +
        " services open (ServiceLimit)");
    return false;
}

void DeviceServices::State::serveLockdown(Conn& conn) {
    Wire wire(conn);
    std::optional<std::string> session;
    try {
        for (;;) {
            auto request = readMessage(wire, kRequestWait);
            if (!request) {
                // A client that ends the session properly speaks plain again.
                if (!session && wire.leaveTls()) continue;
                return;
            }
            if (!answer(wire, request->get(), session)) return;
        }
    } catch (const Fail&) {
        // A broken or cancelled stream: the connection ends here.
    }
}

std::shared_ptr<AFC> DeviceServices::State::vend(Conn& conn) {
    try {
        Wire wire(conn);
        auto request = readMessage(wire, kRequestWait);
        if (!request) return nullptr;
        std::string command = text(request->get(), "Command");
        std::string id = text(request->get(), "Identifier");
        PlistPtr out(plist_new_dict());
        std::shared_ptr<AFC> afc;
        if (command != "VendDocuments" && command != "VendContainer") {
            setText(out.get(), "Error", "UnknownCommand");
        } else if (!knobs->vend.load()) {
            setText(out.get(), "Error", "InstallationLookupFailed");
        } else if (id != kAppIdentifier) {
            setText(out.get(), "Error", "ApplicationLookupFailed");
        } else if (!(afc = container())) {
            setText(out.get(), "Error", "InstallationLookupFailed");
        } else {
            setText(out.get(), "Status", "Complete");
        }
        wire.write(serviceFrame(plistXml(out.get())));
        return afc;
    } catch (const Fail&) {
        return nullptr;
    }
}

DeviceServices::DeviceServices(MuxServer& mux, std::shared_ptr<const PairRecord> record,
                               DeviceValues values, std::shared_ptr<DeviceKnobs> knobs,
                               std::function<std::shared_ptr<AFC>()> container)
    : state_(std::make_shared<State>(mux)) {
    State& s = *state_;
    s.record = std::move(record);
    s.values = std::move(values);
    s.knobs = std::move(knobs);
    s.container = std::move(container);
    s.makeTls();
    s.houseArrest = std::make_unique<Server>([&s](std::shared_ptr<Conn> c) {
        // The connection takes over its start's place (the oldest waiting) and gives it back
        // as it ends.
        struct Place {
            State& s;
            explicit Place(State& state) : s(state) {
                std::lock_guard g(s.placesLock);
                if (!s.unclaimed.empty()) s.unclaimed.pop_front();
                ++s.serving;
            }
            ~Place() {
                std::lock_guard g(s.placesLock);
                --s.serving;
            }
            Place(const Place&) = delete;
            Place& operator=(const Place&) = delete;
        } place(s);
        // The same stream carries AFC from here on.
        if (auto afc = s.vend(*c)) {
            try {
                serveAfc(*c, afc);
            } catch (const Fail&) {
            }
        }
    });
    s.lockdownd = std::make_unique<Server>([&s](std::shared_ptr<Conn> c) { s.serveLockdown(*c); });
    s.houseArrest->listenTcp();
    s.lockdownd->listenTcp();
    mux.setPort(kLockdownPort, s.lockdownd->port());
}

DeviceServices::~DeviceServices() {
    state_->mux.setPort(kLockdownPort, std::nullopt);
    state_->lockdownd.reset();
    state_->houseArrest.reset();
}

uint16_t DeviceServices::lockdownPort() const {
    return state_->lockdownd->port();
}

uint16_t DeviceServices::houseArrestPort() const {
    return state_->houseArrest->port();
}

void DeviceServices::dropAll() {
    {
        // Starts whose connection is yet to come went with the tunnels.
        std::lock_guard g(state_->placesLock);
        state_->unclaimed.clear();
    }
    state_->lockdownd->dropAll();
    state_->houseArrest->dropAll();
}

size_t DeviceServices::houseArrestSessions() const {
    std::lock_guard g(state_->placesLock);
    return state_->placesTaken();
}

size_t DeviceServices::houseArrestRefused() const {
    std::lock_guard g(state_->placesLock);
    return state_->refused;
}

void DeviceServices::serveLockdown(Conn& conn) {
    state_->serveLockdown(conn);
}

std::shared_ptr<AFC> DeviceServices::houseArrestVend(Conn& conn) {
    return state_->vend(conn);
}

}  // namespace vantry::sim
