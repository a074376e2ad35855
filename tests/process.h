#pragma once
// Child processes for end-to-end tests: started with arguments and extra environment, their
// standard output read line by line, stopped (SIGTERM, then SIGKILL) when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vantry::testing {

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
