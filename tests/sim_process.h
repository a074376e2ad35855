#pragma once
// For suites that run the programs as child processes: where the build is, the simulated
// iPhone as a process of its own, and the processes still running with a path.

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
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

// Waits for a simulator just started to make its usbmuxd and admin sockets. It makes its keys
// first: about a second on an idle machine, many more under a full test run.
inline void awaitSim(const std::string& muxPath, const std::string& adminPath) {
    if (!eventually(
            [&] {
                return std::filesystem::exists(adminPath) && std::filesystem::exists(muxPath);
            },
            60s))
        throw std::runtime_error("simulator did not start");
}

// vantry-phone-sim as a child: its usbmuxd socket, its admin socket and the app's folder,
// seeded with Documents/hello.txt. No password given: it makes its own and pairs.
class SimProcess {
  public:
    TempDir tmp;
    std::string muxPath = tmp / "usbmuxd";
    std::string adminPath = tmp / "admin";
    std::string docs = tmp / "phone/Documents";
    std::unique_ptr<Process> process;

    explicit SimProcess(const std::string& what) : tmp(what) {
        std::filesystem::create_directories(docs);
        spit(docs + "/hello.txt", "hello from the phone\n");
        process = std::make_unique<Process>(
            std::vector<std::string>{buildDir() + "/tools/phone-sim/vantry-phone-sim", "--usbmuxd",
                                     muxPath, "--folder", tmp / "phone", "--admin", adminPath});
        awaitSim(muxPath, adminPath);
    }

    std::string admin(const std::string& command) { return simAdmin(adminPath, command); }
};

}  // namespace vantry::testing
