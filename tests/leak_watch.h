#pragma once
// "Nothing left behind" for suites that run servers: what a process holds (its descriptors
// with what each points to, its threads, its resident memory) and the relay's spill files in
// a folder, taken once at a quiet point and compared with a later one. Threads and sockets
// winding down get a little time; whatever is still extra is named.
//
// Any thread may take a snapshot; the process watched may be this one or a child.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "disk/Disk.h"
#include "support.h"

namespace vantry::testing {

// The relay's spill file name: "vantry-" and a UUID (TempDir's folders never have this shape).
inline bool isSpillName(const std::string& name) {
    if (name.size() != 7 + 36 || !name.starts_with("vantry-")) return false;
    for (size_t i = 7; i < name.size(); ++i) {
        bool dash = i == 7 + 8 || i == 7 + 13 || i == 7 + 18 || i == 7 + 23;
        if (dash != (name[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// The spill files in dir.
inline std::set<std::string> spillFiles(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (isSpillName(e.path().filename())) out.insert(e.path().filename());
    return out;
}

// A /proc file's text, empty when it cannot be read: a thread or process may end between
// being listed and being read, which fails the read itself with ESRCH.
inline std::string procText(const std::string& path) {
    try {
        return slurp(path);
    } catch (const std::exception&) {
        return {};
    }
}

struct ProcessSnapshot {
    pid_t pid = 0;                         // 0: this process
    std::map<int, std::string> fds;        // descriptor -> what it points to
    std::map<pid_t, std::string> threads;  // thread id -> its name
    int64_t rssKiB = 0;
    std::string spillDir;          // empty: spill files not counted
    std::set<std::string> spills;  // spill files in spillDir

    // Of pid (0: this process) and, given a folder, the spill files in it. A process that
    // has gone leaves everything empty.
    static ProcessSnapshot take(pid_t pid = 0, const std::string& spillDir = {}) {
        ProcessSnapshot s;
        s.pid = pid;
        s.spillDir = spillDir;
        const std::string proc = "/proc/" + (pid ? std::to_string(pid) : std::string("self"));
        if (DIR* d = ::opendir((proc + "/fd").c_str())) {
            // The listing's own descriptor is not the process's.
            const int own = pid ? -1 : ::dirfd(d);
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                int fd = std::atoi(e->d_name);
                if (fd == own) continue;
                std::error_code ec;
                auto target = std::filesystem::read_symlink(proc + "/fd/" + e->d_name, ec);
                if (!ec) s.fds[fd] = target.string();
            }
            ::closedir(d);
        }
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(proc + "/task", ec)) {
            std::string comm = procText(e.path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            s.threads[std::atoi(e.path().filename().c_str())] = comm;
        }
        std::string status = procText(proc + "/status");
        if (auto at = status.find("VmRSS:"); at != std::string::npos)
            s.rssKiB = std::atoll(status.c_str() + at + 6);
        if (!spillDir.empty()) s.spills = spillFiles(spillDir);
        return s;
    }

    // What this snapshot holds beyond earlier; empty when nothing. Descriptors are counted by
    // kind (a path, or "socket", "pipe", "anon_inode:[eventfd]"), so one replaced by another
    // of its kind is no leak; threads by count (ids are not reused); spill files by name.
    // Descriptors of paths below notOurs (a simulated phone running in the same process,
    // whose own server keeps a pool of idle handles on its folder) are not counted.
    std::string extraOver(const ProcessSnapshot& earlier, const std::string& notOurs = {}) const {
        std::string out;
        auto kinds = [&](const std::map<int, std::string>& all) {
            std::map<std::string, int> n;
            for (const auto& [fd, target] : all)
                if (notOurs.empty() || !target.starts_with(notOurs)) ++n[kindOf(target)];
            return n;
        };
        auto was = kinds(earlier.fds);
        for (const auto& [kind, count] : kinds(fds)) {
            if (count <= was[kind]) continue;
            for (const auto& [fd, target] : fds) {
                auto old = earlier.fds.find(fd);
                if (kindOf(target) == kind &&
                    (old == earlier.fds.end() || kindOf(old->second) != kind))
                    out += "descriptor " + std::to_string(fd) + " -> " + target + "\n";
            }
        }
        // The disk's pool keeps up to kPoolThreads once a load made them: no leak below that.
        auto pool = [](const std::map<int, std::string>& all) {
            return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& t) {
                return t.second == vantry::disk::kThreadName;
            }));
        };
        const size_t poolNow = pool(threads), poolThen = pool(earlier.threads);
        const size_t poolAllowed = std::max<size_t>(poolThen, vantry::disk::kPoolThreads);
        const size_t others = threads.size() - poolNow, othersThen = earlier.threads.size() - poolThen;
        if (others > othersThen || poolNow > poolAllowed) {
            out += std::to_string(threads.size()) + " threads, were " +
                   std::to_string(earlier.threads.size()) + ":";
            for (const auto& [tid, name] : threads)
                if (!earlier.threads.count(tid))
                    out += " " + name + "(" + std::to_string(tid) + ")";
            out += "\n";
        }
        for (const auto& name : spills)
            if (!earlier.spills.count(name)) out += "spill file " + spillDir + "/" + name + "\n";
        return out;
    }

    // A file someone else deleted meanwhile is still the file the descriptor held (ctest's
    // own log, inherited by the suites' children, is one).
    static std::string kindOf(const std::string& target) {
        if (target.starts_with("socket:[")) return "socket";
        if (target.starts_with("pipe:[")) return "pipe";
        constexpr std::string_view deleted = " (deleted)";
        if (target.ends_with(deleted)) return target.substr(0, target.size() - deleted.size());
        return target;
    }

    std::string summary() const {
        return std::to_string(fds.size()) + " descriptors, " + std::to_string(threads.size()) +
               " threads, " + std::to_string(rssKiB) + " KiB resident, " +
               std::to_string(spills.size()) + " spill files";
    }
};

// Waits up to limit for the process of before to hold no more than it did then; what is
// still extra after that (empty when nothing). A process that has gone is reported as such.
inline std::string leftOver(const ProcessSnapshot& before, Seconds limit = 10s,
                            const std::string& notOurs = {}) {
    std::string extra;
    eventually(
        [&] {
            auto now = ProcessSnapshot::take(before.pid, before.spillDir);
            extra = now.threads.empty() ? "process " + std::to_string(before.pid) + " has gone\n"
                                        : now.extraOver(before, notOurs);
            return extra.empty();
        },
        limit);
    return extra;
}

// Points TMPDIR of this process, and so of the spill files of servers in it and of its
// children, at a fresh folder of its own, for exact counts of spill files. Call it before
// anything asks for the temporary folder; the folder goes at exit.
inline const std::string& privateTmpdir() {
    static const TempDir dir = [] {
        TempDir d("tmpdir");
        ::setenv("TMPDIR", d.str().c_str(), 1);
        return d;
    }();
    static const std::string path = dir.str();
    return path;
}

}  // namespace vantry::testing
