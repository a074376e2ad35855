#include "closeddisk/ClosedDisk.h"

#include <algorithm>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "closeddisk/Formats.h"
#include "http/Body.h"
#include "http/Http.h"
#include "http/PartProtocol.h"
#include "platform/SameUser.h"
#include "platform/Service.h"

namespace vantry {

using namespace disk;

namespace {

constexpr Seconds kOpenLimit{5};             // opening an accepted connection
constexpr Seconds kHeadWait{60};             // a request head
constexpr size_t kRequestLinePrefix = 4096;  // only this much of a head is read for its first line
Clock::time_point after(Seconds s) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(s);
}

// The first connection, before there is a pool to wait on.
std::shared_ptr<AFC> firstOpen(const AFCFactory& factory, Seconds wait) {
    return openWaiting([&](Clock::time_point) { return factory(); }, wait,
                       "closed disk: the phone had no connection to spare");
}

// The same-user check: only this user's processes may use the disk.
bool ours(Conn& c) {
    auto peer = c.peerEndpoint();
    auto local = c.localEndpoint();
    return peer && local && connectionIsOurs(*peer, *local);
}

// Past the cap, or without a thread for it, a connection is told to come back later; it is
// never left waiting, and the process goes on.
void refuse(Conn& c, Workers::Start why) {
    if (why == Workers::Start::noThread) log("closed disk: no thread for a connection; refused");
    try {
        c.put(kUnavailable, kSendLimit);
    } catch (const std::exception&) {
    }
}

}  // namespace

ClosedDisk::ClosedDisk(Key, ClosedDiskOptions options) : options_(std::move(options)) {}

// The Service stops accepting as it goes; the warm-up's openers use this object, so they end
// first.
ClosedDisk::~ClosedDisk() { endWarm(); }

std::shared_ptr<ClosedDisk> ClosedDisk::create(ClosedDiskOptions options) {
    if (!options.afc) return nullptr;
    auto afc = firstOpen(options.afc, kBusyWait);
    if (!afc) return nullptr;
    auto top = afc->info(join(options.top));
    if (!top || !top->isDir) return nullptr;
    auto disk = std::make_shared<ClosedDisk>(Key{}, std::move(options));
    disk->give(std::move(afc));
    return disk;
}

std::optional<uint16_t> ClosedDisk::listen() {
    std::lock_guard lock(serviceLock_);
    if (service_) return service_->port();
    // Workers hold only a weak reference until they serve, so dropping the server (or
    // stop()) ends the accepting through the Service.
    std::weak_ptr<ClosedDisk> weak = weak_from_this();
    auto handler = [weak](std::shared_ptr<Conn> c) {
        if (auto self = weak.lock()) self->respond(c);
    };
    Service::Options serving;
    serving.cap = options_.maxConnections;
    serving.openLimit = kOpenLimit;
    serving.admit = ours;
    serving.refuse = refuse;
    try {
        service_ = std::make_shared<Service>(Listener::tcp("127.0.0.1", 0), std::move(handler),
                                             std::move(serving));
    } catch (const std::exception&) {
        service_.reset();
        return std::nullopt;
    }
    startWarm();
    std::string where = options_.top.empty() ? "" : " › " + join(options_.top);
    log("closed disk: serving Vantry's folder" + where + " through Apple's file sharing (" +
        (options_.writes ? "changes allowed" : "read-only") + ")");
    return service_->port();
}

void ClosedDisk::stop() {
    log("closed disk: off");
    std::shared_ptr<Service> service;
    {
        std::lock_guard lock(serviceLock_);
        service = std::move(service_);
    }
    // New connections are refused from now on; the workers serve their requests to the end
    // on their own.
    if (service) service->stop();
    endWarm();
    dropIdle();
}

// Opening a connection costs the phone's lockdown handshake (over 100 ms); a cold listing
// would wait for it on each helper. The openers run at once, each opening one connection,
// and give up quietly: a failed open only means fewer ready connections.
void ClosedDisk::startWarm() {
    size_t want;
    {
        std::lock_guard lock(poolLock_);
        warmOff_ = false;
        want = kIdleAFCs - std::min(kIdleAFCs, idle_.size() + warming_ + 1);
        warming_ += want;
    }
    std::vector<std::jthread> started;
    for (size_t i = 0; i < want; ++i) {
        try {
            started.emplace_back([this] {
                std::shared_ptr<AFC> afc;
                bool skip;
                {
                    std::lock_guard lock(poolLock_);
                    skip = warmOff_;
                }
                // A device with none to spare leaves the pool short: no waiting here.
                if (!skip) afc = options_.afc().afc;
                {
                    std::lock_guard lock(poolLock_);
                    if (afc && !warmOff_ && idle_.size() < kIdleAFCs) idle_.push_back(afc);
                    --warming_;
                }
                poolChanged_.notify_all();
                afc.reset();  // a surplus one closes outside the lock
            });
        } catch (const std::system_error&) {
            std::lock_guard lock(poolLock_);
            warming_ -= want - i;
            break;
        }
    }
    poolChanged_.notify_all();
    std::lock_guard lock(warmLock_);
    for (auto& t : started) warmers_.push_back(std::move(t));
}

void ClosedDisk::endWarm() {
    {
        std::lock_guard lock(poolLock_);
        warmOff_ = true;
    }
    std::vector<std::jthread> joined;
    {
        std::lock_guard lock(warmLock_);
        joined.swap(warmers_);
    }
    joined.clear();  // joins each: an open in flight ends within the library's own timeouts
}

size_t ClosedDisk::warming() const {
    std::lock_guard lock(poolLock_);
    return warming_;
}

bool ClosedDisk::waitWarm(Seconds timeout) const {
    std::unique_lock lock(poolLock_);
    return poolChanged_.wait_for(lock, timeout, [&] { return warming_ == 0; });
}

std::shared_ptr<Service> ClosedDisk::service() const {
    std::lock_guard lock(serviceLock_);
    return service_;
}

size_t ClosedDisk::active() const {
    auto s = service();
    return s ? s->active() : 0;
}

bool ClosedDisk::waitIdle(Seconds timeout) const {
    auto s = service();
    return !s || s->waitIdle(timeout);
}

std::shared_ptr<AFC> ClosedDisk::take(std::stop_token stop) {
    const auto deadline = after(kBusyWait);
    std::chrono::milliseconds pause = kBusyFirstPause;
    std::unique_lock lock(poolLock_);
    for (;;) {
        // One warm-up open in flight per waiter; past that, a taker opens its own.
        if (idle_.empty() && waiting_ < warming_) {
            ++waiting_;
            poolChanged_.wait(lock, stop, [&] { return !idle_.empty() || warming_ < waiting_; });
            --waiting_;
        }
        if (stop.stop_requested()) return nullptr;
        if (!idle_.empty()) {
            auto afc = std::move(idle_.back());
            idle_.pop_back();
            lentOut();  // forgets the dropped ones
            lent_.push_back(afc);
            return afc;
        }
        lock.unlock();
        AFCOpening opened = options_.afc();
        lock.lock();
        if (opened.afc) {
            lentOut();
            lent_.push_back(opened.afc);
            return std::move(opened.afc);
        }
        if (!opened.busy) return nullptr;
        // The device has none to spare. One of ours given back is taken at once; while one
        // of ours is out it will come back or, dropped, free its session, so only a device
        // held by others alone is given up on.
        const bool ours = lentOut();
        const auto now = Clock::now();
        if (!ours && now >= deadline) {
            lock.unlock();
            log("closed disk: the phone had no connection to spare");
            return nullptr;
        }
        const auto until = ours ? now + pause : std::min(now + pause, deadline);
        poolChanged_.wait_until(lock, stop, until, [&] { return !idle_.empty(); });
        if (stop.stop_requested()) return nullptr;
        pause = std::min(pause * 2, kBusyLongestPause);
    }
}

bool ClosedDisk::lentOut() {
    std::erase_if(lent_, [](const std::weak_ptr<AFC>& w) { return w.expired(); });
    return !lent_.empty();
}

void ClosedDisk::give(std::shared_ptr<AFC> afc) {
    {
        std::lock_guard lock(poolLock_);
        // Compared by owner, so that no other lent connection is locked (and maybe closed)
        // under the lock.
        std::erase_if(lent_, [&](const std::weak_ptr<AFC>& w) {
            return w.expired() || (!w.owner_before(afc) && !afc.owner_before(w));
        });
        if (afc && idle_.size() < kIdleAFCs) idle_.push_back(std::move(afc));
    }
    poolChanged_.notify_all();
}

void ClosedDisk::dropIdle() {
    std::vector<std::shared_ptr<AFC>> dropped;
    std::lock_guard lock(poolLock_);
    dropped.swap(idle_);
}

size_t ClosedDisk::idleCount() const {
    std::lock_guard lock(poolLock_);
    return idle_.size();
}

size_t ClosedDisk::helpers() const {
    std::lock_guard lock(poolLock_);
    return helpers_;
}

size_t ClosedDisk::reserveHelpers(size_t want) {
    std::lock_guard lock(poolLock_);
    size_t got = std::min(want, kListingHelpers - helpers_);
    helpers_ += got;
    return got;
}

void ClosedDisk::releaseHelper() {
    std::lock_guard lock(poolLock_);
    --helpers_;
}

std::optional<std::vector<std::string>> ClosedDisk::local(std::string_view target) const {
    std::string path = withoutQuery(target);
    const std::string& base = options_.base;
    if (path != base && !path.starts_with(base + "/")) return std::nullopt;
    std::vector<std::string> out = options_.top;
    for (auto& piece : splitDropEmpty(std::string_view(path).substr(base.size()), '/')) {
        std::string decoded = percentDecode(piece).value_or(piece);
        // A NUL would cut the device's C string short and name some other file.
        if (decoded == "." || decoded == ".." ||
            decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return std::nullopt;
        }
        out.push_back(std::move(decoded));
    }
    return out;
}

bool ClosedDisk::below(const std::vector<std::string>& path) const {
    return path.size() > options_.top.size();
}

void ClosedDisk::serve(std::shared_ptr<Conn> c) {
    try {
        c->open(kOpenLimit);
    } catch (const std::exception&) {
        c->cancel();
        return;
    }
    respond(c);
}

void ClosedDisk::respond(const std::shared_ptr<Conn>& c) {
    Reader reader(c);
    std::optional<std::string> head;
    try {
        head = reader.head(kHeadWait);
    } catch (const std::exception&) {
    }
    if (!head) {
        c->cancel();
        return;
    }
    std::string_view prefix = std::string_view(*head).substr(0, kRequestLinePrefix);
    std::string_view line = prefix.substr(0, prefix.find("\r\n"));
    auto words = splitDropEmpty(line, ' ');
    if (!validUtf8(line) || words.size() < 2) {
        c->cancel();
        return;
    }
    const std::string& method = words[0];
    auto afc = take();
    if (!afc) {
        answer(*c, 503, {}, "", method);
        c->cancel();
        return;
    }
    auto run = [&](AFC& on) {
        try {
            return handle(method, words[1], *head, reader, *c, on);
        } catch (const std::exception&) {
            return Reply{};
        }
    };
    Reply reply = run(*afc);
    if (afc->broken()) {
        // The link died under this request (a replugged phone kills every connection, the
        // idle ones too). Its failures say nothing about the files: a request without a body
        // is asked again on a fresh connection, anything else is told to try again.
        reply.keep = false;
        dropIdle();
        bool again =
            reply.status >= 400 && Framing::of(*head, true, method).kind == Framing::Kind::none;
        // The broken connection's place on the phone goes first: four requests broken at
        // once would otherwise hold every place while each waits for one.
        afc.reset();
        if (again && (afc = take())) reply = run(*afc);
        if (!afc || afc->broken()) {
            if (reply.status >= 400) reply = Reply::broken(503);
            reply.keep = false;
        }
    }
    if (reply.keep) give(std::move(afc));
    afc.reset();
    if (reply.status > 0) answer(*c, reply.status, reply.headers, reply.body, method);
    c->cancel();
}

Reply ClosedDisk::handle(const std::string& method, const std::string& target,
                         const std::string& head, Reader& reader, Conn& c, AFC& afc) {
    auto path = local(target);
    if (!path) {
        drain(head, reader);
        return {404};
    }
    std::string last = below(*path) ? path->back() : "";
    const bool writes = options_.writesNow ? options_.writesNow() : options_.writes;

    if (last.starts_with("._") || last == ".DS_Store") {
        drain(head, reader);
        if (method == "GET" || method == "HEAD" || method == "PROPFIND") return {404};
        if (method == "PUT" || method == "MOVE" || method == "COPY") return {writes ? 201 : 403};
        if (method == "DELETE") return {writes ? 204 : 403};
        return {405};
    }
    auto partField = header(head, parts::kPartHeader);
    if (last.starts_with(".") && !partField) {
        drain(head, reader);
        return {404};
    }
    if (!writes && (method == "PUT" || method == "DELETE" || method == "MOVE" || method == "COPY" ||
                    method == "MKCOL")) {
        drain(head, reader);
        return {403};
    }

    if (method == "OPTIONS") {
        std::string agent = header(head, "User-Agent").value_or("");
        bool mac = agent.starts_with("WebDAVFS/") || agent.starts_with("WebDAVLib/");
        return {200, {mac ? "DAV: 1, 2" : "DAV: 1"}, ""};
    }
    if (method == "PROPFIND") {
        drain(head, reader);
        return propfind(*path, withoutQuery(target), header(head, "Depth").value_or("1"), afc);
    }
    if (method == "GET" || method == "HEAD")
        return get(*path, method, header(head, "Range"), header(head, "If-Range"), c, afc);
    if (method == "PUT") {
        return partField ? part(*path, *partField, head, reader, afc)
                         : put(*path, head, reader, afc);
    }
    if (method == "MKCOL") {
        drain(head, reader);
        return mkcol(*path, afc);
    }
    if (method == "DELETE") return del(*path, afc);
    if (method == "MOVE") return move(*path, head, afc);
    if (method == "LOCK") {
        drain(head, reader);
        return lock(*path, head, afc);
    }
    if (method == "UNLOCK") return {204};
    drain(head, reader);
    return {method == "COPY" ? 501 : 405};
}

// Locks are answered so that Finder writes, but not kept: the phone has no lock to take.
Reply ClosedDisk::lock(const std::vector<std::string>& path, const std::string& head, AFC& afc) {
    if (!afc.info(join(path))) return {404};
    std::string token = "urn:uuid:" + randomUuid();
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:prop xmlns:D=\"DAV:\">\n"
        "<D:lockdiscovery>\n<D:activelock>\n<D:locktype><D:write/></D:locktype>\n"
        "<D:lockscope><D:exclusive/></D:lockscope>\n<D:depth>0</D:depth>\n";
    if (auto timeout = header(head, "Timeout")) {
        xml += "<D:timeout>" + lockTimeout(*timeout) + "</D:timeout>\n";
    }
    xml += "<D:locktoken><D:href>" + token +
           "</D:href></D:locktoken>\n</D:activelock>\n</D:lockdiscovery>\n</D:prop>";
    return {200,
            {"Content-Type: application/xml; charset=\"utf-8\"", "Lock-Token: <" + token + ">"},
            xml};
}

}  // namespace vantry
