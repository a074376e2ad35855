#pragma once
// The disk under load, shared by the fault suite (its short run) and bench/disk_stress (the
// long run): runStress() forks workers that do what programs do (create, write, append, read,
// rename, unlink, mkdir, rmdir, truncate, list) in folders of their own in the phone's app
// folder on the mount of a `vantry-cli run` (cli_run.h). Each worker keeps the record of what
// its folder should hold and checks every read and listing against it; at the end the phone's
// own folder is checked against every record, and the run's descriptors and threads against
// what it held before.
//
// Threads: runStress() belongs to the thread that called it. The workers are forked processes
// that only make system calls and touch their own memory; the caller should have no other
// threads then (a fork copies one thread).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controller/Mount.h"
#include "file_io.h"
#include "leak_watch.h"
#include "support.h"

namespace vantry::testing {

// FNV-1a, 64 bits: a file's contents in a record.
inline uint64_t digest(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// ---- the stress run --------------------------------------------------------------------

// Sizes of what the workers write: mostly small, a few large ones that the relay spools.
inline constexpr size_t kStressSmall = 64 * 1024;
inline constexpr size_t kStressMedium = 1024 * 1024;
inline constexpr size_t kStressLarge = 8 * 1024 * 1024;
// Past this many files in its folder a worker stops making new ones.
inline constexpr size_t kStressFiles = 30;
// Folders nest at most this deep below a worker's own.
inline constexpr int kStressDepth = 3;
// How long the phone's folder may take to show what the workers left.
inline constexpr Seconds kStressSettle = 60s;
// How long the run's descriptors and threads may take to come back after the load.
inline constexpr Seconds kStressLeakWait = 30s;

struct StressOptions {
    std::string mountDir;   // the disk's mount folder
    std::string filesDir;   // the phone's app folder in it, where the workers work
    std::string phoneDir;   // the phone's own folder behind it (the simulator's Documents)
    pid_t run = 0;          // the process serving the mount (leak watch), 0: not watched
    std::string runSpillDir;
    int workers = 6;
    Seconds duration = 600s;
    Seconds warmup = 10s;   // before the snapshot the leak watch compares with
    uint64_t seed = 1;
};

struct StressReport {
    uint64_t ops = 0;
    std::map<std::string, uint64_t> opsByKind;
    std::map<std::string, uint64_t> errors;  // "op ERRNO" -> count
    std::vector<std::string> mismatches;     // data or listings unlike the writer's record
    bool mountKept = false;
    std::string before, after;  // the run's descriptors and threads
    std::string leaked;         // what the run holds beyond before, after the wait
    bool ok() const { return mountKept && mismatches.empty() && leaked.empty(); }

    std::string text() const {
        std::ostringstream out;
        out << "operations: " << ops << "\n";
        for (const auto& [kind, n] : opsByKind) out << "  " << kind << " " << n << "\n";
        out << "errors: " << errors.size() << " kinds\n";
        for (const auto& [kind, n] : errors) out << "  " << kind << " " << n << "\n";
        out << "mismatches: " << mismatches.size() << "\n";
        for (size_t i = 0; i < mismatches.size() && i < 20; ++i)
            out << "  " << mismatches[i] << "\n";
        out << "mount still there: " << (mountKept ? "yes" : "NO") << "\n";
        out << "vantry-cli before: " << before << "\n";
        out << "vantry-cli after:  " << after << "\n";
        out << "leak: " << (leaked.empty() ? "none" : "\n" + leaked) << "\n";
        return out.str();
    }
};

namespace stress {

// What one worker's folder should hold; paths relative to it ("d1/f3").
struct Record {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    // Paths an operation failed on: their state is not known, so they are not checked.
    std::set<std::string> unsure;
};

inline std::string parentOf(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

inline int depthOf(const std::string& rel) {
    return rel.empty() ? 0 : 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

class Worker {
  public:
    Worker(std::string root, uint64_t seed, std::string resultPath)
        : root_(std::move(root)), rng_(seed), seed_(seed), result_(std::move(resultPath)) {}

    [[noreturn]] void run(Clock::time_point until) {
        ::mkdir(root_.c_str(), 0755);
        while (Clock::now() < until) step();
        save();
        std::_Exit(0);
    }

  private:
    std::string abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    template <class C>
    auto any(C& c) {
        auto it = c.begin();
        std::advance(it, pick(c.size()));
        return it;
    }
    std::string anyFolder() {
        if (rec_.folders.empty() || pick(3) == 0) return "";
        return *any(rec_.folders);
    }
    std::string fresh(const char* kind, const std::string& in) {
        std::string name = kind + std::to_string(next_++);
        return in.empty() ? name : in + "/" + name;
    }
    std::string bytes(size_t max) {
        size_t n = pick(max + 1);
        return content(seed_ * 1000003 + next_++, n);
    }
    size_t anySize() {
        size_t roll = pick(100);
        return roll < 80 ? kStressSmall : roll < 98 ? kStressMedium : kStressLarge;
    }

    void failed(const std::string& op, int err, std::initializer_list<std::string> paths) {
        ++errors_[op + " " + errnoName(err)];
        for (const auto& p : paths) {
            rec_.unsure.insert(p);
            rec_.files.erase(p);
        }
    }
    void mismatch(const std::string& what) { mismatches_.push_back(root_ + ": " + what); }

    void step() {
        // Weights: create, overwrite, append, read, rename, unlink, mkdir, rmdir, truncate, ls.
        static constexpr int kWeights[] = {3, 2, 2, 4, 2, 1, 1, 1, 1, 2};
        static const char* kNames[] = {"create", "overwrite", "append", "read",     "rename",
                                       "unlink", "mkdir",     "rmdir",  "truncate", "ls"};
        int total = 0;
        for (int w : kWeights) total += w;
        int roll = static_cast<int>(pick(static_cast<size_t>(total)));
        int op = 0;
        while (roll >= kWeights[op]) roll -= kWeights[op++];
        if (rec_.files.empty() && op != 0 && op != 6 && op != 9) op = 0;
        if (op == 0 && rec_.files.size() >= kStressFiles) op = 5;
        ++ops_[kNames[op]];
        switch (op) {
            case 0: return create();
            case 1: return overwrite();
            case 2: return append();
            case 3: return read();
            case 4: return rename();
            case 5: return unlink();
            case 6: return makeFolder();
            case 7: return removeFolder();
            case 8: return truncate();
            default: return list();
        }
    }

    void create() {
        const std::string rel = fresh("f", anyFolder());
        const std::string data = bytes(anySize());
        Fd fd(::open(abs(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) return failed("create", errno, {rel});
        if (!writeAll(fd.get(), data)) return failed("create-write", errno, {rel});
        if (::close(fd.release()) != 0) return failed("create-close", errno, {rel});
        rec_.files[rel] = data;
    }
    void overwrite() {
        auto it = any(rec_.files);
        const std::string rel = it->first;
        std::string& want = it->second;
        const size_t at = pick(want.size() + 1);
        const std::string data = bytes(kStressSmall);
        Fd fd(::open(abs(rel).c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd) return failed("overwrite-open", errno, {rel});
        if (!writeAll(fd.get(), data, static_cast<off_t>(at)))
            return failed("overwrite-write", errno, {rel});
        if (::close(fd.release()) != 0) return failed("overwrite-close", errno, {rel});
        if (want.size() < at + data.size()) want.resize(at + data.size());
        want.replace(at, data.size(), data);
    }
    void append() {
        auto it = any(rec_.files);
        const std::string rel = it->first;
        const std::string data = bytes(kStressSmall);
        Fd fd(::open(abs(rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd) return failed("append-open", errno, {rel});
        if (!writeAll(fd.get(), data)) return failed("append-write", errno, {rel});
        if (::close(fd.release()) != 0) return failed("append-close", errno, {rel});
        it->second += data;
    }
    void read() {
        auto it = any(rec_.files);
        auto got = readWhole(abs(it->first));
        if (!got) return failed("read", errno, {it->first});
        compare("read " + it->first, *got, it->second);
    }
    void rename() {
        auto it = any(rec_.files);
        const std::string from = it->first;
        std::string to = fresh("f", anyFolder());
        // Now and then onto another file, which it replaces.
        if (rec_.files.size() > 1 && pick(4) == 0) {
            to = any(rec_.files)->first;
            if (to == from) return;
        }
        if (::rename(abs(from).c_str(), abs(to).c_str()) != 0)
            return failed("rename", errno, {from, to});
        rec_.files[to] = std::move(rec_.files[from]);
        rec_.files.erase(from);
    }
    void unlink() {
        const std::string rel = any(rec_.files)->first;
        if (::unlink(abs(rel).c_str()) != 0) return failed("unlink", errno, {rel});
        rec_.files.erase(rel);
    }
    void makeFolder() {
        std::string in = anyFolder();
        if (depthOf(in) >= kStressDepth) in = "";
        const std::string rel = fresh("d", in);
        if (::mkdir(abs(rel).c_str(), 0755) != 0) return failed("mkdir", errno, {rel});
        rec_.folders.insert(rel);
    }
    // Whether the record has files or folders in folder; unsure ones count apart.
    std::pair<bool, bool> holds(const std::string& folder) const {
        const std::string prefix = folder + "/";
        auto starts = [&](const std::string& p) { return p.starts_with(prefix); };
        bool held = std::any_of(rec_.files.begin(), rec_.files.end(),
                                [&](const auto& f) { return starts(f.first); }) ||
                    std::any_of(rec_.folders.begin(), rec_.folders.end(), starts);
        return {held, std::any_of(rec_.unsure.begin(), rec_.unsure.end(), starts)};
    }
    void removeFolder() {
        if (rec_.folders.empty()) return;
        const std::string rel = *any(rec_.folders);
        const auto [held, maybe] = holds(rel);
        if (::rmdir(abs(rel).c_str()) != 0) {
            if ((held || maybe) && (errno == ENOTEMPTY || errno == EEXIST)) return;
            return failed("rmdir", errno, {rel});
        }
        if (held) {
            // Whatever it held went with it; the record cannot say what that was.
            mismatch("rmdir " + rel + " removed a folder that was not empty");
            std::erase_if(rec_.files, [&](const auto& f) { return f.first.starts_with(rel + "/"); });
            std::erase_if(rec_.folders, [&](const auto& f) { return f.starts_with(rel + "/"); });
        }
        rec_.folders.erase(rel);
    }
    void truncate() {
        auto it = any(rec_.files);
        const size_t to = pick(it->second.size() + 4096 + 1);
        if (::truncate(abs(it->first).c_str(), static_cast<off_t>(to)) != 0)
            return failed("truncate", errno, {it->first});
        it->second.resize(to, '\0');
    }
    void list() {
        const std::string folder = anyFolder();
        std::set<std::string> got;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(abs(folder), ec))
            got.insert(e.path().filename().string());
        if (ec) return failed("ls", ec.value(), {});
        std::set<std::string> want;
        std::set<std::string> unsure;
        auto child = [&](const std::string& rel) -> std::optional<std::string> {
            if (parentOf(rel) != folder) return std::nullopt;
            return rel.substr(folder.empty() ? 0 : folder.size() + 1);
        };
        for (const auto& [rel, data] : rec_.files)
            if (auto n = child(rel)) want.insert(*n);
        for (const auto& rel : rec_.folders)
            if (auto n = child(rel)) want.insert(*n);
        for (const auto& rel : rec_.unsure)
            if (auto n = child(rel)) unsure.insert(*n);
        std::string missing, extra;
        for (const auto& n : want)
            if (!got.count(n)) missing += " " + n;
        for (const auto& n : got)
            if (!want.count(n) && !unsure.count(n)) extra += " " + n;
        if (!missing.empty() || !extra.empty())
            mismatch("ls " + (folder.empty() ? "." : folder) + ": missing" + missing + "; extra" +
                     extra);
    }
    void compare(const std::string& what, const std::string& got, const std::string& want) {
        if (got == want) return;
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        mismatch(what + ": " + std::to_string(got.size()) + " bytes, expected " +
                 std::to_string(want.size()) + ", first difference at " + std::to_string(at));
    }

    // One line per fact, read back by the parent (results never hold a newline).
    void save() {
        std::ofstream out(result_);
        for (const auto& [kind, n] : ops_) out << "op " << n << " " << kind << "\n";
        for (const auto& [kind, n] : errors_) out << "error " << n << " " << kind << "\n";
        for (const auto& m : mismatches_) out << "mismatch " << m << "\n";
        for (const auto& [rel, data] : rec_.files)
            out << "file " << data.size() << " " << digest(data) << " " << rel << "\n";
        for (const auto& rel : rec_.folders) out << "folder " << rel << "\n";
        for (const auto& rel : rec_.unsure) out << "unsure " << rel << "\n";
        out << "end\n";
    }

    std::string root_;
    std::mt19937_64 rng_;
    uint64_t seed_;
    std::string result_;
    uint64_t next_ = 0;
    Record rec_;
    std::map<std::string, uint64_t> ops_, errors_;
    std::vector<std::string> mismatches_;
};

// What a worker left: its record as sizes and digests, read from its result file.
struct Left {
    bool whole = false;
    std::map<std::string, std::pair<uint64_t, uint64_t>> files;  // rel -> size, digest
    std::set<std::string> folders, unsure;
};

inline Left readResult(const std::string& path, StressReport& report) {
    Left left;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        auto rest = [&] {
            std::string r;
            std::getline(words >> std::ws, r);
            return r;
        };
        if (kind == "op" || kind == "error") {
            uint64_t n = 0;
            words >> n;
            (kind == "op" ? report.opsByKind : report.errors)[rest()] += n;
            if (kind == "op") report.ops += n;
        } else if (kind == "mismatch") {
            report.mismatches.push_back(rest());
        } else if (kind == "file") {
            uint64_t size = 0, d = 0;
            words >> size >> d;
            left.files[rest()] = {size, d};
        } else if (kind == "folder") {
            left.folders.insert(rest());
        } else if (kind == "unsure") {
            left.unsure.insert(rest());
        } else if (kind == "end") {
            left.whole = true;
        }
    }
    return left;
}

// The differences between a worker's record and its folder on the phone; empty when none.
inline std::vector<std::string> onPhone(const std::string& root, const Left& left) {
    namespace fs = std::filesystem;
    std::map<std::string, std::pair<uint64_t, uint64_t>> files;
    std::set<std::string> folders;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        // The server's own part files of resumable uploads.
        if (it->path().filename().string().starts_with(".quillbox-")) continue;
        if (it->is_directory()) {
            folders.insert(rel);
        } else if (auto data = readWhole(it->path())) {
            files[rel] = {data->size(), digest(*data)};
        }
    }
    std::vector<std::string> out;
    auto unsure = [&](const std::string& rel) {
        for (std::string p = rel; !p.empty(); p = parentOf(p))
            if (left.unsure.count(p)) return true;
        return false;
    };
    for (const auto& [rel, want] : left.files) {
        auto it = files.find(rel);
        if (it == files.end())
            out.push_back(root + ": " + rel + " is not on the phone");
        else if (it->second != want)
            out.push_back(root + ": " + rel + " on the phone is " +
                          std::to_string(it->second.first) + " bytes, unlike its record (" +
                          std::to_string(want.first) + " bytes)");
    }
    for (const auto& [rel, got] : files)
        if (!left.files.count(rel) && !unsure(rel))
            out.push_back(root + ": " + rel + " is on the phone but not in the record");
    for (const auto& rel : left.folders)
        if (!folders.count(rel)) out.push_back(root + ": folder " + rel + " is not on the phone");
    for (const auto& rel : folders)
        if (!left.folders.count(rel) && !unsure(rel))
            out.push_back(root + ": folder " + rel + " is on the phone but not in the record");
    return out;
}

}  // namespace stress

namespace stress {

// Runs o.workers workers in folders named prefix-<k> until the duration is over; what each
// left, with their counts and mismatches added to the report.
inline std::vector<Left> runPhase(const StressOptions& o, const std::string& prefix,
                                  Seconds duration, const TempDir& results, StressReport& report) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    std::vector<pid_t> workers;
    for (int k = 0; k < o.workers; ++k) {
        const std::string name = prefix + "-" + std::to_string(k);
        Worker worker(o.filesDir + "/" + name, std::hash<std::string>{}(name) ^ o.seed,
                      results / name);
        pid_t pid = ::fork();
        if (pid == 0) worker.run(until);
        if (pid < 0) throw std::runtime_error("fork");
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            report.mismatches.push_back("worker " + std::to_string(pid) + " did not finish");
    }
    std::vector<Left> lefts;
    for (int k = 0; k < o.workers; ++k) {
        const std::string name = prefix + "-" + std::to_string(k);
        lefts.push_back(readResult(results / name, report));
        if (!lefts.back().whole) report.mismatches.push_back(name + " left no record");
    }
    return lefts;
}

}  // namespace stress

// Runs the workers for a warm-up, takes the run's snapshot (the file system keeps up to a
// set number of idle threads once a load has made them, so only a warmed-up run is a fair
// "before"), runs them again for the duration, then checks every record against the
// phone's folder and the run against the snapshot. Needs the disk open and idle when called.
inline StressReport runStress(const StressOptions& o) {
    StressReport report;
    if (o.filesDir.empty()) {
        // Never "/" + a worker's folder.
        report.mismatches.push_back("no filesDir: the workers work in the phone's app folder");
        return report;
    }
    TempDir results("stress-results");
    std::map<std::string, stress::Left> lefts;  // by folder name
    auto keep = [&](const std::string& prefix, std::vector<stress::Left> phase) {
        for (size_t k = 0; k < phase.size(); ++k)
            lefts[prefix + "-" + std::to_string(k)] = std::move(phase[k]);
    };
    keep("warm", stress::runPhase(o, "warm", o.warmup, results, report));
    std::optional<ProcessSnapshot> before;
    if (o.run) {
        before = ProcessSnapshot::take(o.run, o.runSpillDir);
        report.before = before->summary();
    }
    keep("stress", stress::runPhase(o, "stress", o.duration, results, report));
    report.mountKept = isMounted(o.mountDir) && readable(o.filesDir, 10s);

    // Every close was answered by the phone, but a refused one is sent again: give it time.
    std::vector<std::string> differences;
    eventually(
        [&] {
            differences.clear();
            for (const auto& [name, left] : lefts) {
                if (!left.whole) continue;
                auto d = stress::onPhone(o.phoneDir + "/" + name, left);
                differences.insert(differences.end(), d.begin(), d.end());
            }
            return differences.empty();
        },
        kStressSettle);
    report.mismatches.insert(report.mismatches.end(), differences.begin(), differences.end());

    if (before) {
        report.leaked = leftOver(*before, kStressLeakWait);
        report.after = ProcessSnapshot::take(o.run, o.runSpillDir).summary();
    }
    return report;
}

}  // namespace vantry::testing
