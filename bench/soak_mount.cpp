// The soak through the mount: `vantry-cli run` (DiskRun) mounts the disk of a simulated
// iPhone; K programs (threads of this process making real system calls on the mount) save
// files (create, write, close), edit them in place (open, pwrite, close), save them by rename
// as editors do (a temporary "name.tmp~", or GIO's hidden ".goutputstream-XXXXXX", renamed
// over the name), read and delete them, each on names of its own, while the driver pulls the cable at
// random (0.3..2 s out, 0.3..2 s in; one pull in three with Wi-Fi off as well, so the phone
// has no path at all for a while). The cable is a USB 2 link and Wi-Fi slower (--link,
// --wifi-link: the simulator's link model, as in the relay mode).
//
//   soak <build dir> --mount [--pulls N] [--programs K] [--seed S] [--wifi-off-every N]
//        [--folder NAME] [--link RTT_MS,MB_PER_S|off] [--wifi-link RTT_MS,MB_PER_S|off]
//        [--verbose] [--keep] [--smoke]
//
// --smoke: 5 pulls with seed 1 (flags after it still count), the short run the tests make.
// Defaults: 1000 pulls, 4 programs, a seed from the clock (printed), Wi-Fi off in one pull in
// 3 (--wifi-off-every 0: never, to see the disk with Wi-Fi alone), the programs at the top of
// the phone's folder (--folder: in a folder made there first, as a person saving into a
// folder of the disk; while the disk is away that folder is not there either). Each program keeps
// what each of its names should hold after its last successful operation. After the pulls, once the
// disk is back and has delivered the copies it kept to send later, the phone's own folder (the
// simulator's Documents) is compared with that. A failed operation leaves both outcomes allowed (a
// file whose close failed may reach the phone later, or not) until a later one succeeds.
//
// It prints operations by kind; visible failures per 1,000 operations with errno names,
// split by the path the phone had during the operation (the cable in throughout; Wi-Fi on
// throughout while the cable was out at some moment; no path at some moment); silent
// losses, each with its path and its last operations: other bytes than the last successful
// save, missing, or there again after a successful delete (also a read that succeeded with
// other bytes). States unlike every allowed one on a name whose last operation failed are
// listed apart: a visible failure came first. Also the disk's status lines and how long its
// folder was off the mount. Root only (FUSE). Exit status 0 when nothing was silently lost;
// the log is then kept only with --keep.

#include "soak_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/Text.h"
#include "cli_run.h"
#include "controller/Texts.h"
#include "disk_stress.h"

namespace vantry::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kNamesPerProgram = 12;
constexpr size_t kSmall = 64 << 10;
constexpr size_t kMedium = 1 << 20;
constexpr size_t kLarge = 8 << 20;
constexpr size_t kHistory = 8;  // operations kept per name for the report
constexpr int kProgressEvery = 50;
constexpr int kSmokePulls = 5;
// After the pulls: for the disk to be back and to deliver what it kept (it offers kept
// copies again every 5 s).
constexpr Seconds kSettle{180};
// After that, for the phone's server to finish what it was answering.
constexpr Seconds kLastLook{15};
// A program still inside one system call this long after the pulls counts as hung.
constexpr Seconds kHung{600};
// Failures that began this soon after the cable came back are counted apart.
constexpr Seconds kJustBack{5};

std::atomic<bool> stopAsked{false};

void onStop(int) {
    stopAsked = true;
}

struct Options {
    std::string build;
    int pulls = 1000;
    int programs = 4;
    uint64_t seed = 0;
    std::string link = "1,35";
    std::string wifiLink = "8,12";
    int wifiOffEvery = 3;  // one pull in this many with Wi-Fi off as well; 0: never
    std::string folder;    // the programs' folder on the disk; empty: its top
    bool verbose = false;
    bool keep = false;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    o.build = fs::absolute(argv[1]).lexically_normal().string();
    o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        auto number = [&](int64_t max) -> std::optional<int64_t> {
            if (i + 1 >= argc) return std::nullopt;
            auto n = decimalValue(argv[++i]);
            if (!n || *n < 0 || *n > max) return std::nullopt;
            return n;
        };
        if (flag == "--mount") {
        } else if ((flag == "--link" || flag == "--wifi-link") && i + 1 < argc) {
            (flag == "--link" ? o.link : o.wifiLink) = argv[++i];
        } else if (flag == "--folder" && i + 1 < argc) {
            o.folder = argv[++i];
            if (o.folder.empty() || o.folder.find('/') != std::string::npos || o.folder[0] == '.')
                return std::nullopt;
        } else if (flag == "--verbose") {
            o.verbose = true;
        } else if (flag == "--keep") {
            o.keep = true;
        } else if (flag == "--smoke") {
            o.pulls = kSmokePulls;
            o.seed = 1;
        } else if (flag == "--pulls" || flag == "--programs" || flag == "--wifi-off-every") {
            auto n = number(1000000);
            if (!n) return std::nullopt;
            (flag == "--pulls"      ? o.pulls
             : flag == "--programs" ? o.programs
                                    : o.wifiOffEvery) = static_cast<int>(*n);
        } else if (flag == "--seed") {
            auto n = number(INT64_MAX);
            if (!n) return std::nullopt;
            o.seed = static_cast<uint64_t>(*n);
        } else {
            return std::nullopt;
        }
    }
    if (o.programs < 1) return std::nullopt;
    return o;
}

std::string clockText(double seconds) {
    auto s = static_cast<long>(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Whether pid still runs (a zombie does not).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    return false;
}

// Whether path lies on a FUSE mount, from the kernel's table alone: asking the file system
// itself could block while the phone is away.
bool onFuse(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    size_t best = 0;
    bool fuse = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::string type;
        std::istringstream(line.substr(dash + 3)) >> type;
        const bool covers = path == point || (path.starts_with(point) &&
                                              (point == "/" || path[point.size()] == '/'));
        if (covers && point.size() >= best) {
            best = point.size();
            fuse = type.starts_with("fuse");
        }
    }
    return fuse;
}

// ---- the phone's paths over time ----------------------------------------------------------

// Which paths the phone had, as the driver set them: a path is taken away just before the
// simulator is told and given back once it answered, so an operation near a change counts
// as one without a path.
class Paths {
  public:
    enum class During { cable, wifi, none };

    void set(bool cable, bool wifi) {
        std::lock_guard hold(lock_);
        changes_.push_back({Clock::now(), cable, wifi});
    }
    // The cable in throughout [from, to]; else Wi-Fi throughout; else none at some moment.
    During during(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard hold(lock_);
        auto it = std::upper_bound(changes_.begin(), changes_.end(), from,
                                   [](Clock::time_point t, const Change& c) { return t < c.at; });
        --it;  // the state at from: the first change is at the clock's start
        bool cable = true, path = true;
        for (; it != changes_.end() && it->at <= to; ++it) {
            cable = cable && it->cable;
            path = path && (it->cable || it->wifi);
        }
        return cable ? During::cable : path ? During::wifi : During::none;
    }
    // Seconds from the cable's last return to t; nullopt when it never came back before t.
    std::optional<double> sinceCable(Clock::time_point t) const {
        std::lock_guard hold(lock_);
        std::optional<double> out;
        for (size_t k = 1; k < changes_.size() && changes_[k].at <= t; ++k)
            if (changes_[k].cable && !changes_[k - 1].cable)
                out = Seconds(t - changes_[k].at).count();
        return out;
    }

  private:
    struct Change {
        Clock::time_point at;
        bool cable, wifi;
    };
    mutable std::mutex lock_;
    std::vector<Change> changes_{{Clock::time_point{}, true, true}};
};

const char* duringText(Paths::During d) {
    switch (d) {
        case Paths::During::cable:
            return "cable in";
        case Paths::During::wifi:
            return "Wi-Fi only";
        case Paths::During::none:
            return "no path";
    }
    return "";
}

// ---- what vantry-cli run says, and whether its disk is there --------------------------------

// Drains vantry-cli run's status lines (unread, its output pipe fills and it blocks) and
// samples, from the mount table, whether the phone's files folder is on the disk.
class Watch {
  public:
    Watch(DiskRun& run, std::string files, bool verbose, Clock::time_point begun)
        : run_(run), files_(std::move(files)), verbose_(verbose), begun_(begun) {}

    void loop(const std::atomic<bool>& stop) {
        while (!stop) {
            const size_t before = run_.lines.size();
            run_.waitFor("\n", std::chrono::milliseconds(50));  // never a whole line
            std::lock_guard hold(lock_);
            for (size_t k = before; k < run_.lines.size(); ++k) {
                const std::string& line = run_.lines[k];
                ++statuses_[std::regex_replace(line, std::regex("[0-9]+(\\.[0-9]+)?"), "#")];
                last_ = line;
                if (verbose_)
                    std::cout << clockText(secondsSince(begun_)) << " status: " << line
                              << std::endl;
            }
            const bool now = onFuse(files_);
            if (now != mounted_) {
                const auto t = Clock::now();
                if (!now) {
                    ++offCount_;
                    offSince_ = t;
                } else {
                    offTotal_ += Seconds(t - offSince_).count();
                }
                mounted_ = now;
                changes_.emplace_back(t, now);
            }
            if (run_.lines.size() == before) std::this_thread::sleep_for(20ms);
        }
    }

    bool mounted() const {
        std::lock_guard hold(lock_);
        return mounted_;
    }
    // Whether the files folder was seen off the disk at some moment of [from, to] (as
    // sampled: a few tens of milliseconds apart).
    bool offDuring(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard hold(lock_);
        bool on = true;
        for (const auto& [t, mounted] : changes_) {
            if (t > to) break;
            if (t <= from)
                on = mounted;
            else if (!mounted)
                return true;
        }
        return !on;
    }
    std::string last() const {
        std::lock_guard hold(lock_);
        return last_;
    }
    // Whether the disk stays shut because its folder holds files (it waits for Try Again).
    bool held() const { return last().find(texts::kFolderHasFiles) != std::string::npos; }
    std::string text() const {
        std::lock_guard hold(lock_);
        std::ostringstream out;
        double off = offTotal_ + (mounted_ ? 0 : Seconds(Clock::now() - offSince_).count());
        out << "the files folder was off the disk " << offCount_ << " times, " << clockText(off)
            << " in all; now " << (mounted_ ? "on it" : "OFF it") << "\n";
        out << "status lines of vantry-cli run (numbers as #):\n";
        for (const auto& [line, n] : statuses_) out << "  " << n << " x " << line << "\n";
        return out.str();
    }

  private:
    DiskRun& run_;
    const std::string files_;
    const bool verbose_;
    const Clock::time_point begun_;
    mutable std::mutex lock_;
    std::map<std::string, int> statuses_;
    std::string last_;
    bool mounted_ = true;
    int offCount_ = 0;
    Clock::time_point offSince_;
    double offTotal_ = 0;
    std::vector<std::pair<Clock::time_point, bool>> changes_;  // (when, on the disk)
};

// ---- what each name should hold -------------------------------------------------------------

struct Held {
    bool present = false;
    uint64_t size = 0;
    uint64_t digest = 0;

    static Held of(const std::string& bytes) {
        return {true, bytes.size(), testing::digest(bytes)};
    }
    bool operator==(const Held&) const = default;
    std::string text() const { return present ? std::to_string(size) + " bytes" : "nothing"; }
};

// One operation as it ended.
struct Done {
    const char* kind;
    Clock::time_point start, end;
    int err = 0;  // 0: it succeeded
    const char* step = "";
};

struct Event {
    Done done;
    std::string detail;
};

// What a name on the phone may hold: allowed[0] is what its last successful operation left
// (nothing before any); each failed operation since adds what it would have left.
struct Expect {
    std::vector<Held> allowed{Held{}};
    std::string bytes;  // allowed[0]'s, when present
    std::deque<Event> history;

    bool sure() const { return allowed.size() == 1; }
    bool mayBePresent() const {
        return std::any_of(allowed.begin(), allowed.end(), [](const Held& h) { return h.present; });
    }
    void succeeded(std::optional<std::string> now) {
        allowed = {now ? Held::of(*now) : Held{}};
        bytes = now ? std::move(*now) : std::string();
    }
    void failed(const Held& would) {
        if (std::find(allowed.begin(), allowed.end(), would) == allowed.end())
            allowed.push_back(would);
    }
    void note(Event e) {
        history.push_back(std::move(e));
        if (history.size() > kHistory) history.pop_front();
    }
};

struct Finding {
    std::string path;
    std::string what;
    std::deque<Event> history;
};

// The first byte where got differs from want, as text.
std::string firstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return "first difference at byte " + std::to_string(at);
}

// ---- the programs -----------------------------------------------------------------------------

struct Outcome {
    int err = 0;
    const char* step = "";
};

// A whole new version of path: open (made or emptied), write, close.
Outcome saveFile(const std::string& path, const std::string& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return {errno, "open"};
    if (!writeAll(fd.get(), bytes)) return {errno, "write"};
    if (::close(fd.release()) != 0) return {errno, "close"};
    return {};
}

// bytes written over an existing file at offset.
Outcome editFile(const std::string& path, size_t offset, const std::string& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return {errno, "open"};
    if (!writeAll(fd.get(), bytes, static_cast<off_t>(offset))) return {errno, "write"};
    if (::close(fd.release()) != 0) return {errno, "close"};
    return {};
}

// One program: operations one after the other on names of its own, "p<k>-<i>.dat".
// Everything but the atomics belongs to its thread until finished is set.
class Program {
  public:
    Program(int index, std::string files, uint64_t seed, const Options& opt,
            Clock::time_point begun)
        : index_(index), files_(std::move(files)), rng_(seed), opt_(opt), begun_(begun) {}

    void loop(const std::atomic<bool>& stop) {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(10, 100)));
            step();
        }
        finished = true;
    }

    std::map<std::string, Expect> model;
    std::vector<Done> done;
    std::vector<Finding> silentReads, readsAfterFailure;
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> count{0};  // operations so far, for the progress lines
    // The operation under way and since when (for a hung program).
    std::atomic<const char*> doing{nullptr};
    std::atomic<Clock::rep> since{0};

  private:
    size_t pick(size_t from, size_t to) {
        return std::uniform_int_distribution<size_t>(from, to)(rng_);
    }
    std::string at(const std::string& name) const { return files_ + "/" + name; }
    std::string nameOf(size_t i) const {
        return "p" + std::to_string(index_) + "-" + std::to_string(i) + ".dat";
    }
    // Mostly small files, some of a megabyte, a few that take a while on the cable.
    std::string fresh() {
        const size_t roll = pick(0, 99);
        const size_t max = roll < 70 ? kSmall : roll < 95 ? kMedium : kLarge;
        return content(rng_(), pick(0, max));
    }
    // A name of this program whose expectation passes test; nullopt when none does.
    template <class Test>
    std::optional<std::string> anyName(Test test) {
        std::vector<std::string> fit;
        for (size_t i = 0; i < kNamesPerProgram; ++i) {
            auto it = model.find(nameOf(i));
            if (it != model.end() && test(it->second)) fit.push_back(it->first);
        }
        if (fit.empty()) return std::nullopt;
        return fit[pick(0, fit.size() - 1)];
    }

    void begin(const char* kind) {
        doing = kind;
        since = Clock::now().time_since_epoch().count();
    }
    // Counts the operation and notes it in the name's history.
    void record(const std::string& name, Done d, std::string detail) {
        doing = nullptr;
        done.push_back(d);
        ++count;
        if (opt_.verbose && d.err)
            std::cout << clockText(Seconds(d.start - begun_).count()) << " " << name << ": "
                      << d.kind << " " << detail << " failed at " << d.step << ": "
                      << errnoName(d.err) << " after " << Seconds(d.end - d.start).count() << " s"
                      << std::endl;
        model[name].note({d, std::move(detail)});
    }

    void step() {
        // save, edit in place, save by rename, read, delete
        static constexpr int kWeights[] = {3, 2, 2, 3, 1};
        int roll = static_cast<int>(pick(0, 10));
        int op = 0;
        while (roll >= kWeights[op]) roll -= kWeights[op++];
        std::optional<std::string> name;
        if (op == 1)
            name = anyName([](const Expect& e) { return e.sure() && e.allowed[0].present; });
        else if (op == 3)
            name = anyName([](const Expect& e) { return e.allowed[0].present; });
        else if (op == 4)
            name = anyName([](const Expect& e) { return e.mayBePresent(); });
        if (op != 0 && op != 2 && !name) op = 0;
        if (!name) name = nameOf(pick(0, kNamesPerProgram - 1));
        switch (op) {
            case 0:
                return save(*name);
            case 1:
                return edit(*name);
            case 2:
                return saveByRename(*name);
            case 3:
                return read(*name);
            default:
                return remove(*name);
        }
    }

    void save(const std::string& name) {
        const std::string bytes = fresh();
        begin("save");
        const auto start = Clock::now();
        const Outcome o = saveFile(at(name), bytes);
        record(name, {"save", start, Clock::now(), o.err, o.step},
               std::to_string(bytes.size()) + " bytes");
        Expect& e = model[name];
        if (o.err)
            e.failed(Held::of(bytes));
        else
            e.succeeded(bytes);
    }

    void edit(const std::string& name) {
        Expect& e = model[name];
        std::string after = e.bytes;
        const size_t offset = pick(0, after.size());
        const std::string piece = content(rng_(), pick(1, kSmall));
        if (after.size() < offset + piece.size()) after.resize(offset + piece.size());
        after.replace(offset, piece.size(), piece);
        begin("edit");
        const auto start = Clock::now();
        const Outcome o = editFile(at(name), offset, piece);
        record(name, {"edit", start, Clock::now(), o.err, o.step},
               std::to_string(piece.size()) + " bytes at " + std::to_string(offset));
        if (o.err)
            model[name].failed(Held::of(after));
        else
            model[name].succeeded(std::move(after));
    }

    // As an editor saves: a temporary written whole, then renamed over the name. Half the
    // time "name.tmp~", a file the phone gets too; else GIO's ".goutputstream-XXXXXX", which
    // the disk keeps on this computer until the rename (rsync's ".name.XXXXXX" is taken only
    // from rsync itself).
    void saveByRename(const std::string& name) {
        const bool hidden = pick(0, 1) == 0;
        std::string temp = name + ".tmp~";
        if (hidden) {
            static constexpr char kAlnum[] =
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            temp = ".goutputstream-";
            for (int i = 0; i < 6; ++i) temp += kAlnum[pick(0, sizeof kAlnum - 2)];
        }
        const std::string bytes = fresh();
        const std::string detail = std::to_string(bytes.size()) + " bytes by way of " + temp;
        begin("save by rename");
        const auto start = Clock::now();
        Outcome o = saveFile(at(temp), bytes);
        if (!hidden) {
            Expect& t = model[temp];
            t.note({{"save (temporary)", start, Clock::now(), o.err, o.step}, detail});
            if (o.err)
                t.failed(Held::of(bytes));
            else
                t.succeeded(bytes);
        }
        if (!o.err && ::rename(at(temp).c_str(), at(name).c_str()) != 0) o = {errno, "rename"};
        const Done d{"save by rename", start, Clock::now(), o.err, o.step};
        record(name, d, detail);
        if (o.err) {
            if (hidden) ::unlink(at(temp).c_str());  // as the program would, not counted
            if (!hidden && o.step == std::string("rename")) model[temp].failed(Held{});
            // Whatever failed, the temporary's bytes may still land under the name later.
            if (o.step == std::string("rename")) model[name].failed(Held::of(bytes));
            return;
        }
        if (!hidden) {
            model[temp].succeeded(std::nullopt);
            model[temp].note({d, "renamed to " + name});
        }
        model[name].succeeded(bytes);
    }

    void read(const std::string& name) {
        begin("read");
        const auto start = Clock::now();
        auto got = readWhole(at(name));
        const int err = got ? 0 : errno;
        record(name, {"read", start, Clock::now(), err, err ? "read" : ""},
               got ? std::to_string(got->size()) + " bytes" : "");
        if (!got) return;
        const Expect& e = model[name];
        if (std::find(e.allowed.begin(), e.allowed.end(), Held::of(*got)) != e.allowed.end())
            return;
        std::string what = "a read gave " + std::to_string(got->size()) + " bytes unlike " +
                           (e.sure() ? "the last save's " + e.allowed[0].text()
                                     : std::to_string(e.allowed.size()) + " allowed states");
        if (e.sure() && e.allowed[0].present) what += ", " + firstDifference(*got, e.bytes);
        (e.sure() ? silentReads : readsAfterFailure).push_back({name, what, e.history});
        if (opt_.verbose) std::cout << "READ MISMATCH " << name << ": " << what << std::endl;
    }

    void remove(const std::string& name) {
        begin("delete");
        const auto start = Clock::now();
        const int err = ::unlink(at(name).c_str()) == 0 ? 0 : errno;
        record(name, {"delete", start, Clock::now(), err, "unlink"}, "");
        if (err)
            model[name].failed(Held{});
        else
            model[name].succeeded(std::nullopt);
    }

    const int index_;
    const std::string files_;
    std::mt19937_64 rng_;
    const Options& opt_;
    const Clock::time_point begun_;
};

// ---- the end ---------------------------------------------------------------------------------

struct Comparison {
    std::vector<Finding> silent;        // a successful operation's outcome is not there
    std::vector<Finding> afterFailure;  // unlike every allowed state, after a failed one
    std::vector<std::string> strays;    // on the phone, written by no program
    bool clean() const { return silent.empty() && afterFailure.empty(); }
};

Comparison compare(const std::vector<std::unique_ptr<Program>>& programs, const std::string& docs) {
    Comparison out;
    std::set<std::string> known = {"hello.txt"};
    for (const auto& p : programs) {
        for (const auto& [name, e] : p->model) {
            known.insert(name);
            auto bytes = readWhole(docs + "/" + name);
            const Held got = bytes ? Held::of(*bytes) : Held{};
            if (std::find(e.allowed.begin(), e.allowed.end(), got) != e.allowed.end()) continue;
            std::string what;
            const Held& want = e.allowed[0];
            if (!got.present)
                what = "missing (the last successful operation left " + want.text() + ")";
            else if (!want.present)
                what = "resurrected: " + got.text() + " after a successful delete or rename";
            else
                what = "wrong bytes: " + got.text() + " where the last successful save left " +
                       want.text() + (e.sure() ? ", " + firstDifference(*bytes, e.bytes) : "");
            if (!e.sure())
                what += "; " + std::to_string(e.allowed.size() - 1) +
                        " failed operations since allowed others";
            (e.sure() ? out.silent : out.afterFailure).push_back({name, what, e.history});
        }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(docs, ec)) {
        const std::string name = entry.path().filename().string();
        if (known.count(name) || name.starts_with(".quillbox-")) continue;
        out.strays.push_back(name);
    }
    return out;
}

// Failures per class of path, with errno names.
struct ClassTally {
    uint64_t ops = 0, failed = 0, justBack = 0, off = 0, offFailed = 0;
    double longest = 0;
    std::map<std::string, uint64_t> errors;
};

std::string perThousand(uint64_t n, uint64_t of) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", of ? 1000.0 * static_cast<double>(n) / of : 0.0);
    return buf;
}

void printHistory(const std::deque<Event>& history, Clock::time_point begun, const Paths& paths,
                  const Watch& watch) {
    for (const auto& ev : history) {
        const Done& d = ev.done;
        char line[96];
        std::snprintf(line, sizeof line, "      %s +%.2f s ",
                      clockText(Seconds(d.start - begun).count()).c_str(),
                      Seconds(d.end - d.start).count());
        std::cout << line << d.kind << " " << ev.detail << ": "
                  << (d.err ? std::string("FAILED at ") + d.step + " " + errnoName(d.err) : "ok")
                  << " (" << duringText(paths.during(d.start, d.end))
                  << (watch.offDuring(d.start, d.end) ? ", the folder OFF the disk" : "") << ")\n";
    }
}

// Each finding with its name's last operations. Counts those whose last successful operation
// ran while the files folder was off the disk: a program then works in the bare folder.
void printFindings(const char* title, const std::vector<Finding>& list, Clock::time_point begun,
                   const Paths& paths, const Watch& watch) {
    size_t bare = 0;
    for (const auto& f : list) {
        auto last = std::find_if(f.history.rbegin(), f.history.rend(),
                                 [](const Event& e) { return e.done.err == 0; });
        bare += last != f.history.rend() && watch.offDuring(last->done.start, last->done.end);
    }
    std::cout << title << ": " << list.size();
    if (bare)
        std::cout << " (" << bare << " of them last succeeded while the files folder was off "
                  << "the disk)";
    std::cout << "\n";
    for (const auto& f : list) {
        std::cout << "  " << f.path << ": " << f.what << "\n";
        printHistory(f.history, begun, paths, watch);
    }
}

// Keeps the run's log, errors and the phone's listing where they outlive the run.
std::string keepEvidence(const DiskRun& run, const std::string& docs) {
    std::string pattern = (fs::temp_directory_path() / "vantry-soak-mount-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "(could not keep the log)";
    spit(fs::path(pattern) / "vantry.log", run.log());
    spit(fs::path(pattern) / "vantry-cli.err", run.errors());
    std::ostringstream listing;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(docs, ec))
        listing << entry.path().filename().string() << " "
                << (entry.is_regular_file() ? std::to_string(entry.file_size(ec)) : "folder")
                << "\n";
    spit(fs::path(pattern) / "phone-listing.txt", listing.str());
    return pattern;
}

}  // namespace

int soakMount(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << "usage: soak <build dir> --mount [--pulls N] [--programs K] [--seed S] "
                     "[--wifi-off-every N] [--folder NAME] [--link RTT_MS,MB_PER_S|off] "
                     "[--wifi-link RTT_MS,MB_PER_S|off] [--verbose] [--keep] [--smoke]\n";
        return 2;
    }
    const Options opt = *parsed;
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) {
        std::cerr << "soak --mount: needs root and /dev/fuse (FUSE mounts)\n";
        return 77;
    }
    ::chmod("/dev/fuse", 0666);
    ::setenv("VANTRY_BUILD_DIR", opt.build.c_str(), 1);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);

    SimProcess sim("soak-mount-sim");
    auto admin = [&](const std::string& command) {
        try {
            std::string answer = sim.admin(command);
            if (answer != "ok") std::cout << "admin " << command << ": " << answer << std::endl;
        } catch (const std::exception& e) {
            std::cout << "admin " << command << ": " << e.what() << std::endl;
        }
    };
    for (auto [path, given] : {std::pair{"cable", opt.link}, std::pair{"wifi", opt.wifiLink}}) {
        if (given == "off") continue;
        std::replace(given.begin(), given.end(), ',', ' ');
        admin(std::string("link ") + path + " " + given);
    }
    TempDir homes("soak-mount");
    DiskRun run(sim, homes / "home");
    if (!run.waitFor(texts::open(), 120s)) {
        std::cout << "the disk did not open\n" << run.log();
        return 1;
    }
    // The one place that says where the phone's files appear.
    const std::string files = run.filesDir();
    if (!eventually([&] { return fs::exists(files + "/hello.txt"); }, 30s)) {
        std::cout << "the disk does not list the phone's files in " << files << "\n";
        return 1;
    }
    const std::string darkText =
        opt.wifiOffEvery ? "one in " + std::to_string(opt.wifiOffEvery) + " with Wi-Fi off"
                         : "Wi-Fi always on";
    // The programs' folder on the disk and on the phone.
    const std::string work = opt.folder.empty() ? files : files + "/" + opt.folder;
    const std::string docs = opt.folder.empty() ? sim.docs : sim.docs + "/" + opt.folder;
    if (!opt.folder.empty() && ::mkdir(work.c_str(), 0755) != 0) {
        std::cout << "cannot make " << work << ": " << errnoName(errno) << "\n";
        return 1;
    }
    std::printf("soak --mount: %d pulls (%s), %d programs, seed %" PRIu64
                ", cable %s, Wi-Fi %s; the programs work in %s, the phone's folder is %s\n",
                opt.pulls, darkText.c_str(), opt.programs, opt.seed, opt.link.c_str(),
                opt.wifiLink.c_str(), work.c_str(), docs.c_str());
    std::fflush(stdout);

    const auto begun = Clock::now();
    std::atomic<bool> stopWatch{false}, stopPrograms{false};
    Watch watch(run, files, opt.verbose, begun);
    std::thread watcher([&] { watch.loop(stopWatch); });
    std::vector<std::unique_ptr<Program>> programs;
    std::vector<std::thread> threads;
    for (int k = 0; k < opt.programs; ++k) {
        programs.push_back(std::make_unique<Program>(k, work, opt.seed * 1000003 + k, opt, begun));
        threads.emplace_back([&, p = programs.back().get()] { p->loop(stopPrograms); });
    }

    // The driver: this thread pulls the cable.
    Paths paths;
    std::mt19937_64 rng(opt.seed);
    auto pause = [&] {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(rng)));
    };
    auto operations = [&] {
        uint64_t n = 0;
        for (const auto& p : programs) n += p->count;
        return n;
    };
    int pulls = 0, dark = 0;
    bool crashed = false;
    while (pulls < opt.pulls && !stopAsked) {
        const bool noWifi = opt.wifiOffEvery > 0 &&
                            std::uniform_int_distribution<int>(1, opt.wifiOffEvery)(rng) == 1;
        if (noWifi) {
            paths.set(true, false);
            admin("wifi off");
        }
        paths.set(false, !noWifi);
        admin("unplug");
        pause();
        admin("plug");
        paths.set(true, !noWifi);
        if (noWifi) {
            admin("wifi on");
            paths.set(true, true);
        }
        pause();
        ++pulls;
        dark += noWifi;
        if (opt.verbose)
            std::cout << clockText(secondsSince(begun)) << " pull " << pulls
                      << (noWifi ? " without Wi-Fi" : "") << " done" << std::endl;
        if (pulls % kProgressEvery == 0 || pulls == opt.pulls)
            std::cout << "pull " << pulls << "/" << opt.pulls << " at "
                      << clockText(secondsSince(begun)) << ": about " << operations()
                      << " operations; the disk is " << (watch.mounted() ? "on" : "OFF")
                      << " its folder; last status: " << watch.last() << std::endl;
        if (!alive(run.pid()) || !alive(sim.process->pid())) {
            std::cout << (alive(sim.process->pid()) ? "vantry-cli run" : "the simulator")
                      << " is gone: stopping" << std::endl;
            crashed = true;
            break;
        }
    }
    const double pullSeconds = secondsSince(begun);

    // The programs end their operation under way; one stuck in a system call is left behind.
    stopPrograms = true;
    eventually(
        [&] {
            return std::all_of(programs.begin(), programs.end(),
                               [](const auto& p) { return p->finished.load(); });
        },
        kHung);
    std::vector<std::string> hung;
    for (size_t k = 0; k < programs.size(); ++k) {
        if (programs[k]->finished) {
            threads[k].join();
            continue;
        }
        threads[k].detach();
        const char* doing = programs[k]->doing.load();
        hung.push_back("program " + std::to_string(k) + " stuck in " + (doing ? doing : "?") +
                       " for " +
                       clockText(Seconds(Clock::now().time_since_epoch() -
                                         Clock::duration(programs[k]->since.load()))
                                     .count()));
    }

    // The cable is in and Wi-Fi on: the disk comes back and sends what it kept.
    const auto settling = Clock::now();
    const bool delivered = eventually(
        [&] { return watch.held() || (watch.mounted() && run.keptCopies().empty()); }, kSettle);
    const double settleSeconds = secondsSince(settling);
    const bool listable = watch.mounted() && readable(files, 10s);
    Comparison result;
    eventually([&] { return (result = compare(programs, docs)).clean(); }, kLastLook);
    const auto kept = run.keptCopies();

    // Operations by kind, and failures by the path the phone had.
    std::map<std::string, std::pair<uint64_t, uint64_t>> byKind;  // ops, failed
    std::map<Paths::During, ClassTally> byPath;
    for (size_t k = 0; k < programs.size(); ++k) {
        if (!programs[k]->finished) continue;  // its records are still being written
        for (const Done& d : programs[k]->done) {
            auto& kind = byKind[d.kind];
            ++kind.first;
            kind.second += d.err != 0;
            const auto during = paths.during(d.start, d.end);
            ClassTally& t = byPath[during];
            ++t.ops;
            t.longest = std::max(t.longest, Seconds(d.end - d.start).count());
            const bool off = watch.offDuring(d.start, d.end);
            t.off += off;
            t.offFailed += off && d.err;
            if (!d.err) continue;
            ++t.failed;
            ++t.errors[errnoName(d.err)];
            auto back = paths.sinceCable(d.start);
            if (during != Paths::During::none && back && *back < kJustBack.count()) ++t.justBack;
        }
    }
    std::vector<Finding> silent = result.silent, afterFailure = result.afterFailure;
    for (const auto& p : programs) {
        if (!p->finished) continue;
        silent.insert(silent.end(), p->silentReads.begin(), p->silentReads.end());
        afterFailure.insert(afterFailure.end(), p->readsAfterFailure.begin(),
                            p->readsAfterFailure.end());
    }

    uint64_t total = 0, failures = 0;
    for (const auto& [kind, n] : byKind) {
        total += n.first;
        failures += n.second;
    }
    std::cout << "\n== soak --mount: " << pulls << " pulls (" << dark << " with Wi-Fi off) in "
              << clockText(pullSeconds) << ", seed " << opt.seed << ", " << opt.programs
              << " programs\n"
              << "operations: " << total << ", " << failures << " failed\n";
    for (const auto& [kind, n] : byKind)
        std::cout << "  " << kind << " " << n.first << " (" << n.second << " failed)\n";
    std::cout << "visible failures per 1,000 operations, by the path the phone had during the "
                 "operation:\n";
    for (auto during : {Paths::During::cable, Paths::During::wifi, Paths::During::none}) {
        const ClassTally& t = byPath[during];
        std::cout << "  " << duringText(during)
                  << (during == Paths::During::none   ? " at some moment"
                      : during == Paths::During::wifi ? " (cable out at some moment)"
                                                      : " throughout")
                  << ": " << t.ops << " operations, " << t.failed << " failed, "
                  << perThousand(t.failed, t.ops) << " per 1,000";
        if (during != Paths::During::none && t.failed)
            std::cout << " (" << t.justBack << " began within " << kJustBack.count()
                      << " s after the cable came back)";
        std::printf("; longest operation %.1f s\n", t.longest);
        if (t.off)
            std::cout << "    of which " << t.off << " while the files folder was off the disk ("
                      << t.offFailed << " failed)\n";
        for (const auto& [name, n] : t.errors) std::cout << "    " << name << " " << n << "\n";
    }
    printFindings("SILENT LOSSES", silent, begun, paths, watch);
    printFindings("after a visible failure, neither the old nor the new state", afterFailure, begun,
                  paths, watch);
    std::cout << "files on the phone that no program wrote: " << result.strays.size();
    for (const auto& s : result.strays) std::cout << " " << s;
    std::cout << "\n";
    std::cout << "after the pulls: " << (delivered ? "" : "NOT ") << "delivered in "
              << clockText(settleSeconds)
              << (watch.held() ? " (the disk is held: its folder holds files)" : "")
              << "; files folder " << (listable ? "listable" : "NOT listable")
              << "; copies still kept to send: " << kept.size() << "\n";
    for (const auto& k : kept) std::cout << "  kept: " << k << "\n";
    for (const auto& h : hung) std::cout << "HUNG: " << h << "\n";
    std::cout << watch.text();

    stopWatch = true;
    watcher.join();
    const bool good = silent.empty() && !crashed && hung.empty();
    if (!good || opt.keep) std::cout << "kept the log in " << keepEvidence(run, docs) << "\n";
    const int exitStatus = run.exit(SIGTERM);
    std::cout << "vantry-cli run's exit status after SIGTERM: " << exitStatus << "\n";
    std::cout.flush();
    if (!hung.empty()) std::_Exit(1);  // a thread still sits in a system call on the mount
    return good ? 0 : 1;
}

}  // namespace vantry::testing
