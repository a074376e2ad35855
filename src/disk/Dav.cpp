#include "disk/Dav.h"

#include <expat.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/Text.h"

namespace vantry::disk {

DavError::DavError(int err, std::string what) : Fail(what), err(err) {}

int errnoOf(int status) {
    if (status >= 200 && status <= 299) return 0;
    switch (status) {
        case 403: return EROFS;
        case 404:
        case 409: return ENOENT;
        case 405:
        case 412: return EEXIST;
        case 423: return EBUSY;
        case 507: return ENOSPC;
        default: return EIO;
    }
}

namespace {

// ---- text -----------------------------------------------------------------------------------

// The raw names of a file-system path; "/" is none.
std::vector<std::string> components(const std::string& path) {
    if (!path.starts_with('/')) throw DavError(EINVAL, "not a path: " + path);
    std::vector<std::string> out = splitDropEmpty(path, '/');
    for (const auto& name : out)
        if (name == "." || name == "..") throw DavError(EINVAL, "not a path: " + path);
    return out;
}

// The path of an href, also when it is a whole URL; a query or fragment is cut off.
std::string_view hrefPath(std::string_view href) {
    auto startsWithNoCase = [](std::string_view text, std::string_view lower) {
        if (text.size() < lower.size()) return false;
        for (size_t i = 0; i < lower.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
        return true;
    };
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!startsWithNoCase(href, scheme)) continue;
        size_t slash = href.find('/', scheme.size());
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
        break;
    }
    return href.substr(0, href.find_first_of("?#"));
}

std::string_view withoutTrailingSlashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// The decoded text of an href's directory part, provided no escape in it stands for "/"
// (the pieces would then no longer be the server's own).
std::optional<std::string> decodePieces(std::string_view raw) {
    auto decoded = percentDecodeBytes(raw);
    if (!decoded) return std::nullopt;
    if (std::count(decoded->begin(), decoded->end(), '/') != std::count(raw.begin(), raw.end(), '/'))
        return std::nullopt;
    return decoded;
}

// The name an href gives directly inside the folder self (decoded, ending in "/"), or
// nullopt for the folder itself, anything elsewhere and names no file can have.
std::optional<std::string> nameInside(std::string_view href, const std::string& self) {
    std::string_view path = withoutTrailingSlashes(hrefPath(href));
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto parent = decodePieces(path.substr(0, slash + 1));
    auto name = percentDecodeBytes(path.substr(slash + 1));
    if (!parent || !name || *parent != self) return std::nullopt;
    if (name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    return name;
}

// Whether an href names exactly `self` (decoded; a trailing slash on either makes no odds).
bool namesItself(std::string_view href, const std::string& self) {
    auto decoded = decodePieces(withoutTrailingSlashes(hrefPath(href)));
    return decoded && *decoded == withoutTrailingSlashes(self);
}

bool closes(std::string_view head) {
    if (!head.starts_with("HTTP/1.1 ")) return true;  // HTTP/1.0 closes unless told otherwise
    auto connection = header(head, "Connection");
    if (!connection) return false;
    for (const auto& token : splitDropEmpty(asciiLower(*connection), ','))
        if (trimmed(token) == "close") return true;
    return false;
}

// ---- the multistatus parser -----------------------------------------------------------------

struct Response {
    std::string href;
    bool hasHref = false;
    bool folder = false;
    std::string length;  // empty: absent
    std::string modified;
    std::string quotaFree, quotaUsed;
    bool bad = false;  // a text past kDavTextLimit
};

// Expat callbacks collecting a multistatus body fed in pieces. With namespace processing on,
// a name arrives as "<namespace URI> <local name>", or the local name alone.
class Multistatus {
  public:
    // onResponse gets each response as it ends; false stops the parse.
    explicit Multistatus(std::function<bool(Response&&)> onResponse)
        : onResponse_(std::move(onResponse)), parser_(XML_ParserCreateNS(nullptr, ' ')) {
        if (!parser_) throw DavError(ENOMEM, "no XML parser");
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), start, end);
        XML_SetCharacterDataHandler(parser_.get(), characters);
        // A multistatus has no use for a document type, nor for the entities one declares.
        XML_SetStartDoctypeDeclHandler(parser_.get(), doctype);
    }

    // False once the body is malformed or the parse was stopped.
    bool feed(std::string_view piece) {
        for (size_t at = 0; at < piece.size(); at += kPiece) {
            auto part = piece.substr(at, kPiece);
            if (XML_Parse(parser_.get(), part.data(), static_cast<int>(part.size()), XML_FALSE) !=
                XML_STATUS_OK)
                return false;
        }
        return true;
    }
    bool finish() { return XML_Parse(parser_.get(), nullptr, 0, XML_TRUE) == XML_STATUS_OK; }

  private:
    static constexpr size_t kPiece = 1 << 20;  // what expat can size with an int, with room

    enum class Field { none, href, length, modified, quotaFree, quotaUsed };

    static std::string_view local(const XML_Char* name) {
        std::string_view n(name);
        size_t space = n.rfind(' ');
        return space == std::string_view::npos ? n : n.substr(space + 1);
    }

    static Field fieldOf(std::string_view element) {
        if (element == "href") return Field::href;
        if (element == "getcontentlength") return Field::length;
        if (element == "getlastmodified") return Field::modified;
        if (element == "quota-available-bytes") return Field::quotaFree;
        if (element == "quota-used-bytes") return Field::quotaUsed;
        return Field::none;
    }

    static void start(void* self, const XML_Char* name, const XML_Char**) {
        auto& p = *static_cast<Multistatus*>(self);
        auto element = local(name);
        if (element == "response") {
            p.cur_ = Response{};
        } else if (p.cur_) {
            if (element == "collection") p.cur_->folder = true;
            p.field_ = fieldOf(element);
            p.text_.clear();
        }
    }

    static void characters(void* self, const XML_Char* s, int len) {
        auto& p = *static_cast<Multistatus*>(self);
        if (p.field_ == Field::none || !p.cur_) return;
        if (p.text_.size() + static_cast<size_t>(len) > kDavTextLimit) {
            p.cur_->bad = true;
            return;
        }
        p.text_.append(s, static_cast<size_t>(len));
    }

    static void end(void* self, const XML_Char* name) {
        auto& p = *static_cast<Multistatus*>(self);
        if (!p.cur_) return;
        auto element = local(name);
        std::string t(trimmed(p.text_));
        if (element == "response") {
            Response done = std::move(*p.cur_);
            p.cur_.reset();
            if (!p.onResponse_(std::move(done))) XML_StopParser(p.parser_.get(), XML_FALSE);
        } else if (p.field_ != Field::none && p.field_ == fieldOf(element)) {
            switch (p.field_) {
                case Field::href:
                    if (!p.cur_->hasHref) p.cur_->href = std::move(t);
                    p.cur_->hasHref = true;
                    break;
                case Field::length: p.cur_->length = std::move(t); break;
                case Field::modified: p.cur_->modified = std::move(t); break;
                case Field::quotaFree: p.cur_->quotaFree = std::move(t); break;
                case Field::quotaUsed: p.cur_->quotaUsed = std::move(t); break;
                case Field::none: break;
            }
        }
        p.field_ = Field::none;
    }

    static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        XML_StopParser(static_cast<Multistatus*>(self)->parser_.get(), XML_FALSE);
    }

    struct ParserFree {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };

    std::function<bool(Response&&)> onResponse_;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    std::optional<Response> cur_;
    Field field_ = Field::none;
    std::string text_;
};

// An entry for a response, or nullopt for a file whose length is not a byte count.
std::optional<Entry> entryOf(const Response& r, std::string name) {
    if (r.bad) return std::nullopt;
    Entry e{std::move(name), r.folder, 0, httpDate(r.modified)};
    if (!r.folder && !r.length.empty()) {
        auto n = decimalValue(r.length);
        if (!n || *n < 0) return std::nullopt;
        e.size = *n;
    }
    return e;
}

int64_t quotaValue(const std::string& text) {
    auto n = decimalValue(text);
    return n && *n >= 0 ? *n : -1;
}

// Content-Range "bytes first-last/total" (total "*": -1); "bytes */total" gives first -1.
struct ContentRange {
    int64_t first = -1, last = -1, total = -1;
};
std::optional<ContentRange> contentRange(std::string_view text) {
    text = trimmed(text);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text = trimmed(text.substr(6));
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange r;
    std::string_view span = text.substr(0, slash), total = text.substr(slash + 1);
    if (total != "*") {
        auto n = decimalValue(total);
        if (!n || *n < 0) return std::nullopt;
        r.total = *n;
    }
    if (span == "*") return r;
    size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = decimalValue(span.substr(0, dash)), b = decimalValue(span.substr(dash + 1));
    if (!a || !b || *a < 0 || *b < *a) return std::nullopt;
    r.first = *a;
    r.last = *b;
    return r;
}

}  // namespace

int64_t httpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = trimmed(text);
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT")
        return 0;
    auto number = [&](size_t at, size_t n) -> int {
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
        second = number(23, 2);
    auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
    if (day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0 || month == kMonths.end() ||
        hour > 23 || minute > 59 || second > 60)
        return 0;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year),
                        std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return 0;
    auto seconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                   std::chrono::seconds(second);
    return duration_cast<std::chrono::seconds>(seconds).count();
}

std::string davTarget(const std::string& base, const std::string& path) {
    auto names = components(path);
    if (names.empty()) return base + "/";
    std::string out = base;
    for (const auto& name : names) out += "/" + percentEncode(name, kUnreservedMarks);
    return out;
}

// ---- connections ----------------------------------------------------------------------------

class Dav::Pool {
  public:
    struct Target {
        uint16_t port = 0;
        std::string base;
        uint64_t generation = 0;
    };
    struct Lease {
        std::shared_ptr<Conn> conn;
        uint64_t generation = 0;
        bool reused = false;
    };

    Pool(uint16_t port, std::string base, DavLimits limits)
        : limits(limits), port_(port), base_(std::move(base)) {}
    ~Pool() {
        for (auto& c : idle_) c->cancel();
    }

    const DavLimits limits;

    Target target() const {
        std::lock_guard hold(lock_);
        return {port_, base_, generation_};
    }

    void retarget(uint16_t port, std::string base) {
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

    // The most recently used idle connection that is still quiet, else a fresh one.
    Lease take(const Target& t) {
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

    Lease fresh(const Target& t) {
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

    void cancel() {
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

    void give(std::shared_ptr<Conn> c, uint64_t generation) {
        {
            std::lock_guard hold(lock_);
            if (generation == generation_ && idle_.size() < limits.idle) {
                idle_.push_back(std::move(c));
                return;
            }
        }
        c->cancel();
    }

    uint64_t opened() const { return opened_; }

  private:
    // Connections in use are known, so that cancel() can wake the threads waiting on them.
    Lease lend(Lease l) {
        std::lock_guard hold(lock_);
        if (cancelled_) {
            l.conn->cancel();
            throw DavError(EIO, "the phone's folder went away");
        }
        std::erase_if(lent_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
        lent_.push_back(l.conn);
        return l;
    }

    mutable std::mutex lock_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Conn>> lent_;
    uint16_t port_;
    std::string base_;
    uint64_t generation_ = 0;
    std::vector<std::shared_ptr<Conn>> idle_;
    std::atomic<uint64_t> opened_{0};
};

namespace {

using Pool = Dav::Pool;

// One answer whose head has arrived; its connection is closed when it goes unless release()
// gave it back first.
struct Answer {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Conn> conn;
    std::optional<Reader> reader;
    uint64_t generation = 0;
    std::string base;  // the base the request was sent under
    std::string what;  // method and path, for error texts
    std::string head;
    int status = 0;
    Framing framing;
    bool keep = false;

    Answer() = default;
    Answer(Answer&&) = default;
    Answer& operator=(Answer&&) = delete;
    ~Answer() {
        if (conn) conn->cancel();
    }
    // Pools the connection when the body ended cleanly and the server keeps it open.
    void release(bool clean) {
        if (!conn) return;
        if (clean && keep)
            pool->give(std::exchange(conn, nullptr), generation);
        else
            std::exchange(conn, nullptr)->cancel();
    }
    [[noreturn]] void fail(const std::string& why) {
        if (conn) std::exchange(conn, nullptr)->cancel();
        throw DavError(EIO, what + ": " + why);
    }
};

// An answer's body as its framing delimits it, in pieces.
class BodyIn {
  public:
    BodyIn(Answer& a, Seconds limit) : a_(a), limit_(limit), left_(a.framing.length) {}

    // The next piece of at most max bytes (valid until the next call), or nullopt at the end.
    // Throws DavError(EIO) when the body breaks, stalls or ends early.
    std::optional<std::string_view> next(size_t max) {
        max = std::max<size_t>(max, 1);
        switch (a_.framing.kind) {
            case Framing::Kind::none: return std::nullopt;
            case Framing::Kind::length: {
                if (left_ == 0) return std::nullopt;
                size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(max)));
                auto piece = buffered(want);
                if (piece.empty()) piece = receive(want, true);
                left_ -= static_cast<int64_t>(piece.size());
                return piece;
            }
            case Framing::Kind::chunked:
                while (chunkAt_ == chunkData_.size()) {
                    if (chunks_.done) return std::nullopt;
                    auto raw = buffered(kBodyRead);
                    if (raw.empty()) raw = receive(kBodyRead, true);
                    chunkData_.clear();
                    chunkAt_ = 0;
                    size_t used = feedChunks(raw);
                    if (used < raw.size()) extra_ = true;
                }
                {
                    size_t n = std::min(max, chunkData_.size() - chunkAt_);
                    std::string_view piece(chunkData_.data() + chunkAt_, n);
                    chunkAt_ += n;
                    return piece;
                }
            case Framing::Kind::untilClose: {
                if (closed_) return std::nullopt;
                auto piece = buffered(max);
                if (piece.empty()) piece = receive(max, false);
                if (piece.empty()) closed_ = true;
                return closed_ ? std::nullopt : std::optional(piece);
            }
        }
        return std::nullopt;
    }

    // Whether the end is known without another receive.
    bool complete() const {
        switch (a_.framing.kind) {
            case Framing::Kind::none: return true;
            case Framing::Kind::length: return left_ == 0;
            case Framing::Kind::chunked: return chunks_.done && chunkAt_ == chunkData_.size();
            case Framing::Kind::untilClose: return closed_;
        }
        return false;
    }
    // Bytes arrived after the body's end: the connection's stream is out of step.
    bool extra() const { return extra_ || bufAt_ < a_.reader->buf().size(); }

  private:
    std::string_view buffered(size_t max) {
        const std::string& buf = a_.reader->buf();
        size_t n = std::min(max, buf.size() - bufAt_);
        std::string_view piece(buf.data() + bufAt_, n);
        bufAt_ += n;
        return piece;
    }

    // Receives up to max bytes; an empty view at the end of the stream when that is allowed.
    std::string_view receive(size_t max, bool endIsShort) {
        std::optional<std::string_view> got;
        try {
            got = a_.conn->getInPlace(std::min(max, kBodyRead), 1, limit_);
        } catch (const Fail& f) {
            a_.fail("body: " + f.description());
        }
        if (!got) {
            if (a_.conn->cancelled()) a_.fail("body timed out");
            if (endIsShort) a_.fail("body cut short");
            return {};
        }
        return *got;
    }

    // Feeds raw bytes to the chunk decoder: data runs whole, the lines between them byte by
    // byte, so that the decoder's end is known to the byte. Returns the bytes consumed.
    size_t feedChunks(std::string_view raw) {
        size_t i = 0;
        while (i < raw.size() && !chunks_.done) {
            size_t n = chunks_.state == 1
                           ? static_cast<size_t>(std::min<int64_t>(
                                 chunks_.left, static_cast<int64_t>(raw.size() - i)))
                           : 1;
            chunkData_ += chunks_.feed(raw.substr(i, std::max<size_t>(n, 1)), true);
            i += std::max<size_t>(n, 1);
        }
        return i;
    }

    Answer& a_;
    Seconds limit_;
    int64_t left_;
    size_t bufAt_ = 0;
    ChunkEnd chunks_;
    std::string chunkData_;
    size_t chunkAt_ = 0;
    bool closed_ = false;
    bool extra_ = false;
};

// Reads an answer's body to its end and pools the connection; a body past kDavDrainLimit,
// or one delimited by the connection's close, costs the connection instead.
void finish(Answer& a) {
    if (!a.keep || (a.framing.kind == Framing::Kind::length &&
                    a.framing.length > static_cast<int64_t>(kDavDrainLimit))) {
        a.release(false);
        return;
    }
    BodyIn body(a, a.pool->limits.body);
    size_t total = 0;
    try {
        while (auto piece = body.next(kBodyRead)) {
            total += piece->size();
            if (total > kDavDrainLimit) {
                a.release(false);
                return;
            }
        }
    } catch (const DavError&) {
        return;  // the connection is gone; the status already tells the caller what happened
    }
    a.release(!body.extra());
}

struct Request {
    std::string method;
    std::string path;          // raw, below the base
    bool collection = false;   // the target gets a trailing "/"
    std::vector<std::string> headers = {};
    std::string body = {};
    int fd = -1;               // a file body of n bytes, sent after `body`
    int64_t n = 0;
    const std::function<void(int64_t)>* progress = nullptr;
    // The Destination's path (raw), for MOVE.
    std::optional<std::string> destination = {};
};

bool interim(int status) { return status >= 100 && status <= 199 && status != 101; }
// Interim answers ("100 Continue") skipped before the real one; past this the server is
// taken for one that will never answer. The "102 Processing" an upload asked for are not
// counted: each tells that its body is still moving on.
constexpr int kMostInterim = 8;

// One try of a request on one connection: the answer, or nullopt with why and whether the
// same request may go again on a fresh connection.
std::optional<Answer> attempt(const std::shared_ptr<Pool>& pool, Pool::Lease lease,
                              const std::string& bytes, const Request& r, std::string& why,
                              bool& again) {
    Answer a;
    a.pool = pool;
    a.conn = lease.conn;
    a.reader.emplace(lease.conn);
    a.generation = lease.generation;
    a.what = r.method + " " + r.path;
    bool sent = false;
    // The relay reads an upload's body only as fast as the phone takes it.
    const Seconds bodyLimit = r.fd >= 0 ? pool->limits.putAnswer : kSendLimit;
    try {
        a.conn->put(bytes, kSendLimit);
        for (int64_t done = 0; done < r.n;) {
            size_t piece = static_cast<size_t>(std::min<int64_t>(r.n - done, kBodyRead));
            a.conn->putFile(r.fd, done, piece, bodyLimit);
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
        Seconds limit = r.fd >= 0 ? pool->limits.putAnswer : pool->limits.head;
        head = a.reader->head(limit);
        for (int skipped = 0; head && interim(statusCode(*head)) && skipped < kMostInterim;) {
            if (!(r.fd >= 0 && statusCode(*head) == 102)) ++skipped;
            head = a.reader->head(limit);
        }
        if (head && interim(statusCode(*head))) head.reset();
    } catch (const Fail& f) {
        if (why.empty()) why = f.description();
    }
    if (!head) {
        // A time-out cancels the connection: the server is stuck, not gone.
        again = lease.reused && !a.conn->cancelled();
        if (why.empty()) why = a.conn->cancelled() ? "no answer in time" : "connection closed";
        return std::nullopt;
    }
    a.head = std::move(*head);
    a.status = statusCode(a.head);
    a.framing = Framing::of(a.head, false, r.method);
    a.keep = sent && !closes(a.head) && a.framing.kind != Framing::Kind::untilClose;
    if (!sent && errnoOf(a.status) == 0) {
        why = "answered " + std::to_string(a.status) + " to a request not wholly sent";
        return std::nullopt;
    }
    return a;
}

// Sends a request and returns its answer once the head has arrived. A request that fails on
// a reused connection before any answer is sent once more on a fresh one: the server may
// have closed the connection while it lay idle.
Answer roundTrip(const std::shared_ptr<Pool>& pool, const Request& r) {
    auto t = pool->target();
    std::string target = davTarget(t.base, r.path);
    if (r.collection && !target.ends_with('/')) target += '/';
    std::string bytes = r.method + " " + target + " HTTP/1.1\r\nHost: vantry\r\n";
    for (const auto& line : r.headers) bytes += line + "\r\n";
    if (r.destination) bytes += "Destination: http://vantry" + davTarget(t.base, *r.destination) + "\r\n";
    if (r.method != "GET")
        bytes += "Content-Length: " + std::to_string(r.fd >= 0 ? r.n : static_cast<int64_t>(r.body.size())) + "\r\n";
    bytes += "\r\n";
    bytes += r.body;

    auto lease = pool->take(t);
    for (int tries = 0;; ++tries) {
        std::string why;
        bool again = false;
        // A failed attempt's connection is closed as its answer goes.
        auto answer = attempt(pool, lease, bytes, r, why, again);
        if (answer) {
            answer->base = t.base;
            return std::move(*answer);
        }
        if (!again || tries > 0) throw DavError(EIO, r.method + " " + r.path + ": " + why);
        lease = pool->fresh(t);
    }
}

[[noreturn]] void refuse(Answer& a, int err) {
    std::string text = a.what + ": " + std::to_string(a.status);
    finish(a);
    throw DavError(err, text);
}

void expect(Answer& a, std::initializer_list<int> ok) {
    if (std::find(ok.begin(), ok.end(), a.status) == ok.end()) {
        int err = errnoOf(a.status);
        refuse(a, err ? err : EIO);
    }
    finish(a);
}

// A multistatus body streamed through the parser; the parser's callback sees each response.
// Malformed XML, a body past kDavListingBytes, or a stop by the callback: EIO (stopWhy).
void parseBody(Answer& a, const std::function<bool(Response&&)>& onResponse,
               const std::string& stopWhy) {
    bool stopped = false;
    Multistatus parser([&](Response&& r) {
        if (!onResponse(std::move(r))) stopped = true;
        return !stopped;
    });
    BodyIn body(a, a.pool->limits.body);
    size_t total = 0;
    while (auto piece = body.next(kBodyRead)) {
        total += piece->size();
        if (total > kDavListingBytes) a.fail("listing too long");
        if (!parser.feed(*piece)) a.fail(stopped ? stopWhy : "malformed answer");
    }
    if (!parser.finish()) a.fail(stopped ? stopWhy : "malformed answer");
    a.release(!body.extra());
}

}  // namespace

// ---- Dav --------------------------------------------------------------------------------------

Dav::Dav(uint16_t port, std::string base, DavLimits limits)
    : pool_(std::make_shared<Pool>(port, std::move(base), limits)) {}

Dav::~Dav() = default;

void Dav::retarget(uint16_t port, std::string base) { pool_->retarget(port, std::move(base)); }

void Dav::cancel() {
    pool_->cancel();
}

uint64_t Dav::opened() const { return pool_->opened(); }

std::vector<Entry> Dav::list(const std::string& folder) {
    auto names = components(folder);
    Request r{"PROPFIND", folder, true, {"Depth: 1"}};
    Answer a = roundTrip(pool_, r);
    if (a.status != 207) refuse(a, errnoOf(a.status) ? errnoOf(a.status) : EIO);

    std::string self = joinPath({percentDecodeBytes(a.base).value_or(a.base), joinPath(names), ""});
    std::vector<Entry> entries;
    std::unordered_set<std::string> seen;
    size_t responses = 0;
    const size_t most = pool_->limits.maxEntries;
    parseBody(
        a,
        [&](Response&& resp) {
            // The folder's own response comes on top of its entries.
            if (++responses > most + 1) return false;
            auto name = nameInside(resp.href, self);
            if (!name || seen.count(*name)) return true;
            if (auto e = entryOf(resp, *name)) {
                seen.insert(std::move(*name));
                entries.push_back(std::move(*e));
            }
            return entries.size() <= most;
        },
        "more than " + std::to_string(most) + " entries");
    return entries;
}

std::optional<Entry> Dav::stat(const std::string& path) {
    auto names = components(path);
    Answer a = roundTrip(pool_, {"PROPFIND", path, false, {"Depth: 0"}});
    if (a.status == 404) {
        finish(a);
        return std::nullopt;
    }
    if (a.status != 207) refuse(a, errnoOf(a.status) ? errnoOf(a.status) : EIO);

    std::string self = joinPath({percentDecodeBytes(a.base).value_or(a.base), joinPath(names)});
    std::optional<Response> mine;
    parseBody(
        a,
        [&](Response&& resp) {
            if (!mine && namesItself(resp.href, self)) mine = std::move(resp);
            return true;
        },
        "");
    if (!mine) throw DavError(EIO, "PROPFIND " + path + ": no entry for it");
    auto e = entryOf(*mine, names.empty() ? std::string() : names.back());
    if (!e) throw DavError(EIO, "PROPFIND " + path + ": no byte count");
    return e;
}

Space Dav::space() {
    static constexpr std::string_view kAsk =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
        "<D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>";
    Answer a = roundTrip(pool_, {"PROPFIND", "/", true,
                                {"Depth: 0", "Content-Type: application/xml; charset=\"utf-8\""},
                                std::string(kAsk)});
    if (a.status != 207) refuse(a, errnoOf(a.status) ? errnoOf(a.status) : EIO);
    std::optional<Space> space;
    parseBody(
        a,
        [&](Response&& resp) {
            if (!space) space = Space{quotaValue(resp.quotaFree), quotaValue(resp.quotaUsed)};
            return true;
        },
        "");
    return space.value_or(Space{-1, -1});
}

void Dav::mkdir(const std::string& path) {
    Answer a = roundTrip(pool_, {"MKCOL", path, true});
    expect(a, {200, 201});
}

void Dav::remove(const std::string& path) {
    Answer a = roundTrip(pool_, {"DELETE", path});
    // 207 on a folder: some of what was in it could not be removed.
    expect(a, {200, 204});
}

void Dav::move(const std::string& from, const std::string& to, bool replace) {
    components(to);
    Request r{"MOVE", from, false, {replace ? "Overwrite: T" : "Overwrite: F"}};
    r.destination = to;
    Answer a = roundTrip(pool_, r);
    expect(a, {200, 201, 204});
}

void Dav::put(const std::string& path, int fd, int64_t n,
              const std::function<void(int64_t)>& progress) {
    struct stat st {};
    if (n < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < n)
        throw DavError(EIO, "PUT " + path + ": the file to send is not " + std::to_string(n) +
                                " bytes long");
    Request r{"PUT", path, false,
              {std::string(kProgressHeader) + ": " + std::string(kProgressAsked)}};
    r.fd = fd;
    r.n = n;
    r.progress = &progress;
    Answer a = roundTrip(pool_, r);
    if (a.status == 405) refuse(a, EISDIR);
    expect(a, {200, 201, 204});
}

// ---- downloads --------------------------------------------------------------------------------

struct Dav::Download::State {
    std::optional<Answer> answer;  // none once the download is at its end
    std::optional<BodyIn> body;    // reads *answer
    int64_t offset = 0;
    int64_t size = -1;
    int64_t skip = 0;     // bytes of a whole-file answer before the offset asked for
    int64_t expect = -1;  // body bytes the answer announced; -1 unknown
    int64_t got = 0;      // body bytes received
    std::optional<DavError> failed;

    // The body ended: pooled when it ended cleanly, an error when it ended short.
    void end() {
        bool short_ = expect >= 0 && got < expect;
        if (short_) answer->fail("body cut short");
        answer->release(!body->extra());
        body.reset();
        answer.reset();
    }
};

Dav::Download::Download(std::unique_ptr<State> state) : s_(std::move(state)) {}

// An unfinished answer closes its connection as it goes.
Dav::Download::~Download() {
    if (s_) s_->body.reset();
}

int64_t Dav::Download::offset() const { return s_->offset; }
int64_t Dav::Download::size() const { return s_->size; }

size_t Dav::Download::read(char* out, size_t max) {
    State& s = *s_;
    if (s.failed) throw *s.failed;
    if (!s.answer || max == 0) return 0;
    try {
        for (;;) {
            // While skipping, never more than the skip, so that nothing is left over.
            size_t want = s.skip > 0 ? static_cast<size_t>(std::min<int64_t>(
                                           s.skip, static_cast<int64_t>(kBodyRead)))
                                     : max;
            auto piece = s.body->next(want);
            if (!piece) {
                s.end();
                return 0;
            }
            s.got += static_cast<int64_t>(piece->size());
            if (s.expect >= 0 && s.got > s.expect) s.answer->fail("body longer than announced");
            if (s.skip > 0) {
                s.skip -= static_cast<int64_t>(piece->size());
                continue;
            }
            std::memcpy(out, piece->data(), piece->size());
            s.offset += static_cast<int64_t>(piece->size());
            // Known to be whole: the connection goes back now, not at the next read.
            if (s.body->complete()) s.end();
            return piece->size();
        }
    } catch (const DavError& e) {
        s.failed = e;
        s.body.reset();
        s.answer.reset();
        throw;
    }
}

std::unique_ptr<Dav::Download> Dav::get(const std::string& path, int64_t offset) {
    if (offset < 0) throw DavError(EINVAL, "GET " + path + ": negative offset");
    Answer a = roundTrip(pool_, {"GET", path, false, {"Range: bytes=" + std::to_string(offset) + "-"}});
    auto s = std::make_unique<Download::State>();
    s->offset = offset;
    auto range = header(a.head, "Content-Range");
    auto parsedRange = range ? contentRange(*range) : std::nullopt;
    switch (a.status) {
        case 416:
            if (parsedRange) s->size = parsedRange->total;
            finish(a);
            return std::make_unique<Download>(std::move(s));
        case 206: {
            if (!parsedRange || parsedRange->first != offset)
                a.fail("answer for other bytes than asked");
            s->size = parsedRange->total;
            s->expect = parsedRange->last - parsedRange->first + 1;
            break;
        }
        case 200:
            s->skip = offset;
            if (a.framing.kind == Framing::Kind::length) s->size = a.framing.length;
            if (a.framing.kind == Framing::Kind::none) s->size = 0;
            break;
        default: refuse(a, errnoOf(a.status) ? errnoOf(a.status) : EIO);
    }
    {
        if (a.framing.kind == Framing::Kind::length && s->expect >= 0 &&
            a.framing.length != s->expect)
            a.fail("lengths disagree");
        // A body up to the close with a known length is read to that length; the
        // connection goes anyway.
        if (a.framing.kind == Framing::Kind::untilClose && s->expect >= 0) {
            a.framing = Framing::ofLength(s->expect);
            a.keep = false;
        }
        if (a.framing.kind == Framing::Kind::none && s->expect > 0) a.fail("body missing");
        s->answer.emplace(std::move(a));
        s->body.emplace(*s->answer, pool_->limits.body);
    }
    return std::make_unique<Download>(std::move(s));
}

}  // namespace vantry::disk
