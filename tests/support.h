#pragma once
// Test support shared by every suite: temporary folders and a HOME of the test's own, both
// removed when they go (also when a test fails); waiting for an observable condition; whole
// files and reproducible contents; child processes; the log lines written during a test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Fail.h"
#include "base/Log.h"

extern char** environ;

namespace vantry::testing {

using namespace std::chrono_literals;

// A fresh folder "<temp>/vantry-<what>-XXXXXX", removed with everything in it when it goes.
class TempDir {
  public:
    explicit TempDir(const std::string& what = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("vantry-" + what + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The variables that place a program's files, all inside home: HOME and the XDG config,
// state and runtime folders (the runtime one made, 0700), so a child given them never
// reaches the user's folders nor meets another home's lock and socket.
inline std::map<std::string, std::string> homeEnv(const std::filesystem::path& home) {
    const auto runtime = home / ".run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_RUNTIME_DIR", runtime.string()}};
}

// Where a program given homeEnv(home) keeps its state (log, journal, unsent copies, switch
// files), its log and its disk's default mount folder.
inline std::string stateIn(const std::filesystem::path& home) {
    return (home / ".local/state/vantry").string();
}
inline std::string logIn(const std::filesystem::path& home) {
    return stateIn(home) + "/vantry.log";
}
inline std::string mountIn(const std::filesystem::path& home) {
    return (home / "Vantry").string();
}

// Points this process at home (homeEnv). Call it before anything asks for a path: the places
// are computed once.
inline void useHome(const std::filesystem::path& home) {
    for (const auto& [name, value] : homeEnv(home)) ::setenv(name.c_str(), value.c_str(), 1);
}

// Points HOME and the XDG folders at a temporary folder of this process for the whole run,
// so the log and the switch files never touch the user's. Call it before anything asks for
// a path; the folder goes at exit.
inline const TempDir& testHome() {
    static const TempDir home = [] {
        TempDir dir("home");
        useHome(dir.path());
        return dir;
    }();
    return home;
}

// Seconds on the monotonic clock since t.
inline double secondsSince(Clock::time_point t) {
    return Seconds(Clock::now() - t).count();
}

// Waits for pred to hold, looking every few milliseconds; false when it still does not after
// limit. Limits are generous: they only bound how long a broken test hangs.
template <typename Pred>
bool eventually(Pred pred, Seconds limit = 10s) {
    for (auto start = Clock::now(); Seconds(Clock::now() - start) < limit;) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The log lines written since construction.
class LogWatch {
  public:
    LogWatch() {
        std::error_code ec;
        auto size = std::filesystem::file_size(logPath(), ec);
        from_ = ec ? 0 : size;
    }
    std::string text() const {
        std::ifstream in(logPath(), std::ios::binary);
        std::string all{std::istreambuf_iterator<char>(in), {}};
        return all.size() > from_ ? all.substr(from_) : std::string();
    }
    bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    size_t count(const std::string& piece) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1)) ++n;
        return n;
    }
    bool waitFor(const std::string& piece, Seconds limit = 10s) const {
        return eventually([&] { return has(piece); }, limit);
    }

  private:
    uintmax_t from_ = 0;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every file and link below root with its content (or link target), for before/after checks.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        auto rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_symlink())
            out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = slurp(e.path());
        else
            out[rel] = "<dir>";
    }
    return out;
}

// n reproducible capital letters, for contents that are easy to read in a failure message.
inline std::string letters(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>('A' + (x >> 16) % 26);
    }
    return s;
}

class Process {
  public:
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) all[k] = v;
        std::vector<std::string> envStrings;
        for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Process() {
        stop();
        ::close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output, or nullopt at its end or after the limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                // The last line may lack its line feed.
                if (buf_.empty()) return std::nullopt;
                return std::exchange(buf_, {});
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits for the exit without a signal; returns the exit status or -1.
    int wait() {
        if (pid_ <= 0) return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

    // Sends sig and waits up to limit for the exit; returns the exit status or -1.
    int stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        auto until = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buf_;
};

// Runs a command to its end; returns its exit status and standard output.
inline std::pair<int, std::string> run(std::vector<std::string> argv,
                                       std::map<std::string, std::string> env = {}) {
    Process p(std::move(argv), std::move(env));
    std::string out;
    while (auto l = p.line(std::chrono::seconds(600))) out += *l + "\n";
    return {p.wait(), out};
}

}  // namespace vantry::testing
