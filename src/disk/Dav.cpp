#include "disk/Dav.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Text.h"
#include "http/Client.h"

namespace vantry::disk {

namespace {

using Answer = Client::Answer;
using Request = Client::Request;

// Refuses an answer whose status is not want: its errnoOf(), EIO for another 2xx.
void require(Answer& a, int want) {
    if (a.status() == want) return;
    int err = errnoOf(a.status());
    a.refuse(err ? err : EIO);
}

// A multistatus body streamed through a parser that hands each response to onResponse.
// Malformed XML, a body past kDavListingBytes, a body that breaks: EIO.
void parseBody(Answer& a, const std::function<void(DavResponse&&)>& onResponse) {
    Multistatus parser([&](DavResponse&& r) {
        onResponse(std::move(r));
        return true;
    });
    a.cap(kDavListingBytes);
    while (auto piece = a.next(kBodyRead))
        if (!parser.feed(*piece)) a.fail("malformed answer");
    if (!parser.finish()) a.fail("malformed answer");
    a.release();
}

// The base as hrefs name it: decoded (as it is, should its escapes be malformed).
std::string decodedBase(const Answer& a) {
    return percentDecodeBytes(a.base()).value_or(a.base());
}

}  // namespace

Dav::Dav(uint16_t port, std::string base, DavLimits limits)
    : client_(std::make_shared<Client>(
          port, std::move(base),
          ClientLimits{limits.connect, limits.head, limits.body, limits.putAnswer, limits.idle})),
      maxEntries_(limits.maxEntries) {}

Dav::~Dav() = default;

void Dav::retarget(uint16_t port, std::string base) {
    client_->retarget(port, std::move(base));
}

void Dav::cancel() {
    client_->cancel();
}

uint64_t Dav::opened() const {
    return client_->opened();
}

std::vector<Entry> Dav::list(const std::string& folder) {
    auto names = davNames(folder);
    Answer a = client_->send({"PROPFIND", folder, true, {"Depth: 1"}});
    require(a, 207);

    FolderListing listing(joinPath({decodedBase(a), joinPath(names), ""}), maxEntries_);
    a.cap(kDavListingBytes);
    while (auto piece = a.next(kBodyRead)) {
        if (!listing.feed(*piece)) break;
    }
    if (!listing.finish()) {
        using Fault = FolderListing::Fault;
        a.fail(listing.fault() == Fault::tooMany    ? "more than " + std::to_string(maxEntries_) +
                                                          " entries"
               : listing.fault() == Fault::tooLarge ? "answer past the parser's limits"
                                                    : "malformed answer");
    }
    a.release();
    return std::move(listing.entries());
}

std::optional<Entry> Dav::stat(const std::string& path) {
    auto names = davNames(path);
    Answer a = client_->send({"PROPFIND", path, false, {"Depth: 0"}});
    if (a.status() == 404) {
        a.finish();
        return std::nullopt;
    }
    require(a, 207);

    const std::string self = joinPath({decodedBase(a), joinPath(names)});
    std::optional<DavResponse> mine;
    parseBody(a, [&](DavResponse&& resp) {
        if (!mine && namesItself(resp.href, self)) mine = std::move(resp);
    });
    if (!mine) throw DavError(EIO, "PROPFIND " + path + ": no entry for it");
    auto e = entryOf(*mine, names.empty() ? std::string() : names.back());
    if (!e) throw DavError(EIO, "PROPFIND " + path + ": no byte count");
    return e;
}

Space Dav::space() {
    static constexpr std::string_view kAsk =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
        "<D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>";
    Answer a = client_->send({"PROPFIND", "/", true,
                              {"Depth: 0", "Content-Type: application/xml; charset=\"utf-8\""},
                              std::string(kAsk)});
    require(a, 207);
    std::optional<DavQuota> quota;
    parseBody(a, [&](DavResponse&& resp) {
        if (!quota) quota = quotaOf(resp);
    });
    // A value that is no byte count is one the answer does not carry.
    auto bytes = [](std::optional<int64_t> v) { return v && *v >= 0 ? *v : -1; };
    return quota ? Space{bytes(quota->free), bytes(quota->used)} : Space{-1, -1};
}

void Dav::mkdir(const std::string& path) {
    client_->send({"MKCOL", path, true}).expect({200, 201});
}

void Dav::remove(const std::string& path) {
    // 207 on a folder: some of what was in it could not be removed.
    client_->send({"DELETE", path}).expect({200, 204});
}

void Dav::move(const std::string& from, const std::string& to, bool replace) {
    davNames(to);
    Request r{"MOVE", from, false, {replace ? "Overwrite: T" : "Overwrite: F"}};
    r.destination = to;
    client_->send(r).expect({200, 201, 204});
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
    Answer a = client_->send(r);
    if (a.status() == 405) a.refuse(EISDIR);
    a.expect({200, 201, 204});
}

// ---- downloads --------------------------------------------------------------------------------

struct Dav::Download::State {
    std::optional<Answer> answer;  // none once the download is at its end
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
        answer->release();
        answer.reset();
    }
};

Dav::Download::Download(std::unique_ptr<State> state) : s_(std::move(state)) {}

// An unfinished answer closes its connection as it goes.
Dav::Download::~Download() = default;

int64_t Dav::Download::offset() const {
    return s_->offset;
}

int64_t Dav::Download::size() const {
    return s_->size;
}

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
            auto piece = s.answer->next(want);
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
            if (s.answer->complete()) s.end();
            return piece->size();
        }
    } catch (const DavError& e) {
        s.failed = e;
        s.answer.reset();
        throw;
    }
}

std::unique_ptr<Dav::Download> Dav::get(const std::string& path, int64_t offset) {
    if (offset < 0) throw DavError(EINVAL, "GET " + path + ": negative offset");
    Answer a =
        client_->send({"GET", path, false, {"Range: bytes=" + std::to_string(offset) + "-"}});
    auto s = std::make_unique<Download::State>();
    s->offset = offset;
    auto range = header(a.head(), "Content-Range");
    auto parsedRange = range ? contentRange(*range) : std::nullopt;
    const Framing framing = a.framing();
    switch (a.status()) {
        case 416:
            if (parsedRange) s->size = parsedRange->total;
            a.finish();
            return std::make_unique<Download>(std::move(s));
        case 206:
            if (!parsedRange || parsedRange->first != offset)
                a.fail("answer for other bytes than asked");
            // Asked up to the end: a span that stops short would read as the file's end.
            if (parsedRange->total >= 0 && parsedRange->last + 1 != parsedRange->total)
                a.fail("answer for fewer bytes than asked");
            s->size = parsedRange->total;
            s->expect = parsedRange->last - parsedRange->first + 1;
            break;
        case 200:
            s->skip = offset;
            if (framing.kind == Framing::Kind::length) s->size = framing.length;
            if (framing.kind == Framing::Kind::none) s->size = 0;
            break;
        default: require(a, 206);
    }
    if (framing.kind == Framing::Kind::length && s->expect >= 0 && framing.length != s->expect)
        a.fail("lengths disagree");
    // A body up to the close with a known length is read to that length.
    if (framing.kind == Framing::Kind::untilClose && s->expect >= 0) a.bound(s->expect);
    if (framing.kind == Framing::Kind::none && s->expect > 0) a.fail("body missing");
    s->answer.emplace(std::move(a));
    return std::make_unique<Download>(std::move(s));
}

}  // namespace vantry::disk
