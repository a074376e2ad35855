#include "disk/Copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/Fail.h"
#include "base/Log.h"

namespace vantry::disk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = ".target";

std::string recordOf(const std::string& local) {
    return local + std::string(kRecord);
}

}  // namespace

Copies::Copies(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0700);
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path();
        if (path.ends_with(kRecord)) continue;
        if (!fs::exists(recordOf(path))) fs::remove(path, ec);
    }
    std::random_device seed;
    next_ = (static_cast<uint64_t>(seed()) << 20) ^ static_cast<uint64_t>(::getpid());
}

std::shared_ptr<Copy> Copies::make(const std::string& target) {
    std::string local;
    {
        std::lock_guard hold(lock_);
        std::ostringstream name;
        name << std::hex << ++next_;
        local = dir_ + "/" + name.str();
    }
    Fd fd(::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw Fail("local copy: " + std::string(std::strerror(errno)));
    return std::make_shared<Copy>(std::move(fd), local, target);
}

void Copies::recordUnsent(Copy& copy) {
    std::string target;
    {
        std::lock_guard hold(copy.lock);
        target = copy.target;
    }
    const std::string record = recordOf(copy.local());
    const std::string temporary = record + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << target;
        if (!out) return;
    }
    ::chmod(temporary.c_str(), 0600);
    std::error_code ec;
    fs::rename(temporary, record, ec);
}

void Copies::drop(Copy& copy) {
    std::error_code ec;
    fs::remove(copy.local(), ec);
    fs::remove(recordOf(copy.local()), ec);
}

std::vector<std::shared_ptr<Copy>> Copies::recorded() {
    std::vector<std::shared_ptr<Copy>> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string record = it->path();
        if (!record.ends_with(kRecord)) continue;
        const std::string local = record.substr(0, record.size() - kRecord.size());
        std::ifstream in(record);
        std::string target((std::istreambuf_iterator<char>(in)), {});
        Fd fd(::open(local.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd || target.empty() || target.front() != '/') {
            log("disk: an unsent copy's record is unreadable, left in " + dir_);
            continue;
        }
        struct stat st {};
        ::fstat(fd.get(), &st);
        auto copy = std::make_shared<Copy>(std::move(fd), local, target);
        copy->changes = 1;
        copy->unsent = true;
        copy->mtime = st.st_mtime;
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace vantry::disk
