#pragma once
// `vantry-cli run` as a child process, for the suites and benchmarks that run the program as a
// person does: its words on standard input, its status lines read from standard output, its
// disk mounted on the mount folder of a HOME of its own.
//
// Threads: a DiskRun belongs to the thread that made it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fd.h"
#include "sim_process.h"
#include "support.h"

namespace vantry::testing {

// One `vantry-cli run` in a HOME of its own against a simulated iPhone: standard input from
// a pipe (the words it takes), standard error into a file, TMPDIR a folder of its own. No
// session bus unless asked: the password stays in its memory and notifications go to its log.
class DiskRun {
    std::map<std::string, std::string> env(const SimProcess& sim) const {
        auto env = homeEnv(home_);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.muxPath;
        env["TMPDIR"] = spillDir();
        return env;
    }
    // Two runs of one HOME at once (the second one refused) each have a pipe of their own.
    static std::string inputFor(const std::string& home) {
        static std::atomic<int> runs{0};
        return home + ".in-" + std::to_string(runs++);
    }

  public:
    // Takes DBUS_SESSION_BUS_ADDRESS out of this process's environment, which the child
    // inherits, so that no keyring or notification service of the caller's is touched;
    // with sharedSession the child keeps the caller's session (a private keyring of the
    // test's own, where a password saved by an earlier run is found again).
    DiskRun(const SimProcess& sim, const std::string& home, bool sharedSession = false)
        : home_(home), in_(inputFor(home)), err_(in_ + ".err") {
        if (!sharedSession) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::filesystem::create_directories(spillDir());
        if (::mkfifo(in_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + in_);
        // Read and write, so that neither end waits for the other to open.
        writer_ = Fd(::open(in_.c_str(), O_RDWR | O_CLOEXEC));
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run <\"$1\" 2>\"$2\"",
                                     buildDir() + "/src/cli/vantry-cli", in_, err_},
            env(sim));
    }
    ~DiskRun() {
        process_.reset();
        ::unlink(in_.c_str());
    }
    DiskRun(const DiskRun&) = delete;
    DiskRun& operator=(const DiskRun&) = delete;

    pid_t pid() const { return process_->pid(); }
    void say(const std::string& word) {
        std::string line = word + "\n";
        if (::write(writer_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to vantry-cli run");
    }
    // Reads status lines until one equals text; false when the output ends or limit passes.
    bool waitFor(std::string_view text, Seconds limit = 60s) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            auto l = process_->line(std::max(left, std::chrono::milliseconds(1)));
            if (!l) return false;
            lines.push_back(*l);
            if (*l == text) return true;
        }
        return false;
    }
    // Sends sig (0: none) and waits for the exit; the exit status or -1.
    int exit(int sig, Seconds limit = 30s) {
        return process_->stop(sig, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    std::string errors() const { return slurp(err_); }
    std::string log() const { return slurp(logIn(home_)); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    const std::string& home() const { return home_; }
    std::string spillDir() const { return home_ + "/tmp"; }
    std::string stateDir() const { return stateIn(home_); }
    // The disk's mount folder, mounted for the run's life.
    std::string mountDir() const { return mountIn(home_); }
    // The app folder of the phone named phone on the disk: "<mount>/<phone's name>/Files".
    std::string filesOf(std::string_view phone) const {
        return mountDir() + "/" + std::string(phone) + "/Files";
    }
    // The app folder of the phone whose folder is on the disk, whatever its name: kSimName, as
    // the simulator's lockdownd says, once seen on the cable; "iPhone" over Wi-Fi alone for a
    // phone never seen on the cable. With no phone's folder there, the cable's name.
    std::string filesDir() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(mountDir(), ec))
            return (e.path() / "Files").string();
        return filesOf(kSimName);
    }
    // Every file kept in the folder of copies the phone did not take yet, for any phone.
    std::vector<std::string> keptCopies() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(stateDir() + "/Unsent", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) out.push_back(it->path().string());
        return out;
    }

    std::vector<std::string> lines;  // every status line read so far

  private:
    std::string home_;
    std::string in_;
    std::string err_;
    Fd writer_;
    std::unique_ptr<Process> process_;
};

}  // namespace vantry::testing
