/*
 * Picks and opens the connection for one request, and keeps the knowledge that choice rests on.
 * open() goes from the loopback port to the cable, the listed Wi-Fi hosts and a browsed peer,
 * while cableFailedAt_ and hostFailedAt_ hold back paths that failed lately. Setters, greetings
 * and usbmuxd events change learned_ under lock_; those that make warm connections obsolete drop
 * them once the lock is free. Cable connections are also booked in cableConns_, so an unplug can
 * cancel the ones in use.
 */
#include "route/Route.h"

#include <system_error>

#include "base/Log.h"
#include "base/Text.h"
#include "http/Http.h"

namespace vantry {

std::shared_ptr<Route> Route::make(std::shared_ptr<PeerBrowser> browser, Now now,
                                   Seconds probeLimit, WarmSettings warm) {
    // Plain new, as make_shared could not reach the private constructor.
    return std::shared_ptr<Route>(
        new Route(std::move(browser), std::move(now), probeLimit, warm));
}

Route::Route(std::shared_ptr<PeerBrowser> browser, Now now, Seconds probeLimit,
             WarmSettings warm)
    : browser_(std::move(browser)), now_(std::move(now)), probeLimit_(probeLimit) {
    // The warmers hold what they use, never the route: their threads are joined at its end.
    warm_ = std::make_unique<WarmConns>(
        [book = cableConns_, sessions = sessions_](
            const WarmPath& path,
            const std::function<void(const std::shared_ptr<Conn>&)>& made) -> std::shared_ptr<Conn> {
            if (!path.wifi) {
                auto conn = usbmuxdConnection();
                // Booked before the tunnel is opened, so that dropCable() or an unplug can find
                // the connection while openTunnel() is still at work.
                track(book, conn);
                made(conn);
                openTunnel(*conn, Phone{path.device, {}}, path.port);
                return conn;
            }
            auto [host, port] = splitHost(path.host);
            auto conn =
                wifiConnection(host, port, path.fp, resumption(*sessions, path.host, path.fp));
            // Handed over before the open, which may take up to kWifiOpenLimit, so the warmer
            // already has hold of the connection during that time.
            made(conn);
            conn->open(kWifiOpenLimit);
            return conn;
        },
        warm);
}

Route::~Route() {
    // The watcher's thread calls heard(), which uses warm_ through dropWarmCable(); it has to be
    // gone before warm_ is.
    watch_.reset();
    warm_.reset();
}

WarmPath Route::cablePath(const Phone& phone, uint16_t port, uint64_t attachment) {
    WarmPath path;
    path.device = phone.id;
    path.port = port;
    path.attachment = attachment;
    return path;
}

// The entry stays whole, port included: the opener splits it later, and the same string keys the
// TLS sessions and the host back-off.
WarmPath Route::wifiPath(const std::string& entry, const std::string& fp) {
    WarmPath path;
    path.wifi = true;
    path.host = entry;
    path.fp = fp;
    return path;
}

void Route::dropWarmCable() {
    warm_->drop([](const WarmPath& path) { return !path.wifi; });
}

void Route::dropWarmWifi() {
    warm_->drop([](const WarmPath& path) { return path.wifi; });
}

// False for a connection opened for this very request, whatever repeatable says: its failure
// counts against the path.
bool Route::mayGoAgainFresh(const Opened& path, bool repeatable) {
    return path.warm && (path.conn->peerGoneOnSend() || repeatable);
}

// Makes the entry on first use. Warm and direct opens of the same host and pin thus share one
// object, and a caller's shared_ptr keeps it usable after wifiChanged() has erased it from the
// map.
std::shared_ptr<TlsResumption> Route::resumption(Sessions& sessions, const std::string& entry,
                                                 const std::string& fp) {
    std::lock_guard lock(sessions.lock);
    auto& held = sessions.byHost[entry + "|" + fp];
    if (!held) held = std::make_shared<TlsResumption>();
    return held;
}

// state() has released lock_ before the sessions' lock is taken, so the two are not held together.
// find() rather than [] keeps a mere question from adding an entry.
bool Route::holdsTlsSession(const std::string& entry) const {
    std::optional<std::string> fp = state().fp;
    if (!fp) return false;
    std::lock_guard lock(sessions_->lock);
    auto it = sessions_->byHost.find(entry + "|" + *fp);
    return it != sessions_->byHost.end() && it->second->holds();
}

void Route::track(const std::shared_ptr<CableConns>& book, const std::shared_ptr<Conn>& conn) {
    const Conn* key = conn.get();
    std::weak_ptr<CableConns> weak = book;
    // The key is only compared, never dereferenced. A shared_ptr captured here would let the
    // connection's own handler keep it alive.
    conn->onCancel([weak, key] {
        if (auto conns = weak.lock()) {
            std::lock_guard lock(conns->lock);
            conns->conns.erase(key);
        }
    });
    std::lock_guard lock(book->lock);
    // Connections released without a cancel leave expired entries; sweep them here.
    std::erase_if(book->conns, [](const auto& entry) { return entry.second.expired(); });
    book->conns[key] = conn;
}

uint16_t Route::portOnly(std::string_view host) {
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return control::kWifiPort;
    return portValue(host.substr(colon + 1)).value_or(control::kWifiPort);
}

// The last colon splits off the port, then brackets are stripped from both ends: "[fe80::2]:9000"
// gives host "fe80::2" and port 9000.
std::pair<std::string, uint16_t> Route::splitHost(std::string_view entry) {
    size_t colon = entry.rfind(':');
    std::string_view host = colon == std::string_view::npos ? entry : entry.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return {std::string(host), portOnly(entry)};
}

std::shared_ptr<Conn> Route::wifiConnection(const std::string& host, uint16_t port,
                                            const std::string& fp,
                                            std::shared_ptr<TlsResumption> resume) {
    return Conn::tls(host, port, TlsClient{fp, std::move(resume)});
}

// Returns nullopt both without a phone and when the tunnel fails; open() then goes on to Wi-Fi.
std::optional<Route::Opened> Route::tryCable(bool fresh) {
    std::optional<Phone> phone;
    uint16_t port;
    uint64_t attachment;
    {
        // Phone, port and attachment number are read together, so that cableFailed(path) can later
        // tell whether the failure belongs to the present attachment.
        std::lock_guard lock(lock_);
        phone = learned_.phone;
        port = learned_.cablePort;
        attachment = attachments_;
    }
    if (!phone) return std::nullopt;
    const WarmPath path = cablePath(*phone, port, attachment);
    if (!fresh) {
        if (auto conn = warm_->take(path)) {
            warm_->used(path);
            // No track() for a warm one: the opener in the constructor has already booked it. The
            // fresh tunnel below still needs it.
            return Opened{conn, false, attachment, true};
        }
    }
    std::shared_ptr<Conn> conn;
    try {
        conn = usbTunnel(*phone, port);
    } catch (const Fail&) {
        // Not reported, Wi-Fi is tried next; but it is a cable failure, or a request moved to
        // Wi-Fi would take the cable for back at once and keep bouncing between the two.
        cableFailed();
        return std::nullopt;
    }
    track(cableConns_, conn);
    warm_->used(path);
    return Opened{conn, false, attachment};
}

Route::Opened Route::open(bool avoidCable, bool fresh) {
    // While this port is set no other path is tried: a failed open throws to the caller instead of
    // falling through to the cable.
    if (auto port = state().closedPort) {
        auto conn = Conn::tcp("127.0.0.1", *port);
        conn->open(kClosedOpenLimit);
        return {conn, false};
    }
    if (!avoidCable)
        if (auto cable = tryCable(fresh)) return *cable;

    std::vector<std::string> hosts;
    std::optional<std::string> fp;
    {
        // Hosts and pin are copied as a matching pair; the loop below can then spend seconds
        // connecting without holding lock_.
        std::lock_guard lock(lock_);
        hosts = learned_.hosts;
        fp = learned_.fp;
    }
    // Without a pin the peer is out of reach too, since its certificate is checked against the
    // same fp.
    if (!fp) throw Fail("no Wi-Fi route");

    if (!switchOn(Switch::nowifi)) {
        for (const auto& entry : hosts) {
            {
                std::lock_guard lock(lock_);
                auto failed = hostFailedAt_.find(entry);
                // With a 30 s back-off, a host that failed at 100 s is skipped up to and including
                // 130 s, and tried again after that.
                if (failed != hostFailedAt_.end() && now_() - failed->second <= kHostBackoff)
                    continue;
            }
            const WarmPath path = wifiPath(entry, *fp);
            if (!fresh) {
                if (auto conn = warm_->take(path)) {
                    warm_->used(path);
                    return {conn, true, 0, true};
                }
            }
            auto [host, port] = splitHost(entry);
            auto conn = wifiConnection(host, port, *fp, resumption(*sessions_, entry, *fp));
            try {
                conn->open(kWifiOpenLimit);
                {
                    std::lock_guard lock(lock_);
                    hostFailedAt_.erase(entry);
                }
                warm_->used(path);
                return {conn, true};
            } catch (const Fail& e) {
                log("Wi-Fi " + entry + ": " + e.description());
                {
                    std::lock_guard lock(lock_);
                    hostFailedAt_[entry] = now_();
                }
                // Only this host's warm connections go; those of the other entries stay ready.
                warm_->drop([&](const WarmPath& p) { return p == path; });
            }
        }
    }
    // Reached also when nowifi is on, as that switch covers just the listed hosts; peer() has its
    // own switch, nopeer.
    if (auto conn = peer(*fp)) return {conn, true};
    throw Fail("Wi-Fi route unreachable");
}

// Tries the endpoint that worked last before browsing, and returns nullptr when nothing could be
// reached. Peers get no TlsResumption and are not reported to warm_, so no session is kept and
// nothing is opened ahead for them.
std::shared_ptr<Conn> Route::peer(const std::string& fp) {
    if (switchOn(Switch::nopeer) || !browser_) return nullptr;
    std::optional<PeerEndpoint> last = lastPeer();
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
            continue;
        }
        {
            std::lock_guard lock(lock_);
            // Remembered so that the next call can try this endpoint without browsing first.
            lastPeer_ = endpoint;
        }
        log("Wi-Fi: reached the iPhone directly (peer to peer) via " +
            (endpoint.interfaceName.empty() ? std::string("?") : endpoint.interfaceName));
        return conn;
    }
    return nullptr;
}

void Route::setWifi(std::vector<std::string> hosts, std::optional<std::string> fp) {
    std::erase(hosts, "-");
    bool changed;
    {
        std::lock_guard lock(lock_);
        // Done even if the list is unchanged: the announcement alone ends the back-off.
        for (const auto& entry : hosts) hostFailedAt_.erase(entry);
        // Compared before the moves below empty the arguments. Order counts: the same hosts in
        // another sequence are a change and cost the warm Wi-Fi connections.
        changed = learned_.hosts != hosts || learned_.fp != fp;
        learned_.hosts = std::move(hosts);
        learned_.fp = std::move(fp);
    }
    if (changed) wifiChanged();
}

// Call with lock_ free, as state() takes it.
void Route::wifiChanged() {
    // Connections and sessions of the hosts as they were: none is handed out for the new ones.
    dropWarmWifi();
    std::optional<std::string> fp = state().fp;
    std::lock_guard lock(sessions_->lock);
    // The pin alone decides: with fp "B", the entry "h1|A" goes and "h1|B" stays, and without a
    // pin all go.
    std::erase_if(sessions_->byHost,
                  [&](const auto& entry) { return !fp || !entry.first.ends_with("|" + *fp); });
}

// Returns strong references, so callers cancel after the book's lock is released. The handler set
// in track() takes that same lock, and a cancel inside this loop could block on it.
std::vector<std::shared_ptr<Conn>> Route::liveCableConns() const {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(cableConns_->lock);
    for (const auto& [key, weak] : cableConns_->conns)
        if (auto conn = weak.lock()) out.push_back(conn);
    return out;
}

// Records no failure time, so by itself this does not make later requests avoid the cable.
void Route::dropCable() {
    dropWarmCable();
    for (const auto& conn : liveCableConns()) conn->cancel();
}

bool Route::wifiAnswers() {
    auto base = state().base;
    if (!base) return false;
    Opened opened;
    try {
        // Leaves out the cable but does not ask for a fresh connection, so a warm Wi-Fi one may
        // carry the probe.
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
    // Each probe uses up its connection, answered or not.
    opened.conn->cancel();
    if (code < 0) {
        log("Wi-Fi check: no answer");
        return false;
    }
    // 207 is WebDAV's Multi-Status, the one code taken as success: a 404 is logged with its number
    // and returns false, while -1 stands for no answer at all.
    if (code != 207) log("Wi-Fi check: " + std::to_string(code));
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
    bool wifiNews = false;
    bool cableNews = false;
    {
        std::lock_guard lock(lock_);
        if (greeting.cablePort) {
            cableNews = learned_.cablePort != *greeting.cablePort;
            learned_.cablePort = *greeting.cablePort;
        }
        // Overwritten by every greeting, unlike the port and the Wi-Fi addresses, which stay when
        // the greeting lacks them.
        learned_.parts = greeting.parts;
        if (hosts) {
            for (const auto& entry : *hosts) hostFailedAt_.erase(entry);
            wifiNews = learned_.hosts != *hosts || learned_.fp != greeting.wifi->fp;
            learned_.hosts = std::move(*hosts);
            learned_.fp = greeting.wifi->fp;
        }
    }
    // Both calls wait until the block above has released lock_: wifiChanged() locks it again
    // through state(), and the mutex is not recursive.
    if (wifiNews) wifiChanged();
    if (cableNews) dropWarmCable();
}

void Route::setPhone(std::optional<Phone> phone) {
    bool other = false;
    {
        std::lock_guard lock(lock_);
        const auto before = learned_.phone;
        setPhoneLocked(std::move(phone));
        // Compares what was stored, not what was passed in: setPhoneLocked() may have ignored the
        // phone as stale.
        other = learned_.phone != before;
    }
    if (other) dropWarmCable();
}

// Needs lock_ held by the caller. After a detach of device 7, a phone with id 7 is ignored and one
// with id 8 is taken. nullopt clears the phone but leaves followed_ and knownId_, so an Attached
// event for that serial can still bring it back.
void Route::setPhoneLocked(std::optional<Phone> phone) {
    // A look at the cable made before an unplug the watcher has already heard: stale news.
    if (phone && goneId_ == phone->id) return;
    if (phone) {
        followed_ = phone->serial;
        knownId_ = phone->id;
        // The watcher calls heard() with this route's lock free; it never outlives the route.
        // Without a thread for it the route does as it did before there were events.
        if (!watch_) {
            try {
                // With lock_ held here, an event that arrives at once waits in heard() until the
                // phone is stored below, and is then recognised as already known.
                watch_ = std::make_unique<MuxWatch>([this](const MuxEvent& e) { heard(e); });
            } catch (const std::system_error& e) {
                // watch_ stays empty, so the next setPhone() with a phone tries again to start the
                // watcher.
                log(std::string("usbmuxd events: no thread to hear them (") + e.what() + ")");
            }
        }
    }
    learned_.phone = std::move(phone);
}

void Route::heard(const MuxEvent& event) {
    std::vector<std::shared_ptr<Conn>> drop;
    std::string news;
    {
        std::lock_guard lock(lock_);
        if (event.kind == MuxEvent::Kind::detached) {
            // A detach counts once, and only for the latest id: with 7 known, one for 5 or a
            // second one for 7 changes nothing.
            if (knownId_ != event.id || goneId_ == event.id) return;
            goneId_ = event.id;
            learned_.phone.reset();
            cableFailedAt_ = now_();
            // Gathered while lock_ is held but cancelled at the end, after its release; the
            // references keep the connections alive until then.
            drop = liveCableConns();
            news = "cable: the iPhone left usbmuxd (device " + std::to_string(event.id) + ")";
        } else if (event.kind == MuxEvent::Kind::attached) {
            // Attachments that are not by USB, and phones with another serial, leave the route as
            // it is.
            if (!event.usb || followed_ != event.serial) return;
            // Listen opens with the devices present: the phone as it is known is no news.
            if (learned_.phone && learned_.phone->id == event.id) return;
            learned_.phone = Phone{event.id, event.serial};
            knownId_ = event.id;
            // The failures were the old attachment's; the cable is the next path now.
            cableFailedAt_.reset();
            // This count is what ends a pause() and what lets cableFailed(path) disregard failures
            // of earlier attachments.
            ++attachments_;
            news = "cable: the iPhone is back on the cable (device " + std::to_string(event.id) +
                   ")";
        } else {
            return;
        }
    }
    // Sent for a detach as well; pause() then finds the count unchanged and goes on waiting.
    attached_.notify_all();
    log(news);
    // Whether unplugged or plugged again: the warm ones belong to an attachment that is gone.
    dropWarmCable();
    for (const auto& conn : drop) conn->cancel();
}

uint64_t Route::attachments() const {
    std::lock_guard lock(lock_);
    return attachments_;
}

void Route::pause(Seconds limit, std::optional<uint64_t> seen) {
    std::unique_lock lock(lock_);
    // A caller that read attachments() before its attempt passes that value, so a return of the
    // phone in between is not missed: seen 2 with the count now 3 ends the pause at once.
    const uint64_t from = seen.value_or(attachments_);
    attached_.wait_for(lock, limit, [&] { return attachments_ != from; });
}

bool Route::hearsUsbmuxd() const {
    // setPhoneLocked() creates watch_ under this lock, so the pointer is read under it too.
    std::lock_guard lock(lock_);
    return watch_ && watch_->listening();
}

void Route::setCablePort(uint16_t port) {
    {
        std::lock_guard lock(lock_);
        // An unchanged port returns here and keeps the warm tunnels, which were opened to that
        // port.
        if (learned_.cablePort == port) return;
        learned_.cablePort = port;
    }
    dropWarmCable();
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
    {
        std::lock_guard lock(lock_);
        learned_.closedPort = port;
    }
    // The closed disk serves every request now; the app's connections are of no use.
    if (port) warm_->drop([](const WarmPath&) { return true; });
}

std::optional<PeerEndpoint> Route::lastPeer() const {
    std::lock_guard lock(lock_);
    return lastPeer_;
}

void Route::cableFailed() {
    {
        std::lock_guard lock(lock_);
        cableFailedAt_ = now_();
    }
    dropWarmCable();
}

void Route::cableFailed(const Opened& path) {
    {
        std::lock_guard lock(lock_);
        // A path opened at attachment 3 that fails when the count is 4 is ignored: no back-off
        // starts and the warm connections of the new attachment stay.
        if (path.attachment != attachments_) return;
        cableFailedAt_ = now_();
    }
    dropWarmCable();
}

bool Route::avoidCableOnRetry() const {
    std::lock_guard lock(lock_);
    // A failure at 10 s keeps this true up to and including 15 s. cableIsBack() is the exact
    // opposite for the same state and time, so the two conditions have to change together.
    return !learned_.phone || (cableFailedAt_ && now_() - *cableFailedAt_ <= kCableBackAfter);
}

bool Route::cableIsBack() const {
    std::lock_guard lock(lock_);
    return learned_.phone && (!cableFailedAt_ || now_() - *cableFailedAt_ > kCableBackAfter);
}

size_t Route::openCableConns() const {
    size_t n = 0;
    // Warm tunnels are in the same book as those in use, so each one warm_ still holds adds 0.
    for (const auto& conn : liveCableConns()) n += !warm_->holds(conn.get());
    return n;
}

}  // namespace vantry
