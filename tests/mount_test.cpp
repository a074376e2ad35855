// The mount's pieces that need no mount of their own: the kernel's mount table with its
// escapes, the names phrase, the listing deadline (over a FUSE mount nobody serves, as root),
// unmounting what is not mounted, and a notification with no service to show it.

#include <fcntl.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/Startup.h"
#include "controller/Mount.h"
#include "base/Fd.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;

namespace {

const TempDir& gHome = testHome();

TEST(IsMounted, MatchesTheUnescapedMountPointExactly) {
    TempDir tmp;
    const std::string table = tmp / "mountinfo";
    spit(table,
         "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "46 27 0:40 / /home/u/My\\040Phone\\040Disks/Vantry "
         "rw,nosuid,nodev - fuse.vantry Vantry rw,user_id=0,group_id=0\n"
         "47 27 0:41 / /mnt/tab\\011and\\012line rw - tmpfs tmpfs rw\n"
         "48 27 0:42 / /mnt/back\\134slash rw - tmpfs tmpfs rw\n"
         "49 27 0:43 / /mnt/raw\\040 rw - tmpfs tmpfs rw\n");
    struct Case {
        std::string path;
        bool mounted;
    };
    const Case cases[] = {
        {"/", true},
        {"/home/u/My Phone Disks/Vantry", true},
        {"/home/u/My Phone Disks/Vantry/", false},
        {"/home/u/My\\040Phone\\040Disks/Vantry", false},
        {"/home/u/My Phone Disks", false},
        {"/mnt/tab\tand\nline", true},
        {"/mnt/back\\slash", true},
        {"/mnt/back\\134slash", false},
        {"/mnt/raw ", true},
        {"/mnt/raw", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isMounted(c.path, table), c.mounted);
    }
    EXPECT_FALSE(isMounted("/", tmp / "missing"));
    // The live table has the root.
    EXPECT_TRUE(isMounted("/"));
}

TEST(Names, QuotedPhrase) {
    struct Case {
        std::vector<std::string> list;
        std::string phrase;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a.mov"}, "\u201ca.mov\u201d"},
        {{"a", "b"}, "\u201ca\u201d and \u201cb\u201d"},
        {{"a", "b", "c"}, "\u201ca\u201d, \u201cb\u201d and 1 more"},
        {{"a", "b", "c", "d", "e"}, "\u201ca\u201d, \u201cb\u201d and 3 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.size());
        EXPECT_EQ(names(c.list), c.phrase);
    }
}

TEST(Readable, ListsFoldersAndRefusesTheRest) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "d");
    spit(tmp.path() / "d" / "f", "x");
    EXPECT_TRUE(readable((tmp.path() / "d").string(), 10s));
    EXPECT_FALSE(readable((tmp.path() / "d" / "f").string(), 10s));
    EXPECT_FALSE(readable((tmp.path() / "missing").string(), 10s));
}

// Any entry, hidden ones too, keeps the disk from being mounted over the folder; a missing
// folder is made at mount.
TEST(MountFolder, ContentsDecideWhetherItMayBeMountedOver) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "empty");
    fs::create_directories(tmp.path() / "hidden");
    spit(tmp.path() / "hidden/.DS_Store", "x");
    fs::create_directories(tmp.path() / "folders/sub");
    spit(tmp.path() / "file", "x");
    struct Case {
        std::string name;
        FolderContents want;
    };
    const Case cases[] = {
        {"empty", FolderContents::empty},          {"missing", FolderContents::empty},
        {"hidden", FolderContents::holdsFiles},    {"folders", FolderContents::holdsFiles},
        {"file", FolderContents::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folderContents(tmp / c.name, 10s), c.want);
    }
}

TEST(MountFolder, ChosenBySettingElseInTheHome) {
    struct Case {
        std::optional<std::string> setting;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u/Vantry"},
        {"/media/disks/phone/", "/media/disks/phone"},
        {"~/Phone Disk", "/home/u/Phone Disk"},
        {"relative/place", "/home/u/Vantry"},
        {"~user/x", "/home/u/Vantry"},
        {"", "/home/u/Vantry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(none)"));
        EXPECT_EQ(mountFolderFor(c.setting, "/home/u"), c.want);
    }
    EXPECT_EQ(shownFolder("/home/u/Vantry", "/home/u"), "~/Vantry");
    EXPECT_EQ(shownFolder("/home/u/Vantry", "/home/u/"), "~/Vantry");
    EXPECT_EQ(shownFolder("/home/unity/Vantry", "/home/u"), "/home/unity/Vantry");
    EXPECT_EQ(shownFolder("/media/phone", "/home/u"), "/media/phone");
}

// A FUSE mount whose server never answers: every listing of it blocks in the kernel until the
// connection goes. readable must give up at its deadline, and the stranded thread must find
// its state alive when it finally returns.
TEST(Readable, GivesUpOnAMountThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDir tmp;
    const std::string dir = tmp / "hung";
    fs::create_directories(dir);
    vantry::Fd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fuse) GTEST_SKIP() << "no /dev/fuse";
    const std::string options =
        "fd=" + std::to_string(fuse.get()) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(::mount("hung", dir.c_str(), "fuse.hung", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << std::strerror(errno);
    auto start = Clock::now();
    EXPECT_FALSE(readable(dir, 0.3s));
    EXPECT_GE(secondsSince(start), 0.3);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(folderContents(dir, 0.3s), FolderContents::unknown);
    // Dropping the connection fails the stranded listing; then the mount goes. Until then it
    // is a dead mount, which the controller forces away: not a folder holding files.
    fuse.reset();
    EXPECT_EQ(folderContents(dir, 10s), FolderContents::empty);
    EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_FALSE(isMounted(dir));
}

TEST(Unmount, OfWhatIsNotMountedLogsTheToolsRefusal) {
    if (::access("/usr/bin/fusermount3", X_OK) != 0) GTEST_SKIP() << "no fusermount3";
    TempDir tmp;
    const std::string dir = tmp / "not a mount";
    fs::create_directories(dir);
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        LogWatch watch;
        unmount(dir, force);
        const std::string prefix = std::string("unmount ") + (force ? "force " : "") + dir + ": ";
        ASSERT_TRUE(watch.has(prefix)) << watch.text();
        EXPECT_FALSE(watch.has(prefix + "0")) << watch.text();
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

TEST(Notify, WithoutAServiceStillLogsAndReturns) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (gHome / "no-bus")).c_str(), 1);
    LogWatch watch;
    auto start = Clock::now();
    notify("Copy finished", "\u201ca.mov\u201d is on your iPhone.");
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(watch.has("notification: Copy finished | \u201ca.mov\u201d is on your iPhone.\n"))
        << watch.text();
    EXPECT_FALSE(notificationsAvailable());
}

}  // namespace
