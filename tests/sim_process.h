#pragma once
// For suites that run the programs as child processes: where the build is, the simulated
// iPhone as a process of its own, and the processes still running with a path.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "controller/Mount.h"
#include "sim_admin.h"
#include "support.h"

namespace vantry::testing {

inline std::string buildDir() {
    const char* b = std::getenv("VANTRY_BUILD_DIR");
    return b ? b : "build";
}

// Pids of the processes whose command line holds text.
inline std::vector<pid_t> processesWith(const std::string& text) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        for (auto& ch : cmdline)
            if (ch == '\0') ch = ' ';
        if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// After a scenario whose homes are the folders of dir: nothing may stay mounted on their mount
// folders and no process may run with dir in its command line, whatever the test left.
// Reports and cleans up what it finds.
inline void expectNothingLeft(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string mount = mountIn(entry.path());
        if (isMounted(mount)) {
            ADD_FAILURE() << mount << " still mounted";
            run({"fusermount3", "-uz", mount});
        }
    }
    auto left = processesWith(dir.string());
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// A link model the simulator can put on its cable or its Wi-Fi: a delay line with this round
// trip and one byte rate shared by every connection on the path.
struct SimLink {
    double rttMs = 0;
    double mbPerS = 0;
    // "RTT_MS,MB_PER_S", as --link-cable and --link-wifi take it.
    std::string arg() const {
        std::ostringstream out;
        out << rttMs << "," << mbPerS;
        return out.str();
    }
    // "RTT_MS MB_PER_S", as the admin command "link cable|wifi" takes it.
    std::string words() const {
        std::ostringstream out;
        out << rttMs << " " << mbPerS;
        return out.str();
    }
};
// The links the suites and benchmarks model: a USB 2 and a USB 3 cable, and a home Wi-Fi.
inline constexpr SimLink kUsb2{1, 35};
inline constexpr SimLink kUsb3{0.5, 300};
inline constexpr SimLink kHomeWifi{8, 12};

// The name the simulator's lockdownd gives the phone unless told otherwise: the name of the
// phone's folder on the disk.
inline constexpr std::string_view kSimName = "Simulated iPhone";

// How to start vantry-phone-sim. Whatever is left unset is the simulator's own default.
struct SimOptions {
    std::string what = "sim";  // names its temporary folder
    // The app's container (Documents in it); empty: "phone" in the temporary folder.
    std::string folder;
    std::string serial;
    // Written as the password file's first line; nullopt: it makes its own and pairs.
    std::optional<std::string> password;
    std::string name;
    std::optional<SimLink> cable, wifi;  // link models on from the start
    bool hello = true;                   // seeds Documents/hello.txt
    std::vector<std::string> prefix;     // words in front of its command (strace, valgrind)
    std::vector<std::string> extra;      // more arguments
    std::map<std::string, std::string> env;
};

// vantry-phone-sim as a child: its usbmuxd socket and admin socket in a temporary folder of
// its own, and the app's folder. Returns once every service is up (its start-up lines are
// out); throws when it does not start.
class SimProcess {
  public:
    TempDir tmp;
    std::string muxPath = tmp / "usbmuxd";
    std::string adminPath = tmp / "admin";
    std::string passwordFile;  // empty without a password given
    std::string folder;
    std::string docs;
    std::vector<std::string> started;  // its start-up lines, as a person starting it sees them
    std::unique_ptr<Process> process;

    explicit SimProcess(const SimOptions& o = {})
        : tmp(o.what),
          folder(o.folder.empty() ? tmp / "phone" : o.folder),
          docs(folder + "/Documents") {
        std::filesystem::create_directories(docs);
        if (o.hello) spit(docs + "/hello.txt", "hello from the phone\n");
        std::vector<std::string> argv;
        // Found on PATH, as a shell would.
        if (!o.prefix.empty()) argv.push_back("/usr/bin/env");
        argv.insert(argv.end(), o.prefix.begin(), o.prefix.end());
        for (const auto& word :
             {buildDir() + "/tools/phone-sim/vantry-phone-sim", std::string("--usbmuxd"), muxPath,
              std::string("--folder"), folder, std::string("--admin"), adminPath})
            argv.push_back(word);
        auto add = [&](const char* flag, const std::string& value) {
            argv.push_back(flag);
            argv.push_back(value);
        };
        if (o.password) {
            passwordFile = tmp / "password";
            spit(passwordFile, *o.password + "\n");
            std::filesystem::permissions(passwordFile, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
            add("--password-file", passwordFile);
        }
        if (!o.serial.empty()) add("--serial", o.serial);
        if (!o.name.empty()) add("--name", o.name);
        if (o.cable) add("--link-cable", o.cable->arg());
        if (o.wifi) add("--link-wifi", o.wifi->arg());
        argv.insert(argv.end(), o.extra.begin(), o.extra.end());
        process = std::make_unique<Process>(argv, o.env);
        awaitStart();
    }
    explicit SimProcess(const std::string& what) : SimProcess(named(what)) {}

    pid_t pid() const { return process->pid(); }
    std::string admin(const std::string& command) { return simAdmin(adminPath, command); }

  private:
    static SimOptions named(const std::string& what) {
        SimOptions o;
        o.what = what;
        return o;
    }
    // It makes its keys first: about a second on an idle machine, many more under a full test
    // run. Its admin socket's line comes last.
    void awaitStart() {
        const auto until = Clock::now() + 60s;
        while (started.empty() || !started.back().starts_with("admin: ")) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            auto line = process->line(std::max(left, std::chrono::milliseconds(1)));
            if (!line)
                throw std::runtime_error("simulator did not start (exit status " +
                                         std::to_string(process->stop(SIGKILL, 1s)) + ")");
            started.push_back(*line);
        }
    }
};

// The `key=value` field of the simulator's status line as a number; nullopt when absent.
inline std::optional<uint64_t> statusField(const std::string& status, const std::string& key) {
    auto at = status.find(key + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

}  // namespace vantry::testing
