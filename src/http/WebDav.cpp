/*
 * Turns WebDAV answers into errno values, times, ranges and folder entries, and paths into request
 * targets. A listing's XML passes from FolderListing::feed to Multistatus, which gathers it into
 * batches for expat. The expat callbacks fill one response at a time in a shared Parse; a
 * completed response goes back to FolderListing::take, which keeps it if its href names a direct
 * child not yet listed. finish must follow the last piece, because a tail smaller than a batch is
 * not parsed before then.
 */
#include "http/WebDav.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/Text.h"

namespace vantry {

DavError::DavError(int err, std::string what) : Fail(what), err(err) {}

// In WebDAV, 409 tells that a parent folder is missing and 405 is the answer to MKCOL on an
// existing name, so they share an errno with 404 and 412. Codes not listed, redirects included,
// become EIO.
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

// Gives seconds since 1970, so the date shown below yields 784111777. Unreadable text gives 0,
// which callers therefore have to take as "time unknown". The weekday's letters are not checked.
int64_t httpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = trimmed(text);
    // The length test has to come first: the fixed positions read here and by number() all lie
    // within 29 characters.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT")
        return 0;
    // Reads n digits, or gives -1 if one of them is no digit. With at most four digits the value
    // cannot overflow.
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
    // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 equals
    // 00:00:00 of the next day.
    if (day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0 || month == kMonths.end() ||
        hour > 23 || minute > 59 || second > 60)
        return 0;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year),
                        std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // Catches what the digit checks let pass, such as day 0 or 31 Feb.
    if (!date.ok()) return 0;
    auto seconds = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                   std::chrono::seconds(second);
    return duration_cast<std::chrono::seconds>(seconds).count();
}

// Splits a path into its names; "/a//b/" gives "a" and "b", and "/" gives none. Dot names are
// refused, not resolved, since in a target they could lead to another resource.
std::vector<std::string> davNames(const std::string& path) {
    if (!path.starts_with('/')) throw DavError(EINVAL, "not a path: " + path);
    std::vector<std::string> out = splitDropEmpty(path, '/');
    for (const auto& name : out)
        if (name == "." || name == "..") throw DavError(EINVAL, "not a path: " + path);
    return out;
}

// base must come without a trailing slash, as one is put before each name. Names are encoded one
// by one so that the separators stay plain: base "/dav" and path "/a b/c" give "/dav/a%20b/c".
std::string davTarget(const std::string& base, const std::string& path) {
    auto names = davNames(path);
    if (names.empty()) return base + "/";
    std::string out = base;
    for (const auto& name : names) out += "/" + percentEncode(name, kUnreservedMarks);
    return out;
}

// "bytes 0-99/1000" gives first 0, last 99 and total 1000; last is inclusive. A total of "*"
// leaves that field at its initial value, and the check against the file's end is then skipped.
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
    // A span whose length does not fit in 63 bits is no span: the length is counted on.
    if (!a || !b || *a < 0 || *b < *a || (*a == 0 && *b == INT64_MAX)) return std::nullopt;
    // Bytes past the end of the file are no bytes of it.
    if (r.total >= 0 && *b >= r.total) return std::nullopt;
    r.first = *a;
    r.last = *b;
    return r;
}

// ---- hrefs ----------------------------------------------------------------------------------

namespace {

// "/a/b//" becomes "/a/b", and "/" becomes empty, so both sides of a comparison need the same
// stripping.
std::string_view withoutTrailingSlashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// The decoded text of an href's directory part, provided no escape in it stands for "/"
// (the pieces would then no longer be the server's own).
std::optional<std::string> decodePieces(std::string_view raw) {
    auto decoded = percentDecodeBytes(raw);
    if (!decoded) return std::nullopt;
    // "/a%2Fb/" holds two slashes but decodes to "/a/b/" with three; the differing counts reveal
    // the escaped one.
    if (std::count(decoded->begin(), decoded->end(), '/') != std::count(raw.begin(), raw.end(), '/'))
        return std::nullopt;
    return decoded;
}

// With NameText::bytes a name that cannot be decoded is lost. Otherwise its raw text, escapes
// included, stands in, so the entry still gets a name.
std::optional<std::string> decodeName(std::string_view raw, NameText text) {
    if (text == NameText::bytes) return percentDecodeBytes(raw);
    auto decoded = percentDecode(raw);
    return decoded ? std::move(*decoded) : std::string(raw);
}

}  // namespace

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

// The name of a direct child of self, which must be decoded and end in a slash. For self
// "/dav/docs/", the href "/dav/docs/a%20b/" gives "a b". Both "/dav/docs/x/y" and the folder's own
// href give nullopt, because their parents are "/dav/docs/x/" and "/dav/".
std::optional<std::string> nameInside(std::string_view href, const std::string& self,
                                      NameText text) {
    std::string_view path = withoutTrailingSlashes(hrefPath(href));
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto parent = decodePieces(path.substr(0, slash + 1));
    if (!parent || *parent != self) return std::nullopt;
    auto name = decodeName(path.substr(slash + 1), text);
    // The decoded name must be usable as a single path component, so an escaped slash or NUL rules
    // it out. The explicit length 2 keeps the NUL in the searched set; a plain literal would end
    // before it.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    return name;
}

// Stripping both sides makes the folder match with or without its trailing slash, the root
// included.
bool namesItself(std::string_view href, const std::string& self) {
    auto decoded = decodePieces(withoutTrailingSlashes(hrefPath(href)));
    return decoded && *decoded == withoutTrailingSlashes(self);
}

// ---- multistatus ----------------------------------------------------------------------------

// Expat's callbacks. With namespace processing on, a name arrives as "<namespace URI> <local
// name>", or the local name alone.
struct Multistatus::Parse {
    static constexpr size_t kPiece = 1 << 20;  // what expat can size with an int, with room
    static constexpr size_t kBatch = 16 << 10;  // gathered before expat sees it

    enum class Field { none, href, length, modified, quotaFree, quotaUsed };

    struct ParserFree {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };

    std::function<bool(DavResponse&&)> onResponse;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser{XML_ParserCreateNS(nullptr, ' ')};
    std::optional<DavResponse> cur;
    bool hrefSeen = false;
    // The element whose text is being gathered; an end tag inside a response sets it back to none.
    Field field = Field::none;
    std::string text;
    size_t depth = 0;
    uint64_t fed = 0;        // bytes given to expat
    uint64_t lastEvent = 0;  // where the last element or text was, in those bytes
    bool overrun = false;    // past kDavMaxDepth or kDavTokenLimit: no more parsing
    std::string pending;     // fed, not yet parsed

    // Expat may report -1 for an unknown position, which the cast turns into a huge number; the
    // min in parsePending then makes the distance 0 instead of letting it wrap.
    void seen() { lastEvent = static_cast<uint64_t>(XML_GetCurrentByteIndex(parser.get())); }

    // "DAV: href" gives "href". The namespace is dropped, so elements are matched by local name
    // alone.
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
        auto& p = *static_cast<Parse*>(self);
        p.seen();
        if (++p.depth > kDavMaxDepth) {
            // Set before stopping, so that pastLimits can tell this stop from malformed XML.
            p.overrun = true;
            XML_StopParser(p.parser.get(), XML_FALSE);
            return;
        }
        auto element = local(name);
        if (element == "response") {
            p.cur = DavResponse{};
            p.hrefSeen = false;
        } else if (p.cur) {
            if (element == "collection") p.cur->folder = true;
            // A child element replaces the field and clears the text, so a value is taken from an
            // element that has no elements inside it.
            p.field = fieldOf(element);
            p.text.clear();
        }
    }

    // Expat may deliver one run of text in several calls, so pieces are appended. s has no
    // terminating NUL; len alone bounds it.
    static void characters(void* self, const XML_Char* s, int len) {
        auto& p = *static_cast<Parse*>(self);
        p.seen();
        if (p.field == Field::none || !p.cur) return;
        if (p.text.size() + static_cast<size_t>(len) > kDavTextLimit) {
            // Over-long text spoils this response alone: parsing goes on, and entryOf later
            // refuses the response.
            p.cur->bad = true;
            return;
        }
        p.text.append(s, static_cast<size_t>(len));
    }

    static void end(void* self, const XML_Char* name) {
        auto& p = *static_cast<Parse*>(self);
        p.seen();
        if (p.depth > 0) --p.depth;
        if (!p.cur) return;
        auto element = local(name);
        std::string t(trimmed(p.text));
        if (element == "response") {
            // Moved out and reset before the callback runs, so whatever stands between two
            // responses finds no current one and is ignored.
            DavResponse done = std::move(*p.cur);
            p.cur.reset();
            // A callback that returns false makes XML_Parse fail, though overrun stays false; the
            // callback's owner has to remember why it stopped.
            if (!p.onResponse(std::move(done))) XML_StopParser(p.parser.get(), XML_FALSE);
        } else if (p.field != Field::none && p.field == fieldOf(element)) {
            switch (p.field) {
                case Field::href:
                    // The first href names the resource; later ones, such as those inside a
                    // property, must not replace it.
                    if (!p.hrefSeen) p.cur->href = std::move(t);
                    p.hrefSeen = true;
                    break;
                case Field::length: p.cur->length = std::move(t); break;
                case Field::modified: p.cur->modified = std::move(t); break;
                case Field::quotaFree: p.cur->quotaFree = std::move(t); break;
                case Field::quotaUsed: p.cur->quotaUsed = std::move(t); break;
                case Field::none: break;
            }
        }
        p.field = Field::none;
    }

    // Stopping at the DOCTYPE keeps a body from declaring entities, whose expansion could yield
    // far more text than was sent. It counts as malformed, not as past the limits.
    static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        XML_StopParser(static_cast<Parse*>(self)->parser.get(), XML_FALSE);
    }
};

Multistatus::Multistatus(std::function<bool(DavResponse&&)> onResponse)
    : p_(std::make_unique<Parse>()) {
    p_->onResponse = std::move(onResponse);
    XML_Parser parser = p_->parser.get();
    if (!parser) throw DavError(ENOMEM, "no XML parser");
    // Expat keeps this raw pointer; it stays good because Parse lives on the heap behind p_ and
    // owns the parser.
    XML_SetUserData(parser, p_.get());
    XML_SetElementHandler(parser, Parse::start, Parse::end);
    XML_SetCharacterDataHandler(parser, Parse::characters);
    XML_SetStartDoctypeDeclHandler(parser, Parse::doctype);
}

// Defined here because deleting Parse through the unique_ptr needs its full definition.
Multistatus::~Multistatus() = default;

// True may mean no more than "stored": an error in a small piece shows at a later feed or in
// finish.
bool Multistatus::feed(std::string_view piece) {
    if (p_->overrun) return false;
    // Small pieces are gathered first: expat scans an unfinished token again on every call.
    p_->pending.append(piece);
    if (p_->pending.size() < Parse::kBatch) return true;
    return parsePending();
}

bool Multistatus::parsePending() {
    std::string_view all = p_->pending;
    // Steps no larger than the token limit, so that an endless token is caught after at most
    // twice the limit.
    constexpr size_t kStep = std::min(Parse::kPiece, kDavTokenLimit);
    bool ok = true;
    for (size_t at = 0; at < all.size() && ok; at += kStep) {
        auto part = all.substr(at, kStep);
        ok = XML_Parse(p_->parser.get(), part.data(), static_cast<int>(part.size()), XML_FALSE) ==
             XML_STATUS_OK;
        p_->fed += part.size();
        // Measures the bytes since the last callback that called seen(). With a limit of 100, 300
        // bytes fed and the last event at 150, the distance of 150 ends the parse. Comments have
        // no handler, so a long one counts as well.
        if (ok && p_->fed - std::min(p_->fed, p_->lastEvent) > kDavTokenLimit) {
            p_->overrun = true;
            ok = false;
        }
    }
    p_->pending.clear();
    return ok;
}

// Parses the gathered tail, then tells expat that the input is over, which turns a body cut off
// inside an element into an error.
bool Multistatus::finish() {
    if (p_->overrun || !parsePending()) return false;
    return XML_Parse(p_->parser.get(), nullptr, 0, XML_TRUE) == XML_STATUS_OK;
}

bool Multistatus::pastLimits() const {
    return p_->overrun;
}

// A missing length gives size 0, while an unreadable or negative one drops the entry. A folder's
// length is not looked at, so it cannot cost the folder its entry.
std::optional<DavEntry> entryOf(const DavResponse& r, std::string name) {
    if (r.bad) return std::nullopt;
    DavEntry e{std::move(name), r.folder, 0, httpDate(r.modified)};
    if (!r.folder && !r.length.empty()) {
        auto n = decimalValue(r.length);
        if (!n || *n < 0) return std::nullopt;
        e.size = *n;
    }
    return e;
}

DavQuota quotaOf(const DavResponse& r) {
    return {decimalValue(r.quotaFree), decimalValue(r.quotaUsed)};
}

// The parser's callback holds this, so the object has to stay at its address while it is fed.
FolderListing::FolderListing(std::string self, size_t maxEntries, NameText text)
    : self_(std::move(self)),
      most_(maxEntries),
      text_(text),
      parser_([this](DavResponse&& r) { return take(std::move(r)); }) {}

// Returning true means "go on", also for a skipped response; false stops the parse. Responses are
// counted before the filter, so foreign or repeated ones use up the limit too: with most_ 2, the
// fourth response is a fault.
bool FolderListing::take(DavResponse&& r) {
    // The folder's own response comes on top of its entries.
    if (++responses_ > most_ + 1) {
        fault_ = Fault::tooMany;
        return false;
    }
    auto name = nameInside(r.href, self_, text_);
    if (!name || seen_.count(*name)) return true;
    // The name is marked as seen once its entry is accepted, so a refused response does not block
    // a later, readable one of the same name.
    if (auto e = entryOf(r, *name)) {
        seen_.insert(std::move(*name));
        entries_.push_back(std::move(*e));
    }
    // Needed when the server leaves out the folder itself: with most_ 2, three responses pass the
    // count above and may all be entries. The surplus one is removed, leaving exactly most_.
    if (entries_.size() > most_) {
        entries_.pop_back();
        fault_ = Fault::tooMany;
        return false;
    }
    return true;
}

bool FolderListing::feed(std::string_view piece) {
    if (fault_ != Fault::none) return false;
    // take may have set tooMany during this call, which also makes the parser fail; that more
    // precise fault must not be overwritten.
    if (!parser_.feed(piece) && fault_ == Fault::none)
        fault_ = parser_.pastLimits() ? Fault::tooLarge : Fault::malformed;
    return fault_ == Fault::none;
}

// Until this returns true the entries may be incomplete: the last batch is parsed here, and a
// truncated body is noticed here.
bool FolderListing::finish() {
    if (fault_ != Fault::none) return false;
    if (!parser_.finish() && fault_ == Fault::none)
        fault_ = parser_.pastLimits() ? Fault::tooLarge : Fault::malformed;
    return fault_ == Fault::none;
}

}  // namespace vantry
