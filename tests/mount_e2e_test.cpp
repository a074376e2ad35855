// The disk mounted for real as the program mounts it: our file system (disk::Disk) mounted on
// mountDir, and in it a phone's folder whose app folder vantry's closed disk serves from a
// folder on a loopback port; programs work there as in a local folder, and the tools of
// Mount.h see and take the mount away.
// Root only (FUSE). Run inside a private session bus (dbus-run-session), where a stand-in
// notification service records what notify sends it.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "afc/FolderAFC.h"
#include "base/Startup.h"
#include "closeddisk/ClosedDisk.h"
#include "control/Proof.h"
#include "controller/Mount.h"
#include "disk/Disk.h"
#include "notifications.h"
#include "base/Fd.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;

namespace {

const TempDir& gHome = testHome();

// The program's default mount folder in the test's home.
std::string mountDir() {
    return mountIn(gHome.path());
}

// What an editor that saves in place does: rewrite a few bytes in the middle, cut the file
// short, then move it over an existing file.
void writeInPlace(const fs::path& folder) {
    Fd fd(::open((folder / "doc.bin").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd.get(), "XYZ", 3, 5), 3) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd.get(), 12), 0) << std::strerror(errno);
    ASSERT_EQ(::close(fd.release()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename((folder / "doc.bin").c_str(), (folder / "target.bin").c_str()), 0)
        << std::strerror(errno);
}

// The mount table's line for the mount point dir (as the kernel escapes it), or "".
std::string tableLine(const std::string& dir) {
    std::istringstream table(slurp("/proc/self/mountinfo"));
    std::string escaped;
    for (char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    for (std::string line; std::getline(table, line);)
        if (line.find(" " + escaped + " ") != std::string::npos) return line;
    return "";
}

class MountE2E : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path box = tmp.path() / "box";
    fs::path served = box / "Documents" / "Phone";
    fs::path local = tmp.path() / "local";
    // A base shaped as the program's: the proof of a password, which the mount must not show.
    const std::string proof = cablePath("mount-test-password");
    std::shared_ptr<ClosedDisk> server;
    uint16_t port = 0;
    std::unique_ptr<disk::Disk> disk;
    std::string files;  // the phone's app folder on the disk

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts need root here";
        // As on a desktop, where users may open /dev/fuse.
        ASSERT_EQ(::chmod("/dev/fuse", 0666), 0);
        fs::create_directories(served);
        fs::create_directories(local);
        fs::create_directories(mountDir());
        for (const auto& dir : {served, local}) {
            spit(dir / "doc.bin", "0123456789abcdef");
            spit(dir / "target.bin", "old target");
        }
        server = ClosedDisk::create({FolderAFC::factory(box.string()), proof, {"Phone"}, true});
        ASSERT_TRUE(server);
        auto p = server->listen();
        ASSERT_TRUE(p);
        port = *p;
    }
    void TearDown() override {
        if (isMounted(mountDir())) unmount(mountDir(), true);
        disk.reset();
        if (server) server->stop();
    }
    void mount() {
        disk = disk::Disk::mount(mountDir());
        ASSERT_TRUE(readable(mountDir(), 10s));
        disk::DiskOptions o;
        o.serial = "MOUNT-E2E";
        o.phoneName = "Test Phone";
        o.port = port;
        o.base = proof;
        o.top = "/Phone";
        o.copies = (tmp.path() / "copies").string();
        files = disk->attach(std::move(o));
        ASSERT_EQ(files, mountDir() + "/Test Phone/Files");
        ASSERT_TRUE(readable(files, 10s));
    }
};

TEST_F(MountE2E, ProgramsWriteInPlaceAsOnALocalFolder) {
    mount();
    EXPECT_TRUE(isMounted(mountDir()));
    EXPECT_FALSE(isMounted(mountDir() + "/"));
    EXPECT_EQ(slurp(fs::path(files) / "doc.bin"), "0123456789abcdef");
    // The table names the disk and its type; the proof is in neither its source nor its
    // options, which every user may read.
    const std::string line = tableLine(mountDir());
    EXPECT_NE(line.find(" - fuse.vantry Vantry "), std::string::npos) << line;
    EXPECT_EQ(slurp("/proc/self/mountinfo").find(proof.substr(1)), std::string::npos);

    writeInPlace(local);
    writeInPlace(files);
    const std::string expected = slurp(local / "target.bin");
    ASSERT_EQ(expected, "01234XYZ89ab");
    // The close sent the file whole, before the rename was asked.
    EXPECT_EQ(slurp(served / "target.bin"), expected);
    EXPECT_FALSE(fs::exists(served / "doc.bin"));
    EXPECT_EQ(slurp(fs::path(files) / "target.bin"), expected);
    EXPECT_FALSE(fs::exists(fs::path(files) / "doc.bin"));
}

TEST_F(MountE2E, UnmountLeavesNothingMountedAndForceTearsAwayOpenFiles) {
    mount();
    LogWatch watch;
    unmount(mountDir(), false);
    EXPECT_TRUE(watch.has("unmount " + mountDir() + ": 0\n")) << watch.text();
    EXPECT_FALSE(isMounted(mountDir()));
    // The unmount from outside ends the file system's session.
    EXPECT_TRUE(eventually([&] { return !disk->serving(); }, 30s));
    disk.reset();

    mount();
    {
        // An open file keeps a plain unmount from happening...
        Fd open(::open((fs::path(files) / "target.bin").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(open);
        unmount(mountDir(), false);
        EXPECT_TRUE(isMounted(mountDir()));
        EXPECT_TRUE(disk->serving());
        // ...but not a forced one.
        unmount(mountDir(), true);
        EXPECT_TRUE(watch.has("unmount force " + mountDir() + ": 0\n")) << watch.text();
        EXPECT_FALSE(isMounted(mountDir()));
    }
    // Once the last open file has gone, nothing of ours serves the detached disk.
    EXPECT_TRUE(eventually([&] { return !disk->serving(); }, 30s));
    disk.reset();
    EXPECT_EQ(tableLine(mountDir()), "");
}

TEST_F(MountE2E, ReadableGivesUpWhenTheServerStopsAnswering) {
    mount();
    server->stop();
    // A server that has gone: the disk answers with an error or not at all; neither is
    // readable.
    auto start = Clock::now();
    EXPECT_FALSE(readable((fs::path(files) / "fresh").string(), 2s));
    EXPECT_LT(secondsSince(start), 30.0);
}

TEST(NotifyE2E, ShowsAndLogsWithAServiceAndStillLogsWithout) {
    if (!::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (dbus-run-session)";
    const std::string title = "Copy cut off";
    const std::string body = names({"a.mov", "b.mov", "c.mov"}) + " did not reach your iPhone.";
    {
        LogWatch watch;
        notify(title, body);
        EXPECT_TRUE(watch.has("notification: " + title + " | " + body + "\n")) << watch.text();
    }
    {
        NotificationService service;
        ASSERT_TRUE(eventually([] { return notificationsAvailable(); }));
        LogWatch watch;
        notify(title, body);
        EXPECT_TRUE(watch.has("notification: " + title + " | " + body + "\n")) << watch.text();
        auto shown = service.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].first, title);
        EXPECT_EQ(shown[0].second, body);
    }
}

}  // namespace
