// Our file system mounted for real over a closed disk serving a folder (the phone's folder,
// checked directly): what programs do on the mount must land on the phone exactly as it lands
// in a local folder, and what the phone refuses must reach the program as an error. Root
// only (FUSE).

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "controller/Mount.h"
#include "disk/Disk.h"
#include "base/Fd.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;

namespace {

const TempDir& gHome = testHome();

// Every regular file below root with its contents, and every folder (as "name/").
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = slurp(it->path());
    }
    return out;
}

// The tree as names with sizes and a digest of the contents, readable in a failure.
std::string listing(const std::map<std::string, std::string>& t) {
    std::string out;
    for (const auto& [name, bytes] : t)
        out += name + " " + std::to_string(bytes.size()) + " " +
               std::to_string(std::hash<std::string>{}(bytes) % 100000) + "\n";
    return out;
}

int shell(const std::string& command, const fs::path& dir) {
    std::string line = "cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DiskE2E : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path box = tmp.path() / "box";
    fs::path phone = box / "Documents";
    fs::path top = tmp.path() / "mnt";  // the mount
    fs::path mnt;                        // the phone's files in it
    fs::path copies = tmp.path() / "copies";
    std::shared_ptr<FolderKnobs> knobs = std::make_shared<FolderKnobs>();
    std::shared_ptr<ClosedDisk> server;
    uint16_t port = 0;
    std::unique_ptr<disk::Disk> disk;
    std::vector<std::pair<std::string, std::string>> unsent;
    std::mutex unsentLock;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts need root here";
        fs::create_directories(phone);
        fs::create_directories(top);
        serve(true);
    }
    void TearDown() override {
        disk.reset();
        if (isMounted(top.string())) unmount(top.string(), true);
        if (server) server->stop();
    }
    uint16_t serve(bool writes) {
        if (server) server->stop();
        server = ClosedDisk::create({FolderAFC::factory(box.string(), knobs), "/disk", {}, writes});
        auto listening = server->listen();
        EXPECT_TRUE(listening);
        port = listening.value_or(0);
        return port;
    }
    static constexpr const char* kSerial = "00008110-0000DISKE2E0001";
    disk::DiskOptions options() {
        disk::DiskOptions o;
        o.serial = kSerial;
        o.phoneName = "Test Phone";
        o.top = "/";
        o.port = port;
        o.base = "/disk";
        o.copies = copies.string();
        o.onUnsent = [this](const std::string& path, const std::string& local) {
            std::lock_guard hold(unsentLock);
            unsent.emplace_back(path, local);
        };
        return o;
    }
    void mount() {
        if (!disk) disk = disk::Disk::mount(top.string());
        mnt = disk->attach(options());
        ASSERT_TRUE(readable(mnt.string(), 10s));
    }
    // Writes a file through the mount and returns close's errno (0 when it succeeded).
    int writeAndClose(const std::string& name, const std::string& bytes) {
        Fd fd(::open((mnt / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return errno;
        if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return errno;
        return ::close(fd.release()) == 0 ? 0 : errno;
    }
};

// Each row runs in a fresh local folder and on the mount, both seeded alike; afterwards the
// phone's folder must hold exactly what the local folder holds.
TEST_F(DiskE2E, ProgramsLeaveOnThePhoneWhatTheyLeaveLocally) {
    mount();
    struct Row {
        const char* what;
        const char* command;
    };
    const Row rows[] = {
        {"shell > over a long file", "seq 1 100000 > long.txt && echo short > long.txt"},
        {"append", "echo one > log.txt && echo two >> log.txt && printf three >> log.txt"},
        {"in-place write", "seq 1 5000 > in.txt && printf XYZ | dd of=in.txt bs=1 seek=100 "
                           "conv=notrunc"},
        {"save by temporary file and rename",
         "echo old > doc.txt && echo new > doc.txt~tmp && mv doc.txt~tmp doc.txt"},
        {"truncate shrink and grow",
         "seq 1 1000 > t.txt && truncate -s 100 t.txt && truncate -s 300 t.txt"},
        {"gio save", "echo saved by gio | gio save gio.txt"},
        {"tar -x", "mkdir -p src/a/b && seq 1 300 > src/a/b/f && echo x > src/a/g && "
                   "tar -cf /tmp/vantry-disk-test.tar src && rm -r src && "
                   "tar -xf /tmp/vantry-disk-test.tar"},
        {"rsync -a", "mkdir -p /tmp/vantry-rs && seq 1 2000 > /tmp/vantry-rs/r1 && "
                     "echo r2 > /tmp/vantry-rs/r2 && rsync -a /tmp/vantry-rs/ rs/ && "
                     "echo changed >> /tmp/vantry-rs/r1 && rsync -a /tmp/vantry-rs/ rs/"},
        {"rsync -a --inplace", "mkdir -p /tmp/vantry-rs && seq 1 2000 > /tmp/vantry-rs/r1 && "
                               "rsync -a --inplace /tmp/vantry-rs/ ri/ && echo more >> "
                               "/tmp/vantry-rs/r1 && rsync -a --inplace /tmp/vantry-rs/ ri/"},
        {"cp -a", "mkdir -p /tmp/vantry-cp/d && echo c > /tmp/vantry-cp/d/c && cp -a "
                  "/tmp/vantry-cp ca"},
        {"mmap writes",
         "python3 -c \"import mmap,os\nf=open('m.bin','wb');f.write(b'.'*8192);f.close()\n"
         "f=open('m.bin','r+b');m=mmap.mmap(f.fileno(),0);m[10:15]=b'HELLO';m[8000:8003]="
         "b'END';m.flush();m.close();f.close()\""},
        {"two processes writing",
         "(seq 1 20000 > p1.txt &) ; seq 20001 40000 > p2.txt; wait; sleep 0.2"},
        {"mkdir and rmdir", "mkdir -p e/f && rmdir e/f && mkdir g && ! rmdir e/.. 2>/dev/null; "
                            "mkdir -p h/i && ! rmdir h"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir localRoot("local");
        for (const auto& f : fs::directory_iterator(mnt)) fs::remove_all(f.path());
        ASSERT_EQ(shell(row.command, localRoot.path()), 0);
        ASSERT_EQ(shell(row.command, mnt), 0);
        EXPECT_EQ(listing(tree(phone)), listing(tree(localRoot.path())));
        // What the mount shows is what the phone holds.
        EXPECT_EQ(listing(tree(mnt)), listing(tree(phone)));
    }
}

TEST_F(DiskE2E, ASqliteDatabaseStaysWhole) {
    mount();
    const std::string script =
        "sqlite3 db.sqlite 'create table t(k integer primary key, v text);' && "
        "for i in $(seq 1 60); do sqlite3 db.sqlite \"begin; insert into t(v) values "
        "(hex(randomblob(3000))); insert into t(v) values ('$i'); commit;\"; done && "
        "sqlite3 db.sqlite 'delete from t where k % 3 = 0; vacuum;'";
    ASSERT_EQ(shell(script, mnt), 0);
    std::string check = "sqlite3 '" + (phone / "db.sqlite").string() +
                        "' 'pragma integrity_check; select count(*) from t;' > '" +
                        (tmp.path() / "out").string() + "'";
    ASSERT_EQ(std::system(check.c_str()), 0);
    EXPECT_EQ(slurp(tmp.path() / "out"), "ok\n80\n");
}

TEST_F(DiskE2E, HiddenNamesAreRefusedWhenMade) {
    spit(phone / "plain.txt", "p");
    mount();
    auto failure = [](int rc) { return rc == -1 ? errno : 0; };
    EXPECT_EQ(failure(::open((mnt / ".hidden").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)),
              EACCES);
    EXPECT_EQ(failure(::mkdir((mnt / ".dir").c_str(), 0755)), EACCES);
    EXPECT_EQ(failure(::rename((mnt / "plain.txt").c_str(), (mnt / ".plain").c_str())), EACCES);
    // Names shaped like a program's temporary, made by another program, are a person's.
    for (const char* name : {".notes.backup", ".cache.sqlite", ".doc.txt.a1B2c3"})
        EXPECT_EQ(failure(::open((mnt / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)),
                  EACCES) << name;
    EXPECT_EQ(slurp(phone / "plain.txt"), "p");
    // A name longer than the limit.
    EXPECT_EQ(failure(::open((mnt / std::string(300, 'n')).c_str(), O_WRONLY | O_CREAT, 0644)),
              ENAMETOOLONG);
}

// Editors' lock and swap files beside the file they edit are kept on this computer while the
// disk is open: listed here, never on the phone, gone when the disk closes. Look-alikes are a
// person's hidden names and refused as any other.
// This thread calls itself name while it lives: the disk tells an editor's lock files from a
// copy's by the name of the thread that makes them.
class ThreadNamed {
  public:
    explicit ThreadNamed(const char* name) {
        ::prctl(PR_GET_NAME, was_);
        ::prctl(PR_SET_NAME, name);
    }
    ~ThreadNamed() { ::prctl(PR_SET_NAME, was_); }
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;

  private:
    char was_[17] = {};
};

TEST_F(DiskE2E, EditorsLockFilesStayOnThisComputer) {
    spit(phone / "notes.txt", "n");
    mount();
    ThreadNamed editor("vim");
    struct Row {
        const char* name;
        bool link;  // made as a symbolic link, else as a file
        int err;    // 0: kept here
    };
    const Row rows[] = {
        {".~lock.notes.txt#", false, 0},
        {".~lock.new.odt#", false, 0},  // its file is not made yet
        {".notes.txt.swp", false, 0},
        {".notes.txt.swo", false, 0},
        {".notes.txt.swa", false, 0},
        {".notes.txt.swx", false, 0},
        {".new.txt.swp", false, 0},
        {".notes.txt.kate-swp", false, 0},
        {".#notes.txt", true, 0},
        {".#new.txt", true, 0},
        {".notes.backup", false, EACCES},
        {".swp", false, EACCES},
        {"..swp", false, EACCES},
        {".x.swpx", false, EACCES},
        {".x.svz", false, EACCES},
        {".x.swq", false, EACCES},
        {".~lock.x", false, EACCES},
        {".~lock.#", false, EACCES},
        {".kate-swp", false, EACCES},
        {".#draft.txt", false, EACCES},  // Emacs' lock is a link, never a file
        {".#notes.swp", true, 0},  // Emacs' lock of "notes.swp"
        {".#", true, EPERM},
        {".draft.txt.swp", true, EPERM},
        {"plain.lnk", true, EPERM},
    };
    const std::string owner = "root@host.4242:1700000000";
    std::set<std::string> kept;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = mnt / row.name;
        int rc;
        if (row.link) {
            rc = ::symlink(owner.c_str(), path.c_str());
        } else {
            Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            rc = fd && ::write(fd.get(), row.name, std::strlen(row.name)) > 0 &&
                         ::close(fd.release()) == 0
                     ? 0
                     : -1;
        }
        EXPECT_EQ(rc == 0 ? 0 : errno, row.err);
        if (row.err) continue;
        kept.insert(row.name);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << std::strerror(errno);
        if (row.link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            char target[256] = {};
            ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            EXPECT_EQ(std::string(target, n > 0 ? n : 0), owner);
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(slurp(path), row.name);
        }
    }
    auto names = [](const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    };
    auto shown = kept;
    shown.insert("notes.txt");
    EXPECT_EQ(names(mnt), shown);
    // A listing asked of the phone again still shows them.
    spit(phone / "later.txt", "l");
    shown.insert("later.txt");
    EXPECT_TRUE(eventually([&] { return names(mnt) == shown; }, 5s));
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    const std::set<std::string> phoneHas{"later.txt", "notes.txt"};
    EXPECT_EQ(names(phone), phoneHas);
    // The phone's folder goes: they go with it, and its return does not show them.
    EXPECT_TRUE(disk->detach(kSerial).empty());
    EXPECT_TRUE(fs::is_empty(copies));
    mount();
    EXPECT_EQ(names(mnt), phoneHas);
    // The disk closes: those made since go with it.
    ASSERT_EQ(::symlink(owner.c_str(), (mnt / ".#notes.txt").c_str()), 0);
    ASSERT_EQ(writeAndClose(".notes.txt.swp", "swap"), 0);
    EXPECT_FALSE(fs::is_empty(copies));
    disk.reset();
    unmount(top.string(), true);
    EXPECT_TRUE(fs::is_empty(copies));
    mount();
    EXPECT_EQ(names(mnt), phoneHas);
    EXPECT_EQ(names(phone), phoneHas);
}

// Calls on kept lock files answer as on a local disk, so two editors see each other's lock;
// a lock renamed to a real name is the user's file and goes to the phone as any file would; a
// link never takes a real name; a phone's file never hides here under a lock's name.
TEST_F(DiskE2E, KeptLockFilesAnswerAsLocalOnes) {
    spit(phone / "notes.txt", "n");
    mount();
    std::optional<ThreadNamed> editor(std::in_place, "emacs");
    auto err = [](int rc) { return rc == -1 ? errno : 0; };
    auto make = [&](const char* name) {
        Fd fd(::open((mnt / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        return fd ? 0 : errno;
    };
    EXPECT_EQ(make(".notes.txt.swp"), 0);
    EXPECT_EQ(make(".notes.txt.swp"), EEXIST);
    EXPECT_EQ(err(::symlink("me@here.1:2", (mnt / ".#notes.txt").c_str())), 0);
    EXPECT_EQ(err(::symlink("you@there.3:4", (mnt / ".#notes.txt").c_str())), EEXIST);
    char target[64] = {};
    EXPECT_EQ(::readlink((mnt / ".#notes.txt").c_str(), target, sizeof target), 11);
    EXPECT_STREQ(target, "me@here.1:2");

    EXPECT_EQ(err(::rename((mnt / ".#notes.txt").c_str(), (mnt / "lock").c_str())), EPERM);
    EXPECT_EQ(err(::rename((mnt / ".#notes.txt").c_str(), (mnt / ".#other").c_str())), 0);
    EXPECT_EQ(err(::unlink((mnt / ".#other").c_str())), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mnt / ".#other")));

    EXPECT_EQ(err(::rename((mnt / "notes.txt").c_str(), (mnt / ".notes.txt.swo").c_str())), EACCES);
    EXPECT_EQ(slurp(phone / "notes.txt"), "n");

    spit(mnt / ".notes.txt.swp", "swap bytes");
    // Not over a file the phone has, when asked not to replace, even one the listing missed.
    spit(phone / "fresh.swp", "the phone's");
    EXPECT_EQ(err(::renameat2(AT_FDCWD, (mnt / ".notes.txt.swp").c_str(), AT_FDCWD,
                              (mnt / "fresh.swp").c_str(), RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(slurp(phone / "fresh.swp"), "the phone's");
    EXPECT_EQ(err(::rename((mnt / ".notes.txt.swp").c_str(), (mnt / "kept.swp").c_str())), 0);
    EXPECT_EQ(slurp(phone / "kept.swp"), "swap bytes");
    EXPECT_FALSE(fs::exists(mnt / ".notes.txt.swp"));
    EXPECT_FALSE(fs::exists(phone / ".notes.txt.swp"));

    // The same names made by a copy are a person's files: refused, as every hidden name the
    // phone cannot take, rather than kept here and lost at the close.
    editor.reset();
    for (std::string_view copy : {"cp", "rsync"}) {
        SCOPED_TRACE(copy);
        ThreadNamed copier(std::string(copy).c_str());
        EXPECT_EQ(make(".plan.txt.swp"), EACCES);
        EXPECT_EQ(make(".~lock.plan.ods#"), EACCES);
        EXPECT_EQ(err(::symlink("me@here.1:2", (mnt / ".#plan.txt").c_str())), EPERM);
    }
    // rsync's temporary of a name beginning with "#" is its temporary, not Emacs' lock.
    {
        ThreadNamed copier("rsync");
        const fs::path temporary = mnt / ".#notes.txt#.4jvo7y";
        spit(temporary, "autosaved");
        ASSERT_EQ(err(::rename(temporary.c_str(), (mnt / "#notes.txt#").c_str())), 0);
    }
    EXPECT_EQ(slurp(phone / "#notes.txt#"), "autosaved");
}

// Vim, for real in a terminal: while it edits, its swap file stands beside the file on this
// computer and not on the phone, and a second Vim on the file finds it, reads it and takes the
// next swap file; once written and quit, the phone holds the new text and nothing is left
// behind. A new file's swap file comes before the file.
TEST_F(DiskE2E, VimKeepsItsSwapFileBesideTheFile) {
    spit(phone / "notes.txt", "first line\n");
    mount();
    // A private tmux server whose socket goes with the test's folder (and not the server the
    // suite may run in).
    const std::string socket = (tmp.path() / "tmux").string();
    auto tmux = [&](const std::string& args) {
        return std::system(
            ("env -u TMUX tmux -S '" + socket + "' " + args + " >/dev/null 2>&1").c_str());
    };
    auto screen = [&](const std::string& session) {
        return run({"/usr/bin/env", "-u", "TMUX", "tmux", "-S", socket, "capture-pane", "-p", "-t",
                    session})
            .second;
    };
    auto shows = [&](const std::string& session, const std::string& text) {
        return screen(session).find(text) != std::string::npos;
    };
    auto vim = [&](const std::string& session, const std::string& file) {
        return tmux("new-session -d -s " + session + " -x 100 -y 30 -c '" + mnt.string() +
                    "' 'vim -N -u NONE -i NONE " + file + "'");
    };
    auto ended = [&](const std::string& session) {
        return eventually([&] { return tmux("has-session -t " + session) != 0; }, 20s);
    };
    struct Ends {
        std::function<void()> end;
        ~Ends() { end(); }
    } ends{[&] { tmux("kill-server"); }};
    auto names = [](const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    };

    struct Row {
        const char* file;
        const char* written;  // what the phone holds at the end
    };
    const Row rows[] = {
        {"notes.txt", "first line\nsecond line\n"},
        {"new.txt", "\nsecond line\n"},
    };
    std::set<std::string> onPhone{"notes.txt"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string swap = "." + std::string(row.file) + ".swp";
        ASSERT_EQ(vim("one", row.file), 0);
        // Vim makes its swap file, tests the folder with a second one, and makes it again
        // before it shows the file's name.
        const std::string loaded = "\"" + std::string(row.file) + "\"";
        ASSERT_TRUE(eventually([&] { return shows("one", loaded); }, 20s)) << screen("one");
        auto shown = onPhone;
        shown.insert(swap);
        EXPECT_EQ(names(mnt), shown);
        EXPECT_EQ(names(phone), onPhone);

        // A second Vim reads the first one's swap file: it names the running process.
        ASSERT_EQ(vim("two", row.file), 0);
        ASSERT_TRUE(eventually([&] { return shows("two", "(E)dit anyway"); }, 20s))
            << screen("two");
        EXPECT_TRUE(shows("two", "STILL RUNNING")) << screen("two");
        ASSERT_EQ(tmux("send-keys -t two e"), 0);
        const std::string second = swap.substr(0, swap.size() - 1) + "o";
        ASSERT_TRUE(eventually([&] { return fs::exists(mnt / second); }, 20s));
        EXPECT_FALSE(fs::exists(phone / second));
        ASSERT_EQ(tmux("send-keys -t two :q Enter"), 0);
        ASSERT_TRUE(ended("two"));
        EXPECT_FALSE(fs::exists(mnt / second));

        ASSERT_EQ(tmux("send-keys -t one 'Gosecond line' Escape :wq Enter"), 0);
        ASSERT_TRUE(ended("one"));
        onPhone.insert(row.file);
        EXPECT_EQ(slurp(phone / row.file), row.written);
        EXPECT_EQ(names(phone), onPhone);
        EXPECT_EQ(names(mnt), onPhone);
    }
}

TEST_F(DiskE2E, TheCloseReturnsThePhonesRefusalAndTheFileWaits) {
    serve(false);
    mount();
    EXPECT_EQ(writeAndClose("ro.txt", "read-only phone"), EROFS);
    serve(true);
    knobs->full = true;
    disk->retarget(kSerial, port, "/disk");
    EXPECT_EQ(writeAndClose("full.txt", "full phone"), ENOSPC);
    {
        std::lock_guard hold(unsentLock);
        ASSERT_EQ(unsent.size(), 2u);
        EXPECT_EQ(unsent[0].first, "/ro.txt");
        EXPECT_EQ(slurp(unsent[1].second), "full phone");
    }
    EXPECT_EQ(disk->outgoing(kSerial).files, 2);
    // Until then the mount shows what was written, and the copies are private.
    EXPECT_EQ(slurp(mnt / "full.txt"), "full phone");
    struct stat st {};
    ASSERT_EQ(::stat(copies.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Room again: both reach the phone by themselves.
    knobs->full = false;
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "ro.txt"), "read-only phone");
    EXPECT_EQ(slurp(phone / "full.txt"), "full phone");
    EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(DiskE2E, WhatWaitsOutlivesTheDiskAndIsSentByTheNext) {
    mount();
    server->stop();
    EXPECT_EQ(writeAndClose("later.txt", "sent later"), EIO);
    EXPECT_EQ(disk->unsent(kSerial), std::vector<std::string>{"/later.txt"});
    disk.reset();
    unmount(top.string(), true);
    serve(true);
    mount();
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "later.txt"), "sent later");
}

TEST_F(DiskE2E, ChangesOnThePhoneShowWithinASecond) {
    spit(phone / "f.txt", "first");
    mount();
    EXPECT_EQ(slurp(mnt / "f.txt"), "first");
    spit(phone / "f.txt", "second, longer");
    spit(phone / "new.txt", "new");
    EXPECT_TRUE(eventually([&] { return slurp(mnt / "f.txt") == "second, longer"; }, 3s));
    EXPECT_TRUE(eventually([&] { return fs::exists(mnt / "new.txt"); }, 3s));
    fs::remove(phone / "new.txt");
    EXPECT_TRUE(eventually([&] { return !fs::exists(mnt / "new.txt"); }, 3s));
    // A rename over a file the phone changed meanwhile replaces it.
    ASSERT_EQ(writeAndClose("mine.txt", "mine"), 0);
    spit(phone / "f.txt", "changed on the phone");
    ASSERT_EQ(::rename((mnt / "mine.txt").c_str(), (mnt / "f.txt").c_str()), 0);
    EXPECT_EQ(slurp(phone / "f.txt"), "mine");
    EXPECT_FALSE(fs::exists(phone / "mine.txt"));
}

// A program killed mid-save loses nothing silently: a new file keeps what it wrote, as on a
// local disk; over an existing file the phone keeps the last whole version and what was
// written is kept here and named.
TEST_F(DiskE2E, AProgramKilledMidSaveLosesNothingSilently) {
    spit(phone / "keep.txt", "the last good version");
    mount();
    const std::string chunk(65536, 'h');
    auto killWriter = [&](const std::string& name) {
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::open((mnt / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            for (;;) (void)!::write(fd, chunk.data(), chunk.size());
        }
        EXPECT_TRUE(eventually([&] { return disk->outgoing(kSerial).files == 0 &&
                                            fs::exists(mnt / name) &&
                                            fs::file_size(mnt / name) > 1000000; }, 10s));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    killWriter("half.bin");
    EXPECT_TRUE(eventually([&] { return fs::exists(phone / "half.bin"); }, 10s));
    EXPECT_TRUE(eventually([&] { return disk->outgoing(kSerial).files == 0; }, 10s));
    const std::string half = slurp(phone / "half.bin");
    EXPECT_GT(half.size(), 1000000u);
    EXPECT_EQ(half.find_first_not_of('h'), std::string::npos);

    killWriter("keep.txt");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard hold(unsentLock);
        return !unsent.empty();
    }, 10s));
    EXPECT_EQ(slurp(phone / "keep.txt"), "the last good version");
    std::lock_guard hold(unsentLock);
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].first, "/keep.txt");
    const std::string kept = slurp(unsent[0].second);
    EXPECT_GT(kept.size(), 1000000u);
    EXPECT_EQ(kept.find_first_not_of('h'), std::string::npos);
}

// A refused save waits to be sent; what the user did to its name afterwards holds even when
// the program ends before the next try.
TEST_F(DiskE2E, WhatTheUserReplacedOrRemovedNeverComesBack) {
    spit(phone / "other.txt", "newer");
    mount();
    knobs->full = true;
    EXPECT_EQ(writeAndClose("doc.txt", "refused old bytes"), ENOSPC);
    EXPECT_EQ(writeAndClose("gone.txt", "refused, then removed"), ENOSPC);
    ASSERT_EQ(::rename((mnt / "other.txt").c_str(), (mnt / "doc.txt").c_str()), 0);
    ASSERT_EQ(::unlink((mnt / "gone.txt").c_str()), 0);
    EXPECT_EQ(slurp(mnt / "doc.txt"), "newer");
    disk.reset();
    unmount(top.string(), true);
    knobs->full = false;
    mount();
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "doc.txt"), "newer");
    EXPECT_FALSE(fs::exists(phone / "gone.txt"));
    EXPECT_TRUE(fs::is_empty(copies));
}

// A file removed while its close is still sending it stays removed.
TEST_F(DiskE2E, ARemovalDuringTheCloseWins) {
    mount();
    knobs->writeDelayMs = 150;
    Fd fd(::open((mnt / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const std::string bytes(16 << 20, 'b');
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto closing = std::async(std::launch::async, [raw = fd.release()] { return ::close(raw); });
    ASSERT_TRUE(eventually([&] { return disk->outgoing(kSerial).files == 1; }, 10s));
    EXPECT_EQ(::unlink((mnt / "big.bin").c_str()), 0) << std::strerror(errno);
    knobs->writeDelayMs = 0;
    closing.get();
    EXPECT_TRUE(disk->waitSent(kSerial, 10s));
    EXPECT_FALSE(fs::exists(phone / "big.bin"));
    EXPECT_FALSE(fs::exists(mnt / "big.bin"));
}

// The phone's folder leaves the top when the phone goes: open files fail from then on, what
// they wrote waits for the phone, and nothing can be made at the top meanwhile.
TEST_F(DiskE2E, ThePhoneGoingAwayKeepsWhatOpenFilesWrote) {
    mount();
    EXPECT_EQ(mnt, top / "Test Phone" / "Files");
    Fd fd(::open((mnt / "open.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "written", 7), 7);
    EXPECT_EQ(disk->detach(kSerial), std::vector<std::string>{"/open.txt"});
    EXPECT_EQ(::write(fd.get(), "more", 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::close(fd.release()), -1);
    EXPECT_FALSE(fs::exists(top / "Test Phone"));
    EXPECT_TRUE(isMounted(top.string()));
    EXPECT_EQ(::open((top / "saved.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::mkdir((top / "Test Phone").c_str(), 0755), -1);
    EXPECT_FALSE(fs::exists(phone / "open.txt"));
    mount();
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "open.txt"), "written");
    EXPECT_EQ(slurp(mnt / "open.txt"), "written");
}

// Smaller promises, each a fault once: what programs are told matches what the phone holds.
TEST_F(DiskE2E, CallsAnswerAsAPosixDiskWould) {
    spit(phone / "t.txt", "t");
    spit(phone / "old.txt", "old bytes");
    mount();
    auto err = [](int rc) { return rc == -1 ? errno : 0; };
    // Links and special files have no counterpart on the phone: not permitted.
    EXPECT_EQ(err(::link((mnt / "t.txt").c_str(), (mnt / "l.txt").c_str())), EPERM);
    EXPECT_EQ(err(::symlink("t.txt", (mnt / "s").c_str())), EPERM);
    EXPECT_EQ(err(::mkfifo((mnt / "fifo").c_str(), 0644)), EPERM);

    // O_EXCL asks the phone, not a name the kernel remembers as missing.
    struct stat st {};
    EXPECT_EQ(err(::stat((mnt / "x.txt").c_str(), &st)), ENOENT);
    spit(phone / "x.txt", "the phone's");
    EXPECT_EQ(err(::open((mnt / "x.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
              EEXIST);
    EXPECT_EQ(slurp(phone / "x.txt"), "the phone's");

    // fsync on any descriptor sends what another one wrote.
    {
        Fd w(::open((mnt / "sync.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(w.get(), "synced", 6), 6);
        Fd r(::open((mnt / "sync.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::fsync(r.get()), 0);
        EXPECT_EQ(slurp(phone / "sync.txt"), "synced");
    }

    // An open file whose name was given to another file never reads the new one's bytes.
    {
        Fd r(::open((mnt / "old.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(r);
        ASSERT_EQ(::unlink((mnt / "old.txt").c_str()), 0);
        ASSERT_EQ(writeAndClose("old.txt", "NEW FILE"), 0);
        char buf[32] = {};
        ssize_t n = ::pread(r.get(), buf, sizeof buf, 0);
        if (n >= 0) {
            EXPECT_EQ(std::string(buf, n), "old bytes");
        }
    }

    // A folder moved over an empty one shows its files at once.
    ASSERT_EQ(::mkdir((mnt / "src").c_str(), 0755), 0);
    ASSERT_EQ(writeAndClose("src/f", "f"), 0);
    ASSERT_EQ(::mkdir((mnt / "dst").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_empty(mnt / "dst"));
    ASSERT_EQ(::rename((mnt / "src").c_str(), (mnt / "dst").c_str()), 0);
    EXPECT_EQ(err(::stat((mnt / "dst" / "f").c_str(), &st)), 0);
    EXPECT_TRUE(fs::exists(phone / "dst" / "f"));

    // A save whose folder was removed on the phone fails, is named, and is not offered again.
    ASSERT_EQ(::mkdir((mnt / "d").c_str(), 0755), 0);
    {
        Fd w(::open((mnt / "d" / "f.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(w.get(), "orphan", 6), 6);
        fs::remove_all(phone / "d");
        EXPECT_EQ(err(::close(w.release())), ENOENT);
    }
    EXPECT_EQ(disk->outgoing(kSerial).files, 0);
    {
        std::lock_guard hold(unsentLock);
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_EQ(unsent[0].first, "/d/f.txt");
        EXPECT_EQ(slurp(unsent[0].second), "orphan");
    }

    // Free space never asked successfully is unknown, not "full".
    disk->detach(kSerial);
    server->stop();
    mnt = disk->attach(options());
    struct statvfs vfs {};
    EXPECT_EQ(err(::statvfs(mnt.c_str(), &vfs)), EIO);
}

// What the kernel or a listing remembers for a second never overrides the phone: an append
// while a folder is read, RENAME_NOREPLACE and O_CREAT without O_TRUNC over a name the phone
// has just made.
TEST_F(DiskE2E, ACachedAnswerNeverOverridesThePhone) {
    spit(phone / "log.txt", "aaaaa");
    spit(phone / "a.txt", "mine");
    mount();
    auto err = [](int rc) { return rc == -1 ? errno : 0; };
    {
        DIR* d = ::opendir(mnt.c_str());  // its listing says 5 bytes
        ASSERT_TRUE(d);
        Fd fd(::open((mnt / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "bbbbb", 5), 5);
        while (::readdir(d)) {
        }
        ::closedir(d);
        ASSERT_EQ(::write(fd.get(), "c", 1), 1);
        ASSERT_EQ(::close(fd.release()), 0);
        EXPECT_EQ(slurp(phone / "log.txt"), "aaaaabbbbbc");
    }
    struct stat st {};
    EXPECT_EQ(err(::stat((mnt / "b.txt").c_str(), &st)), ENOENT);
    EXPECT_EQ(err(::stat((mnt / "more.log").c_str(), &st)), ENOENT);
    spit(phone / "b.txt", "the phone's own");
    spit(phone / "more.log", "from the phone\n");
    EXPECT_EQ(err(::renameat2(AT_FDCWD, (mnt / "a.txt").c_str(), AT_FDCWD,
                              (mnt / "b.txt").c_str(), RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(slurp(phone / "b.txt"), "the phone's own");
    {
        Fd fd(::open((mnt / "more.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "mine\n", 5), 5);
        ASSERT_EQ(::close(fd.release()), 0);
    }
    EXPECT_EQ(slurp(phone / "more.log"), "from the phone\nmine\n");
}

// Uploads under way and changes of names: a folder renamed during a child's close takes the
// file along; the phone's folder attached again during an upload never brings old bytes back.
TEST_F(DiskE2E, UploadsUnderWayKeepTheirPlace) {
    mount();
    const std::string bytes(4 << 20, 'b');
    auto closeSlowly = [&](const fs::path& path) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd);
        EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        knobs->writeDelayMs = 100;
        auto closing = std::async(std::launch::async,
                                  [raw = fd.release()] { return ::close(raw) == 0 ? 0 : errno; });
        EXPECT_TRUE(eventually([&] { return disk->outgoing(kSerial).files == 1; }, 10s));
        return closing;
    };
    ASSERT_EQ(::mkdir((mnt / "d").c_str(), 0755), 0);
    auto closing = closeSlowly(mnt / "d" / "big.bin");
    ASSERT_EQ(::rename((mnt / "d").c_str(), (mnt / "e").c_str()), 0);
    knobs->writeDelayMs = 0;
    EXPECT_EQ(closing.get(), 0);
    EXPECT_TRUE(slurp(phone / "e" / "big.bin") == bytes);

    closing = closeSlowly(mnt / "old.bin");
    mnt = disk->attach(options());  // the same phone again, as a new top brings it
    knobs->writeDelayMs = 0;
    closing.get();
    ASSERT_EQ(writeAndClose("old.bin", "new"), 0);
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "old.bin"), "new");
}

// Renames the phone refuses: a program's temporary taking its real name on a full phone fails
// and changes nothing; a waiting file moved on a full phone moves, and arrives after a restart.
TEST_F(DiskE2E, RenamesOnAFullPhone) {
    spit(phone / "doc.txt", "old");
    mount();
    knobs->full = true;
    const fs::path temp = mnt / ".goutputstream-AB12CD";
    ASSERT_EQ(writeAndClose(temp.filename(), "saved"), 0);
    EXPECT_EQ(::rename(temp.c_str(), (mnt / "doc.txt").c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(slurp(mnt / "doc.txt"), "old");
    EXPECT_EQ(::unlink(temp.c_str()), 0);  // as GIO does after a failed save
    EXPECT_EQ(writeAndClose("y.txt", "waiting y"), ENOSPC);
    EXPECT_EQ(::rename((mnt / "y.txt").c_str(), (mnt / "z.txt").c_str()), 0);
    disk.reset();
    unmount(top.string(), true);
    knobs->full = false;
    mount();
    EXPECT_TRUE(disk->waitSent(kSerial, 30s));
    EXPECT_EQ(slurp(phone / "doc.txt"), "old");
    EXPECT_EQ(slurp(phone / "z.txt"), "waiting y");
    EXPECT_FALSE(fs::exists(phone / "y.txt"));
}

// A file open for writing whose name goes keeps its own bytes: writes go on, as on a local
// disk, and never read the bytes of a new file of that name.
TEST_F(DiskE2E, AnOpenFileWhoseNameWentKeepsItsOwnBytes) {
    spit(phone / "f.txt", "abc");
    mount();
    Fd f(::open((mnt / "f.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(f);
    ASSERT_EQ(::unlink((mnt / "f.txt").c_str()), 0);
    ASSERT_EQ(writeAndClose("f.txt", "NEW FILE"), 0);
    EXPECT_EQ(::pwrite(f.get(), "x", 1, 0), 1) << std::strerror(errno);
    char buf[32] = {};
    ssize_t n = ::pread(f.get(), buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, n), "xbc");
    f = Fd();
    EXPECT_EQ(slurp(phone / "f.txt"), "NEW FILE");
}

// Random writes, truncates, renames, reopenings and fsyncs on the mount and on a local folder
// side by side: after each close the two agree, and at the end the phone agrees too.
TEST_F(DiskE2E, RandomOperationsMatchALocalFolder) {
    mount();
    TempDir localRoot("model");
    std::mt19937 rng(2026);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    struct Open {
        Fd mine, model;
        std::string name;
    };
    std::optional<Open> open;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        int op = pick(10);
        if (!open && op < 8) {
            std::string name = names[pick(names.size())];
            int flags = O_RDWR | O_CREAT | O_CLOEXEC | (pick(4) == 0 ? O_TRUNC : 0);
            Open o{Fd(::open((mnt / name).c_str(), flags, 0644)),
                   Fd(::open((localRoot.path() / name).c_str(), flags, 0644)), name};
            ASSERT_TRUE(o.mine && o.model) << std::strerror(errno);
            open = std::move(o);
        } else if (open && op < 5) {
            std::string bytes(1 + pick(20000), static_cast<char>('A' + pick(26)));
            off_t at = pick(60000);
            ASSERT_EQ(::pwrite(open->mine.get(), bytes.data(), bytes.size(), at),
                      ::pwrite(open->model.get(), bytes.data(), bytes.size(), at));
        } else if (open && op == 5) {
            off_t size = pick(70000);
            ASSERT_EQ(::ftruncate(open->mine.get(), size), 0);
            ASSERT_EQ(::ftruncate(open->model.get(), size), 0);
        } else if (open && op == 6) {
            ASSERT_EQ(::fsync(open->mine.get()), 0);
        } else if (open) {
            ASSERT_EQ(::close(open->mine.release()), 0) << std::strerror(errno);
            ::close(open->model.release());
            ASSERT_TRUE(slurp(mnt / open->name) == slurp(localRoot.path() / open->name))
                << open->name;
            open.reset();
        } else if (op == 8) {
            std::string from = names[pick(names.size())], to = names[pick(names.size())];
            int a = ::rename((mnt / from).c_str(), (mnt / to).c_str());
            int b = ::rename((localRoot.path() / from).c_str(), (localRoot.path() / to).c_str());
            ASSERT_EQ(a, b);
        } else {
            std::string name = names[pick(names.size())];
            ASSERT_EQ(::unlink((mnt / name).c_str()), ::unlink((localRoot.path() / name).c_str()));
        }
    }
    if (open) {
        ASSERT_EQ(::close(open->mine.release()), 0);
        ::close(open->model.release());
    }
    EXPECT_TRUE(tree(mnt) == tree(localRoot.path()));
    EXPECT_TRUE(tree(phone) == tree(localRoot.path()));
}

}  // namespace
