// The copy run: planning, names that overwrite nothing, the free-space check, folders, the
// window of files in flight, the attempt loop of the short requests, and the waiting rule.

#include "fastcopy/FastCopy.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/Log.h"
#include "base/Text.h"
#include "http/Body.h"
#include "http/Http.h"
#include "http/WebDav.h"
#include "route/Route.h"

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

constexpr uint64_t kSpaceBodyMax = 65536;  // of a free-space answer, the most read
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

// The parts from `from` on joined with "/".
std::string joined(const std::vector<std::string>& parts, size_t from = 0) {
    return joinPath(std::span(parts).subspan(std::min(from, parts.size())));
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
    return percentEncode(name, kSegmentMarks);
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
// run's callbacks are called on its thread; after each batch of posts it calls settle. The first
// call that throws stops the rest: no call starts after it, stop() halts those running, and once
// every call has ended (and every post is carried out) its error is thrown from run().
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
        bool fresh = false;     // a warm connection failed already
        for (;;) {
            checkCancelled();
            const uint64_t seen = route.attachments();  // a replug cuts the pauses short
            Route::Opened path;
            try {
                path = route.open(retrying && route.avoidCableOnRetry(), fresh);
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
            // A warm connection the phone let go just before: once more on a fresh one, with
            // nothing counted. Both requests here may go twice (a second MKCOL answers 405).
            if (!fresh && Route::mayGoAgainFresh(path, true)) {
                fresh = true;
                continue;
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
        // The first response that carries the property tells.
        std::optional<int64_t> free;
        Multistatus parser([&](DavResponse&& r) {
            if (r.quotaFree.empty()) return true;
            free = quotaOf(r).free;
            return false;
        });
        // Read up to kSpaceBodyMax, not capped: a longer answer still tells in its beginning.
        BodyReader body(reader, Framing::of(*head, false, "PROPFIND"), timing_.spaceBodyLimit);
        bool started = false;
        try {
            while (body.taken() < kSpaceBodyMax) {
                auto piece = body.next(kSpaceBodyMax - body.taken());
                if (!piece) break;
                // White space before the document is no XML, but tells nothing either: passed
                // over, so that an answer padded by its server still reads.
                if (!started) {
                    piece = piece->substr(
                        std::min(piece->size(), piece->find_first_not_of(" \t\r\n")));
                    if (piece->empty()) continue;
                    started = true;
                }
                if (!parser.feed(*piece)) return free;
            }
        } catch (const BodyError&) {
            // What arrived is read as it is.
        }
        if (started) parser.finish();
        return free;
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
// computer, or loop, and the phone's disk has no links to make; links gets their shown paths,
// so the summary can say what was left. Devices, sockets and FIFOs are planned as files and
// skipped when their turn comes.
void walk(const fs::path& dir, const std::vector<std::string>& remote, size_t shownFrom,
          std::vector<FastCopy::Item>& plan, std::vector<std::string>& links) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (hidden(name)) continue;
        std::error_code ignored;
        auto status = entry.symlink_status(ignored);
        if (fs::is_symlink(status)) {
            links.push_back(joined(remote, shownFrom) + "/" + name);
            log("fast copy: left out a link: " + links.back());
            continue;
        }
        FastCopy::Item item{entry.path(), remote, 0, fs::is_directory(status)};
        item.remote.push_back(name);
        if (!item.isFolder && fs::is_regular_file(status)) {
            auto size = entry.file_size(ignored);
            item.size = ignored ? 0 : static_cast<int64_t>(size);
        }
        plan.push_back(item);
        if (item.isFolder) walk(item.source, item.remote, shownFrom, plan, links);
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

// One run: its plan, its journal and its window of files in flight. Lives on the copy's
// thread; the window's workers only read the plan, the folder and the files to send (fixed
// before the window opens) and post everything else back here.
class FastCopy::Run {
  public:
    Run(FastCopy& copier, const std::vector<fs::path>& sources,
        const std::vector<std::string>& chosenFolder, const std::optional<Job>& resume)
        : copier_(copier),
          sources_(sources),
          resume_(resume),
          folder_(resume ? resume->folder : chosenFolder),
          reuseTops_(resume && resume->tops.size() == sources.size()) {}

    Result go() {
        checkStart();
        lookAtSources();
        askOwnNames();
        planItems();
        countFiles();
        checkSpace();
        startJournal();
        makeFolders();
        sendWindow();
        return finish();
    }

  private:
    // The request path of components. The phone's folder is unknown while the phone is away
    // and learned again when it is back, a little after its connections work again: waited for
    // as any other trouble.
    std::string path(const std::vector<std::string>& components) const {
        for (;;) {
            if (auto p = copier_.remote(components)) return *p;
            copier_.checkCancelled();
            const uint64_t seen = copier_.route_->attachments();
            copier_.trouble();
            copier_.route_->pause(copier_.timing_.pause, seen);
        }
    }
    std::vector<std::string> at(const std::string& name) const {
        auto components = folder_;
        components.push_back(name);
        return components;
    }
    std::string shownOf(const Item& item) const { return joined(item.remote, folder_.size()); }
    double rate(int64_t bytes) const {
        return static_cast<double>(bytes) / std::max(Seconds(Clock::now() - start_).count(), 0.001);
    }

    void checkStart() {
        auto learned = copier_.route_->state();
        if (!learned.base) throw Failed(std::string(kNoPhone));
        if (!learned.parts) throw Failed(std::string(kUpdateApp));
        // Two sources under one name would overwrite each other, and two files in flight
        // under one name would race.
        if (!allPlain(folder_) ||
            (reuseTops_ && (!allPlain(resume_->tops) || !distinct(resume_->tops))))
            throw Failed(std::string(resume_ ? kDamaged : kBadFolder));
    }

    // Planning. The phone is asked about each source's own name for all sources at once;
    // the names are then decided one source after another, a name given earlier in this run
    // counting as taken.
    void lookAtSources() {
        own_.resize(sources_.size());
        isFolder_.resize(sources_.size());
        for (size_t i = 0; i < sources_.size(); ++i) {
            copier_.checkCancelled();
            std::error_code ec;
            isFolder_[i] = fs::is_directory(sources_[i], ec);
            if (!reuseTops_) own_[i] = lastComponent(sources_[i]);
        }
    }

    void askOwnNames() {
        if (reuseTops_) return;
        std::vector<std::string> asked;
        for (const auto& name : own_)
            if (plainName(name) && ownThere_.emplace(folded(name), false).second)
                asked.push_back(name);
        std::vector<char> answers(asked.size());
        Window checks([this] { copier_.halt(false); });
        checks.run(asked.size(), kInFlight,
                   [&](size_t k) { answers[k] = copier_.there(path(at(asked[k]))); });
        for (size_t k = 0; k < asked.size(); ++k) ownThere_[folded(asked[k])] = answers[k];
    }

    // Each source is named and then walked before the next is named, as a name's clash
    // checks and a walk's log lines then come in the sources' order.
    void planItems() {
        for (size_t i = 0; i < sources_.size(); ++i) {
            copier_.checkCancelled();
            auto name = nameOf(i);
            if (!name) continue;
            given_.insert(folded(*name));
            tops_.push_back(*name);
            planSource(i, *name);
        }
    }

    // The journal's name on a resume, else the source's own name or the first free
    // "Trip 2", "Trip 3"; nullopt for a source without a usable name.
    std::optional<std::string> nameOf(size_t i) {
        if (reuseTops_) return resume_->tops[i];
        if (!plainName(own_[i])) {
            log("fast copy: left out a source without a name");
            return std::nullopt;
        }
        std::string name = own_[i];
        auto taken = [&](bool first) {
            if (given_.count(folded(name))) return true;
            return first ? ownThere_.at(folded(name)) : copier_.there(path(at(name)));
        };
        for (int n = 2; taken(n == 2); ++n) name = clashName(own_[i], isFolder_[i], n);
        return name;
    }

    void planSource(size_t i, const std::string& name) {
        const fs::path& source = sources_[i];
        Item item{source, at(name), 0, static_cast<bool>(isFolder_[i])};
        if (!item.isFolder) {
            std::error_code ignored;
            if (fs::is_regular_file(source, ignored)) {
                auto size = fs::file_size(source, ignored);
                item.size = ignored ? 0 : static_cast<int64_t>(size);
            }
        }
        plan_.push_back(item);
        if (item.isFolder) walk(source, item.remote, folder_.size(), plan_, links_);
    }

    // The totals, and which files are left to send: a resume's done files count as sent.
    void countFiles() {
        done_ = resume_ ? resume_->done : std::vector<std::string>{};
        const std::unordered_set<std::string> doneBefore(done_.begin(), done_.end());
        for (size_t i = 0; i < plan_.size(); ++i) {
            const Item& item = plan_[i];
            total_ += item.size;
            if (item.isFolder) continue;
            ++count_;
            if (doneBefore.count(joined(item.remote))) {
                already_ += item.size;
                ++finished_;
            } else {
                files_.push_back(i);
            }
        }
    }

    void checkSpace() {
        if (auto free = copier_.freeSpace()) {
            int64_t needs = total_ - already_;
            if (*free < needs + kReserve)
                throw Failed("Not enough space on the iPhone: this needs " + sizeText(needs) +
                             ", the iPhone has " +
                             sizeText(std::max<int64_t>(0, *free - kReserve)) + " free.");
        }
    }

    void startJournal() {
        for (const auto& source : sources_) job_.sources.push_back(source.string());
        job_.folder = folder_;
        job_.tops = tops_;
        job_.done = done_;
        save(job_);
    }

    // Every folder before any file, so that no file in flight waits for its folder.
    void makeFolders() {
        for (const auto& item : plan_) {
            copier_.checkCancelled();
            if (item.isFolder) copier_.makeFolder(path(item.remote));
        }
    }

    // The files, several in flight. What follows runs on this thread only: the workers post.
    void sendWindow() {
        sent_ = already_;
        start_ = Clock::now();
        Window window([this] { copier_.halt(false); });
        try {
            window.run(
                files_.size(), kInFlight, [&](size_t k) { sendOne(window, k); },
                [this] { saveNow(); });
        } catch (...) {
            saveNow();
            throw;
        }
        saveNow();
    }

    // On a worker thread: one file's upload, its news posted to the run's thread. A file
    // that cannot be read is skipped; Failed stops the whole window.
    void sendOne(Window& window, size_t k) {
        const size_t i = files_[k];
        const Item& item = plan_[i];
        if (auto why = notReadable(item.source)) {
            window.post([this, i, why] { skip(i, *why); });
            return;
        }
        const std::string shown = shownOf(item);
        window.post([this, i, shown] { flying_.emplace(i, shown); });
        auto progress = [this, &window, shown](int64_t more) {
            window.post([this, shown, more] {
                sent_ += more;
                report(shown);
            });
        };
        try {
            copier_.upload(item.source, path(item.remote), progress);
        } catch (const Failed&) {
            throw;
        } catch (const std::exception& e) {
            window.post([this, i, what = std::string(e.what())] { skip(i, what); });
            return;
        }
        window.post([this, i] {
            flying_.erase(i);
            ++finished_;
            done_.push_back(joined(plan_[i].remote));
            unsaved_ = true;
        });
    }

    // Only files whose upload the phone confirmed reach the journal. It is written after
    // every batch of news from the files in flight (each file, while this thread keeps up;
    // more at once while a write takes long), and before any report shows a file finished.
    void saveNow() {
        if (!unsaved_) return;
        job_.done = done_;
        save(job_);
        unsaved_ = false;
    }

    void report(const std::string& shown) {
        auto now = Clock::now();
        if (lastReport_ && now - *lastReport_ < copier_.timing_.reportEvery) return;
        lastReport_ = now;
        saveNow();
        const std::string& name = flying_.empty() ? shown : flying_.begin()->second;
        if (copier_.onProgress)
            copier_.onProgress({name, std::min(count_, finished_ + 1), count_, sent_, total_,
                                rate(sent_ - already_)});
    }

    void skip(size_t i, const std::string& why) {
        const std::string shown = shownOf(plan_[i]);
        log("fast copy: skipped " + shown + ": " + why);
        sent_ += plan_[i].size;
        skippedAt_.emplace_back(i, shown);
        flying_.erase(i);
        ++finished_;
    }

    // Skipped files in plan order, whatever order they ended in; the last report.
    Result finish() {
        std::sort(skippedAt_.begin(), skippedAt_.end());
        for (auto& [i, shown] : skippedAt_) copier_.skipped_.push_back(std::move(shown));
        copier_.links_ = std::move(links_);
        if (copier_.onProgress)
            copier_.onProgress({"", count_, count_, total_, total_, rate(total_ - already_)});
        return {count_ - static_cast<int64_t>(copier_.skipped_.size()), total_};
    }

    FastCopy& copier_;
    const std::vector<fs::path>& sources_;
    const std::optional<Job>& resume_;
    const std::vector<std::string> folder_;
    const bool reuseTops_;

    // Planning.
    std::vector<std::string> own_;  // each source's own name; unused when reusing tops
    std::vector<char> isFolder_;
    std::unordered_map<std::string, bool> ownThere_;  // by folded own name
    std::unordered_set<std::string> given_;           // folded
    std::vector<Item> plan_;
    std::vector<std::string> tops_;
    std::vector<std::string> links_;  // left out, by shown path

    // What is left, and the journal.
    std::vector<std::string> done_;
    int64_t total_ = 0;
    int64_t already_ = 0;
    int64_t count_ = 0;
    int64_t finished_ = 0;       // files done before, sent or skipped
    std::vector<size_t> files_;  // plan positions of the files to send
    Job job_;

    // The window: touched on the run's thread only.
    int64_t sent_ = 0;
    Clock::time_point start_;
    std::optional<Clock::time_point> lastReport_;
    std::map<size_t, std::string> flying_;  // by plan position: shown name
    std::vector<std::pair<size_t, std::string>> skippedAt_;
    bool unsaved_ = false;
};

FastCopy::Result FastCopy::run(const std::vector<fs::path>& sources,
                               const std::vector<std::string>& chosenFolder,
                               const std::optional<Job>& resume) {
    return Run(*this, sources, chosenFolder, resume).go();
}

}  // namespace vantry
