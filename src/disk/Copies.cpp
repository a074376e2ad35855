/*
 * Keeps each file being written as a local file with a random hex name, and beside it a small text
 * record that lets a later run find it again. The constructor clears leftovers and seeds the
 * names, make() creates a copy, record() and unrecord() add and take away its record, and
 * recorded() turns the records back into Copy objects. A file without a record does not survive
 * the next construction on the same folder, so record() has to succeed for any copy that must
 * outlast the process.
 */
#include "disk/Copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/Log.h"
#include "disk/Dav.h"

namespace vantry::disk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = ".target";
constexpr std::string_view kKept = "kept";

// The record's path is the copy's own plus the suffix: "1a2f" has "1a2f.target". recorded() cuts
// the suffix off again to find the copy.
std::string recordOf(const std::string& local) {
    return local + std::string(kRecord);
}

// Makes a rename or unlink in dir durable, which syncing the file alone does not do. Returns 0 or
// the errno.
int syncFolder(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d || ::fsync(d.get()) != 0) return errno;
    return 0;
}

// write() may take only part of the text, so the loop goes on from what is done and repeats a call
// that a signal interrupted.
int writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

Fd Copy::open() const {
    Fd fd(::open(local_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throw DavError(errno, "local copy: " + std::string(std::strerror(errno)));
    return fd;
}

int64_t Copy::size() const {
    struct stat st {};
    return ::stat(local_.c_str(), &st) == 0 ? st.st_size : 0;
}

Copies::Copies(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0700);
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path();
        std::error_code gone;
        // A record's temporary that never took its place, and copies without a record.
        if (path.ends_with(std::string(kRecord) + ".new"))
            fs::remove(path, gone);
        else if (!path.ends_with(kRecord) && !fs::exists(recordOf(path)))
            fs::remove(path, gone);
    }
    // A random start makes it unlikely that new names meet those of copies left by an earlier run.
    std::random_device seed;
    next_ = (static_cast<uint64_t>(seed()) << 20) ^ static_cast<uint64_t>(::getpid());
}

std::shared_ptr<Copy> Copies::make(const std::string& target) {
    std::string local;
    {
        // Guards the counter alone; the file is created outside the lock.
        std::lock_guard hold(lock_);
        std::ostringstream name;
        name << std::hex << ++next_;
        local = dir_ + "/" + name.str();
    }
    // O_EXCL turns a name already taken into an error, so an existing copy is never reused or
    // emptied.
    Fd fd(::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throw DavError(errno, "local copy: " + std::string(std::strerror(errno)));
    return std::make_shared<Copy>(local, target);
}

int Copies::record(Copy& copy, const std::string& top, bool kept) {
    // Held to the end, so two callers cannot share the temporary file. copy.lock is taken inside
    // it and only briefly, never across the syncs.
    std::lock_guard one(copy.recordLock);
    std::string target;
    {
        std::lock_guard hold(copy.lock);
        target = copy.target;
    }
    const std::string record = recordOf(copy.local());
    const std::string temporary = record + ".new";
    int err = 0;
    {
        // The bytes first: a record must never name a copy shorter than what was written.
        Fd bytes(::open(copy.local().c_str(), O_RDONLY | O_CLOEXEC));
        if (!bytes || ::fsync(bytes.get()) != 0) err = errno;
    }
    if (!err) {
        Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // One value a line: target, top, then "kept" only for a kept copy.
        std::string text = target + "\n" + top + "\n" + (kept ? std::string(kKept) + "\n" : "");
        if (!out)
            err = errno;
        else if ((err = writeWhole(out.get(), text)) == 0 && ::fsync(out.get()) != 0)
            err = errno;
    }
    // The rename replaces an earlier record in one step, so a reader finds the old text or the
    // new, never a mixture.
    if (!err && ::rename(temporary.c_str(), record.c_str()) != 0) err = errno;
    if (!err) err = syncFolder(dir_);
    if (err) {
        ::unlink(temporary.c_str());
        log("disk: the record of “" + target + "” could not be written in " + dir_ + ": " +
            std::strerror(err));
        return err;
    }
    std::lock_guard hold(copy.lock);
    copy.recorded = true;
    return 0;
}

void Copies::unrecord(Copy& copy) {
    std::lock_guard one(copy.recordLock);
    {
        std::lock_guard hold(copy.lock);
        // Without a record there is nothing to unlink or sync.
        if (!copy.recorded) return;
        copy.recorded = false;
    }
    if (::unlink(recordOf(copy.local()).c_str()) == 0) syncFolder(dir_);
}

void Copies::drop(Copy& copy) {
    // In this order a stop between the two steps leaves a file without a record, which the next
    // constructor removes; the reverse would leave a record naming nothing.
    unrecord(copy);
    ::unlink(copy.local().c_str());
}

std::vector<Copies::Recorded> Copies::recorded() {
    std::vector<Recorded> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string record = it->path();
        if (!record.ends_with(kRecord)) continue;
        const std::string local = record.substr(0, record.size() - kRecord.size());
        std::ifstream in(record);
        std::string target, top, kind;
        std::getline(in, target);
        std::getline(in, top);
        // With no third line kind stays empty, and the copy counts as not kept.
        std::getline(in, kind);
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0 || target.empty() || target.front() != '/') {
            log("disk: an unsent copy's record is unreadable, left in " + dir_);
            continue;
        }
        auto copy = std::make_shared<Copy>(local, target);
        // With sentAt at 0, one change makes dirty() true, so the copy counts as not yet on the
        // phone.
        copy->changes = 1;
        copy->unsent = true;
        copy->recorded = true;
        copy->mtime = st.st_mtime;
        copy->bytes = st.st_size;
        out.push_back({std::move(copy), top, kind == kKept});
    }
    return out;
}

}  // namespace vantry::disk
