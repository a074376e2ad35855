#include "Sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
    std::string pattern = (fs::temp_directory_path() / "vantry-fuzz-XXXXXX").string();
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
    fs::create_directories(docs_);
    makeDocuments();
    outside_ = outside();
    stamp_ = documentsStamp();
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

Sandbox::Tree Sandbox::outside() const {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        Entry e;
        e.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            e.size = st.st_size;
            e.bytes = slurp(p);
        } else if (S_ISLNK(st.st_mode)) {
            e.bytes = fs::read_symlink(p).string();
        }
        tree.emplace(fs::relative(p, root_).string(), std::move(e));
        if (p == docs_) it.disable_recursion_pending();
    }
    return tree;
}

std::string Sandbox::documentsStamp() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(docs_)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        out += entry.path().native();
        for (int64_t v : {int64_t(st.st_mode), int64_t(st.st_size), int64_t(st.st_ino),
                          int64_t(st.st_mtim.tv_nsec), int64_t(st.st_mtim.tv_sec),
                          int64_t(st.st_ctim.tv_nsec), int64_t(st.st_ctim.tv_sec)}) {
            out += ' ';
            out += std::to_string(v);
        }
        out += '\n';
    }
    return out;
}

void Sandbox::check(std::string_view input, std::string_view answer) {
    Tree now = outside();
    if (now != outside_) {
        for (const auto& [name, e] : now)
            if (!outside_.contains(name) || outside_.at(name) != e)
                std::fprintf(stderr, "changed or new outside Documents: %s\n", name.c_str());
        for (const auto& [name, e] : outside_)
            if (!now.contains(name)) std::fprintf(stderr, "gone: %s\n", name.c_str());
    }
    FUZZ_CHECK(now == outside_);
    FUZZ_CHECK(!has(answer, secret_) || has(input, secret_));
    for (const auto& name : names_) FUZZ_CHECK(!has(answer, name) || has(input, name));

    std::string stamp = documentsStamp();
    if (stamp != stamp_) {
        fs::remove_all(docs_);
        fs::create_directory(docs_);
        makeDocuments();
        stamp_ = documentsStamp();
    }
}

}  // namespace vantry::fuzzing
