#include "browser/PhoneFolders.h"

#include <expat.h>

#include <algorithm>
#include <utility>

#include "base/Text.h"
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
    ~CancelAtEnd() { conn->cancel(); }
};

// The body as its framing says: what the reader already holds first, then receives until
// the end; a peer that closes or goes quiet ends it with what arrived.
std::string readBody(Reader& reader, const Framing& framing) {
    std::string body;
    if (framing.kind == Framing::Kind::none) return body;
    ChunkEnd chunks;
    auto take = [&](std::string_view piece) {
        switch (framing.kind) {
            case Framing::Kind::length: {
                size_t left = static_cast<size_t>(framing.length) - body.size();
                body.append(piece.substr(0, std::min(left, piece.size())));
                return body.size() >= static_cast<size_t>(framing.length);
            }
            case Framing::Kind::chunked:
                body += chunks.feed(piece, true);
                return chunks.done;
            default:
                body.append(piece);
                return false;
        }
    };
    if (framing.kind == Framing::Kind::length && framing.length <= 0) return body;
    if (take(reader.takeBuffered())) return body;
    while (auto piece = reader.conn()->getInPlace(kBodyRead, 1, kAnswerWait))
        if (take(*piece)) break;
    return body;
}

// Expat callbacks collecting a PROPFIND answer. With namespace processing on, a name arrives
// as "<namespace URI> <local name>", or the local name alone without a namespace.
struct Props {
    std::vector<PhoneFolders::Item> items;
    std::optional<PhoneFolders::Item> cur;
    std::string text;

    static std::string_view local(const XML_Char* name) {
        std::string_view n(name);
        size_t space = n.rfind(' ');
        return space == std::string_view::npos ? n : n.substr(space + 1);
    }

    static void start(void* self, const XML_Char* name, const XML_Char**) {
        auto& p = *static_cast<Props*>(self);
        p.text.clear();
        auto element = local(name);
        if (element == "response")
            p.cur = PhoneFolders::Item{};
        else if (element == "collection" && p.cur)
            p.cur->isFolder = true;
    }

    static void characters(void* self, const XML_Char* s, int len) {
        static_cast<Props*>(self)->text.append(s, static_cast<size_t>(len));
    }

    static void end(void* self, const XML_Char* name) {
        auto& p = *static_cast<Props*>(self);
        if (!p.cur) return;
        auto element = local(name);
        std::string_view t = trimmed(p.text);
        if (element == "href") {
            p.cur->href = std::string(t);
        } else if (element == "getcontentlength") {
            p.cur->size = decimalValue(t).value_or(0);
        } else if (element == "response") {
            p.items.push_back(std::move(*p.cur));
            p.cur.reset();
        }
    }
};

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

std::string decodedOrAsIs(std::string_view text) {
    auto decoded = percentDecode(text);
    return decoded ? *decoded : std::string(text);
}

// The path of an href, also when it is a whole URL.
std::string_view hrefPath(std::string_view href) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (href.size() < scheme.size() || asciiLower(href.substr(0, scheme.size())) != scheme)
            continue;
        size_t slash = href.find('/', scheme.size());
        return slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    return href;
}

// The entry an href names directly inside the folder self (decoded, ending in "/"), or
// nullopt for the folder itself, anything elsewhere, and hidden names. The parent and the
// name are decoded apart so a name that cannot be decoded still shows, as received.
std::optional<std::string> nameInside(std::string_view href, const std::string& self) {
    std::string_view path = hrefPath(href);
    while (path.ends_with('/')) path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string parent = decodedOrAsIs(path.substr(0, slash + 1));
    std::string name = decodedOrAsIs(path.substr(slash + 1));
    if (parent != self || name.empty() || name.starts_with('.')) return std::nullopt;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

}  // namespace

PhoneFolders::PhoneFolders(std::shared_ptr<Route> route) : route_(std::move(route)) {}

std::optional<std::string> PhoneFolders::encode(const std::vector<std::string>& folder) const {
    auto base = route_->state().base;
    if (!base) return std::nullopt;
    std::string path = *base;
    for (const auto& component : folder) path += "/" + pathComponent(component);
    return path;
}

PhoneFolders::Answer PhoneFolders::call(const std::string& method,
                                        const std::vector<std::string>& folder,
                                        const std::vector<std::string>& extra) {
    auto path = encode(folder);
    if (!path) throw Failed(std::string(FastCopy::kNoPhone));
    CancelAtEnd opened{route_->open(false).conn};

    bool collection = method == "PROPFIND" || method == "MKCOL";
    std::string request =
        method + " " + *path + (collection ? "/" : "") + " HTTP/1.1\r\nHost: vantry\r\n";
    for (const auto& line : extra) request += line + "\r\n";
    request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    opened.conn->put(request, kRequestSend);

    Reader reader(opened.conn);
    auto head = reader.head(kAnswerWait);
    if (!head) throw Failed(std::string(kNoAnswer));
    std::string body = readBody(reader, Framing::of(*head, false, method));
    return {statusCode(*head), std::move(body)};
}

std::vector<PhoneFolders::Item> PhoneFolders::parse(std::string_view xml) {
    Props props;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
    if (!parser) return {};
    XML_SetUserData(parser.get(), &props);
    XML_SetElementHandler(parser.get(), Props::start, Props::end);
    XML_SetCharacterDataHandler(parser.get(), Props::characters);
    // Fed in pieces expat can size with an int; an error stops it, keeping what was read.
    constexpr size_t kPiece = 1 << 20;
    bool ok = true;
    for (size_t at = 0; ok && at < xml.size(); at += kPiece) {
        auto piece = xml.substr(at, kPiece);
        ok = XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), XML_FALSE) ==
             XML_STATUS_OK;
    }
    if (ok) XML_Parse(parser.get(), nullptr, 0, XML_TRUE);
    return std::move(props.items);
}

std::vector<PhoneFolders::Entry> PhoneFolders::list(const std::vector<std::string>& folder) {
    Answer answer = call("PROPFIND", folder, {"Depth: 1"});
    if (answer.status == 404) throw Failed(std::string(kGone));
    if (answer.status != 207)
        throw Failed("The iPhone couldn't list the folder (" + std::to_string(answer.status) +
                     ").");

    const std::string self = decodedOrAsIs(encode(folder).value_or("") + "/");
    std::vector<Entry> entries;
    for (const auto& item : parse(answer.body))
        if (auto name = nameInside(item.href, self))
            entries.push_back({std::move(*name), item.isFolder, item.size});

    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isFolder != b.isFolder) return a.isFolder;
        return asciiLower(a.name) < asciiLower(b.name);
    });
    return entries;
}

void PhoneFolders::make(const std::vector<std::string>& folder) {
    int status = call("MKCOL", folder, {}).status;
    if (status == 201 || status == 405) return;
    if (status == 403) throw Failed(std::string(kFolderReadOnly));
    throw Failed("The iPhone couldn't make the folder (" + std::to_string(status) + ").");
}

}  // namespace vantry
