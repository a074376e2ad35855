#include "Sandbox.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "Check.h"

namespace fs = std::filesystem;

namespace vantry::fuzzing {

namespace {

constexpr std::string_view kPartId = "0123456789abcdef0123456789abcdef";

void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string randomHex(size_t n) {
    std::random_device rd;
    std::string out;
    while (out.size() < n) out += "0123456789abcdef"[rd() % 16];
    return out;
}

bool has(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

Sandbox::Sandbox() {
    // Memory-backed when there is one: every input rebuilds a little tree. A base that will
    // not hold the tree (full, read-only) gives way to the next.
    std::error_code ec;
    std::vector<fs::path> bases;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        bases.emplace_back("/dev/shm");
    if (fs::path tmp = fs::temp_directory_path(ec); !ec) bases.push_back(tmp);
    for (const auto& base : bases) {
        try {
            make(base);
            break;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sandbox: cannot make the fixture in %s: %s\n", base.c_str(),
                         e.what());
            if (!root_.empty()) fs::remove_all(root_, ec);
            root_.clear();
        }
    }
    if (root_.empty()) {
        std::fprintf(stderr, "sandbox: no folder to make the fixture in\n");
        std::exit(1);
    }
    // Without inotify (a user's instances or watches used up elsewhere) every input gets the
    // full comparison: slower, the same checks.
    notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    try {
        if (!notify_) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
        watch(root_, docs_, true);
        watch(docs_, {}, false);
    } catch (const std::exception& e) {
        stopWatching(e);
    }
}

void Sandbox::make(const fs::path& base) {
    std::error_code ec;
    // A finding aborts the process before it can clean up: clear what dead ones left.
    const std::string prefix = "vantry-fuzz-";
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
    std::string pattern = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    root_ = pattern;
    docs_ = root_ / "phone" / "Documents";
    secret_ = "SECRET-" + randomHex(32);
    names_ = {"vault-outside-secret.txt", "vault-outside-dir", "vault-outside-inner.txt",
              "vault-library-prefs.plist", "vault-container-note.txt"};

    fs::create_directories(root_ / "outside" / "vault-outside-dir");
    spit(root_ / "outside" / "vault-outside-secret.txt", secret_ + "\n");
    spit(root_ / "outside" / "vault-outside-dir" / "vault-outside-inner.txt", secret_);
    fs::create_directories(root_ / "phone" / "Library");
    spit(root_ / "phone" / "Library" / "vault-library-prefs.plist", "<plist>" + secret_);
    spit(root_ / "phone" / "vault-container-note.txt", secret_);
    // A file named by the secret in every outside folder: a listing of one leaks it too,
    // whatever names the input (or a seed) spelled out.
    for (const char* dir : {"outside", "outside/vault-outside-dir", "phone", "phone/Library"})
        spit(root_ / dir / (secret_ + ".txt"), "");
    fs::create_directories(docs_);
    makeDocuments();
    outside_ = stamp(root_, docs_);
    documents_ = stamp(docs_);
}

void Sandbox::watch(const fs::path& dir, const fs::path& skip, bool outside) {
    constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_DONT_FOLLOW | IN_ONLYDIR;
    // Documents itself is watched as Documents; its parent still reports it as an entry.
    if (dir == skip || !notify_) return;
    int wd = ::inotify_add_watch(notify_.get(), dir.c_str(), kChanges);
    if (wd < 0)
        throw std::runtime_error("cannot watch " + dir.string() + ": " + std::strerror(errno));
    if (outside) outsideWatches_.insert(wd);
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_directory() && !entry.is_symlink()) watch(entry.path(), skip, outside);
}

void Sandbox::stopWatching(const std::exception& why) {
    std::fprintf(stderr, "sandbox: %s; comparing in full after every input\n", why.what());
    notify_.reset();
}

void Sandbox::touched(bool& outside, bool& documents) {
    if (!notify_) {
        outside = documents = true;
        return;
    }
    alignas(inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = ::read(notify_.get(), buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                outside = documents = true;
            } else if (!(e->mask & IN_IGNORED)) {
                (outsideWatches_.count(e->wd) ? outside : documents) = true;
            }
        }
    }
}

Sandbox::~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Sandbox::makeDocuments() {
    spit(docs_ / "a.txt", "hello world\n");
    spit(docs_ / "empty.bin", "");
    fs::create_directories(docs_ / "notes" / "deep");
    spit(docs_ / "notes" / "b.txt", "bee");
    spit(docs_ / "notes" / "deep" / "c 1.txt", "sea");
    // Links a peer may try to pass through or open.
    fs::create_symlink(root_ / "outside" / "vault-outside-secret.txt", docs_ / "out-abs");
    fs::create_symlink("../../outside", docs_ / "out-dir");
    fs::create_symlink("..", docs_ / "notes" / "up");  // back to Documents: a loop
    // Hidden upload files: one in progress, one abandoned long ago (swept when seen).
    spit(docs_ / (".quillbox-part-" + std::string(kPartId)), "partial");
    fs::path stale = docs_ / "notes" / (".quillbox-up-" + std::string(kPartId));
    spit(stale, "stale");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
}

// One line per entry below dir, skipping what lies below skip: its path, mode and, for a file or
// a link, size, inode, change and modification times (any write moves them) and a link's
// target. A folder shows only its mode; its entries show what changed in it.
std::string Sandbox::stamp(const fs::path& dir, const fs::path& skip) const {
    std::string out;
    const size_t prefix = root_.native().size();
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        out += p.native().substr(prefix);
        out += ' ' + std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode)) {
            for (int64_t v : {int64_t(st.st_size), int64_t(st.st_ino), int64_t(st.st_mtim.tv_sec),
                              int64_t(st.st_mtim.tv_nsec), int64_t(st.st_ctim.tv_sec),
                              int64_t(st.st_ctim.tv_nsec)}) {
                out += ' ' + std::to_string(v);
            }
        }
        if (S_ISLNK(st.st_mode)) out += " -> " + fs::read_symlink(p).string();
        out += '\n';
        if (p == skip) it.disable_recursion_pending();
    }
    return out;
}

void Sandbox::check(std::string_view input, std::string_view answer) {
    bool outside = false, documents = false;
    touched(outside, documents);
    // Now and then the whole comparison regardless, in case a change could pass unseen.
    if (++checks_ % 4096 == 0) outside = documents = true;
    if (outside) {
        std::string now = stamp(root_, docs_);
        if (now != outside_)
            std::fprintf(stderr, "outside Documents, was:\n%s\nnow:\n%s", outside_.c_str(),
                         now.c_str());
        FUZZ_CHECK(now == outside_);
    }
    FUZZ_CHECK(!has(answer, secret_) || has(input, secret_));
    for (const auto& name : names_) FUZZ_CHECK(!has(answer, name) || has(input, name));

    if (documents && stamp(docs_) != documents_) {
        for (const auto& entry : fs::directory_iterator(docs_)) fs::remove_all(entry.path());
        makeDocuments();
        documents_ = stamp(docs_);
        try {
            watch(docs_, {}, false);
        } catch (const std::exception& e) {
            stopWatching(e);
        }
        bool ignored = false;
        touched(ignored, ignored);  // our own
    }
}

}  // namespace vantry::fuzzing
