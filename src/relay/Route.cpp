/*
 * Chooses the path for one request and dials it. open() tries loopback, the cable, the stored
 * Wi-Fi addresses and last a browsed peer, and returns the first connection that works. The
 * setters and learn() fill one record that open() copies under the lock before dialling without
 * it. Failures leave their mark for later calls: a cable failure time, one time per Wi-Fi entry,
 * and the last good peer, which is dropped once it stops answering.
 */
#include "relay/Route.h"

#include "base/Log.h"
#include "base/Text.h"
#include "http/Http.h"

namespace vantry {

// The constructor is private, so std::make_shared could not reach it. Shared ownership is required
// because tryCable() calls weak_from_this().
std::shared_ptr<Route> Route::make(std::shared_ptr<PeerBrowser> browser, Now now,
                                   Seconds probeLimit) {
    return std::shared_ptr<Route>(new Route(std::move(browser), std::move(now), probeLimit));
}

Route::Route(std::shared_ptr<PeerBrowser> browser, Now now, Seconds probeLimit)
    : browser_(std::move(browser)), now_(std::move(now)), probeLimit_(probeLimit) {}

uint16_t Route::portOnly(std::string_view host) {
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return control::kWifiPort;
    // Text that portValue() turns down gets the default port too, so a malformed entry still
    // yields something to dial.
    return portValue(host.substr(colon + 1)).value_or(control::kWifiPort);
}

// "[fe80::1]:9000" is cut at its last colon into "[fe80::1]" and 9000, then the brackets are
// stripped to leave "fe80::1".
std::pair<std::string, uint16_t> Route::splitHost(std::string_view entry) {
    size_t colon = entry.rfind(':');
    std::string_view host = colon == std::string_view::npos ? entry : entry.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return {std::string(host), portOnly(entry)};
}

std::shared_ptr<Conn> Route::wifiConnection(const std::string& host, uint16_t port,
                                            const std::string& fp) {
    return Conn::tls(host, port, TlsClient{fp});
}

std::optional<Route::Opened> Route::tryCable() {
    std::optional<Phone> phone;
    uint16_t port;
    {
        std::lock_guard lock(lock_);
        phone = learned_.phone;
        port = learned_.cablePort;
    }
    // Having no phone is not a failure, so no back-off starts here.
    if (!phone) return std::nullopt;
    std::shared_ptr<Conn> conn;
    try {
        conn = usbTunnel(*phone, port);
    } catch (const Fail&) {
        // Not reported, Wi-Fi is tried next; but it is a cable failure, or a request moved to
        // Wi-Fi would take the cable for back at once and keep bouncing between the two.
        cableFailed();
        return std::nullopt;
    }
    // The raw pointer serves only as a map key and is never dereferenced. Capturing the shared
    // pointer instead would make the connection's own callback keep it alive. The route is held
    // weakly because the connection may outlive it.
    const Conn* key = conn.get();
    std::weak_ptr<Route> self = weak_from_this();
    conn->onCancel([self, key] {
        if (auto route = self.lock()) {
            // This takes lock_, which is not recursive, so a connection must not be cancelled by a
            // thread that holds it.
            std::lock_guard lock(route->lock_);
            route->cableConns_.erase(key);
        }
    });
    {
        std::lock_guard lock(lock_);
        // Connections released without a cancel leave expired entries; sweep them here.
        std::erase_if(cableConns_, [](const auto& entry) { return entry.second.expired(); });
        cableConns_[key] = conn;
    }
    return Opened{conn, false};
}

Route::Opened Route::open(bool avoidCable) {
    // A set closed port rules out the other paths: if loopback fails to open, the error goes
    // straight to the caller. The wifi flag stays false, so an upload running here is never sent
    // back to the cable by cableIsBack().
    if (auto port = state().closedPort) {
        auto conn = Conn::tcp("127.0.0.1", *port);
        conn->open(kClosedOpenLimit);
        return {conn, false};
    }
    if (!avoidCable)
        if (auto cable = tryCable()) return *cable;

    std::vector<std::string> hosts;
    std::optional<std::string> fp;
    {
        // Both are copied under one lock, so addresses are never paired with the fingerprint of a
        // different update.
        std::lock_guard lock(lock_);
        hosts = learned_.hosts;
        fp = learned_.fp;
    }
    // Peers are pinned to the same fingerprint, so without one neither the hosts nor browsing can
    // be used.
    if (!fp) throw Fail("no Wi-Fi route");

    // This switch skips only the stored addresses; a peer is still looked for below.
    if (!switchOn(Switch::nowifi)) {
        for (const auto& entry : hosts) {
            {
                std::lock_guard lock(lock_);
                auto failed = hostFailedAt_.find(entry);
                // With a 30 second back-off, an entry that failed at second 100 is skipped up to
                // and including second 130. The key is the whole entry, port included, so two
                // ports on one host back off separately.
                if (failed != hostFailedAt_.end() && now_() - failed->second <= kHostBackoff)
                    continue;
            }
            auto [host, port] = splitHost(entry);
            auto conn = wifiConnection(host, port, *fp);
            try {
                conn->open(kWifiOpenLimit);
                std::lock_guard lock(lock_);
                hostFailedAt_.erase(entry);
                return {conn, true};
            } catch (const Fail& e) {
                log("Wi-Fi " + entry + ": " + e.description());
                std::lock_guard lock(lock_);
                // A new failure overwrites the old time, so the wait starts afresh.
                hostFailedAt_[entry] = now_();
            }
        }
    }
    if (auto conn = peer(*fp)) return {conn, true};
    throw Fail("Wi-Fi route unreachable");
}

std::shared_ptr<Conn> Route::peer(const std::string& fp) {
    if (switchOn(Switch::nopeer) || !browser_) return nullptr;
    std::optional<PeerEndpoint> last = lastPeer();
    // The endpoint that worked last is dialled first, which saves a browse when it still answers.
    if (last) {
        auto conn = wifiConnection(last->host, last->port, fp);
        try {
            conn->open(kWifiOpenLimit);
            return conn;
        } catch (const Fail&) {
            std::lock_guard lock(lock_);
            lastPeer_.reset();
        }
    }
    for (const auto& endpoint : browser_->browse(Seconds(3), Seconds(0.3))) {
        auto conn = wifiConnection(endpoint.host, endpoint.port, fp);
        try {
            conn->open(kPeerOpenLimit);
        } catch (const Fail&) {
            // Unlike stored hosts, a peer that fails gets no back-off and is dialled again if the
            // next browse finds it.
            continue;
        }
        {
            std::lock_guard lock(lock_);
            lastPeer_ = endpoint;
        }
        log("Wi-Fi: reached the iPhone directly (peer to peer) via " +
            (endpoint.interfaceName.empty() ? std::string("?") : endpoint.interfaceName));
        return conn;
    }
    return nullptr;
}

// Back-off times are left alone, so an address set again shortly after failing still waits out its
// time.
void Route::setWifi(std::vector<std::string> hosts, std::optional<std::string> fp) {
    std::erase(hosts, "-");
    std::lock_guard lock(lock_);
    learned_.hosts = std::move(hosts);
    learned_.fp = std::move(fp);
}

void Route::dropCable() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        // Strong references are gathered first and cancelled after the lock is released. The
        // cancel callback locks lock_ and erases from this map, so cancelling inside the loop
        // could deadlock or break the iteration.
        std::lock_guard lock(lock_);
        for (const auto& [key, weak] : cableConns_)
            if (auto conn = weak.lock()) conns.push_back(conn);
    }
    for (const auto& conn : conns) conn->cancel();
}

bool Route::wifiAnswers() {
    auto base = state().base;
    // Without a base there is no path to ask for, which counts as no answer.
    if (!base) return false;
    Opened opened;
    try {
        opened = open(true);
    } catch (const Fail&) {
        return false;
    }
    int code = 0;
    try {
        // Depth 0 asks about the base itself and not its children, which keeps the answer small.
        opened.conn->put("PROPFIND " + *base +
                             "/ HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Length: 0\r\n\r\n",
                         kSendLimit);
        Reader reader(opened.conn);
        auto head = reader.head(probeLimit_);
        if (head)
            code = statusCode(*head);
        else
            code = -1;
    } catch (const Fail&) {
        code = -1;
    }
    // Only the head was read, so the connection is given up and not reused.
    opened.conn->cancel();
    if (code < 0) {
        log("Wi-Fi check: no answer");
        return false;
    }
    if (code != 207) log("Wi-Fi check: " + std::to_string(code));
    // 207 is WebDAV's Multi-Status, the normal PROPFIND success. Another status, even 200, shows
    // that something answered but not as expected, so it is logged and counts as false.
    return code == 207;
}

Route::Learned Route::state() const {
    std::lock_guard lock(lock_);
    return learned_;
}

void Route::learn(const Greeting& greeting) {
    std::optional<std::vector<std::string>> hosts;
    if (greeting.wifi) {
        hosts = greeting.wifi->hosts;
        std::erase(*hosts, "-");
    }
    std::lock_guard lock(lock_);
    if (greeting.cablePort) learned_.cablePort = *greeting.cablePort;
    learned_.parts = greeting.parts;
    // hosts is set only when greeting.wifi is, which makes the dereference for the fingerprint
    // valid.
    if (hosts) {
        learned_.hosts = std::move(*hosts);
        learned_.fp = greeting.wifi->fp;
    }
}

// The cable's failure time is kept, so a phone plugged in right after a failure still waits for
// cableIsBack(), while open(false) tries it at once.
void Route::setPhone(std::optional<Phone> phone) {
    std::lock_guard lock(lock_);
    learned_.phone = std::move(phone);
}

void Route::setCablePort(uint16_t port) {
    std::lock_guard lock(lock_);
    learned_.cablePort = port;
}

void Route::setParts(bool parts) {
    std::lock_guard lock(lock_);
    learned_.parts = parts;
}

void Route::setBase(std::optional<std::string> base) {
    std::lock_guard lock(lock_);
    learned_.base = std::move(base);
}

void Route::setClosedPort(std::optional<uint16_t> port) {
    std::lock_guard lock(lock_);
    learned_.closedPort = port;
}

std::optional<PeerEndpoint> Route::lastPeer() const {
    std::lock_guard lock(lock_);
    return lastPeer_;
}

// Takes lock_ itself, so callers must not hold it. Each failure restarts the back-off.
void Route::cableFailed() {
    std::lock_guard lock(lock_);
    cableFailedAt_ = now_();
}

// The exact opposite of cableIsBack() at the same instant. With a phone attached and a failure at
// second 10, this is true through second 15 and cableIsBack() is true after it. The clock runs
// under lock_, so it must not call into the route.
bool Route::avoidCableOnRetry() const {
    std::lock_guard lock(lock_);
    return !learned_.phone || (cableFailedAt_ && now_() - *cableFailedAt_ <= kCableBackAfter);
}

bool Route::cableIsBack() const {
    std::lock_guard lock(lock_);
    return learned_.phone && (!cableFailedAt_ || now_() - *cableFailedAt_ > kCableBackAfter);
}

size_t Route::openCableConns() const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    // Expired entries can linger until the next cable connection sweeps them, so the map's size
    // would count too many.
    for (const auto& [key, weak] : cableConns_) n += !weak.expired();
    return n;
}

}  // namespace vantry
