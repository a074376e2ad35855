// The copy run: planning, names that overwrite nothing, the free-space check, folders, the
// window of files in flight, the attempt loop of the short requests, and the waiting rule.

#include "fastcopy/FastCopy.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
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

// A name as the phone's file system may compare it: ASCII letters without case.
std::string folded(const std::string& name) {
    return asciiLower(name);
}

bool distinct(const std::vector<std::string>& names) {
    std::unordered_set<std::string> seen;
    for (const auto& name : names)
        if (!seen.insert(folded(name)).second) return false;
    return true;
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
    halt(true);
}

void FastCopy::halt(bool byUser) {
    std::vector<std::shared_ptr<Conn>> live;
    {
        std::lock_guard guard(lock_);
        (byUser ? cancelled_ : halted_) = true;
        live = live_;
    }
    // Outside the lock: a cable connection's cancel handler takes the route's lock.
    for (const auto& conn : live) conn->cancel();
}

bool FastCopy::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_ || halted_;
}

void FastCopy::checkCancelled() const {
    if (cancelled()) throw Failed(std::string(kStopped));
}

FastCopy::Attempt::Attempt(FastCopy& copier, std::shared_ptr<Conn> conn)
    : copier_(copier), conn_(std::move(conn)) {
    bool stopped = false;
    {
        std::lock_guard guard(copier_.lock_);
        stopped = copier_.cancelled_ || copier_.halted_;
        copier_.live_.push_back(conn_);
    }
    if (stopped) conn_->cancel();
}

FastCopy::Attempt::~Attempt() {
    {
        std::lock_guard guard(copier_.lock_);
        auto& live = copier_.live_;
        if (auto it = std::find(live.begin(), live.end(), conn_); it != live.end()) live.erase(it);
    }
    conn_->cancel();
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

namespace {

class Window;
// Set on a window's worker threads: what they would report goes to the run's thread.
thread_local Window* tWindow = nullptr;

// Calls in flight at once: work(k) for every k below n on up to `width` threads of its own.
// The calling thread meanwhile carries out, in order, what the calls post, so that all the
// run's callbacks are called on its thread; after each batch of posts it calls settle. The first call that throws stops the rest: no
// call starts after it, stop() halts those running, and once every call has ended (and
// every post is carried out) its error is thrown from run().
class Window {
  public:
    explicit Window(std::function<void()> stop) : stop_(std::move(stop)) {}

    // Any thread.
    void post(std::function<void()> f) {
        {
            std::lock_guard guard(lock_);
            posted_.push_back(std::move(f));
        }
        wake_.notify_one();
    }

    void run(size_t n, size_t width, const std::function<void(size_t)>& work,
             const std::function<void()>& settle = {}) {
        width = std::min(width, n);
        {
            std::lock_guard guard(lock_);
            running_ = width;
        }
        std::vector<std::jthread> threads;
        // Declared after the threads, so it ends first: a throw from a post halts the calls
        // before the threads are joined.
        struct Halt {
            Window& window;
            bool armed = true;
            ~Halt() {
                if (armed) window.fail(nullptr);
            }
        } halt{*this};
        for (size_t i = 0; i < width; ++i)
            threads.emplace_back([this, n, &work] { worker(n, work); });
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return !posted_.empty() || running_ == 0; });
            if (posted_.empty()) break;
            auto batch = std::move(posted_);
            posted_.clear();
            guard.unlock();
            for (auto& f : batch) f();
            if (settle) settle();
            guard.lock();
        }
        halt.armed = false;
        if (failed_) std::rethrow_exception(failed_);
    }

  private:
    void worker(size_t n, const std::function<void(size_t)>& work) {
        tWindow = this;
        for (;;) {
            size_t k = 0;
            {
                std::lock_guard guard(lock_);
                if (stopping_ || next_ >= n) break;
                k = next_++;
            }
            try {
                work(k);
            } catch (...) {
                fail(std::current_exception());
            }
        }
        tWindow = nullptr;
        {
            std::lock_guard guard(lock_);
            --running_;
        }
        wake_.notify_one();
    }

    // The first error is kept; every call is stopped.
    void fail(std::exception_ptr error) {
        {
            std::lock_guard guard(lock_);
            if (!failed_) failed_ = error;
            stopping_ = true;
        }
        stop_();
    }

    const std::function<void()> stop_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    size_t next_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failed_;
};

}  // namespace

void FastCopy::trouble() {
    bool tell = false;
    bool giveUp = false;
    {
        std::lock_guard guard(waitLock_);
        auto now = Clock::now();
        if (!troubleSince_) troubleSince_ = now;
        Seconds t = now - *troubleSince_;
        if (t > timing_.waitingAfter && !toldWaiting_) {
            toldWaiting_ = true;
            // Posted under the lock, so that the notices of several files keep their order.
            if (tWindow)
                tWindow->post([this] {
                    if (onWaiting) onWaiting(std::string());
                });
            else
                tell = true;
        }
        giveUp = t > timing_.giveUpAfter;
    }
    if (tell && onWaiting) onWaiting(std::string());
    if (giveUp) throw Failed(std::string(kGaveUp));
}

void FastCopy::fine() {
    bool tell = false;
    {
        std::lock_guard guard(waitLock_);
        troubleSince_.reset();
        if (toldWaiting_) {
            toldWaiting_ = false;
            if (tWindow)
                tWindow->post([this] {
                    if (onWaiting) onWaiting(std::nullopt);
                });
            else
                tell = true;
        }
    }
    if (tell && onWaiting) onWaiting(std::nullopt);
}

namespace {

// One short request without a body, retried on a fresh connection until an answer head
// arrives: the status code. A broken cable attempt moves the next ones to Wi-Fi until the
// cable has had no failure for a while. Throws Failed (Stopped, or gave up).
struct AttemptLoop {
    FastCopy& copier;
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
            {
                FastCopy::Attempt attempt(copier, path.conn);
                try {
                    path.conn->put(request, timing.sendLimit);
                    Reader reader(path.conn);
                    head = reader.head(timing.headLimit);
                } catch (const Fail&) {
                }
            }
            // A connection cut by Stop is no sign of a bad cable.
            checkCancelled();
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
    AttemptLoop loop{*this, *route_, timing_, [this] { checkCancelled(); }, [this] { trouble(); },
                     [this] { fine(); }};
    return loop.statusOf("PROPFIND " + path +
                         " HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n") == 207;
}

void FastCopy::makeFolder(const std::string& path) {
    AttemptLoop loop{*this, *route_, timing_, [this] { checkCancelled(); }, [this] { trouble(); },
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
    Attempt attempt(*this, path.conn);
    auto ask = [&]() -> std::optional<int64_t> {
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
    };
    try {
        auto free = ask();
        checkCancelled();  // a connection cut by Stop may look like an answer without a quota
        return free;
    } catch (const Fail&) {
        checkCancelled();
        throw;
    }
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
    // Two sources under one name would overwrite each other, and two files in flight under
    // one name would race.
    if (!allPlain(folder) || (reuseTops && (!allPlain(resume->tops) || !distinct(resume->tops))))
        throw Failed(std::string(resume ? kDamaged : kBadFolder));
    auto path = [&](const std::vector<std::string>& components) {
        auto p = remote(components);
        if (!p) throw Failed(std::string(kNoPhone));  // the phone was forgotten meanwhile
        return *p;
    };
    auto at = [&](const std::string& name) {
        auto components = folder;
        components.push_back(name);
        return components;
    };

    // Planning. The phone is asked about each source's own name for all sources at once;
    // the names are then decided one source after another, a name given earlier in this run
    // counting as taken.
    std::vector<std::string> own(sources.size());
    std::vector<char> isFolder(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        checkCancelled();
        std::error_code ec;
        isFolder[i] = fs::is_directory(sources[i], ec);
        if (!reuseTops) own[i] = lastComponent(sources[i]);
    }
    std::unordered_map<std::string, bool> ownThere;  // by folded own name
    if (!reuseTops) {
        std::vector<std::string> asked;
        for (const auto& name : own)
            if (plainName(name) && ownThere.emplace(folded(name), false).second)
                asked.push_back(name);
        std::vector<char> answers(asked.size());
        Window checks([this] { halt(false); });
        checks.run(asked.size(), kInFlight, [&](size_t k) { answers[k] = there(path(at(asked[k]))); });
        for (size_t k = 0; k < asked.size(); ++k) ownThere[folded(asked[k])] = answers[k];
    }
    std::vector<Item> plan;
    std::vector<std::string> tops;
    std::unordered_set<std::string> given;  // folded
    for (size_t i = 0; i < sources.size(); ++i) {
        checkCancelled();
        const fs::path& source = sources[i];
        std::string name;
        if (reuseTops) {
            name = resume->tops[i];
        } else {
            if (!plainName(own[i])) {
                log("fast copy: left out a source without a name");
                continue;
            }
            name = own[i];
            auto taken = [&](bool first) {
                if (given.count(folded(name))) return true;
                return first ? ownThere.at(folded(name)) : there(path(at(name)));
            };
            for (int n = 2; taken(n == 2); ++n) name = clashName(own[i], isFolder[i], n);
        }
        given.insert(folded(name));
        tops.push_back(name);
        Item item{source, at(name), 0, static_cast<bool>(isFolder[i])};
        if (!item.isFolder) {
            std::error_code ignored;
            if (fs::is_regular_file(source, ignored)) {
                auto size = fs::file_size(source, ignored);
                item.size = ignored ? 0 : static_cast<int64_t>(size);
            }
        }
        plan.push_back(item);
        if (item.isFolder) walk(source, item.remote, folder.size(), plan);
    }

    std::vector<std::string> done = resume ? resume->done : std::vector<std::string>{};
    const std::unordered_set<std::string> doneBefore(done.begin(), done.end());
    int64_t total = 0;
    int64_t already = 0;
    int64_t count = 0;
    int64_t finished = 0;  // files done before, sent or skipped
    std::vector<size_t> files;  // plan positions of the files to send
    for (size_t i = 0; i < plan.size(); ++i) {
        const Item& item = plan[i];
        total += item.size;
        if (item.isFolder) continue;
        ++count;
        if (doneBefore.count(joined(item.remote))) {
            already += item.size;
            ++finished;
        } else {
            files.push_back(i);
        }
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

    // Every folder before any file, so that no file in flight waits for its folder.
    for (const auto& item : plan) {
        checkCancelled();
        if (item.isFolder) makeFolder(path(item.remote));
    }

    // The files, several in flight. What follows runs on this thread only: the workers post.
    int64_t sent = already;
    const auto start = Clock::now();
    std::optional<Clock::time_point> lastReport;
    std::map<size_t, std::string> flying;  // by plan position: shown name
    std::vector<std::pair<size_t, std::string>> skippedAt;
    bool unsaved = false;
    auto rate = [&](int64_t bytes) {
        return static_cast<double>(bytes) / std::max(Seconds(Clock::now() - start).count(), 0.001);
    };
    auto shownOf = [&](const Item& item) { return joined(item.remote, folder.size()); };
    // Only files whose upload the phone confirmed reach the journal. It is written after
    // every batch of news from the files in flight (each file, while this thread keeps up;
    // more at once while a write takes long), and before any report shows a file finished.
    auto saveNow = [&] {
        if (!unsaved) return;
        job.done = done;
        save(job);
        unsaved = false;
    };
    auto report = [&](const std::string& shown) {
        auto now = Clock::now();
        if (lastReport && now - *lastReport < timing_.reportEvery) return;
        lastReport = now;
        saveNow();
        const std::string& name = flying.empty() ? shown : flying.begin()->second;
        if (onProgress)
            onProgress({name, std::min(count, finished + 1), count, sent, total,
                        rate(sent - already)});
    };
    auto skip = [&](size_t i, const std::string& why) {
        const std::string shown = shownOf(plan[i]);
        log("fast copy: skipped " + shown + ": " + why);
        sent += plan[i].size;
        skippedAt.emplace_back(i, shown);
        flying.erase(i);
        ++finished;
    };
    Window window([this] { halt(false); });
    auto send = [&](size_t k) {
        const size_t i = files[k];
        const Item& item = plan[i];
        if (auto why = notReadable(item.source)) {
            window.post([&skip, i, why] { skip(i, *why); });
            return;
        }
        const std::string shown = shownOf(item);
        window.post([&flying, i, shown] { flying.emplace(i, shown); });
        auto progress = [&window, &sent, &report, shown](int64_t more) {
            window.post([&sent, &report, shown, more] {
                sent += more;
                report(shown);
            });
        };
        try {
            upload(item.source, path(item.remote), progress);
        } catch (const Failed&) {
            throw;
        } catch (const std::exception& e) {
            window.post([&skip, i, what = std::string(e.what())] { skip(i, what); });
            return;
        }
        window.post([&, i] {
            flying.erase(i);
            ++finished;
            done.push_back(joined(plan[i].remote));
            unsaved = true;
        });
    };
    try {
        window.run(files.size(), kInFlight, send, saveNow);
    } catch (...) {
        saveNow();
        throw;
    }
    saveNow();
    std::sort(skippedAt.begin(), skippedAt.end());
    for (auto& [i, shown] : skippedAt) skipped_.push_back(std::move(shown));
    if (onProgress) onProgress({"", count, count, total, total, rate(total - already)});
    return {count - static_cast<int64_t>(skipped_.size()), total};
}

}  // namespace vantry
