// The copy run: planning, names that overwrite nothing, the free-space check, folders, the
// attempt loop of the short requests, and the waiting rule.

#include "fastcopy/FastCopy.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/Log.h"
#include "base/Text.h"
#include "http/Http.h"
#include "relay/Route.h"

namespace vantry {

namespace fs = std::filesystem;

namespace {

// A resumed job whose names could lead outside its folder (a journal edited by hand or by
// something else): nothing is sent.
constexpr std::string_view kDamaged =
    "The unfinished copy's record is damaged, so it wasn't carried on. Copy the files again.";
// A destination whose names the phone's listing should never have given.
constexpr std::string_view kBadFolder =
    "The folder chosen on the iPhone has a name that can't be used. Choose another folder.";

constexpr size_t kSpaceBodyMax = 65536;  // of a free-space answer, the most read
constexpr std::string_view kQuotaBody =
    "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:quota-available-bytes/>"
    "</D:prop></D:propfind>";
static_assert(kQuotaBody.size() == 104);

// A name that stays one level below its folder on the phone.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool allPlain(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), plainName);
}

std::string joined(const std::vector<std::string>& parts, size_t from = 0) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

// The last component of a chosen path, also when it ends in "/".
std::string lastComponent(const fs::path& source) {
    fs::path p = source;
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

// The candidate for the n-th clash: "Trip 2", "Makefile 2", "Report 2.pdf".
std::string clashName(const std::string& name, bool isFolder, int n) {
    std::string ext = fs::path(name).extension().string();  // "" for ".bashrc", "." for "a."
    if (isFolder || ext.size() <= 1) return name + " " + std::to_string(n);
    return name.substr(0, name.size() - ext.size()) + " " + std::to_string(n) + ext;
}

bool hidden(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

}  // namespace

std::string pathComponent(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept = "@!$&'()*+,-.:=_~";
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

FastCopy::FastCopy(std::shared_ptr<Route> route, Timing timing)
    : route_(std::move(route)), timing_(timing) {}

void FastCopy::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool FastCopy::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void FastCopy::checkCancelled() const {
    if (cancelled()) throw Failed(std::string(kStopped));
}

std::optional<std::string> FastCopy::remote(const std::vector<std::string>& components) const {
    auto base = route_->state().base;
    if (!base) return std::nullopt;
    std::string out = *base + "/";
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out += '/';
        out += pathComponent(components[i]);
    }
    return out;
}

void FastCopy::trouble() {
    auto now = Clock::now();
    if (!troubleSince_) troubleSince_ = now;
    Seconds t = now - *troubleSince_;
    if (t > timing_.waitingAfter && !toldWaiting_) {
        toldWaiting_ = true;
        if (onWaiting) onWaiting(std::string());
    }
    if (t > timing_.giveUpAfter) throw Failed(std::string(kGaveUp));
}

void FastCopy::fine() {
    troubleSince_.reset();
    if (toldWaiting_) {
        toldWaiting_ = false;
        if (onWaiting) onWaiting(std::nullopt);
    }
}

namespace {

// One short request without a body, retried on a fresh connection until an answer head
// arrives: the status code. A broken cable attempt moves the next ones to Wi-Fi until the
// cable has had no failure for a while. Throws Failed (Stopped, or gave up).
struct AttemptLoop {
    Route& route;
    const FastCopyTiming& timing;
    std::function<void()> checkCancelled;
    std::function<void()> trouble;
    std::function<void()> fine;

    int statusOf(const std::string& request) {
        bool retrying = false;  // an attempt failed on the cable
        for (;;) {
            checkCancelled();
            const uint64_t seen = route.attachments();  // a replug cuts the pauses short
            Route::Opened path;
            try {
                path = route.open(retrying && route.avoidCableOnRetry());
            } catch (const Fail&) {
                trouble();
                route.pause(timing.pause, seen);
                continue;
            }
            std::optional<std::string> head;
            try {
                path.conn->put(request, timing.sendLimit);
                Reader reader(path.conn);
                head = reader.head(timing.headLimit);
            } catch (const Fail&) {
            }
            path.conn->cancel();
            if (head) {
                fine();
                return statusCode(*head);
            }
            if (path.wifi) {
                route.pause(timing.pause, seen);
            } else {
                route.cableFailed(path);
                retrying = true;
            }
            trouble();
        }
    }
};

}  // namespace

bool FastCopy::there(const std::string& path) {
    AttemptLoop loop{*route_, timing_, [this] { checkCancelled(); }, [this] { trouble(); },
                     [this] { fine(); }};
    return loop.statusOf("PROPFIND " + path +
                         " HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n") == 207;
}

void FastCopy::makeFolder(const std::string& path) {
    AttemptLoop loop{*route_, timing_, [this] { checkCancelled(); }, [this] { trouble(); },
                     [this] { fine(); }};
    int status = loop.statusOf("MKCOL " + path +
                               "/ HTTP/1.1\r\nHost: vantry\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n");
    if (status == 201 || status == 405) return;
    if (status == 403) throw Failed(std::string(kReadOnly));
    throw Failed("The iPhone couldn't make a folder (" + std::to_string(status) + ").");
}

// Errors after the connection is made are not retried: they end the run as they are.
std::optional<int64_t> FastCopy::freeSpace() {
    auto base = route_->state().base;
    if (!base) return std::nullopt;
    Route::Opened path;
    for (;;) {
        checkCancelled();
        const uint64_t seen = route_->attachments();
        try {
            path = route_->open(false);
            break;
        } catch (const Fail&) {
            trouble();
            route_->pause(timing_.pause, seen);
        }
    }
    struct Closer {
        std::shared_ptr<Conn> conn;
        ~Closer() { conn->cancel(); }
    } closer{path.conn};
    path.conn->put("PROPFIND " + *base +
                       "/ HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Type: text/xml\r\n"
                       "Content-Length: 104\r\nConnection: close\r\n\r\n" +
                       std::string(kQuotaBody),
                   timing_.sendLimit);
    Reader reader(path.conn);
    auto head = reader.head(timing_.spaceLimit);
    if (!head || statusCode(*head) != 207) return std::nullopt;
    std::string body = reader.takeBuffered();
    if (body.size() > kSpaceBodyMax) body.resize(kSpaceBodyMax);
    while (body.size() < kSpaceBodyMax) {
        auto got = path.conn->get(kSpaceBodyMax - body.size(), 1, timing_.spaceBodyLimit);
        if (!got) break;
        body += *got;
    }
    if (!validUtf8(body)) return std::nullopt;
    constexpr std::string_view kTag = "quota-available-bytes>";
    size_t at = body.find(kTag);
    if (at == std::string::npos) return std::nullopt;
    at += kTag.size();
    size_t end = body.find('<', at);
    if (end == std::string::npos) return std::nullopt;
    return decimalValue(std::string_view(body).substr(at, end - at));
}

namespace {

// Everything inside a chosen folder, parents before their contents. Hidden entries are left
// out with their contents; an unreadable folder keeps its place but not its contents.
// Symbolic links are left out: following one could copy files from anywhere on this
// computer, or loop, and the phone's disk has no links to make. Devices, sockets and FIFOs are
// planned as files and skipped when their turn comes.
void walk(const fs::path& dir, const std::vector<std::string>& remote, size_t shownFrom,
          std::vector<FastCopy::Item>& plan) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (hidden(name)) continue;
        std::error_code ignored;
        auto status = entry.symlink_status(ignored);
        if (fs::is_symlink(status)) {
            log("fast copy: left out a link: " + joined(remote, shownFrom) + "/" + name);
            continue;
        }
        FastCopy::Item item{entry.path(), remote, 0, fs::is_directory(status)};
        item.remote.push_back(name);
        if (!item.isFolder && fs::is_regular_file(status)) {
            auto size = entry.file_size(ignored);
            item.size = ignored ? 0 : static_cast<int64_t>(size);
        }
        plan.push_back(item);
        if (item.isFolder) walk(item.source, item.remote, shownFrom, plan);
    }
}

// Whether the file may be read now: a regular file (a chosen link is followed, as the person
// chose it). Reading a FIFO would block for ever, a device could be endless. A file that is
// gone is left to the upload, which says why it cannot open it.
std::optional<std::string> notReadable(const fs::path& source) {
    std::error_code ec;
    auto status = fs::status(source, ec);
    if (ec || fs::is_regular_file(status)) return std::nullopt;
    if (fs::is_directory(status)) return "a folder now";
    return "not a plain file";
}

}  // namespace

FastCopy::Result FastCopy::run(const std::vector<fs::path>& sources,
                               const std::vector<std::string>& chosenFolder,
                               const std::optional<Job>& resume) {
    auto learned = route_->state();
    if (!learned.base) throw Failed(std::string(kNoPhone));
    if (!learned.parts) throw Failed(std::string(kUpdateApp));

    const std::vector<std::string> folder = resume ? resume->folder : chosenFolder;
    const bool reuseTops = resume && resume->tops.size() == sources.size();
    if (!allPlain(folder) || (reuseTops && !allPlain(resume->tops)))
        throw Failed(std::string(resume ? kDamaged : kBadFolder));
    auto path = [&](const std::vector<std::string>& components) {
        auto p = remote(components);
        if (!p) throw Failed(std::string(kNoPhone));  // the phone was forgotten meanwhile
        return *p;
    };

    // Planning.
    std::vector<Item> plan;
    std::vector<std::string> tops;
    for (size_t i = 0; i < sources.size(); ++i) {
        checkCancelled();
        const fs::path& source = sources[i];
        std::error_code ec;
        bool isFolder = fs::is_directory(source, ec);
        std::string name;
        if (reuseTops) {
            name = resume->tops[i];
        } else {
            const std::string own = lastComponent(source);
            if (!plainName(own)) {
                log("fast copy: left out a source without a name");
                continue;
            }
            name = own;
            auto at = folder;
            at.push_back(name);
            for (int n = 2; there(path(at)); ++n) at.back() = name = clashName(own, isFolder, n);
        }
        tops.push_back(name);
        Item item{source, folder, 0, isFolder};
        item.remote.push_back(name);
        if (!isFolder) {
            std::error_code ignored;
            if (fs::is_regular_file(source, ignored)) {
                auto size = fs::file_size(source, ignored);
                item.size = ignored ? 0 : static_cast<int64_t>(size);
            }
        }
        plan.push_back(item);
        if (isFolder) walk(source, item.remote, folder.size(), plan);
    }

    std::vector<std::string> done = resume ? resume->done : std::vector<std::string>{};
    const std::unordered_set<std::string> doneBefore(done.begin(), done.end());
    int64_t total = 0;
    int64_t already = 0;
    int64_t count = 0;
    for (const auto& item : plan) {
        total += item.size;
        if (item.isFolder) continue;
        ++count;
        if (doneBefore.count(joined(item.remote))) already += item.size;
    }

    if (auto free = freeSpace()) {
        int64_t needs = total - already;
        if (*free < needs + kReserve)
            throw Failed("Not enough space on the iPhone: this needs " + sizeText(needs) +
                         ", the iPhone has " + sizeText(std::max<int64_t>(0, *free - kReserve)) +
                         " free.");
    }

    Job job;
    for (const auto& source : sources) job.sources.push_back(source.string());
    job.folder = folder;
    job.tops = tops;
    job.done = done;
    save(job);

    int64_t sent = already;
    int64_t index = 0;
    const auto start = Clock::now();
    std::optional<Clock::time_point> lastReport;
    auto rate = [&](int64_t bytes) {
        return static_cast<double>(bytes) / std::max(Seconds(Clock::now() - start).count(), 0.001);
    };
    for (const auto& item : plan) {
        checkCancelled();
        if (item.isFolder) {
            makeFolder(path(item.remote));
            continue;
        }
        ++index;
        const std::string key = joined(item.remote);
        if (doneBefore.count(key)) continue;
        const std::string shown = joined(item.remote, folder.size());
        auto skip = [&](const std::string& why) {
            log("fast copy: skipped " + shown + ": " + why);
            sent += item.size;
            skipped_.push_back(shown);
        };
        if (auto why = notReadable(item.source)) {
            skip(*why);
            continue;
        }
        auto progress = [&](int64_t more) {
            sent += more;
            auto now = Clock::now();
            if (lastReport && now - *lastReport < timing_.reportEvery) return;
            lastReport = now;
            if (onProgress) onProgress({shown, index, count, sent, total, rate(sent - already)});
        };
        try {
            upload(item.source, path(item.remote), progress);
        } catch (const Failed&) {
            throw;
        } catch (const std::exception& e) {
            skip(e.what());
            continue;
        }
        done.push_back(key);
        job.done = done;
        save(job);
    }
    if (onProgress) onProgress({"", count, count, total, total, rate(total - already)});
    return {count - static_cast<int64_t>(skipped_.size()), total};
}

}  // namespace vantry
