#include "controller/Mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/Log.h"
#include "base/Startup.h"

extern char** environ;

namespace vantry {
namespace {

constexpr std::string_view kUrlVariable = "RCLONE_WEBDAV_URL";

// Runs a tool found on PATH with the null device on its standard streams and waits for it.
// extraEnv replaces variables of the same name. nullopt when it cannot be started.
std::optional<int> runTool(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        bool replaced = false;
        for (const auto& [name, value] : extraEnv)
            replaced |= kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=';
        if (!replaced) env.emplace_back(kv);
    }
    for (const auto& [name, value] : extraEnv) env.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// Undoes the kernel's octal escapes in a mountinfo path field (space, tab, newline, backslash).
std::string unescapeMountPath(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
                out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                         (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The rclone processes serving a mount of dir: our user's, with mount's argument vector.
std::vector<pid_t> mountProcesses(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<pid_t> pids;
    const auto args = mountArgs(dir);
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::vector<std::string> argv;
        for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
        if (argv.size() < 4 || fs::path(argv[0]).filename() != args[0] || argv[1] != args[1] ||
            argv[2] != args[2] || argv[3] != dir)
            continue;
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

}  // namespace

std::string mountUrl(uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path + "/";
}

std::vector<std::string> mountArgs(const std::string& dir) {
    return {"rclone", "mount", ":webdav:", dir,
            // The URL comes from the environment; no user configuration takes part.
            "--config", "/dev/null", "--devname", "Vantry",
            // Programs that write in place (read-write opens, writes at an offset, truncate)
            // need a local copy of the file being written; reads stay direct.
            "--vfs-cache-mode", "writes",
            // Upload as soon as the file is closed, as a desktop WebDAV volume does, so a
            // forced unmount soon after loses as little as possible.
            "--vfs-write-back", "0s",
            // Hand over to the background once mounted; its exit status is the mount's.
            "--daemon", "--daemon-wait", "15s"};
}

int mount(uint16_t port, const std::string& path) {
    return mount(port, path, mountDir());
}

int mount(uint16_t port, const std::string& path, const std::string& dir) {
    auto status = runTool(mountArgs(dir), {{std::string(kUrlVariable), mountUrl(port, path)}});
    if (!status) return -1;
    log("rclone mount: " + std::to_string(*status));
    return *status;
}

bool isMounted(const std::string& path, const std::string& mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
            if (i == 4 && unescapeMountPath(field) == path) return true;
        }
    }
    return false;
}

bool readable(const std::string& path, Seconds timeout) {
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        std::optional<bool> listed;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
        std::thread([outcome, path] {
            std::error_code ec;
            std::filesystem::directory_iterator it(path, ec);
            for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            }
            std::lock_guard hold(outcome->lock);
            outcome->listed = !ec;
            outcome->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock hold(outcome->lock);
    outcome->done.wait_for(hold, timeout, [&] { return outcome->listed.has_value(); });
    return outcome->listed.value_or(false);
}

void unmount(const std::string& path, bool force) {
    auto servers = force ? mountProcesses(path) : std::vector<pid_t>{};
    auto status = runTool({"fusermount3", force ? "-uz" : "-u", path});
    log("unmount " + std::string(force ? "force " : "") + path + ": " +
        std::to_string(status.value_or(-1)));
    // A detached mount's rclone goes on retrying the uploads it still holds against a relay
    // that is gone, for minutes, with the proof in its environment. The disk had to go, so
    // its uploads are cut (the relay's ledger names them): give it a moment, then end it.
    auto deadline = Clock::now() + kMountServerGrace;
    for (pid_t pid : servers) {
        while (::kill(pid, 0) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::kill(pid, SIGTERM) == 0)
            log("unmount: ended rclone (pid " + std::to_string(pid) +
                "), which held unsent uploads");
    }
}

std::string names(const std::vector<std::string>& list) {
    auto quoted = [](const std::string& name) { return "\u201c" + name + "\u201d"; };
    switch (list.size()) {
        case 0:
            return "";
        case 1:
            return quoted(list[0]);
        case 2:
            return quoted(list[0]) + " and " + quoted(list[1]);
        default:
            return quoted(list[0]) + ", " + quoted(list[1]) + " and " +
                   std::to_string(list.size() - 2) + " more";
    }
}

}  // namespace vantry
