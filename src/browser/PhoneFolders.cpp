/*
 * Turns a folder given as path components into a WebDAV request, sends it over a connection from
 * the route, and turns the answer into a sorted listing or a made folder. Both list and make reach
 * the phone through open, which sends the request and reads the head, and read, which then passes
 * the body on piece by piece. The Exchange between them owns the connection and cancels it when it
 * goes out of scope, on a throw as well as on a return.
 */
#include "browser/PhoneFolders.h"

#include <algorithm>
#include <utility>

#include "base/Text.h"
#include "http/Body.h"
#include "http/Http.h"
#include "route/Route.h"

namespace vantry {

namespace {

constexpr Seconds kRequestSend{30};
constexpr Seconds kAnswerWait{20};  // the head, and each receive of the body

constexpr std::string_view kNoAnswer = "The iPhone didn't answer. Open Vantry on it.";
constexpr std::string_view kGone = "That folder isn't on the iPhone any more.";
constexpr std::string_view kFolderReadOnly =
    "The iPhone's disk is read-only. Switch on “Allow your Mac to change files” in Vantry.";

using Failed = FastCopy::Failed;

// The request's connection goes however the call ends; the route forgets a cancelled cable.
struct CancelAtEnd {
    std::shared_ptr<Conn> conn;
    ~CancelAtEnd() {
        if (conn) conn->cancel();
    }
    explicit CancelAtEnd(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
    // Leaves the source null, so that destroying the moved-from object in open doesn't cancel the
    // connection the Exchange now holds.
    CancelAtEnd(CancelAtEnd&& o) noexcept : conn(std::exchange(o.conn, nullptr)) {}
    CancelAtEnd& operator=(CancelAtEnd&&) = delete;
};

}  // namespace

struct PhoneFolders::Exchange {
    CancelAtEnd opened;
    Reader reader;
    int status;
    Framing framing;
};

PhoneFolders::PhoneFolders(std::shared_ptr<Route> route, Limits limits)
    : route_(std::move(route)), limits_(limits) {}

// With base "/d", {"a", "b"} gives "/d/a/b" and an empty list gives "/d". There is no trailing
// slash; callers that need one add it.
std::optional<std::string> PhoneFolders::encode(const std::vector<std::string>& folder) const {
    auto base = route_->state().base;
    if (!base) return std::nullopt;
    std::string path = *base;
    for (const auto& component : folder) path += "/" + pathComponent(component);
    return path;
}

PhoneFolders::Exchange PhoneFolders::open(const std::string& method,
                                          const std::vector<std::string>& folder,
                                          const std::vector<std::string>& extra) {
    auto path = encode(folder);
    if (!path) throw Failed(std::string(FastCopy::kNoPhone));
    // Wrapped at once, so that a throw while sending or reading the head still cancels the
    // connection.
    CancelAtEnd opened{route_->open(false).conn};

    bool collection = method == "PROPFIND" || method == "MKCOL";
    std::string request =
        method + " " + *path + (collection ? "/" : "") + " HTTP/1.1\r\nHost: vantry\r\n";
    // Each extra line is a whole header without its line ending, which is added here.
    for (const auto& line : extra) request += line + "\r\n";
    request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    opened.conn->put(request, kRequestSend);

    Reader reader(opened.conn);
    auto head = reader.head(kAnswerWait);
    if (!head) throw Failed(std::string(kNoAnswer));
    return {std::move(opened), std::move(reader), statusCode(*head),
            Framing::of(*head, false, method)};
}

bool PhoneFolders::read(Exchange& x, const std::function<bool(std::string_view)>& sink) {
    BodyReader body(x.reader, x.framing, kAnswerWait, limits_.bytes);
    try {
        while (auto piece = body.next(kBodyRead))
            if (!sink(*piece)) return false;
    } catch (const BodyError& e) {
        if (e.kind == BodyError::Kind::tooLong) throw Failed(std::string(kTooLong));
        // A peer that closes or goes quiet ends the body with what arrived.
    }
    return true;
}

PhoneFolders::Answer PhoneFolders::call(const std::string& method,
                                        const std::vector<std::string>& folder,
                                        const std::vector<std::string>& extra) {
    Exchange x = open(method, folder, extra);
    Answer answer{x.status, {}};
    read(x, [&](std::string_view piece) {
        answer.body.append(piece);
        return true;
    });
    return answer;
}

std::vector<PhoneFolders::Entry> PhoneFolders::list(const std::vector<std::string>& folder) {
    Exchange x = open("PROPFIND", folder, {"Depth: 1"});
    if (x.status != 207) {
        // The body is read and discarded before the status is judged, so one past the byte limit
        // fails with kTooLong instead of the messages below.
        read(x, [](std::string_view) { return true; });
        if (x.status == 404) throw Failed(std::string(kGone));
        throw Failed("The iPhone couldn't list the folder (" + std::to_string(x.status) + ").");
    }

    // The base is asked for again here and may have gone since open; the path is then just "/".
    const std::string encoded = encode(folder).value_or("") + "/";
    FolderListing listing(percentDecodeBytes(encoded).value_or(encoded), limits_.entries,
                          NameText::shown);
    // A refused piece stops the reading early. The result is ignored because finish and fault
    // below tell why it ended.
    read(x, [&](std::string_view piece) { return listing.feed(piece); });
    // An answer that is not XML, or is cut off, still shows what came before.
    if (!listing.finish() && (listing.fault() == FolderListing::Fault::tooMany ||
                              listing.fault() == FolderListing::Fault::tooLarge))
        throw Failed(std::string(kTooLong));

    std::vector<Entry> entries;
    for (auto& e : listing.entries())
        if (!e.name.starts_with('.')) entries.push_back({std::move(e.name), e.isFolder, e.size});
    // Folders "b" and "C" with a file "A" come out as b, C, A. Names that differ only in ASCII
    // case keep the order they arrived in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        return asciiLower(a.name) < asciiLower(b.name);
    });
    return entries;
}

void PhoneFolders::make(const std::vector<std::string>& folder) {
    int status = call("MKCOL", folder, {}).status;
    // WebDAV answers 405 when the folder already exists. The copy command relies on this: for a/b
    // it makes a, then a/b, whether or not a is there.
    if (status == 201 || status == 405) return;
    if (status == 403) throw Failed(std::string(kFolderReadOnly));
    throw Failed("The iPhone couldn't make the folder (" + std::to_string(status) + ").");
}

}  // namespace vantry
