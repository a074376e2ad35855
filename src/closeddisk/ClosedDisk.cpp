#include "closeddisk/ClosedDisk.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "http/Http.h"
#include "platform/Listener.h"
#include "platform/SameUser.h"

namespace vantry {

namespace {

constexpr Seconds kOpenLimit{5};             // opening an accepted connection
constexpr Seconds kHeadWait{60};             // a request head
constexpr size_t kRequestLinePrefix = 4096;  // only this much of a head is read for its first line
constexpr Seconds kBodyWait{120};            // each receive of a request body
constexpr size_t kRun = 4194304;             // body bytes handed to a sink, and one AFC read
constexpr uint64_t kLowSpace = 67108863;     // at most this much free: a failed write is 507

const std::string kUpPrefix = ".quillbox-up-";
const std::string kPartPrefix = ".quillbox-part-";
const std::string kAsidePrefix = ".quillbox-old-";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}
std::string join(const std::vector<std::string>& parts) {
    return join(parts, parts.size());
}

// The parent of a path given as components ("" for a single component).
std::string parentOf(const std::vector<std::string>& path) {
    return path.empty() ? "" : join(path, path.size() - 1);
}

// A hidden file beside the path's last component.
std::string sibling(const std::vector<std::string>& path, const std::string& name) {
    std::string parent = parentOf(path);
    return parent.empty() ? name : parent + "/" + name;
}

// The target without its query: the first non-empty piece between "?", or the whole target.
std::string withoutQuery(std::string_view target) {
    auto pieces = splitDropEmpty(target, '?');
    return pieces.empty() ? std::string(target) : pieces.front();
}

// Characters an href may carry unescaped: those of a URL path, less "<&>?+;#".
bool hrefChar(unsigned char ch) {
    if (std::isalnum(ch)) return true;
    return std::string_view("!$'()*,-./:=@_~").find(static_cast<char>(ch)) !=
           std::string_view::npos;
}

std::string hrefEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
        if (hrefChar(ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Every piece of an href decoded and encoded again, so that clients see one spelling.
std::string normaliseHref(std::string_view href) {
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t j = href.find('/', i);
        std::string_view piece = href.substr(i, j == std::string_view::npos ? j : j - i);
        auto decoded = percentDecode(piece);
        out += hrefEncode(decoded ? *decoded : std::string(piece));
        if (j == std::string_view::npos) break;
        out += '/';
        i = j + 1;
    }
    return out;
}

std::tm utc(AFC::Time t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm g{};
    gmtime_r(&tt, &g);
    return g;
}

std::string rfc822(AFC::Time t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm g = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday],
                  g.tm_mday, months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

std::string iso(AFC::Time t) {
    std::tm g = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", g.tm_year + 1900, g.tm_mon + 1,
                  g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

// Finder's order: case-insensitive, runs of digits compared by value.
int naturalCompare(std::string_view a, std::string_view b) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && digit(a[i2])) ++i2;
            while (j2 < b.size() && digit(b[j2])) ++j2;
            std::string_view da = a.substr(i, i2 - i), db = b.substr(j, j2 - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db)) return c < 0 ? -1 : 1;
            i = i2;
            j = j2;
            continue;
        }
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 207:
            return "Multi-Status";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "Status";
    }
}

// After a failed write: 507 when the phone is (nearly) full, else 500.
int spaceRule(AFC& afc) {
    auto space = afc.space();
    return space && space->first <= kLowSpace ? 507 : 500;
}

// A Destination header split into its authority (absent for an absolute path) and its path,
// still percent-encoded; nullopt when it is not a URL.
struct Url {
    std::optional<std::string> authority;
    std::string scheme;
    std::string path;
};
std::optional<Url> parseUrl(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch <= 0x20 || ch >= 0x7f ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(ch)) != std::string_view::npos) {
            return std::nullopt;
        }
        if (ch == '%' &&
            (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
            return std::nullopt;
        }
    }
    Url url;
    std::string_view rest = s;
    if (!startsWith(s, "/") || startsWith(s, "//")) {
        size_t colon = s.find("://");
        if (colon == std::string_view::npos || colon == 0 ||
            !std::isalpha(static_cast<unsigned char>(s[0]))) {
            return std::nullopt;
        }
        for (char ch : s.substr(0, colon)) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' &&
                ch != '.') {
                return std::nullopt;
            }
        }
        url.scheme = lower(s.substr(0, colon));
        rest = s.substr(colon + 3);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        if (authority.empty()) return std::nullopt;
        url.authority = lower(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
}

// host[:port] without the scheme's default port.
std::string withoutDefaultPort(std::string authority, const std::string& scheme) {
    std::string port = scheme == "https" ? ":443" : ":80";
    if (authority.size() > port.size() && authority.ends_with(port)) {
        authority.resize(authority.size() - port.size());
    }
    return authority;
}

// Moves `from` onto `to`, which may exist. An existing target stays whole until the move has
// succeeded: it is first set aside under a hidden name and restored if the move fails.
// `direct` first tries a plain rename (replacing a file in one step where the device can).
bool moveOnto(AFC& afc, const std::string& from, const std::string& to,
              const std::vector<std::string>& toPath, bool existed, bool direct) {
    if ((direct || !existed) && afc.rename(from, to)) return true;
    if (!existed) return false;
    std::string aside = sibling(toPath, kAsidePrefix + randomUuid());
    if (!afc.rename(to, aside)) return false;
    if (afc.rename(from, to)) {
        (void)removeAll(afc, aside);
        return true;
    }
    (void)afc.rename(aside, to);
    return false;
}

}  // namespace

// ---- body reading -------------------------------------------------------------------------

bool body(std::string_view head, Reader& reader, const BodySink& sink) {
    std::string pending;
    auto flush = [&](bool final) {
        size_t used = 0;
        while (pending.size() - used >= kRun || (final && pending.size() > used)) {
            size_t n = std::min(kRun, pending.size() - used);
            if (!sink(std::string_view(pending).substr(used, n))) return false;
            used += n;
        }
        pending.erase(0, used);
        return true;
    };
    // The reader's buffered bytes first, then one receive; nullopt at an error or the end.
    bool buffered = true;
    auto obtain = [&]() -> std::optional<std::string> {
        if (buffered) {
            buffered = false;
            std::string b = reader.takeBuffered();
            if (!b.empty()) return b;
        }
        try {
            auto got = reader.conn()->get(kBodyRead, 1, kBodyWait);
            if (!got || got->empty()) return std::nullopt;
            return got;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    Framing framing = Framing::of(head, true, "");
    switch (framing.kind) {
        case Framing::Kind::none:
            return true;
        case Framing::Kind::length: {
            int64_t owed = framing.length;
            if (owed <= 0) return flush(true);
            for (;;) {
                auto got = obtain();
                if (!got) {
                    flush(true);
                    return false;
                }
                size_t take = static_cast<size_t>(std::min<int64_t>(owed, got->size()));
                pending.append(*got, 0, take);
                owed -= static_cast<int64_t>(take);
                if (!flush(false)) return false;
                if (owed == 0) return flush(true);
            }
        }
        case Framing::Kind::chunked: {
            ChunkEnd end;
            for (;;) {
                auto got = obtain();
                if (!got) {
                    flush(true);
                    return false;
                }
                pending += end.feed(*got, true);
                if (!flush(false)) return false;
                if (end.done) return flush(true);
            }
        }
        case Framing::Kind::untilClose:
            return false;
    }
    return false;
}

bool drain(std::string_view head, Reader& reader) {
    return body(head, reader, [](std::string_view) { return true; });
}

void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers) {
        out += h + "\r\n";
        if (startsWith(lower(h), "content-length:")) hasLength = true;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (method != "HEAD") out += body;
    try {
        c.put(out, kSendLimit);
    } catch (const std::exception&) {
    }
}

bool removeAll(AFC& afc, const std::string& path) {
    if (auto info = afc.info(path); info && info->isDir) {
        for (const auto& name : afc.list(path).value_or(std::vector<std::string>{})) {
            if (!removeAll(afc, path.empty() ? name : path + "/" + name)) return false;
        }
    }
    return afc.remove(path);
}

// ---- server ---------------------------------------------------------------------------------

ClosedDisk::ClosedDisk(Key, ClosedDiskOptions options) : options_(std::move(options)) {}

ClosedDisk::~ClosedDisk() {
    if (listener_) listener_->cancel();
}

std::shared_ptr<ClosedDisk> ClosedDisk::create(ClosedDiskOptions options) {
    if (!options.afc) return nullptr;
    auto afc = options.afc();
    if (!afc) return nullptr;
    auto top = afc->info(join(options.top));
    if (!top || !top->isDir) return nullptr;
    auto disk = std::make_shared<ClosedDisk>(Key{}, std::move(options));
    disk->give(std::move(afc));
    return disk;
}

std::optional<uint16_t> ClosedDisk::listen() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(listenerLock_);
        if (listener_) return listener_->port();
        try {
            listener_ = std::make_shared<Listener>("127.0.0.1", 0);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        listener = listener_;
    }
    if (listener->port() == 0) {
        listener->cancel();
        return std::nullopt;
    }
    // The accept thread holds the listener and only a weak reference to the server, so
    // dropping the server (or stop()) ends it through the listener's cancel.
    std::weak_ptr<ClosedDisk> weak = weak_from_this();
    std::thread([listener, weak] {
        for (;;) {
            int fd = listener->accept().release();
            if (fd < 0) return;
            auto c = Conn::accepted(fd);
            auto peer = c->peerEndpoint();
            auto local = c->localEndpoint();
            if (!peer || !local || !connectionIsOurs(*peer, *local)) {
                c->cancel();
                continue;
            }
            auto self = weak.lock();
            if (!self) {
                c->cancel();
                continue;
            }
            std::thread([self = std::move(self), c] { self->serve(c); }).detach();
        }
    }).detach();

    std::string where = options_.top.empty() ? "" : " › " + join(options_.top);
    log("closed disk: serving Vantry's folder" + where + " through Apple's file sharing (" +
        (options_.writes ? "changes allowed" : "read-only") + ")");
    return listener->port();
}

void ClosedDisk::stop() {
    log("closed disk: off");
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(listenerLock_);
        listener = std::move(listener_);
    }
    // The socket closes once the accept thread lets go of it too.
    if (listener) listener->cancel();
    std::vector<std::shared_ptr<AFC>> dropped;
    {
        std::lock_guard lock(poolLock_);
        dropped.swap(idle_);
    }
}

std::shared_ptr<AFC> ClosedDisk::take() {
    {
        std::lock_guard lock(poolLock_);
        if (!idle_.empty()) {
            auto afc = std::move(idle_.back());
            idle_.pop_back();
            return afc;
        }
    }
    return options_.afc();
}

void ClosedDisk::give(std::shared_ptr<AFC> afc) {
    std::lock_guard lock(poolLock_);
    if (afc && idle_.size() < kIdleAFCs) idle_.push_back(std::move(afc));
}

size_t ClosedDisk::idleCount() const {
    std::lock_guard lock(poolLock_);
    return idle_.size();
}

std::optional<std::vector<std::string>> ClosedDisk::local(std::string_view target) const {
    std::string path = withoutQuery(target);
    const std::string& base = options_.base;
    if (path != base && !startsWith(path, base + "/")) return std::nullopt;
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
    bool keep = true;
    Reply reply;
    try {
        reply = handle(method, words[1], *head, reader, *c, *afc, keep);
    } catch (const std::exception&) {
        reply = {};
    }
    if (keep) give(std::move(afc));
    afc.reset();
    if (reply.status > 0) answer(*c, reply.status, reply.headers, reply.body, method);
    c->cancel();
}

Reply ClosedDisk::handle(const std::string& method, const std::string& target,
                         const std::string& head, Reader& reader, Conn& c, AFC& afc, bool& keep) {
    auto path = local(target);
    if (!path) {
        drain(head, reader);
        return {404};
    }
    std::string last = below(*path) ? path->back() : "";
    const bool writes = options_.writes;

    if (startsWith(last, "._") || last == ".DS_Store") {
        drain(head, reader);
        if (method == "GET" || method == "HEAD" || method == "PROPFIND") return {404};
        if (method == "PUT" || method == "MOVE" || method == "COPY") return {writes ? 201 : 403};
        if (method == "DELETE") return {writes ? 204 : 403};
        return {405};
    }
    auto partSpec = header(head, "X-Vantry-Part");
    if (startsWith(last, ".") && !partSpec) {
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
        bool mac = startsWith(agent, "WebDAVFS/") || startsWith(agent, "WebDAVLib/");
        return {200, {mac ? "DAV: 1, 2" : "DAV: 1"}, ""};
    }
    if (method == "PROPFIND") {
        drain(head, reader);
        return propfind(*path, withoutQuery(target), header(head, "Depth").value_or("1"), afc,
                        keep);
    }
    if (method == "GET" || method == "HEAD") {
        return get(*path, method, header(head, "Range"), c, afc, keep);
    }
    if (method == "PUT") {
        return partSpec ? part(*path, *partSpec, head, reader, afc, keep)
                        : put(*path, head, reader, afc, keep);
    }
    if (method == "MKCOL") {
        drain(head, reader);
        return mkcol(*path, afc);
    }
    if (method == "DELETE") return del(*path, afc);
    if (method == "MOVE") return move(*path, head, afc);
    if (method == "LOCK") {
        drain(head, reader);
        if (!afc.info(join(*path))) return {404};
        std::string token = "urn:uuid:" + randomUuid();
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:prop xmlns:D=\"DAV:\">\n"
            "<D:lockdiscovery>\n<D:activelock>\n<D:locktype><D:write/></D:locktype>\n"
            "<D:lockscope><D:exclusive/></D:lockscope>\n<D:depth>0</D:depth>\n";
        if (auto timeout = header(head, "Timeout")) {
            xml += "<D:timeout>" + *timeout + "</D:timeout>\n";
        }
        xml += "<D:locktoken><D:href>" + token +
               "</D:href></D:locktoken>\n</D:activelock>\n</D:lockdiscovery>\n</D:prop>";
        return {200,
                {"Content-Type: application/xml; charset=\"utf-8\"", "Lock-Token: <" + token + ">"},
                xml};
    }
    if (method == "UNLOCK") return {204};
    drain(head, reader);
    return {method == "COPY" ? 501 : 405};
}

// ---- listing and reading --------------------------------------------------------------------

namespace {

std::string entry(const AFC::Info& info, const std::string& href,
                  std::optional<std::pair<uint64_t, uint64_t>> quota) {
    std::string out =
        "<D:response><D:href>" + normaliseHref(href) + "</D:href><D:propstat><D:prop>";
    out += info.isDir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    out += "<D:creationdate>" + iso(info.created) + "</D:creationdate>";
    if (!info.isDir) {
        out += "<D:getlastmodified>" + rfc822(info.modified) +
               "</D:getlastmodified><D:getcontentlength>" + std::to_string(info.size) +
               "</D:getcontentlength>";
    }
    if (quota) {
        auto [free, total] = *quota;
        out += "<D:quota-available-bytes>" + std::to_string(free) +
               "</D:quota-available-bytes><D:quota-used-bytes>" +
               std::to_string(total > free ? total - free : 0) + "</D:quota-used-bytes>";
    }
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    return out;
}

}  // namespace

Reply ClosedDisk::propfind(const std::vector<std::string>& path, const std::string& href,
                           const std::string& depth, AFC& afc, bool& keep) {
    if (depth != "0" && depth != "1") return {400};
    std::string p = join(path);
    auto info = afc.info(p);
    if (!info) return {404};
    bool quota = p == join(options_.top) && info->isDir;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:multistatus xmlns:D=\"DAV:\">\n";
    xml += entry(*info, href, quota ? afc.space() : std::nullopt);
    if (depth == "1" && info->isDir) {
        auto names = afc.list(p);
        if (!names) {
            keep = false;
            return {500};
        }
        std::string childBase = href.ends_with("/") ? href : href + "/";
        std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
            int c = naturalCompare(a, b);
            return c != 0 ? c < 0 : a < b;
        });
        for (const auto& name : *names) {
            if (startsWith(name, ".")) continue;
            auto child = afc.info(p.empty() ? name : p + "/" + name);
            if (!child) continue;
            xml += entry(*child, childBase + hrefEncode(name), std::nullopt);
        }
    }
    xml += "</D:multistatus>";
    return {207, {"Content-Type: application/xml; charset=\"utf-8\""}, xml};
}

Reply ClosedDisk::get(const std::vector<std::string>& path, const std::string& method,
                      const std::optional<std::string>& range, Conn& c, AFC& afc, bool& keep) {
    std::string p = join(path);
    auto info = afc.info(p);
    if (!info) return {404};
    if (info->isDir) return {405};
    const int64_t size = info->size;
    int64_t start = 0, end = size - 1;
    bool partial = false;
    if (range && startsWith(*range, "bytes=") && range->find(',') == std::string::npos) {
        std::vector<std::optional<int64_t>> pieces;
        std::string_view bounds = std::string_view(*range).substr(6);
        for (size_t i = 0;;) {
            size_t j = bounds.find('-', i);
            std::string_view piece = bounds.substr(i, j == std::string_view::npos ? j : j - i);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
                piece.remove_prefix(1);
            }
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
                piece.remove_suffix(1);
            }
            pieces.push_back(decimalValue(piece));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
        if (pieces.size() == 2) {
            partial = true;
            if (!pieces[0]) {
                start = pieces[1] ? std::max<int64_t>(size - *pieces[1], 0) : 0;
                end = size - 1;
            } else {
                start = *pieces[0];
                end = pieces[1] && *pieces[1] <= size - 1 ? *pieces[1] : size - 1;
            }
            if (end < start || start >= size) {
                return {416, {"Content-Range: bytes */" + std::to_string(size)}, ""};
            }
        }
    }
    int64_t length = std::max<int64_t>(end - start + 1, 0);
    std::string headText = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") +
                           "\r\nContent-Length: " + std::to_string(length) +
                           "\r\nLast-Modified: " + rfc822(info->modified) +
                           "\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream"
                           "\r\nConnection: close\r\n";
    if (partial) {
        headText += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
                    "/" + std::to_string(size) + "\r\n";
    }
    headText += "\r\n";
    try {
        c.put(headText, kSendLimit);
    } catch (const std::exception&) {
        return {0};
    }
    if (method != "GET" || length < 1) return {0};
    auto file = afc.open(p, AFC::readOnly);
    if (!file || (start != 0 && !file->seekTo(static_cast<uint64_t>(start)))) {
        keep = false;
        return {0};
    }
    int64_t owed = length;
    while (owed > 0) {
        auto bytes = file->read(static_cast<size_t>(std::min<int64_t>(owed, kRun)));
        if (!bytes || bytes->empty()) {
            keep = false;
            return {0};
        }
        if (static_cast<int64_t>(bytes->size()) > owed) bytes->resize(static_cast<size_t>(owed));
        try {
            c.put(*bytes, kSendLimit);
        } catch (const std::exception&) {
            break;
        }
        owed -= static_cast<int64_t>(bytes->size());
    }
    return {0};
}

// ---- writing ----------------------------------------------------------------------------------

Reply ClosedDisk::put(const std::vector<std::string>& path, const std::string& head, Reader& reader,
                      AFC& afc, bool& keep) {
    if (!below(path)) {
        drain(head, reader);
        return {405};
    }
    auto parent = afc.info(parentOf(path));
    if (!parent || !parent->isDir) {
        drain(head, reader);
        return {409};
    }
    std::string p = join(path);
    auto existing = afc.info(p);
    if (existing && existing->isDir) {
        drain(head, reader);
        return {405};
    }
    std::string temp = sibling(path, kUpPrefix + randomUuid());
    auto file = afc.open(temp, AFC::writeNew);
    if (!file) {
        drain(head, reader);
        keep = false;
        return {500};
    }
    // After a failed write the rest of the body is still read, so the client gets its answer.
    bool wrote = true;
    bool complete = body(head, reader, [&](std::string_view run) {
        if (wrote) wrote = file->write(run);
        return true;
    });
    file->close();
    if (!wrote) {
        (void)afc.remove(temp);
        return {spaceRule(afc)};
    }
    if (!complete) {
        (void)afc.remove(temp);
        return {0};
    }
    if (!moveOnto(afc, temp, p, path, existing.has_value(), true)) {
        (void)afc.remove(temp);
        return {500};
    }
    return {existing ? 204 : 201};
}

Reply ClosedDisk::part(const std::vector<std::string>& path, const std::string& partField,
                       const std::string& head, Reader& reader, AFC& afc, bool& keep) {
    (void)keep;
    auto fields = splitDropEmpty(partField, ' ');
    auto hex32 = [](const std::string& s) {
        return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char ch) {
                   return std::isxdigit(static_cast<unsigned char>(ch));
               });
    };
    std::optional<int64_t> offset;
    if (fields.size() >= 2)
        offset = fields[1] == "?" ? std::optional<int64_t>(-1) : decimalValue(fields[1]);
    if (!below(path) || fields.size() < 2 || !hex32(fields[0]) || !offset || *offset < -1) {
        drain(head, reader);
        return {400};
    }
    const bool last = fields.size() >= 3 && fields[2] == "last";
    const std::string partFile = sibling(path, kPartPrefix + fields[0]);

    if (*offset == 0) {
        (void)afc.remove(partFile);
        if (auto fresh = afc.open(partFile, AFC::writeNew)) fresh->close();
    }
    int64_t have;
    if (auto info = afc.info(partFile)) {
        have = info->size;
    } else {
        have = *offset == 0 ? 0 : -1;
    }
    std::shared_ptr<AFC::File> file;
    if (*offset >= 0 && *offset == have) {
        file = afc.open(partFile, AFC::readWrite);
        if (file && !file->seekTo(static_cast<uint64_t>(*offset))) file.reset();
    }
    if (!file) {
        drain(head, reader);
        return {409, {"X-Vantry-Have: " + std::to_string(std::max<int64_t>(have, 0))}, ""};
    }
    bool wrote = true;
    int64_t written = 0;
    bool complete = body(head, reader, [&](std::string_view run) {
        if (wrote && (wrote = file->write(run))) written += static_cast<int64_t>(run.size());
        return true;
    });
    file->close();
    if (!wrote) {
        (void)afc.remove(partFile);
        return {spaceRule(afc)};
    }
    if (!complete) return {0};  // the part keeps every byte that arrived
    if (!last) return {202, {"X-Vantry-Have: " + std::to_string(*offset + written)}, ""};

    std::string p = join(path);
    auto existing = afc.info(p);
    if (existing && existing->isDir) return {405};
    if (!moveOnto(afc, partFile, p, path, existing.has_value(), true)) return {500};
    return {existing ? 204 : 201};
}

Reply ClosedDisk::mkcol(const std::vector<std::string>& path, AFC& afc) {
    std::string p = join(path);
    if (afc.info(p)) return {405};
    auto parent = afc.info(parentOf(path));
    if (!parent || !parent->isDir) return {409};
    return {afc.makeFolder(p) ? 201 : 500};
}

Reply ClosedDisk::del(const std::vector<std::string>& path, AFC& afc) {
    if (!below(path)) return {404};
    std::string p = join(path);
    if (!afc.info(p)) return {404};
    return {removeAll(afc, p) ? 204 : 500};
}

Reply ClosedDisk::move(const std::vector<std::string>& path, const std::string& head, AFC& afc) {
    if (!below(path)) return {404};
    std::string p = join(path);
    if (!afc.info(p)) return {404};
    auto destination = header(head, "Destination");
    auto url = destination ? parseUrl(*destination) : std::nullopt;
    if (!url) return {400};
    if (auto host = header(head, "Host"); url->authority && host) {
        // Moving onto another server is not ours to do; its path here would be some other file.
        if (withoutDefaultPort(*url->authority, url->scheme) !=
            withoutDefaultPort(lower(*host), url->scheme)) {
            return {502};
        }
    }
    auto to = local(url->path);
    if (!to || !below(*to)) return {400};
    // A source moved onto itself, into itself or onto one of its own folders cannot work, and
    // clearing the destination first would remove the source with it.
    auto within = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
    };
    if (within(path, *to) || within(*to, path)) return {409};
    std::string q = join(*to);
    bool existed = afc.info(q).has_value();
    if (existed && upper(header(head, "Overwrite").value_or("")) == "F") return {412};
    if (!moveOnto(afc, p, q, *to, existed, false)) return {existed ? 500 : 409};
    return {existed ? 204 : 201};
}

}  // namespace vantry
