// What a user feels on a real link: the simulated iPhone with its cable and Wi-Fi modelled
// (a delay line and a shared byte rate per path), the real programs run as a person would
// (`vantry-cli run` with its mount, `vantry-cli copy`), and each row set against what the link
// allows for that work.
//
//   userlink <build dir> [--preset usb2|usb3|wifi]... [--row NAME]... [--ifuse] [--keep]
//            [--smoke]
//
// Presets: "USB 2" (1 ms round trip, 35 MB/s), "USB 3" (0.5 ms, 300 MB/s), "Wi-Fi" (cable out,
// 8 ms, 12 MB/s). The Wi-Fi path is 8 ms / 12 MB/s in every preset. Rows (all by default):
//   ls-mount     cold `ls -l` of a folder of 1,000 files through the mount
//   ls-closed    the same with the app closed (the closed disk; needs the cable): once at
//                the hand-over, while the disk still opens its connections to the phone, and
//                on another folder a second later, as a person would look
//   read         200 MB read through the mount
//   write        100 MB written through the mount, until whole on the phone
//   cp-small     300 files of 10 KiB by `cp -r` into the mount, until whole on the phone
//   rm-small     `rm -r` of a folder of 300 files of 10 KiB through the mount, until gone
//                from the phone
//   mkdir-tree   `mkdir -p` of a tree of 200 folders through the mount, until all are on
//                the phone
//   copy-small   the same 300 files by fast copy (`vantry-cli copy`; needs the cable)
//   copy-large   100 MB by fast copy
//   replug-copy  a fast copy with Wi-Fi off, cable out 2 s and back: from `plug` to bytes
//                flowing on the cable again (the simulator's cable byte count growing by
//                256 KiB, more than any greeting)
//   replug-wifi  the same with Wi-Fi on (the copy carries on over Wi-Fi meanwhile)
//   replug-read  the same during a read through the mount, Wi-Fi on (with Wi-Fi off the
//                disk closes when the cable goes, as it should, and the read with it)
// --ifuse adds two columns to ls-mount, read, write and cp-small (cable presets): ifuse
// (libimobiledevice's own FUSE file system over house_arrest/AFC), run first as a new user
// would, mounted, used and unmounted before Vantry starts; and Vantry's closed disk (the app
// closed), after the mount's rows. Where ifuse is not installed its rows say so.
// Each row prints the time, the link's limit for that work and the ratio limit/time (1.0 is
// the link's own speed). Figures only, never thresholds; a row whose work failed is FAILED
// and the exit status 1. --smoke runs every row at its smallest on USB 2 and Wi-Fi (the
// replugs keep their size, which must outlast the cable's time out), with --ifuse's columns
// on USB 2: that they still work.
// Runs itself again under tests/scripts/with-keyring, so the password goes to a keyring of
// its own. Needs root (FUSE); 77 without it (a test's skip).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/Fd.h"
#include "base/Startup.h"
#include "bench_support.h"
#include "cli_run.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Texts.h"
#include "file_io.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "00008110-0000B3AC0A5E0002";
constexpr const char* kPassword = "userlink-password";
constexpr double kMB = 1e6;

// How much each row moves.
struct Sizes {
    int listed = 1000;             // files in a folder listed
    int smallFiles = 300;          // small files copied
    size_t smallSize = 10 * 1024;  // each
    size_t read = 200'000'000;
    size_t write = 100'000'000;
    size_t copy = 100'000'000;
    int folders = 200;  // in the tree made by mkdir -p
};
constexpr Sizes kSmokeSizes{50, 20, 10 * 1024, 4'000'000, 4'000'000, 4'000'000, 20};
constexpr uint64_t kFlowing = 256 * 1024;  // cable bytes that mean a transfer moves again
constexpr auto kOut = 2s;                  // how long the cable stays out in a replug
constexpr auto kPoll = 2ms;
constexpr Seconds kReady{60};      // for the disk to open
constexpr Seconds kWorkLimit{600};  // for any one row's work

struct Preset {
    std::string key, name;
    SimLink link;  // the cable's, or with the cable out the Wi-Fi's
    bool cable;    // false: the cable is pulled once the disk is open
};

const std::vector<Preset> kPresets = {
    {"usb2", "USB 2", kUsb2, true},
    {"usb3", "USB 3", kUsb3, true},
    {"wifi", "Wi-Fi", kHomeWifi, false},
};

const std::vector<std::string> kRows = {"ls-mount",    "ls-closed",  "read",
                                        "write",       "cp-small",   "rm-small",
                                        "mkdir-tree",  "copy-small", "copy-large",
                                        "replug-copy", "replug-wifi", "replug-read"};

struct Options {
    std::string build;
    std::vector<Preset> presets;
    std::set<std::string> rows;
    bool keep = false;
    bool ifuse = false;  // the ifuse and closed-disk columns
    Sizes sizes;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    o.build = fs::absolute(argv[1]).lexically_normal().string();
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--keep") {
            o.keep = true;
        } else if (flag == "--ifuse") {
            o.ifuse = true;
        } else if (flag == "--smoke") {
            o.sizes = kSmokeSizes;
            o.ifuse = true;
            if (o.presets.empty()) o.presets = {kPresets[0], kPresets[2]};
        } else if (flag == "--preset" && i + 1 < argc) {
            const std::string key = argv[++i];
            auto it = std::find_if(kPresets.begin(), kPresets.end(),
                                   [&](const Preset& p) { return p.key == key; });
            if (it == kPresets.end()) return std::nullopt;
            o.presets.push_back(*it);
        } else if (flag == "--row" && i + 1 < argc) {
            const std::string row = argv[++i];
            if (std::find(kRows.begin(), kRows.end(), row) == kRows.end()) return std::nullopt;
            o.rows.insert(row);
        } else {
            return std::nullopt;
        }
    }
    if (o.presets.empty()) o.presets = kPresets;
    if (o.rows.empty()) o.rows.insert(kRows.begin(), kRows.end());
    return o;
}


uint64_t fileSize(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

double since(Clock::time_point t) {
    return Seconds(Clock::now() - t).count();
}

// ---- one preset's rig: the simulator, `vantry-cli run`, the folders ---------------------

class Rig {
  public:
    Rig(const Options& opt, const Preset& preset, const fs::path& dir)
        : opt_(opt), preset_(preset), dir_(dir) {
        docs_ = dir_ / "phone/Documents";
        src_ = dir_ / "here";
        fs::create_directories(docs_);
        fs::create_directories(src_);
    }
    ~Rig() {
        run_.reset();
        const std::string mount = vantry::testing::mountIn(homeDir());
        if (isMounted(mount)) vantry::testing::run({"fusermount3", "-uz", mount});
        sim_.reset();
    }

    const fs::path& docs() const { return docs_; }
    const fs::path& src() const { return src_; }
    // The phone's app folder on the run's disk, named as the simulator's lockdownd names it.
    fs::path mounted() const {
        return fs::path(vantry::testing::mountIn(homeDir())) / kSimName / "Files";
    }
    const Preset& preset() const { return preset_; }
    const Sizes& sizes() const { return opt_.sizes; }
    double rate() const { return preset_.link.mbPerS * kMB; }
    double rtt() const { return preset_.link.rttMs / 1000; }
    std::map<std::string, std::string> env() const {
        auto env = vantry::testing::homeEnv(homeDir());
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim_->muxPath;
        return env;
    }
    std::string cli() const { return opt_.build + "/src/cli/vantry-cli"; }

    // The phone's folder is the rig's, so that --keep keeps it.
    void startPhone() {
        SimOptions o;
        o.what = "userlink-sim";
        o.folder = dir_ / "phone";
        o.serial = kSerial;
        o.password = kPassword;
        o.cable = preset_.cable ? preset_.link : kUsb2;
        o.wifi = kHomeWifi;
        o.hello = false;
        sim_ = std::make_unique<SimProcess>(o);
    }

    // `vantry-cli run` until its disk is open (over Wi-Fi for the Wi-Fi preset).
    // It shares this process's session, whose keyring holds the phone's password.
    void startDisk() {
        run_ = std::make_unique<DiskRun>(*sim_, homeDir(), true);
        if (!waitFor(texts::open()))
            throw std::runtime_error("the disk did not open: " + run_->errors());
        if (!preset_.cable) {
            admin("unplug");
            if (!waitFor(texts::kOverWifiUnplugged))
                throw std::runtime_error("Wi-Fi did not take over: " + run_->errors());
        }
    }

    // Reads `vantry-cli run`'s status lines until text.
    bool waitFor(std::string_view text, Seconds limit = kReady) {
        return run_->waitFor(text, limit);
    }

    std::string admin(const std::string& command) const {
        std::string answer = sim_->admin(command);
        if (command != "status" && answer != "ok")
            throw std::runtime_error("admin " + command + ": " + answer);
        return answer;
    }
    uint64_t cableBytes() const {
        std::string s = admin("status");
        auto at = s.find("cablebytes=");
        if (at == std::string::npos) throw std::runtime_error("no cablebytes in status: " + s);
        return std::stoull(s.substr(at + 11));
    }
    // Seconds from now until the cable has carried kFlowing more bytes; -1 past the limit.
    double untilFlowing(Seconds limit = 60s) const {
        const auto start = Clock::now();
        const uint64_t from = cableBytes();
        while (since(start) < limit.count()) {
            if (cableBytes() >= from + kFlowing) return since(start);
            std::this_thread::sleep_for(kPoll);
        }
        return -1;
    }

  private:
    const Options& opt_;
    Preset preset_;
    fs::path dir_, docs_, src_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<DiskRun> run_;
};

// ---- the rows ------------------------------------------------------------------------------

struct Figure {
    double seconds = -1;  // -1: failed
    double limit = 0;     // what the link allows, in seconds
    std::string note;
};

// Rows whose work failed, over every preset.
int failedRows = 0;

void print(const Preset& p, const std::string& row, const std::string& what, const Figure& f) {
    if (f.seconds < 0) {
        ++failedRows;
        std::printf("%-6s %-12s %-44s FAILED %s\n", p.name.c_str(), row.c_str(), what.c_str(),
                    f.note.c_str());
    } else {
        std::printf("%-6s %-12s %-44s %8.3f s  limit %8.3f s  ratio %5.2f  %s\n",
                    p.name.c_str(), row.c_str(), what.c_str(), f.seconds, f.limit,
                    f.limit / f.seconds, f.note.c_str());
    }
    std::fflush(stdout);
}

void printSkipped(const Preset& p, const std::string& row, const std::string& why) {
    std::printf("%-6s %-12s %-44s n/a (%s)\n", p.name.c_str(), row.c_str(), "", why.c_str());
    std::fflush(stdout);
}

// A folder of n small files on the phone, made before the disk opens so that no cache has
// seen it.
void makeListed(const fs::path& folder, int n) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i)
        spit(folder / ("file-" + std::to_string(i) + ".txt"), content(i, 100));
}

// PROPFIND's answer runs to about this many bytes per entry.
constexpr double kListingBytesPerEntry = 420;

Figure listing(const Rig& rig, const fs::path& folder, bool closed) {
    Figure f;
    // One exchange of the listing's size; AFC adds the names' read, a round trip.
    const int listed = rig.sizes().listed;
    f.limit = (closed ? 2 : 1) * rig.rtt() + listed * kListingBytesPerEntry / rig.rate();
    auto start = Clock::now();
    auto [status, out] = run({"/bin/ls", "-l", folder.string()});
    f.seconds = since(start);
    auto lines = std::count(out.begin(), out.end(), '\n');
    if (status != 0 || lines != listed + 1) {
        f.note = "ls exit " + std::to_string(status) + ", " + std::to_string(lines) + " lines";
        f.seconds = -1;
    }
    return f;
}

Figure readThrough(const Rig& rig, const fs::path& file, size_t size) {
    Figure f;
    f.limit = rig.rtt() + static_cast<double>(size) / rig.rate();
    auto start = Clock::now();
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        f.note = "cannot open " + file.string();
        return f;
    }
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    f.seconds = since(start);
    if (total != size) {
        f.note = "read " + std::to_string(total) + " of " + std::to_string(size) + " bytes";
        f.seconds = -1;
    }
    return f;
}

// Waits until every (phone path, bytes) is on the phone whole; false past the limit.
// Whether every file reaches its size on the phone within limit, then holds exactly its bytes.
// The server puts a file under its name only once it has all of it, so the moment the sizes
// are right is when the work was done: *doneAt gets it, before the contents are compared.
bool wholeOnPhone(const std::vector<std::pair<fs::path, const std::string*>>& files,
                  Seconds limit = kWorkLimit, Clock::time_point* doneAt = nullptr) {
    auto until = Clock::now() + limit;
    size_t next = 0;
    while (Clock::now() < until) {
        while (next < files.size() && fileSize(files[next].first) == files[next].second->size())
            ++next;
        if (next == files.size()) {
            if (doneAt) *doneAt = Clock::now();
            for (auto& [p, bytes] : files)
                if (slurp(p) != *bytes) return false;
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// name is written in the folder `into` (the mount by default), which shows the phone's `there`.
Figure writeThrough(const Rig& rig, const std::string& name, const std::string& bytes,
                    const fs::path& into = {}, const fs::path& there = {}) {
    Figure f;
    f.limit = rig.rtt() + static_cast<double>(bytes.size()) / rig.rate();
    auto start = Clock::now();
    {
        std::ofstream out((into.empty() ? rig.mounted() : into) / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) f.note = "write failed";
    }
    Clock::time_point done;
    if (wholeOnPhone({{rig.docs() / there / name, &bytes}}, kWorkLimit, &done))
        f.seconds = Seconds(done - start).count();
    else f.note += " not whole on the phone";
    return f;
}

struct SmallSet {
    fs::path folder;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

SmallSet makeSmall(const fs::path& folder, const Sizes& sizes) {
    SmallSet s{folder, {}};
    fs::create_directories(folder);
    for (int i = 0; i < sizes.smallFiles; ++i) {
        s.files.emplace_back("small-" + std::to_string(i) + ".bin",
                             content(1000 + i, sizes.smallSize));
        spit(folder / s.files.back().first, s.files.back().second);
    }
    return s;
}

double smallLimit(const Rig& rig) {
    // One after another: a round trip and the bytes each.
    const Sizes& n = rig.sizes();
    return n.smallFiles * (rig.rtt() + static_cast<double>(n.smallSize) / rig.rate());
}

std::vector<std::pair<fs::path, const std::string*>> onPhone(const SmallSet& s,
                                                            const fs::path& there) {
    std::vector<std::pair<fs::path, const std::string*>> out;
    for (auto& [name, bytes] : s.files) out.emplace_back(there / name, &bytes);
    return out;
}

// Into the folder `into` (the mount by default), which shows the phone's `there`.
Figure cpSmall(const Rig& rig, const SmallSet& s, const fs::path& into = {},
               const fs::path& there = {}) {
    Figure f;
    f.limit = smallLimit(rig);
    auto start = Clock::now();
    auto [status, out] = run(
        {"/bin/cp", "-r", s.folder.string(), (into.empty() ? rig.mounted() : into).string()});
    if (status != 0) {
        f.note = "cp exit " + std::to_string(status);
        return f;
    }
    Clock::time_point done;
    if (wholeOnPhone(onPhone(s, rig.docs() / there / s.folder.filename()), kWorkLimit, &done))
        f.seconds = Seconds(done - start).count();
    else f.note += " not whole on the phone";
    f.note += " (" + std::to_string(s.files.size()) + " files)";
    return f;
}

// Operations per second as a row's note.
std::string perSecond(double ops, double seconds, const char* what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.0f %s, %.0f/s)", ops, what, ops / seconds);
    return buf;
}

// `rm -r` of a folder of small files that was on the phone before the disk opened: one
// DELETE each, and one for the folder.
Figure rmSmall(const Rig& rig, const std::string& name, int files) {
    Figure f;
    f.limit = (files + 2) * rig.rtt();
    auto start = Clock::now();
    auto [status, out] = run({"/bin/rm", "-r", (rig.mounted() / name).string()});
    const bool gone = eventually([&] { return !fs::exists(rig.docs() / name); }, kWorkLimit);
    if (status != 0 || !gone) {
        f.note = "rm exit " + std::to_string(status) + (gone ? "" : ", still on the phone");
        return f;
    }
    f.seconds = since(start);
    f.note = perSecond(files + 1, f.seconds, "removals");
    return f;
}

// The leaves of a tree of n folders: a top, ten below it, the rest spread below those.
std::vector<std::string> treeLeaves(const std::string& top, int n) {
    const int middle = std::min(10, std::max(n - 1, 0));
    std::vector<std::string> out;
    int left = n - 1 - middle;
    for (int i = 0; i < middle; ++i) {
        const std::string mid = top + "/t" + std::to_string(i);
        const int below = left / (middle - i);
        left -= below;
        if (below == 0) out.push_back(mid);
        for (int j = 0; j < below; ++j) out.push_back(mid + "/s" + std::to_string(j));
    }
    if (out.empty()) out.push_back(top);
    return out;
}

// `mkdir -p` of the tree in one command, until every folder is on the phone.
Figure mkdirTree(const Rig& rig, const std::string& name, int folders) {
    Figure f;
    f.limit = folders * rig.rtt();
    std::vector<std::string> args = {"/bin/mkdir", "-p"};
    const auto leaves = treeLeaves(name, folders);
    for (const auto& leaf : leaves) args.push_back((rig.mounted() / leaf).string());
    auto start = Clock::now();
    auto [status, out] = run(args);
    const bool there = eventually(
        [&] {
            return std::all_of(leaves.begin(), leaves.end(),
                               [&](const auto& leaf) { return fs::is_directory(rig.docs() / leaf); });
        },
        kWorkLimit);
    if (status != 0 || !there) {
        f.note = "mkdir exit " + std::to_string(status) + (there ? "" : ", not on the phone");
        return f;
    }
    f.seconds = since(start);
    f.note = perSecond(folders, f.seconds, "folders");
    return f;
}

// `vantry-cli copy --to folder path`, to its end; the exit status.
int fastCopy(const Rig& rig, const std::string& to, const fs::path& what) {
    auto [status, out] = run({rig.cli(), "copy", "--to", to, what.string()}, rig.env());
    return status;
}

Figure copySmall(const Rig& rig, const SmallSet& s) {
    Figure f;
    f.limit = smallLimit(rig);
    auto start = Clock::now();
    int status = fastCopy(rig, "fast-small", s.folder);
    f.seconds = since(start);
    if (status != 0 ||
        !wholeOnPhone(onPhone(s, rig.docs() / "fast-small" / s.folder.filename()), 10s)) {
        f.note = "copy exit " + std::to_string(status) + ", not whole on the phone";
        f.seconds = -1;
    } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "(%.0f files/s)", s.files.size() / f.seconds);
        f.note = buf;
    }
    return f;
}

Figure copyLarge(const Rig& rig, const fs::path& file, const std::string& bytes) {
    Figure f;
    f.limit = rig.rtt() + static_cast<double>(bytes.size()) / rig.rate();
    auto start = Clock::now();
    int status = fastCopy(rig, "fast-large", file);
    f.seconds = since(start);
    if (status != 0 || !wholeOnPhone({{rig.docs() / "fast-large" / file.filename(), &bytes}}, 10s)) {
        f.note = "copy exit " + std::to_string(status) + ", not whole on the phone";
        f.seconds = -1;
    }
    return f;
}

// Ctrl-C to every process whose command line holds text (a copy that never carries on).
void interrupt(const std::string& text) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) ::kill(std::stoi(name), SIGINT);
    }
}

// Pulls the cable once `work` has moved a quarter of `size` over it, plugs it back kOut later
// and times the bytes flowing again; then waits for `work` and lets `whole` judge the result.
Figure replug(Rig& rig, bool wifi, size_t size, const std::function<int()>& work,
              const std::function<bool()>& whole, const std::string& stopText) {
    Figure f;
    // Connect, then the request: two round trips.
    f.limit = 2 * rig.rtt();
    std::atomic<int> status{-1};
    const uint64_t from = rig.cableBytes();
    std::thread worker([&] { status = work(); });
    bool pulled = false;
    auto until = Clock::now() + kWorkLimit;
    while (Clock::now() < until && status == -1) {
        if (rig.cableBytes() >= from + size / 4) {
            pulled = true;
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (pulled) {
        if (!wifi) rig.admin("wifi off");
        rig.admin("unplug");
        std::this_thread::sleep_for(kOut);
        rig.admin("plug");
        f.seconds = rig.untilFlowing();
        if (f.seconds < 0) {
            f.note = "no bytes on the cable within 60 s of the plug";
            interrupt(stopText);
        }
    } else {
        f.note = "the work ended before a quarter of it crossed the cable";
    }
    worker.join();
    if (!wifi) rig.admin("wifi on");
    bool ok = status == 0 && whole();
    f.note += ok ? " (finished whole)" : " (exit " + std::to_string(status) + ", not whole)";
    if (!ok) f.seconds = -1;
    return f;
}

// ---- the ifuse and closed-disk columns --------------------------------------------------

// The simulator's house_arrest services open now and refused so far.
std::string houseArrestOf(const Rig& rig) {
    std::string s = rig.admin("status"), out;
    for (const char* key : {"housearrest=", "housearrestrefused="}) {
        auto at = s.find(std::string(" ") + key);
        if (at == std::string::npos) continue;
        auto end = s.find(' ', at + 1);
        out += (out.empty() ? "" : " ") + s.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    }
    return out;
}

constexpr const char* kIfuse = "/usr/bin/ifuse";
// Where each column works on the phone, so that no column finds another's files.
const fs::path kIfuseThere = "by-ifuse";
const fs::path kClosedThere = "by-closed";
const std::vector<std::string> kColumnRows = {"ls-mount", "read", "write", "cp-small"};

// ifuse on the app's Documents, in the foreground so that its end is seen: mounted as a
// person would, unmounted with fusermount, then waited for.
class IfuseMount {
  public:
    IfuseMount(const Rig& rig, fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        process_ = std::make_unique<Process>(
            std::vector<std::string>{kIfuse, "-f", "--documents", kAppId, at_.string(), "-u",
                                     kSerial},
            rig.env());
        if (!eventually([&] { return isMounted(at_.string()); }, kReady))
            throw std::runtime_error("ifuse did not mount");
    }
    ~IfuseMount() { end(); }
    IfuseMount(const IfuseMount&) = delete;
    IfuseMount& operator=(const IfuseMount&) = delete;
    const fs::path& at() const { return at_; }
    // Unmounts and waits for ifuse to exit; its exit status.
    int end() {
        if (!process_) return status_;
        vantry::testing::run({"/usr/bin/fusermount3", "-u", at_.string()});
        if (!eventually([&] { return !isMounted(at_.string()); }, kReady))
            vantry::testing::run({"/usr/bin/umount", "-l", at_.string()});
        status_ = process_->stop(SIGTERM, std::chrono::seconds(30));
        process_.reset();
        return status_;
    }

  private:
    static constexpr const char* kAppId = "com.holmvik.quillbox";
    fs::path at_;
    std::unique_ptr<Process> process_;
    int status_ = -1;
};

struct ColumnWork {
    const std::string& readBytes;  // the file read, read-<column>.bin on the phone
    const std::string& writeBytes;
    const SmallSet& small;
};

// The four rows through `folder`, which shows the phone's `there`; `by` names the column.
void columnRows(const Options& opt, const Rig& rig, const fs::path& folder, const fs::path& there,
                const std::string& by, const ColumnWork& w) {
    const Preset& p = rig.preset();
    const Sizes& n = opt.sizes;
    auto want = [&](const std::string& row) { return opt.rows.count(row) > 0; };
    auto mb = [](size_t bytes) { return std::to_string(bytes / 1'000'000) + " MB"; };
    if (want("ls-mount"))
        print(p, "ls-mount", "ls -l, " + std::to_string(n.listed) + " files, " + by,
              listing(rig, folder / there / "listed", false));
    if (want("read"))
        print(p, "read", mb(n.read) + " read, " + by,
              readThrough(rig, folder / there / "read.bin", n.read));
    if (want("write"))
        print(p, "write", mb(n.write) + " written, " + by,
              writeThrough(rig, "written.bin", w.writeBytes, folder / there, there));
    if (want("cp-small"))
        print(p, "cp-small",
              std::to_string(n.smallFiles) + " x " + std::to_string(n.smallSize / 1024) +
                  " KiB by cp -r, " + by,
              cpSmall(rig, w.small, folder / there, there));
}

// What each column finds on the phone before anything has looked: its own listed folder and
// file to read.
void seedColumn(const Options& opt, const Rig& rig, const fs::path& there, const ColumnWork& w) {
    auto want = [&](const std::string& row) { return opt.rows.count(row) > 0; };
    fs::create_directories(rig.docs() / there);
    if (want("ls-mount")) makeListed(rig.docs() / there / "listed", opt.sizes.listed);
    if (want("read")) spit(rig.docs() / there / "read.bin", w.readBytes);
}

// The ifuse column, before Vantry has touched the phone.
void ifuseColumn(const Options& opt, Rig& rig, const fs::path& dir, const ColumnWork& w) {
    const Preset& p = rig.preset();
    if (::access(kIfuse, X_OK) != 0) {
        for (const auto& row : kColumnRows)
            if (opt.rows.count(row)) printSkipped(p, row, "ifuse is not installed");
        return;
    }
    IfuseMount mount(rig, dir / "ifuse");
    columnRows(opt, rig, mount.at(), kIfuseThere, "ifuse", w);
    int status = mount.end();
    std::printf("%-6s ifuse unmounted (exit %d); the phone's house_arrest: %s\n", p.name.c_str(),
                status, houseArrestOf(rig).c_str());
    std::fflush(stdout);
}

void runPreset(const Options& opt, const Preset& p, const fs::path& dir) {
    Rig rig(opt, p, dir);
    auto want = [&](const std::string& row) { return opt.rows.count(row) > 0; };
    const Sizes& n = opt.sizes;
    auto mb = [](size_t bytes) { return std::to_string(bytes / 1'000'000) + " MB"; };
    const std::string listed = std::to_string(n.listed) + " files";
    const std::string smalls =
        std::to_string(n.smallFiles) + " x " + std::to_string(n.smallSize / 1024) + " KiB";

    // Everything on the phone is there before the disk opens, so no cache has seen it.
    if (want("ls-mount")) makeListed(rig.docs() / "listed-mount", n.listed);
    if (want("ls-closed")) {
        makeListed(rig.docs() / "listed-closed", n.listed);
        makeListed(rig.docs() / "listed-closed-later", n.listed);
    }
    const std::string readBytes = want("read") ? content(7, n.read) : std::string();
    if (want("read")) spit(rig.docs() / "read.bin", readBytes);
    const size_t replugSize =
        std::clamp<size_t>(static_cast<size_t>(rig.rate() * 3), 100'000'000, 600'000'000);
    const std::string replugBytes =
        want("replug-copy") || want("replug-wifi") || want("replug-read")
            ? content(9, replugSize)
            : std::string();
    if (want("replug-read")) spit(rig.docs() / "replug-read.bin", replugBytes);
    if (want("replug-copy") || want("replug-wifi")) spit(rig.src() / "replug.bin", replugBytes);
    const std::string writeBytes = want("write") ? content(11, n.write) : std::string();
    const std::string copyBytes = want("copy-large") ? content(13, n.copy) : std::string();
    if (want("copy-large")) spit(rig.src() / "large.bin", copyBytes);
    SmallSet small;
    if (want("cp-small") || want("copy-small")) small = makeSmall(rig.src() / "small", n);
    if (want("rm-small")) makeSmall(rig.docs() / "removing", n);
    const ColumnWork work{readBytes, writeBytes, small};
    const bool columns = opt.ifuse && p.cable;
    if (columns) {
        seedColumn(opt, rig, kIfuseThere, work);
        seedColumn(opt, rig, kClosedThere, work);
    }

    rig.startPhone();
    if (columns) ifuseColumn(opt, rig, dir, work);
    rig.startDisk();

    if (want("ls-mount"))
        print(p, "ls-mount", "ls -l, " + listed + ", through the mount",
              listing(rig, rig.mounted() / "listed-mount", false));
    if (want("read"))
        print(p, "read", mb(n.read) + " read through the mount",
              readThrough(rig, rig.mounted() / "read.bin", n.read));
    if (want("write"))
        print(p, "write", mb(n.write) + " written through the mount",
              writeThrough(rig, "written.bin", writeBytes));
    if (want("cp-small"))
        print(p, "cp-small", smalls + " by cp -r into the mount", cpSmall(rig, small));
    if (want("rm-small"))
        print(p, "rm-small", smalls + " removed by rm -r through the mount",
              rmSmall(rig, "removing", n.smallFiles));
    if (want("mkdir-tree"))
        print(p, "mkdir-tree", std::to_string(n.folders) + " folders by mkdir -p in the mount",
              mkdirTree(rig, "tree", n.folders));

    // The closed disk, then the app again for the rows after it.
    if (want("ls-closed") || columns) {
        if (!p.cable) {
            printSkipped(p, "ls-closed", "the closed disk needs the cable");
        } else {
            rig.admin("app close");
            if (!rig.waitFor(texts::openClosedDisk())) {
                print(p, "ls-closed", "", Figure{-1, 0, "the closed disk did not open"});
            } else {
                if (want("ls-closed")) {
                    print(p, "ls-closed", "ls -l, " + listed + ", closed disk at once",
                          listing(rig, rig.mounted() / "listed-closed", true));
                    std::this_thread::sleep_for(1s);
                    print(p, "ls-closed", "ls -l, " + listed + ", closed disk 1 s later",
                          listing(rig, rig.mounted() / "listed-closed-later", true));
                }
                if (columns) columnRows(opt, rig, rig.mounted(), kClosedThere, "closed disk", work);
            }
            rig.admin("app open");
            if (!rig.waitFor(texts::open()))
                throw std::runtime_error("the disk did not open again after the closed disk");
        }
    }

    const std::string noCable = "the cable is out";
    if (want("copy-small")) {
        if (p.cable) print(p, "copy-small", smalls + " by fast copy", copySmall(rig, small));
        else printSkipped(p, "copy-small", noCable);
    }
    if (want("copy-large")) {
        if (p.cable)
            print(p, "copy-large", mb(n.copy) + " by fast copy",
                  copyLarge(rig, rig.src() / "large.bin", copyBytes));
        else printSkipped(p, "copy-large", noCable);
    }
    int replugs = 0;
    for (bool wifi : {false, true}) {
        const std::string row = wifi ? "replug-wifi" : "replug-copy";
        if (!want(row)) continue;
        if (!p.cable) {
            printSkipped(p, row, noCable);
            continue;
        }
        const std::string to = "replug-" + std::to_string(replugs++);
        auto f = replug(
            rig, wifi, replugSize, [&] { return fastCopy(rig, to, rig.src() / "replug.bin"); },
            [&] { return wholeOnPhone({{rig.docs() / to / "replug.bin", &replugBytes}}, 10s); },
            to);
        print(p, row,
              wifi ? "replug during a fast copy, Wi-Fi on" : "replug during a fast copy, Wi-Fi off",
              f);
    }
    if (want("replug-read")) {
        // A replug with Wi-Fi off closes the disk, which reopens with the cable.
        bool back = eventually(
            [&] { return fs::exists(rig.mounted() / "replug-read.bin"); }, kReady);
        if (!p.cable) {
            printSkipped(p, "replug-read", noCable);
        } else if (!back) {
            print(p, "replug-read", "", Figure{-1, 0, "the mount did not come back"});
        } else {
            auto f = replug(
                rig, true, replugSize,
                [&] {
                    auto r = readThrough(rig, rig.mounted() / "replug-read.bin", replugSize);
                    return r.seconds < 0 ? 1 : 0;
                },
                [] { return true; }, "\x01");
            print(p, "replug-read", "replug during a read through the mount, Wi-Fi on", f);
        }
    }

}


}  // namespace

int main(int argc, char** argv) {
    auto opt = parse(argc, argv);
    if (!opt) {
        std::cerr << "usage: userlink <build dir> [--preset usb2|usb3|wifi]... [--row NAME]... "
                     "[--ifuse] [--keep] [--smoke]\n";
        return 2;
    }
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) {
        std::cerr << "userlink: needs root and /dev/fuse for FUSE mounts\n";
        return 77;
    }
    if (!std::getenv("VANTRY_WITH_KEYRING")) underKeyring(VANTRY_SOURCE_DIR, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    ::chmod("/dev/fuse", 0666);

    std::string pattern = (fs::temp_directory_path() / "vantry-userlink-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    const fs::path dir = pattern;
    // Our own log lines and the children's go to a private home; the disk's folder follows it.
    vantry::testing::useHome(dir / "home");
    ::setenv("VANTRY_BUILD_DIR", opt->build.c_str(), 1);
    Saved::set(kSerial, kPassword);
    std::printf("userlink: folder %s; the Wi-Fi path is %g ms / %g MB/s in every preset\n",
                dir.c_str(), kHomeWifi.rttMs, kHomeWifi.mbPerS);

    int failures = 0;
    for (const auto& p : opt->presets) {
        std::printf("-- %s: %g ms round trip, %g MB/s%s\n", p.name.c_str(), p.link.rttMs,
                    p.link.mbPerS, p.cable ? "" : ", cable out");
        std::fflush(stdout);
        try {
            runPreset(*opt, p, dir / p.key);
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", p.name.c_str(), e.what());
            ++failures;
        }
        std::error_code ec;
        if (!opt->keep) fs::remove_all(dir / p.key, ec);
    }
    failures += failedRows;
    if (failedRows) std::printf("%d rows FAILED\n", failedRows);
    if (!opt->keep && failures == 0) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return failures == 0 ? 0 : 1;
}
