#pragma once
// Reading the WebDAV server's answers, for every client of it (the disk, the folder picker, the
// fast copy, the relay): request targets from raw paths, the errno of a status, dates,
// Content-Range, the hrefs of a multistatus and which of them name a folder's entries, and a
// streaming multistatus parser with the limits a hostile answer meets.
//
// Answers are bytes from outside: every limit here holds however they are cut into pieces.
// Pure functions, safe on any thread; a parser or a listing is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/Fail.h"

namespace vantry {

// A listing of more entries than this is refused.
inline constexpr size_t kDavMaxEntries = 200000;
// One XML text (an href, a length, a date) longer than this marks its response bad.
inline constexpr size_t kDavTextLimit = 65536;
// A listing's body may not be longer than this (with kDavMaxEntries it bounds the memory a
// listing takes).
inline constexpr size_t kDavListingBytes = 512u << 20;
// A multistatus nests about eight deep; expat keeps every open element, so depth is memory.
inline constexpr size_t kDavMaxDepth = 64;
// Bytes the parser may take without a single element or text ending: expat scans an unfinished
// token again with every piece, so one endless comment or attribute would cost time squared.
inline constexpr size_t kDavTokenLimit = 4 * kDavTextLimit;

// An error a file-system call returns: an errno value and a log text.
struct DavError : Fail {
    int err;
    DavError(int err, std::string what);
};

// The errno for an HTTP status: 2xx 0; 403 EROFS; 404 and 409 (a parent missing) ENOENT;
// 405 EEXIST (MKCOL onto an existing name); 412 EEXIST; 423 EBUSY; 507 ENOSPC; anything else
// EIO.
int errnoOf(int status);

// Unix seconds of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"), 0 when the text is
// not one. Locale-free.
int64_t httpDate(std::string_view text);

// The raw names of a path ("/a/b"; "/" has none). Throws DavError(EINVAL) for a path not
// beginning with "/", or holding "." or "..".
std::vector<std::string> davNames(const std::string& path);

// A path of raw names ("/a/b", "/" the top) as a request target below base, each name
// percent-encoded (all but unreserved characters). Throws as davNames.
std::string davTarget(const std::string& base, const std::string& path);

// Content-Range "bytes first-last/total" (total "*": -1); "bytes */total" gives first and
// last -1. nullopt for any other text, a range that ends before it starts or past the total,
// a negative number, or a span too long to count (last - first + 1 past 2^63-1).
struct ContentRange {
    int64_t first = -1, last = -1, total = -1;
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> contentRange(std::string_view text);

// ---- hrefs ----------------------------------------------------------------------------------

// The path of an href, also when it is a whole URL; a query or fragment is cut off.
std::string_view hrefPath(std::string_view href);

// How nameInside() decodes a name: to whatever bytes its escapes give (a file system's
// names), or for people to read: to UTF-8 text, a name whose escapes give none (or are
// malformed) shown as received.
enum class NameText { bytes, shown };

// The name an href gives directly inside the folder self (decoded, ending in "/"), or
// nullopt for the folder itself, anything elsewhere (also a parent whose escapes stand for
// "/" or cannot be decoded), and names no file can have: "", "." and "..", and names
// holding "/" or NUL once decoded.
std::optional<std::string> nameInside(std::string_view href, const std::string& self,
                                      NameText text = NameText::bytes);

// Whether an href names exactly self (decoded; a trailing slash on either makes no odds).
bool namesItself(std::string_view href, const std::string& self);

// ---- multistatus ----------------------------------------------------------------------------

// One response of a multistatus, its texts trimmed and as they were written.
struct DavResponse {
    std::string href;  // the first one
    bool folder = false;
    std::string length;  // empty: absent
    std::string modified;
    std::string quotaFree, quotaUsed;
    bool bad = false;  // a text past kDavTextLimit: the others may not be whole either
};

// A multistatus body fed in pieces, each response handed on as it ends. Elements count by
// their local name whatever their namespace. A document type (and so any entity it
// declares) stops the parse: a multistatus has no use for one.
class Multistatus {
  public:
    // onResponse gets each response as it ends; false stops the parse. Throws
    // DavError(ENOMEM) when no parser can be made.
    explicit Multistatus(std::function<bool(DavResponse&&)> onResponse);
    ~Multistatus();
    Multistatus(const Multistatus&) = delete;
    Multistatus& operator=(const Multistatus&) = delete;

    // False once the body is malformed, nests past kDavMaxDepth, goes kDavTokenLimit bytes
    // without an element or text, or the parse was stopped.
    bool feed(std::string_view piece);
    // The end of the body: false when it is malformed, cut off or was stopped.
    bool finish();
    // Whether it stopped at kDavMaxDepth or kDavTokenLimit.
    bool pastLimits() const;

  private:
    struct Parse;
    bool parsePending();
    std::unique_ptr<Parse> p_;
};

// A file or folder of a listing.
struct DavEntry {
    std::string name;
    bool isFolder = false;
    int64_t size = 0;   // 0 for folders, and for a file whose answer carries no length
    int64_t mtime = 0;  // Unix seconds; 0 when absent or unreadable
};

// The entry of a response, or nullopt for a bad response or a file whose length is not a
// decimal from 0 to 2^63-1 (its size would be a guess, and a wrong size makes a reader cut
// or pad the file).
std::optional<DavEntry> entryOf(const DavResponse& r, std::string name);

// The quota properties of a response as written: decimals, also negative ones; nullopt when
// absent or not a decimal.
struct DavQuota {
    std::optional<int64_t> free, used;
};
DavQuota quotaOf(const DavResponse& r);

// The entries of the folder self in a Depth 1 PROPFIND answer fed in pieces, in the server's
// order, the folder itself left out. A response is also left out when nameInside() gives no
// name, it repeats an earlier name (the first wins), or entryOf() gives no entry. Names
// beginning with "." are kept.
class FolderListing {
  public:
    enum class Fault {
        none,
        malformed,  // not XML, a document type, or cut off
        tooMany,    // more than maxEntries entries, or more responses than the folder's own
                    // and maxEntries
        tooLarge,   // nested past kDavMaxDepth, or a token past kDavTokenLimit
    };

    // self: the folder as hrefs name it, decoded, ending in "/".
    FolderListing(std::string self, size_t maxEntries, NameText text = NameText::bytes);

    // The next piece of the body. False once the listing is faulty (fault() tells why);
    // pieces after that are ignored.
    bool feed(std::string_view piece);
    // The end of the body; false when the listing is faulty.
    bool finish();

    Fault fault() const { return fault_; }
    // The entries so far: all of them once finish() is true, else those before the fault.
    std::vector<DavEntry>& entries() { return entries_; }

  private:
    bool take(DavResponse&& r);

    std::string self_;
    size_t most_;
    NameText text_;
    std::vector<DavEntry> entries_;
    std::unordered_set<std::string> seen_;  // names taken so far
    size_t responses_ = 0;
    Fault fault_ = Fault::none;
    Multistatus parser_;
};

}  // namespace vantry
