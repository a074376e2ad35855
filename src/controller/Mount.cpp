#include "controller/Mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "base/Fd.h"

extern char** environ;

namespace vantry {
namespace {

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

// What one listing found: its error, and whether it met any entry.
struct Listing {
    std::error_code error;
    bool any = false;
};

// A listing's outcome as the child's exit status: kListedEmpty, kListedAny, or
// kListFailed + errno.
constexpr int kListedEmpty = 0;
constexpr int kListedAny = 1;
constexpr int kListFailed = 10;

// Lists path in a child process, never on a thread of ours: our own disk is served by this
// process, and a thread of ours waiting on it when the process ends would keep the process
// from ever ending (the kernel waits for the answer without end). A hung mount costs the
// caller timeout at most; the child is killed and reaped whenever the mount lets it go.
// nullopt when it did not end within timeout. Stops at the first entry when firstOnly.
std::optional<Listing> listWithin(const std::string& path, Seconds timeout, bool firstOnly) {
    const char* dir = path.c_str();
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // Plain system calls only: the parent has other threads, which may hold locks. The
        // descriptors go first: a copy of the disk's own device here would keep the disk
        // alive for a child waiting on it, and a copy of the standard streams keeps whoever
        // reads them waiting for the child.
        ::syscall(SYS_close_range, 0u, ~0u, 0u);
        int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) ::_exit(kListFailed + errno);
        alignas(8) char entries[4096];
        bool any = false;
        long n = 0;
        while (!(any && firstOnly) &&
               (n = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
            // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            for (long at = 0; at < n;) {
                unsigned short length;
                std::memcpy(&length, entries + at + 16, sizeof length);
                const char* name = entries + at + 19;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) any = true;
                at += length;
            }
        }
        ::_exit(n < 0 ? kListFailed + errno : any ? kListedAny : kListedEmpty);
    }
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd p{exited.get(), POLLIN, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    int ready = exited ? ::poll(&p, 1, ms) : 0;
    while (ready < 0 && errno == EINTR) ready = ::poll(&p, 1, ms);
    if (ready != 1) {
        ::kill(pid, SIGKILL);
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return Listing{std::make_error_code(std::errc::io_error), false};
    const int code = WEXITSTATUS(status);
    if (code >= kListFailed) return Listing{{code - kListFailed, std::generic_category()}, false};
    return Listing{{}, code == kListedAny};
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string mountFolderFor(const std::optional<std::string>& setting, const std::string& home) {
    auto expand = [&](const std::string& path) {
        return path.starts_with("~/") ? home + path.substr(1) : path;
    };
    if (setting && (setting->starts_with("/") || setting->starts_with("~/")))
        return withoutTrailingSlash(expand(*setting));
    if (setting)
        log("settings: mountFolder \"" + *setting + "\" is not an absolute path; using " +
            kDefaultMountFolder);
    return withoutTrailingSlash(expand(kDefaultMountFolder));
}

std::string chosenMountFolder() {
    return mountFolderFor(Settings::shared().text(kMountFolder), homeDir());
}

std::string shownFolder(const std::string& path, const std::string& home) {
    const std::string prefix = withoutTrailingSlash(home) + "/";
    if (prefix.size() > 1 && path.starts_with(prefix)) return "~/" + path.substr(prefix.size());
    return path;
}

FolderContents folderContents(const std::string& path, Seconds timeout) {
    auto listing = listWithin(path, timeout, true);
    if (!listing) return FolderContents::unknown;
    if (listing->any) return FolderContents::holdsFiles;
    const auto error = listing->error;
    if (!error || error == std::errc::no_such_file_or_directory ||
        error == std::error_code(ENOTCONN, std::generic_category()))
        return FolderContents::empty;
    return FolderContents::unknown;
}

std::string copiesFolder(const std::string& root, const std::string& serial) {
    const std::string base = root.empty() ? stateDir() + "/Unsent" : root;
    // A serial is a plain name; anything else would lead out of the folder.
    const bool plain =
        !serial.empty() && serial != "." && serial != ".." && serial.find('/') == std::string::npos;
    return base + "/" + (plain ? serial : "phone");
}

void forgetCopies(const std::string& root, const std::string& serial) {
    std::error_code ec;
    std::filesystem::remove_all(copiesFolder(root, serial), ec);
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
    auto listing = listWithin(path, timeout, false);
    return listing && !listing->error;
}

void unmount(const std::string& path, bool force) {
    auto status = runTool({"fusermount3", force ? "-uz" : "-u", path});
    log("unmount " + std::string(force ? "force " : "") + path + ": " +
        std::to_string(status.value_or(-1)));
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

namespace vantry::texts {

std::string sendingLine(const disk::Outgoing& outgoing) {
    const int n = outgoing.files;
    std::string line =
        "Sending " + std::to_string(n) + (n == 1 ? " file" : " files") + " to the iPhone…";
    if (outgoing.bytes >= 1'000'000) {
        char left[32];
        std::snprintf(left, sizeof left, " %.1f MB left", outgoing.bytes / 1e6);
        line += left;
    }
    return line;
}

std::string unsentBody(const std::string& path, const std::string& local) {
    return "“" + path.substr(path.rfind('/') + 1) + "” is kept on this computer in " + local +
           " and Vantry sends it again when the iPhone's disk is back.";
}

std::string keptBody(const std::string& path, const std::string& local, const std::string& why) {
    return "“" + path.substr(path.rfind('/') + 1) + "” is kept on this computer in " + local +
           " and is not sent: " + why + ".";
}

std::string unsentSentence(const std::vector<std::string>& paths) {
    std::vector<std::string> shown;
    for (const auto& p : paths) shown.push_back(p.substr(p.rfind('/') + 1));
    const bool one = shown.size() == 1;
    return " " + names(shown) + (one ? " isn't" : " aren't") + " on the iPhone yet: Vantry keeps " +
           (one ? "it" : "them") + " and sends " + (one ? "it" : "them") +
           " when the disk is back.";
}

}  // namespace vantry::texts
