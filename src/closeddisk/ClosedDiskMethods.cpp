// The closed disk's WebDAV methods: listing and reading (PROPFIND, GET, HEAD) and writing
// (PUT, partial uploads, MKCOL, DELETE, MOVE), each on the request's own AFC connection.

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/Text.h"
#include "closeddisk/ClosedDisk.h"
#include "closeddisk/Formats.h"
#include "http/Body.h"
#include "http/Http.h"
#include "http/PartProtocol.h"

namespace vantry {

using namespace disk;

namespace {

constexpr uint64_t kLowSpace = 67108863;  // at most this much free: a failed write is 507

const std::string kUpPrefix = ".quillbox-up-";
const std::string kPartPrefix = ".quillbox-part-";
const std::string kAsidePrefix = ".quillbox-old-";

// After a failed write: 507 when the phone is (nearly) full, else 500.
int spaceRule(AFC& afc) {
    auto space = afc.space();
    return space && space->first <= kLowSpace ? 507 : 500;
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

bool removeAll(AFC& afc, const std::string& path) {
    if (auto info = afc.info(path); info && info->isDir) {
        for (const auto& name : afc.list(path).value_or(std::vector<std::string>{})) {
            if (!removeAll(afc, path.empty() ? name : path + "/" + name)) return false;
        }
    }
    return afc.remove(path);
}

// A client that gives up on an upload never comes back for its hidden file (a retry takes a
// new identity), and nobody else can see or remove it.
void ClosedDisk::sweep(AFC& afc, const std::string& folder,
                       const std::vector<std::string>& names) const {
    const AFC::Time now = options_.now();
    for (const auto& name : names) {
        if (!name.starts_with(kPartPrefix) && !name.starts_with(kUpPrefix)) continue;
        std::string p = folder.empty() ? name : folder + "/" + name;
        auto info = afc.info(p);
        if (info && !info->isDir && now - info->modified >= options_.staleAfter) {
            (void)afc.remove(p);
        }
    }
}

// ---- listing and reading --------------------------------------------------------------------

// Every connection pulls the next entry until none is left, so a slow one (a helper still
// opening its connection) holds up nobody. A helper whose connection breaks hands its entry
// back to the request's own connection: it may have been a pool connection that died with an
// earlier unplug. If the request's own connection breaks, the listing cannot be completed.
std::optional<std::vector<std::optional<AFC::Info>>> ClosedDisk::infos(
    const std::string& folder, const std::vector<std::string>& names, AFC& afc) {
    struct Slot {
        std::optional<AFC::Info> info;
        bool lost = false;  // its helper's connection broke while asking
    };
    const size_t n = names.size();
    std::vector<Slot> slots(n);
    std::atomic<size_t> next{0};  // the first entry nobody has taken
    std::atomic<bool> failed{false};
    auto pathOf = [&](size_t i) { return folder.empty() ? names[i] : folder + "/" + names[i]; };
    // Asks entries on `on`, kInfoBatch at a time (the device AFC has them in flight at once),
    // until none is left; false when `on` broke, with its batch [lost.first, lost.second).
    auto work = [&](AFC& on, std::pair<size_t, size_t>& lost) {
        for (size_t from; !failed && (from = next.fetch_add(kInfoBatch)) < n;) {
            const size_t to = std::min(n, from + kInfoBatch);
            std::vector<std::string> paths;
            paths.reserve(to - from);
            for (size_t i = from; i < to; ++i) paths.push_back(pathOf(i));
            auto got = on.infos(paths);
            if (on.broken()) {
                lost = {from, to};
                return false;
            }
            for (size_t i = from; i < to; ++i) slots[i].info = std::move(got[i - from]);
        }
        return true;
    };
    // A helper still waiting for a connection when the request's own has asked the last
    // entry is stopped as its thread goes: nothing is left for it.
    auto helper = [&](std::stop_token stop) {
        try {
            if (next < n && !failed) {
                if (auto mine = take(stop)) {
                    std::pair<size_t, size_t> lost;
                    if (work(*mine, lost)) {
                        give(std::move(mine));
                    } else {
                        for (size_t i = lost.first; i < lost.second; ++i) slots[i].lost = true;
                        // A replugged phone kills every connection, the idle ones too.
                        dropIdle();
                    }
                }
            }
        } catch (const std::exception&) {
            // Whatever it had not started stays for the others.
        }
        releaseHelper();
    };

    {
        // Stopped and joined on leaving this scope, before slots go.
        std::vector<std::jthread> threads;
        // Each connection, the request's own included, gets at least kEntriesPerHelper.
        const size_t shares = n / kEntriesPerHelper;
        const size_t wanted = std::min(kListingHelpers, shares > 0 ? shares - 1 : 0);
        size_t got = wanted ? reserveHelpers(wanted) : 0;
        threads.reserve(got);
        for (; got > 0; --got) {
            try {
                threads.emplace_back(helper);
            } catch (const std::system_error&) {
                for (; got > 0; --got) releaseHelper();
                break;
            }
        }
        std::pair<size_t, size_t> lost;
        if (!work(afc, lost)) failed = true;
    }
    if (failed) return std::nullopt;
    std::vector<std::optional<AFC::Info>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (slots[i].lost) {
            slots[i].info = afc.info(pathOf(i));
            if (afc.broken()) return std::nullopt;
        }
        out.push_back(std::move(slots[i].info));
    }
    return out;
}

Reply ClosedDisk::propfind(const std::vector<std::string>& path, const std::string& href,
                           const std::string& depth, AFC& afc) {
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
        if (!names) return Reply::broken(500);
        sweep(afc, p, *names);
        std::string childBase = href.ends_with("/") ? href : href + "/";
        std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
            int c = naturalCompare(a, b);
            return c != 0 ? c < 0 : a < b;
        });
        std::erase_if(*names, [](const std::string& name) { return name.starts_with("."); });
        auto children = infos(p, *names, afc);
        if (!children) return Reply::broken(500);
        for (size_t i = 0; i < names->size(); ++i) {
            // Gone between the listing and its info: left out.
            if (!(*children)[i]) continue;
            xml += entry(*(*children)[i], childBase + hrefEncode((*names)[i]), std::nullopt);
        }
    }
    xml += "</D:multistatus>";
    return {207, {"Content-Type: application/xml; charset=\"utf-8\""}, xml};
}

Reply ClosedDisk::get(const std::vector<std::string>& path, const std::string& method,
                      const std::optional<std::string>& range,
                      const std::optional<std::string>& ifRange, Conn& c, AFC& afc) {
    std::string p = join(path);
    auto info = afc.info(p);
    if (!info) return {404};
    if (info->isDir) return {405};
    const int64_t size = info->size;
    int64_t start = 0, end = size - 1;
    bool partial = false;
    const bool sameFile = !ifRange || trimmed(*ifRange) == rfc822(info->modified);
    if (range && sameFile && range->starts_with("bytes=") && range->find(',') == std::string::npos) {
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
    // The file is opened before the head goes out, so that a file that cannot be read (a
    // link, which is never opened through) is refused rather than promised and cut short.
    std::shared_ptr<AFC::File> file;
    if (method == "GET" && length > 0) {
        file = afc.open(p, AFC::readOnly);
        if (!file || (start != 0 && !file->seekTo(static_cast<uint64_t>(start)))) {
            return Reply::broken(500);
        }
    }
    try {
        c.put(headText, kSendLimit);
    } catch (const std::exception&) {
        return {0};
    }
    if (!file) return {0};
    int64_t owed = length;
    while (owed > 0) {
        auto bytes = file->read(static_cast<size_t>(std::min<int64_t>(owed, kBodyRun)));
        if (!bytes || bytes->empty()) return Reply::broken();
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
                      AFC& afc) {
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
        return Reply::broken(500);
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
                       const std::string& head, Reader& reader, AFC& afc) {
    auto field = parts::parseField(partField);
    if (!below(path) || !field) {
        drain(head, reader);
        return {400};
    }
    const int64_t offset = field->offset;
    const std::string partFile = sibling(path, kPartPrefix + field->id);
    auto turn = partTurn(join(path) + "\n" + field->id);
    if (!turn) {
        drain(head, reader);
        return {503};
    }

    if (offset == 0) {
        if (auto names = afc.list(parentOf(path))) sweep(afc, parentOf(path), *names);
        (void)afc.remove(partFile);
        if (auto fresh = afc.open(partFile, AFC::writeNew)) fresh->close();
    }
    int64_t have;
    if (auto info = afc.info(partFile)) {
        have = info->size;
    } else {
        have = offset == 0 ? 0 : -1;
    }
    std::shared_ptr<AFC::File> file;
    if (!field->asks() && offset == have) {
        file = afc.open(partFile, AFC::readWrite);
        if (file && !file->seekTo(static_cast<uint64_t>(offset))) file.reset();
    }
    if (!file) {
        drain(head, reader);
        return {409, {parts::haveLine(std::max<int64_t>(have, 0))}, ""};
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
    if (!field->last) return {202, {parts::haveLine(offset + written)}, ""};

    std::string p = join(path);
    auto existing = afc.info(p);
    if (existing && existing->isDir) return {405};
    if (!moveOnto(afc, partFile, p, path, existing.has_value(), true)) return {500};
    return {existing ? 204 : 201};
}

std::optional<ClosedDisk::PartTurn> ClosedDisk::partTurn(const std::string& part) {
    std::unique_lock hold(partsLock_);
    if (!partsChanged_.wait_for(hold, kPartWait, [&] { return !busyParts_.count(part); }))
        return std::nullopt;
    busyParts_.insert(part);
    return std::optional<PartTurn>(std::in_place, *this, part);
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
            withoutDefaultPort(asciiLower(*host), url->scheme)) {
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
    if (existed && asciiLower(header(head, "Overwrite").value_or("")) == "f") return {412};
    if (!moveOnto(afc, p, q, *to, existed, false)) return {existed ? 500 : 409};
    return {existed ? 204 : 201};
}

}  // namespace vantry
