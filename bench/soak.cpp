// Soak: many pulled cables under steady traffic. The simulated iPhone and `vantry-cli relay` run
// as child processes in a private folder; K client threads PUT files of random size (0..8 MiB,
// random bytes) through the relay and GET them back, now and then GET an earlier one again or
// send a failed upload again; a fast copy (`vantry-cli copy` of a folder, carried on with
// `--resume` or started again, one run in three stopped with Ctrl-C, as a person would) runs
// beside them; a driver pulls the cable N times, 0.3..2 s out and 0.3..2 s in, one pull in
// four with Wi-Fi off as well, so that requests in flight have nowhere to go. The simulated
// cable is a USB 2 link (--link, the simulator's delay line shared by every connection: 1 ms
// round trip, 35 MB/s), its Wi-Fi 8 ms and 12 MB/s (--wifi-link); --rate paces each WebDAV
// connection on its own instead (0, the default, is unpaced).
//
//   soak <build dir> [--pulls N] [--clients K] [--seed S] [--link RTT_MS,MB_PER_S|off]
//        [--wifi-link RTT_MS,MB_PER_S|off] [--rate BYTES-PER-S] [--verbose] [--keep] [--smoke]
//
// Defaults: 1000 pulls, 2 clients, a seed from the clock (printed, to run the same again).
// --smoke: 3 pulls with seed 1 (flags after it still count), the short run the tests make.
// A pull costs about 2.4 s, so 1000 take about 40 minutes; the machine stays mostly
// idle (about a tenth of one core). --verbose prints every request, pull and copy run.
//
// It prints, every 50 pulls and at the end:
// - requests and their answers by class (2xx, 4xx, 5xx, transport errors and time-outs);
//   everything but a 2xx is a visible failure, given per thousand requests;
// - silent corruptions: a 2xx PUT whose file on the phone (read from the simulator's folder)
//   differs from what was sent, a 200 GET whose body differs from it, a finished fast copy
//   whose files differ. Each is printed with its path and sizes;
// - the relay's "cut off:" ledger (read after SIGTERM) against the uploads that really
//   failed, as agreement counts;
// - the longest request that began and ended while the cable was in;
// - the fast copy's runs, whether the phone's copy is whole after a last resume, and after
//   each pull with Wi-Fi off how long the running copy took to move bytes again once the
//   cable was back (its folder on the phone growing);
// - the relay process's descriptors, threads and memory after a warm-up and at the end.
// Exit status 0 when nothing was silently corrupted and the phone's copy is whole, else 1;
// the private folder (with the log) is then kept. The phone's password is saved in a
// keychain of its own: the soak runs itself again under tests/scripts/with-keyring.
// SIGTERM (or SIGINT to this process alone) ends the pulls early; the report still follows.
//
// With --mount, the soak goes through the disk of `vantry-cli run` instead (soak_mount.cpp).

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "controller/Saved.h"
#include "file_io.h"
#include "http/Http.h"
#include "sim_process.h"
#include "soak_mount.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSerial = "00008110-000050AC0A5E0001";
constexpr const char* kPassword = "soak-password";
constexpr size_t kMaxFile = 8 << 20;
constexpr Seconds kRequestDeadline{90};
// A copy waits up to 10 minutes for a phone that went away; past this it counts as hung.
constexpr auto kCopyHang = std::chrono::minutes(12);
constexpr size_t kKeptPerClient = 24;  // older files are removed, so the disk stays small
constexpr int kProgressEvery = 50;
constexpr int kSmokePulls = 3;
constexpr Seconds kQuiet{5};  // before the relay's /proc figures are read

std::atomic<bool> stopAsked{false};

void onStop(int) {
    stopAsked = true;
}

struct Options {
    std::string build;
    int pulls = 1000;
    int clients = 2;
    uint64_t seed = 0;
    uint64_t rate = 0;                  // per WebDAV connection and direction; 0 unpaced
    std::string link = "1,35";          // the cable's round trip (ms) and rate (MB/s)
    std::string wifiLink = "8,12";
    bool verbose = false;        // a line per request, pull and copy run
    bool keep = false;           // keep the private folder even after a clean run
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    o.build = fs::absolute(argv[1]).lexically_normal().string();
    o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000;
    const std::map<std::string, uint64_t*> numbers = {{"--seed", &o.seed}, {"--rate", &o.rate}};
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if ((flag == "--link" || flag == "--wifi-link") && i + 1 < argc) {
            (flag == "--link" ? o.link : o.wifiLink) = argv[++i];
        } else if (flag == "--verbose") {
            o.verbose = true;
        } else if (flag == "--keep") {
            o.keep = true;
        } else if (flag == "--smoke") {
            o.pulls = kSmokePulls;
            o.seed = 1;
        } else if (i + 1 < argc && (flag == "--pulls" || flag == "--clients")) {
            auto n = decimalValue(argv[++i]);
            if (!n || *n < 0 || *n > 1000000) return std::nullopt;
            (flag == "--pulls" ? o.pulls : o.clients) = static_cast<int>(*n);
        } else if (i + 1 < argc && numbers.count(flag)) {
            auto n = decimalValue(argv[++i]);
            if (!n || *n < 0) return std::nullopt;
            *numbers.at(flag) = static_cast<uint64_t>(*n);
        } else {
            return std::nullopt;
        }
    }
    if (o.clients < 2) return std::nullopt;
    return o;
}


std::optional<std::string> fileOnDisk(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    return slurp(p);
}

// ---- one HTTP exchange through the relay -------------------------------------------------

struct Answer {
    int status = 0;  // 0: no whole answer (a transport error or a time-out)
    std::string body;
    std::string error;
    bool timedOut = false;
    double seconds = 0;
    Clock::time_point started;
};

// One request on a connection of its own, everything within the deadline. An answer counts
// only with its whole body.
Answer exchange(uint16_t port, const std::string& method, const std::string& path,
                std::string_view body) {
    const auto deadline = Clock::now() + kRequestDeadline;
    auto left = [&] {
        Seconds l = deadline - Clock::now();
        if (l <= Seconds(0)) throw Fail("timed out");
        return l;
    };
    Answer a;
    const auto start = a.started = Clock::now();
    try {
        auto c = Conn::tcp("127.0.0.1", port);
        c->open(left());
        std::string head =
            method + " " + path + " HTTP/1.1\r\nHost: vantry\r\nConnection: close\r\n";
        if (method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n";
        try {
            c->put(head, left());
            for (size_t at = 0; at < body.size(); at += kBodyRead)
                c->put(body.substr(at, kBodyRead), left());
        } catch (const std::exception&) {
            // The relay may answer before it takes the whole body; read what it said.
            if (c->cancelled()) throw;
        }
        Reader reader(c);
        auto h = reader.head(left());
        if (!h) throw Fail(Clock::now() >= deadline ? "timed out" : "closed without an answer");
        std::string got = reader.takeBuffered();
        auto more = [&](std::string& into) {
            auto piece = c->get(kBodyRead, 1, left());
            if (!piece) return false;
            into += *piece;
            return true;
        };
        Framing framing = Framing::of(*h, false, method);
        switch (framing.kind) {
            case Framing::Kind::length:
                while (got.size() < static_cast<size_t>(framing.length))
                    if (!more(got)) throw Fail("body cut short");
                got.resize(static_cast<size_t>(framing.length));
                break;
            case Framing::Kind::chunked: {
                ChunkEnd end;
                std::string data = end.feed(got, true);
                while (!end.done) {
                    std::string piece;
                    if (!more(piece)) throw Fail("chunked body cut short");
                    data += end.feed(piece, true);
                }
                got = std::move(data);
                break;
            }
            case Framing::Kind::untilClose:
                while (more(got)) {
                }
                left();  // the end was a time-out rather than the close
                break;
            case Framing::Kind::none:
                got.clear();
                break;
        }
        a.status = statusCode(*h);
        a.body = std::move(got);
    } catch (const std::exception& e) {
        a.status = 0;
        a.error = e.what();
        a.timedOut = Clock::now() >= deadline;
    }
    a.seconds = Seconds(Clock::now() - start).count();
    return a;
}

// ---- what was seen ------------------------------------------------------------------------

struct Tally {
    std::atomic<int64_t> requests{0}, ok{0}, client{0}, server{0}, other{0}, transport{0},
        timeouts{0};
    std::mutex lock;
    std::vector<std::string> corruptions;
    std::vector<std::string> notes;  // failed requests and odd events, the first few
    std::vector<double> seconds;     // of every request
    // Every request's start and end, and the times the cable was out (unplug, plug).
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans, outages;

    void count(const Answer& a) {
        ++requests;
        {
            std::lock_guard hold(lock);
            seconds.push_back(a.seconds);
            spans.emplace_back(a.started,
                               a.started + std::chrono::duration_cast<Clock::duration>(
                                               Seconds(a.seconds)));
        }
        if (a.status == 0) {
            ++transport;
            if (a.timedOut) ++timeouts;
        } else if (a.status / 100 == 2) {
            ++ok;
        } else if (a.status / 100 == 4) {
            ++client;
        } else if (a.status / 100 == 5) {
            ++server;
        } else {
            ++other;
        }
    }
    void corrupt(const std::string& what) {
        std::lock_guard hold(lock);
        corruptions.push_back(what);
        std::cout << "SILENT CORRUPTION: " << what << std::endl;
    }
    void note(const std::string& what) {
        std::lock_guard hold(lock);
        if (notes.size() < 40) notes.push_back(what);
    }
    // Everything but a whole 2xx answer is a failure the client sees.
    double failuresPerThousand() const {
        return requests
                   ? 1000.0 * static_cast<double>(requests - ok) / static_cast<double>(requests)
                   : 0.0;
    }
    // The median, the 99th percentile and the longest request, and how many took over 10 s.
    std::string latency() {
        std::vector<double> all;
        {
            std::lock_guard hold(lock);
            all = seconds;
        }
        if (all.empty()) return "no requests";
        std::sort(all.begin(), all.end());
        auto over = all.end() - std::upper_bound(all.begin(), all.end(), 10.0);
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "request time median %.2f s, 99th percentile %.2f s, longest %.2f s; "
                      "%td over 10 s",
                      all[all.size() / 2], all[all.size() * 99 / 100], all.back(), over);
        return buf;
    }

    void cableOut(Clock::time_point unplugged, Clock::time_point plugged) {
        std::lock_guard hold(lock);
        outages.emplace_back(unplugged, plugged);
    }
    // The longest request that neither began nor ended while the cable was out, and did not
    // span a pull.
    std::string longestWhileIn() {
        std::lock_guard hold(lock);
        double longest = 0;
        size_t counted = 0;
        for (const auto& [from, to] : spans) {
            // The first outage that ends after the request began.
            auto it = std::upper_bound(outages.begin(), outages.end(), from,
                                       [](Clock::time_point t, const auto& o) { return t < o.second; });
            if (it != outages.end() && it->first < to) continue;  // overlaps a pull
            ++counted;
            longest = std::max(longest, Seconds(to - from).count());
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "longest request while the cable was in: %.2f s (of %zu)",
                      longest, counted);
        return buf;
    }

    size_t corruptionCount() {
        std::lock_guard hold(lock);
        return corruptions.size();
    }
};

// One client's uploads by request path.
struct Upload {
    uint64_t seed = 0;
    size_t size = 0;
    bool stored = false;    // the last PUT got a 2xx
    bool answered = false;  // the last failed PUT got an answer (not a 2xx)
    bool removed = false;   // pruned from the phone by the soak itself
};

struct Rig {
    Options opt;
    fs::path dir, docs, home, src;
    uint16_t port = 0;
    std::string base;  // the proof path the disk is served under
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Process> relay;
    Clock::time_point begun = Clock::now();

    std::map<std::string, std::string> env() const {
        auto env = homeEnv(home);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim->muxPath;
        return env;
    }
    std::string cli() const { return opt.build + "/src/cli/vantry-cli"; }
    fs::path journal() const {
        return stateIn(home) + "/unfinished-copy.json";
    }
    fs::path log() const { return logIn(home); }
};

std::string elapsed(Clock::time_point since) {
    auto s = static_cast<long>(Seconds(Clock::now() - since).count());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Sleeps a random 0.3..2 s.
void pause(std::mt19937_64& rng) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(rng)));
}

// ---- the clients -----------------------------------------------------------------------------

class Client {
  public:
    Client(Rig& rig, Tally& tally, int index)
        : rig_(rig), tally_(tally), index_(index), rng_(rig.opt.seed * 1000003 + index) {}

    // Loops until stop; the uploads stay for the final checks.
    void run(const std::atomic<bool>& stop) {
        while (!stop) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(rng_)));
            step();
        }
    }
    void step() {
        int dice = std::uniform_int_distribution<int>(0, 7)(rng_);
        if (retry_ && dice < 4) {
            // Other bytes than the failed upload's: an abandoned attempt that still lands on
            // the phone afterwards shows as a corruption.
            auto path = *std::exchange(retry_, std::nullopt);
            uploads_[path] = {rng_(), std::uniform_int_distribution<size_t>(0, kMaxFile)(rng_)};
            if (put(path)) get(path);
        } else if (!kept_.empty() && dice < 2) {
            get(kept_[std::uniform_int_distribution<size_t>(0, kept_.size() - 1)(rng_)]);
        } else {
            char name[64];
            std::snprintf(name, sizeof name, "/soak-c%d-%06d.bin", index_, ++made_);
            std::string path = rig_.base + name;
            uploads_[path] = {rng_(), std::uniform_int_distribution<size_t>(0, kMaxFile)(rng_)};
            if (put(path))
                get(path);
            else if (std::uniform_int_distribution<int>(0, 1)(rng_))
                retry_ = path;  // sent again later, as a person would
        }
    }

    const std::map<std::string, Upload>& uploads() const { return uploads_; }

  private:
    fs::path onPhone(const std::string& path) const {
        return rig_.docs / path.substr(rig_.base.size() + 1);
    }

    void trace(const char* method, const std::string& path, const Answer& a, size_t bytes) {
        if (!rig_.opt.verbose) return;
        std::ostringstream line;
        line << elapsed(rig_.begun) << " c" << index_ << " " << method << " "
             << path.substr(rig_.base.size()) << " " << bytes
             << " B: " << (a.status ? std::to_string(a.status) : a.error) << " in " << a.seconds
             << " s\n";
        std::cout << line.str() << std::flush;
    }

    void noteFailure(const char* method, const std::string& path, const Answer& a) {
        if (a.status / 100 == 2) return;
        char took[32];
        std::snprintf(took, sizeof took, " after %.1f s", a.seconds);
        tally_.note(std::string(method) + " " + path + ": " +
                    (a.status ? std::to_string(a.status) : a.error) + took);
    }

    bool put(const std::string& path) {
        Upload& u = uploads_[path];
        const std::string body = content(u.seed, u.size);
        Answer a = exchange(rig_.port, "PUT", path, body);
        tally_.count(a);
        trace("PUT", path, a, body.size());
        u.stored = a.status / 100 == 2;
        u.answered = a.status != 0 && !u.stored;
        noteFailure("PUT", path, a);
        if (!u.stored) return false;
        auto held = fileOnDisk(onPhone(path));
        if (!held || *held != body) {
            // A second look tells a file that arrives late from one that is wrong.
            std::this_thread::sleep_for(1s);
            if (fileOnDisk(onPhone(path)) == body) {
                tally_.note("PUT " + path + " answered before the file was in place");
                held = body;
            }
        }
        if (!held || *held != body)
            tally_.corrupt("PUT " + path + " answered " + std::to_string(a.status) +
                           " but the phone holds " +
                           (held ? std::to_string(held->size()) + " other bytes" : "nothing") +
                           " (sent " + std::to_string(body.size()) + ")");
        kept_.push_back(path);
        if (kept_.size() > kKeptPerClient) {
            std::error_code ec;
            fs::remove(onPhone(kept_.front()), ec);
            uploads_[kept_.front()].removed = true;
            kept_.erase(kept_.begin());
        }
        return true;
    }

    void get(const std::string& path) {
        const Upload& u = uploads_[path];
        Answer a = exchange(rig_.port, "GET", path, {});
        tally_.count(a);
        trace("GET", path, a, a.body.size());
        noteFailure("GET", path, a);
        if (a.status == 200 && a.body != content(u.seed, u.size))
            tally_.corrupt("GET " + path + " answered 200 with " + std::to_string(a.body.size()) +
                           " bytes that differ from the " + std::to_string(u.size) + " sent");
    }

    Rig& rig_;
    Tally& tally_;
    int index_;
    std::mt19937_64 rng_;
    int made_ = 0;
    std::map<std::string, Upload> uploads_;
    std::vector<std::string> kept_;  // stored and still on the phone, oldest first
    std::optional<std::string> retry_;
};

// Whether pid still runs (a zombie does not).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    return false;
}

// ---- the fast copy ---------------------------------------------------------------------------

// Every file below root by relative path, hidden ones left out (a copy leaves its own behind).
std::map<std::string, std::string> shownFiles(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        auto rel = fs::relative(it->path(), root);
        bool hidden = false;
        for (const auto& piece : rel) hidden = hidden || piece.string().starts_with(".");
        if (!hidden && it->is_regular_file()) out[rel.string()] = slurp(it->path());
    }
    return out;
}

class CopyLoop {
  public:
    int started = 0, finished = 0, failed = 0, interrupted = 0, hung = 0, resumed = 0;
    bool lastFinished = false;
    std::vector<std::string> lastWords;  // the output of failed runs, the first few

    CopyLoop(Rig& rig, Tally& tally) : rig_(rig), tally_(tally), rng_(rig.opt.seed ^ 0xc0b1) {}

    // Whether a run is under way, and the bytes in its folder on the phone, hidden part files
    // included: what the driver watches to see the copy move. Any thread.
    bool running() const { return running_; }
    uint64_t bytesOnPhone() const {
        fs::path folder;
        {
            std::lock_guard hold(folderLock_);
            if (!folder_) return 0;
            folder = rig_.docs / *folder_;
        }
        uint64_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            std::error_code sizeEc;
            if (it->is_regular_file(sizeEc)) n += it->file_size(sizeEc);
        }
        return n;
    }

    // Runs copies one after the other until stop; one run in three is stopped with Ctrl-C
    // part of the way, so that --resume carries it on.
    void run(const std::atomic<bool>& stop) {
        while (!stop) {
            once(std::uniform_int_distribution<int>(0, 2)(rng_) == 0);
            std::this_thread::sleep_for(500ms);  // a refused start must not spin
        }
    }

    // One run: carries on the unfinished copy, or starts a new one into a fresh folder.
    // Returns whether it finished.
    bool once(bool interrupt = false) {
        std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", rig_.cli(),
                                         "copy"};
        if (fs::exists(rig_.journal())) {
            args.push_back("--resume");
            ++resumed;
        } else {
            // Earlier folders were checked when they finished, or were given up.
            std::error_code ec;
            std::lock_guard hold(folderLock_);
            if (folder_) fs::remove_all(rig_.docs / *folder_, ec);
            folder_ = "soak-copy-" + std::to_string(started + 1);
            args.insert(args.end(), {"--to", *folder_, rig_.src.string()});
        }
        ++started;
        const auto since = Clock::now();
        // When to send Ctrl-C; time_point::max(): not (or no longer).
        auto ctrlC = Clock::time_point::max();
        if (interrupt)
            ctrlC = since +
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2000)(rng_));
        Process p(args, rig_.env());
        running_ = true;
        struct Ran {
            std::atomic<bool>& flag;
            ~Ran() { flag = false; }
        } ran{running_};
        std::string output;
        auto keep = [&](const std::string& l) {
            // Progress lines are many: only --verbose shows them.
            if (rig_.opt.verbose || !l.starts_with("[")) output += l + "\n";
        };
        bool ended = false;
        for (;;) {
            auto until = std::min(since + kCopyHang, ctrlC);
            if (auto l =
                    p.line(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()))) {
                keep(*l);
            } else if (!alive(p.pid())) {
                ended = true;
                break;
            } else if (Clock::now() >= ctrlC) {
                ::kill(p.pid(), SIGINT);
                ctrlC = Clock::time_point::max();
                if (rig_.opt.verbose) output += "(Ctrl-C)\n";
            } else if (Clock::now() - since >= kCopyHang) {
                break;
            } else {
                std::this_thread::sleep_for(10ms);  // its output closed as it leaves
            }
        }
        if (ended)
            while (auto l = p.line(1s)) keep(*l);  // what it wrote before it left
        int status = ended ? p.wait() : p.stop(SIGKILL);
        if (rig_.opt.verbose)
            std::cout << elapsed(rig_.begun) << " copy run " << started << " ("
                      << args[args.size() - (args.back() == "--resume" ? 1 : 3)] << ") ended "
                      << status << "\n"
                      << output << std::flush;
        lastFinished = status == 0;
        if (!ended) {
            ++hung;
            tally_.note("copy hung for " + std::to_string(kCopyHang.count()) + " minutes");
        } else if (status == 0) {
            ++finished;
            if (output.find("Copied to the iPhone: ") == std::string::npos)
                tally_.note("copy run " + std::to_string(started) + " ended 0 without its summary");
            if (auto diff = difference(); !diff.empty())
                tally_.corrupt("fast copy run " + std::to_string(started) + " finished but " +
                               diff);
        } else if (status == kInterrupted) {
            ++interrupted;
        } else {
            ++failed;
            if (lastWords.size() < 5) lastWords.push_back(output);
        }
        return lastFinished;
    }

    // Empty when the phone's copy of the source is whole, else what differs.
    std::string difference() const {
        if (!folder_) return "nothing was copied";
        auto want = shownFiles(rig_.src);
        auto have = shownFiles(rig_.docs / *folder_ / rig_.src.filename());
        for (const auto& [name, bytes] : want) {
            auto it = have.find(name);
            if (it == have.end()) return *folder_ + "/" + name + " is missing";
            if (it->second != bytes)
                return *folder_ + "/" + name + " holds " + std::to_string(it->second.size()) +
                       " bytes that differ from the " + std::to_string(bytes.size()) + " sent";
        }
        return {};
    }

  private:
    static constexpr int kInterrupted = 130;  // vantry-cli copy's status after Ctrl-C

    Rig& rig_;
    Tally& tally_;
    std::mt19937_64 rng_;
    mutable std::mutex folderLock_;
    std::optional<std::string> folder_;
    std::atomic<bool> running_{false};
};

// After a plug with Wi-Fi off: the seconds until a running copy moves bytes on the phone
// again; nullopt when no copy ran throughout or it stayed still for kCopyWatch.
constexpr Seconds kCopyWatch{5};
std::optional<double> copyCarriesOn(const CopyLoop& copy, Clock::time_point plugged) {
    if (!copy.running()) return std::nullopt;
    const uint64_t before = copy.bytesOnPhone();
    while (Clock::now() - plugged < kCopyWatch) {
        if (!copy.running()) return std::nullopt;
        if (copy.bytesOnPhone() != before) return Seconds(Clock::now() - plugged).count();
        std::this_thread::sleep_for(10ms);
    }
    return copy.running() ? std::optional<double>(kCopyWatch.count()) : std::nullopt;
}

// ---- the relay process -----------------------------------------------------------------------

struct ProcFigures {
    long fds = -1, threads = -1, rssKiB = -1, hwmKiB = -1;
};

ProcFigures figures(pid_t pid) {
    ProcFigures f;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto count = [&](const fs::path& p) {
        long n = 0;
        for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::end(it); it.increment(ec))
            ++n;
        return ec ? -1 : n;
    };
    f.fds = count(proc / "fd");
    f.threads = count(proc / "task");
    std::ifstream in(proc / "status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) f.hwmKiB = std::stol(line.substr(6));
    }
    return f;
}

std::string describe(const ProcFigures& f) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%ld descriptors, %ld threads, VmRSS %.1f MiB, VmHWM %.1f MiB",
                  f.fds, f.threads, f.rssKiB / 1024.0, f.hwmKiB / 1024.0);
    return buf;
}

void startRelay(Rig& rig) {
    rig.relay = std::make_unique<Process>(
        std::vector<std::string>{rig.cli(), "relay", "--password-file", rig.sim->passwordFile},
        rig.env());
    auto url = rig.relay->line(20s);
    if (!url || !url->starts_with("http://127.0.0.1:"))
        throw std::runtime_error("relay did not start: " + url.value_or("(nothing)"));
    auto rest = url->substr(17);
    rig.port = static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    rig.base = rest.substr(rest.find('/'));
    rig.base.pop_back();  // the trailing slash
}

void makeSource(const fs::path& src, uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0xc0b1e5);
    fs::create_directories(src / "nested");
    for (int i = 0; i < 12; ++i) {
        size_t size = std::uniform_int_distribution<size_t>(0, 6 << 20)(rng);
        spit(src / (i < 9 ? "" : "nested") / ("file-" + std::to_string(i) + ".bin"),
             content(rng(), size));
    }
}

std::string counts(Tally& t) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%" PRId64 " requests (2xx %" PRId64 ", 4xx %" PRId64 ", 5xx %" PRId64
                  ", other %" PRId64 ", transport errors %" PRId64 " of which time-outs %" PRId64
                  "); visible failures %.1f per 1000",
                  t.requests.load(), t.ok.load(), t.client.load(), t.server.load(), t.other.load(),
                  t.transport.load(), t.timeouts.load(), t.failuresPerThousand());
    return buf;
}


}  // namespace

int main(int argc, char** argv) {
    auto mount = [](const char* word) { return std::string_view(word) == "--mount"; };
    if (std::any_of(argv + 1, argv + argc, mount)) return soakMount(argc, argv);
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << "usage: soak <build dir> [--pulls N] [--clients K>=2] [--seed S] "
                     "[--link RTT_MS,MB_PER_S|off] [--wifi-link RTT_MS,MB_PER_S|off] "
                     "[--rate BYTES-PER-S] [--verbose] [--keep] [--smoke]\n"
                     "       soak <build dir> --mount [--pulls N] [--programs K] [--seed S] "
                     "[--wifi-off-every N] [--link ...] [--wifi-link ...] [--verbose] "
                     "[--keep] [--smoke]\n";
        return 2;
    }
    if (!std::getenv("VANTRY_WITH_KEYRING")) underKeyring(VANTRY_SOURCE_DIR, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);

    Rig rig;
    rig.opt = *parsed;
    std::string pattern = (fs::temp_directory_path() / "vantry-soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    rig.dir = pattern;
    rig.home = rig.dir / "home";
    rig.src = rig.dir / "here/src";
    makeSource(rig.src, rig.opt.seed);
    // Our own log lines and the children's go to the private home.
    useHome(rig.home);
    ::setenv("VANTRY_BUILD_DIR", rig.opt.build.c_str(), 1);
    Saved::set(kSerial, kPassword);

    std::printf("soak: %d pulls, %d clients, seed %" PRIu64 ", cable %s, Wi-Fi %s, rate %" PRIu64
                " B/s per connection; folder %s\n",
                rig.opt.pulls, rig.opt.clients, rig.opt.seed, rig.opt.link.c_str(),
                rig.opt.wifiLink.c_str(), rig.opt.rate, rig.dir.c_str());
    std::fflush(stdout);

    // The phone's folder in the soak's own, which outlives a run that went wrong.
    SimOptions phone;
    phone.what = "soak-sim";
    phone.folder = rig.dir / "phone";
    phone.serial = kSerial;
    phone.password = kPassword;
    phone.hello = false;
    rig.sim = std::make_unique<SimProcess>(phone);
    rig.docs = rig.sim->docs;
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + rig.sim->muxPath).c_str(), 1);
    auto admin = [&](const std::string& command) {
        try {
            std::string answer = rig.sim->admin(command);
            if (answer != "ok") std::cout << "admin " << command << ": " << answer << std::endl;
        } catch (const std::exception& e) {
            std::cout << "admin " << command << ": " << e.what() << std::endl;
        }
    };
    if (rig.opt.rate) admin("rate " + std::to_string(rig.opt.rate));
    auto link = [&](const std::string& path, std::string given) {
        if (given == "off") return;
        std::replace(given.begin(), given.end(), ',', ' ');
        admin("link " + path + " " + given);
    };
    link("cable", rig.opt.link);
    link("wifi", rig.opt.wifiLink);
    startRelay(rig);

    Tally tally;
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < rig.opt.clients; ++k)
        clients.push_back(std::make_unique<Client>(rig, tally, k));
    // Warm-up: a few exchanges by each client, then a quiet moment.
    for (int round = 0; round < 3; ++round)
        for (auto& c : clients) c->step();
    std::this_thread::sleep_for(kQuiet);
    const ProcFigures atStart = figures(rig.relay->pid());
    std::cout << "relay after warm-up: " << describe(atStart) << std::endl;

    const auto begun = rig.begun = Clock::now();
    std::atomic<bool> stopClients{false}, stopCopy{false};
    CopyLoop copy(rig, tally);
    std::vector<std::thread> threads;
    for (auto& c : clients)
        threads.emplace_back([&, client = c.get()] { client->run(stopClients); });
    std::thread copier([&] { copy.run(stopCopy); });

    // The driver: this thread pulls the cable.
    std::mt19937_64 rng(rig.opt.seed);
    int pulls = 0, dark = 0;
    bool crashed = false;
    std::vector<double> carriedOn;  // after each pull without Wi-Fi while a copy ran
    while (pulls < rig.opt.pulls && !stopAsked) {
        const bool noWifi = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
        if (noWifi) admin("wifi off");
        const auto unplugged = Clock::now();
        admin("unplug");
        pause(rng);
        admin("plug");
        const auto plugged = Clock::now();
        tally.cableOut(unplugged, plugged);
        if (noWifi) {
            if (auto t = copyCarriesOn(copy, plugged)) carriedOn.push_back(*t);
            admin("wifi on");
        }
        pause(rng);
        ++pulls;
        if (rig.opt.verbose)
            std::cout << elapsed(begun) << " pull " << pulls << (noWifi ? " without Wi-Fi" : "")
                      << " done" << std::endl;
        dark += noWifi;
        if (pulls % kProgressEvery == 0 || pulls == rig.opt.pulls) {
            std::cout << "pull " << pulls << "/" << rig.opt.pulls << " at " << elapsed(begun)
                      << ": " << counts(tally) << "; silent corruptions " << tally.corruptionCount()
                      << "; copy runs " << copy.started << " (" << copy.finished
                      << " finished); relay " << describe(figures(rig.relay->pid())) << std::endl;
        }
        if (!alive(rig.relay->pid()) || !alive(rig.sim->pid())) {
            std::cout << (alive(rig.sim->pid()) ? "the relay" : "the simulator")
                      << " is gone: stopping" << std::endl;
            crashed = true;
            break;
        }
    }
    const double pullSeconds = Seconds(Clock::now() - begun).count();
    if (rig.opt.verbose) std::cout << elapsed(begun) << " pulls done" << std::endl;

    stopClients = true;
    stopCopy = true;
    for (auto& t : threads) t.join();
    copier.join();
    // The cable is in: the unfinished copy carries on to its end, or a new one runs.
    bool whole = copy.lastFinished || copy.once() || copy.once();
    whole = whole && copy.difference().empty();
    const std::string copyDiff = copy.difference();

    std::this_thread::sleep_for(kQuiet);
    const ProcFigures atEnd = figures(rig.relay->pid());

    // The relay's ledger, printed as it leaves on SIGTERM.
    ::kill(rig.relay->pid(), SIGTERM);
    std::set<std::string> ledger;
    while (auto l = rig.relay->line(30s))
        if (l->starts_with("cut off: ")) ledger.insert(l->substr(9));
    const int relayStatus = rig.relay->stop(SIGKILL, 10s);

    // The files still on the phone, once more, and the uploads that really failed.
    std::set<std::string> failedSilently, failedAnswered, stored;
    for (auto& c : clients)
        for (const auto& [path, u] : c->uploads()) {
            if (!u.stored) (u.answered ? failedAnswered : failedSilently).insert(path);
            if (u.stored) stored.insert(path);
            if (!u.stored || u.removed) continue;
            auto held = fileOnDisk(rig.docs / path.substr(rig.base.size() + 1));
            if (!held || *held != content(u.seed, u.size))
                tally.corrupt("after the run the phone holds " +
                              (held ? std::to_string(held->size()) + " other bytes" : "nothing") +
                              " for " + path + " (sent " + std::to_string(u.size) + ")");
        }
    int both = 0, onlyLedger = 0, storedLater = 0, onlyRealCut = 0, onlyRealAnswered = 0;
    std::vector<std::string> ledgerOnly;
    for (const auto& p : ledger) {
        if (failedSilently.count(p) || failedAnswered.count(p)) {
            ++both;
            continue;
        }
        storedLater += stored.count(p) ? 1 : 0;
        if (++onlyLedger <= 5)
            ledgerOnly.push_back(p + (stored.count(p) ? " (stored by a later PUT)" : ""));
    }
    for (const auto& p : failedSilently) onlyRealCut += !ledger.count(p);
    for (const auto& p : failedAnswered) onlyRealAnswered += !ledger.count(p);

    const size_t corruptions = tally.corruptionCount();
    std::cout << "\n== soak: " << pulls << " pulls (" << dark << " with Wi-Fi off) in "
              << elapsed(begun) << ", " << (pulls ? pullSeconds / pulls : 0) << " s a pull, seed "
              << rig.opt.seed << "\n"
              << counts(tally) << "\n"
              << tally.latency() << "\n"
              << "silent corruptions: " << corruptions << "\n";
    for (const auto& c : tally.corruptions) std::cout << "  " << c << "\n";
    std::cout << "ledger: " << ledger.size() << " cut off; real failed uploads "
              << failedSilently.size() + failedAnswered.size() << " (" << failedSilently.size()
              << " without an answer, " << failedAnswered.size() << " answered non-2xx)\n"
              << "  in both " << both << ", only in the ledger " << onlyLedger << " ("
              << storedLater << " of them stored by a later PUT)"
              << ", only real: " << onlyRealCut << " without an answer, " << onlyRealAnswered
              << " answered\n";
    for (const auto& p : ledgerOnly) std::cout << "  only in the ledger: " << p << "\n";
    std::sort(carriedOn.begin(), carriedOn.end());
    const auto slow = carriedOn.end() - std::upper_bound(carriedOn.begin(), carriedOn.end(), 1.0);
    std::cout << tally.longestWhileIn() << "\n";
    if (carriedOn.empty()) {
        std::cout << "fast copy after a pull without Wi-Fi: no pull found a copy running\n";
    } else {
        std::printf("fast copy after a pull without Wi-Fi: moved again after median %.2f s, "
                    "longest %.2f s; %td of %zu over 1 s\n",
                    carriedOn[carriedOn.size() / 2], carriedOn.back(), slow, carriedOn.size());
        std::fflush(stdout);
    }
    std::cout << "fast copy: " << copy.started << " runs (" << copy.resumed << " with --resume), "
              << copy.finished << " finished, " << copy.failed << " failed, " << copy.interrupted
              << " stopped with Ctrl-C, " << copy.hung << " hung; the phone's copy is "
              << (whole ? "whole" : "NOT whole: " + copyDiff) << "\n";
    for (const auto& words : copy.lastWords) {
        std::string text = words.substr(0, words.find_last_not_of('\n') + 1);
        std::cout << "  a failed run ended: " << text.substr(text.rfind('\n') + 1) << "\n";
    }
    std::cout << "relay at start: " << describe(atStart) << "\n"
              << "relay at end:   " << describe(atEnd) << "\n"
              << "relay exit status after SIGTERM: " << relayStatus
              << (crashed ? " (it stopped during the run)" : "") << "\n";
    for (const auto& n : tally.notes) std::cout << "  note: " << n << "\n";

    const bool good = corruptions == 0 && whole && !crashed;
    rig.sim.reset();
    if (good && !rig.opt.keep) {
        std::error_code ec;
        fs::remove_all(rig.dir, ec);
    } else {
        std::cout << "kept " << rig.dir.string() << " (log: " << rig.log().string() << ")\n";
    }
    std::cout.flush();
    return good ? 0 : 1;
}
