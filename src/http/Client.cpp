#include "http/Client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/Text.h"
#include "http/WebDav.h"

namespace vantry {

namespace {

bool closes(std::string_view head) {
    if (!head.starts_with("HTTP/1.1 ")) return true;  // HTTP/1.0 closes unless told otherwise
    auto connection = header(head, "Connection");
    if (!connection) return false;
    for (const auto& token : splitDropEmpty(asciiLower(*connection), ','))
        if (trimmed(token) == "close") return true;
    return false;
}

bool interim(int status) {
    return status >= 100 && status <= 199 && status != 101;
}
// Interim answers ("100 Continue") skipped before the real one; past this the server is
// taken for one that will never answer. The "102 Processing" an upload asked for are not
// counted: each tells that its body is still moving on.
constexpr int kMostInterim = 8;

}  // namespace

// ---- connections ----------------------------------------------------------------------------

Client::Client(uint16_t port, std::string base, ClientLimits limits)
    : limits(limits), port_(port), base_(std::move(base)) {}

Client::~Client() {
    for (auto& c : idle_) c->cancel();
}

Client::Target Client::target() const {
    std::lock_guard hold(lock_);
    return {port_, base_, generation_};
}

void Client::retarget(uint16_t port, std::string base) {
    std::vector<std::shared_ptr<Conn>> old;
    {
        std::lock_guard hold(lock_);
        port_ = port;
        base_ = std::move(base);
        ++generation_;
        old.swap(idle_);
    }
    for (auto& c : old) c->cancel();
}

Client::Lease Client::take(const Target& t) {
    for (;;) {
        std::shared_ptr<Conn> c;
        {
            std::lock_guard hold(lock_);
            if (cancelled_) throw DavError(EIO, "the phone's folder went away");
            if (idle_.empty() || t.generation != generation_) break;
            c = std::move(idle_.back());
            idle_.pop_back();
        }
        // An idle connection with something to read was closed by the server (or holds
        // bytes nobody asked for): either way it cannot carry a request.
        pollfd p{c->fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0) return lend({std::move(c), t.generation, true});
        c->cancel();
    }
    return fresh(t);
}

Client::Lease Client::fresh(const Target& t) {
    auto c = Conn::tcp("127.0.0.1", t.port);
    ++opened_;
    lend({c, t.generation, false});
    try {
        c->open(limits.connect);
    } catch (const Fail& f) {
        throw DavError(EIO, "connect: " + f.description());
    }
    return {std::move(c), t.generation, false};
}

Client::Lease Client::lend(Lease l) {
    std::lock_guard hold(lock_);
    if (cancelled_) {
        l.conn->cancel();
        throw DavError(EIO, "the phone's folder went away");
    }
    std::erase_if(lent_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    lent_.push_back(l.conn);
    return l;
}

void Client::cancel() {
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard hold(lock_);
        cancelled_ = true;
        all.swap(idle_);
        for (auto& w : lent_)
            if (auto c = w.lock()) all.push_back(std::move(c));
        lent_.clear();
    }
    for (auto& c : all) c->cancel();
}

void Client::give(std::shared_ptr<Conn> c, uint64_t generation) {
    {
        std::lock_guard hold(lock_);
        if (generation == generation_ && idle_.size() < limits.idle) {
            idle_.push_back(std::move(c));
            return;
        }
    }
    c->cancel();
}

uint64_t Client::opened() const {
    return opened_;
}

// ---- requests -------------------------------------------------------------------------------

// One try of a request on one connection: the answer, or nullopt with why and whether the
// same request may go again on a fresh connection.
std::optional<Client::Answer> Client::attempt(const Lease& lease, const std::string& bytes,
                                              const Request& r, std::string& why, bool& again) {
    Answer a;
    a.client_ = shared_from_this();
    a.conn_ = lease.conn;
    a.reader_ = std::make_unique<Reader>(lease.conn);
    a.generation_ = lease.generation;
    a.what_ = r.method + " " + r.path;
    bool sent = false;
    // The relay reads an upload's body only as fast as the phone takes it.
    const Seconds bodyLimit = r.fd >= 0 ? limits.upload : kSendLimit;
    try {
        a.conn_->put(bytes, kSendLimit);
        for (int64_t done = 0; done < r.n;) {
            size_t piece = static_cast<size_t>(std::min<int64_t>(r.n - done, kBodyRead));
            a.conn_->putFile(r.fd, done, piece, bodyLimit);
            done += static_cast<int64_t>(piece);
            if (r.progress && *r.progress) (*r.progress)(done);
        }
        sent = true;
    } catch (const Fail& f) {
        why = f.description();
    }
    // After a failed send the server may still have answered (a refusal before the body).
    std::optional<std::string> head;
    try {
        Seconds limit = r.fd >= 0 ? limits.upload : limits.head;
        head = a.reader_->head(limit);
        for (int skipped = 0; head && interim(statusCode(*head)) && skipped < kMostInterim;) {
            if (!(r.fd >= 0 && statusCode(*head) == 102)) ++skipped;
            head = a.reader_->head(limit);
        }
        if (head && interim(statusCode(*head))) head.reset();
    } catch (const Fail& f) {
        if (why.empty()) why = f.description();
    }
    if (!head) {
        // A time-out cancels the connection: the server is stuck, not gone.
        again = lease.reused && !a.conn_->cancelled();
        if (why.empty()) why = a.conn_->cancelled() ? "no answer in time" : "connection closed";
        return std::nullopt;
    }
    a.head_ = std::move(*head);
    a.status_ = statusCode(a.head_);
    a.framing_ = Framing::of(a.head_, false, r.method);
    a.keep_ = sent && !closes(a.head_) && a.framing_.kind != Framing::Kind::untilClose;
    if (!sent && errnoOf(a.status_) == 0) {
        why = "answered " + std::to_string(a.status_) + " to a request not wholly sent";
        return std::nullopt;
    }
    return a;
}

Client::Answer Client::send(const Request& r) {
    auto t = target();
    std::string target = davTarget(t.base, r.path);
    if (r.collection && !target.ends_with('/')) target += '/';
    std::string bytes = r.method + " " + target + " HTTP/1.1\r\nHost: vantry\r\n";
    for (const auto& line : r.headers) bytes += line + "\r\n";
    if (r.destination)
        bytes += "Destination: http://vantry" + davTarget(t.base, *r.destination) + "\r\n";
    if (r.method != "GET")
        bytes += "Content-Length: " +
                 std::to_string(r.fd >= 0 ? r.n : static_cast<int64_t>(r.body.size())) + "\r\n";
    bytes += "\r\n";
    bytes += r.body;

    // The server may have closed a connection while it lay idle: such a request goes again.
    auto lease = take(t);
    for (int tries = 0;; ++tries) {
        std::string why;
        bool again = false;
        // A failed attempt's connection is closed as its answer goes.
        auto answer = attempt(lease, bytes, r, why, again);
        if (answer) {
            answer->base_ = t.base;
            return std::move(*answer);
        }
        if (!again || tries > 0) throw DavError(EIO, r.method + " " + r.path + ": " + why);
        lease = fresh(t);
    }
}

// ---- answers --------------------------------------------------------------------------------

Client::Answer::Answer(Answer&&) noexcept = default;

Client::Answer::~Answer() {
    if (conn_) conn_->cancel();
}

void Client::Answer::bound(int64_t length) {
    framing_ = Framing::ofLength(length);
    keep_ = false;
}

BodyReader& Client::Answer::body() {
    if (!body_) body_.emplace(*reader_, framing_, client_->limits.body, cap_);
    return *body_;
}

std::optional<std::string_view> Client::Answer::next(size_t max) {
    try {
        return body().next(max);
    } catch (const BodyError& e) {
        fail(e.description());
    }
}

bool Client::Answer::complete() const {
    return body_ ? body_->complete() : framing_.kind == Framing::Kind::none;
}

void Client::Answer::release() {
    if (!conn_) return;
    if (keep_ && !body().extra())
        client_->give(std::exchange(conn_, nullptr), generation_);
    else
        std::exchange(conn_, nullptr)->cancel();
}

void Client::Answer::finish() {
    if (!conn_) return;
    if (!keep_ || (framing_.kind == Framing::Kind::length &&
                   framing_.length > static_cast<int64_t>(kDrainLimit))) {
        std::exchange(conn_, nullptr)->cancel();
        return;
    }
    cap_ = std::min<uint64_t>(cap_, kDrainLimit);
    try {
        while (body().next(kBodyRead)) {
        }
    } catch (const BodyError&) {
        // Too long to wait for, or the connection is gone; the status already tells the
        // caller what happened.
        std::exchange(conn_, nullptr)->cancel();
        return;
    }
    release();
}

void Client::Answer::fail(const std::string& why) {
    if (conn_) std::exchange(conn_, nullptr)->cancel();
    throw DavError(EIO, what_ + ": " + why);
}

void Client::Answer::refuse(int err) {
    std::string text = what_ + ": " + std::to_string(status_);
    finish();
    throw DavError(err, text);
}

void Client::Answer::expect(std::initializer_list<int> ok) {
    if (std::find(ok.begin(), ok.end(), status_) == ok.end()) {
        int err = errnoOf(status_);
        refuse(err ? err : EIO);
    }
    finish();
}

}  // namespace vantry
