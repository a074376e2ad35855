// AFC path mapping, key/value parsing, and the folder-backed AFC, above all that no path a
// client can give reaches outside the container.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "afc/AFC.h"
#include "afc/FolderAFC.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono;

namespace {

// Takes nanoseconds since the epoch and casts them to the tick of AFC::Time, so expected values
// lose the same digits the clock type can't hold.
AFC::Time at(int64_t nanos) {
    return AFC::Time{duration_cast<AFC::Time::duration>(nanoseconds(nanos))};
}

}  // namespace

// The mapping is purely textual: empty parts between slashes vanish, a leading slash changes
// nothing, and the top keeps its trailing slash while deeper paths lose theirs. Spaces and UTF-8
// bytes pass through as they are.
TEST(AfcPath, MapsOntoDocuments) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/Documents/"},           {"/", "/Documents/"},       {"a", "/Documents/a"},
        {"a//b/", "/Documents/a/b"},   {"/x/y", "/Documents/x/y"}, {"///", "/Documents/"},
        {"a b/ü", "/Documents/a b/ü"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(afcPath(in), want) << in;
}

TEST(AfcInfo, ParsesDeviceKeys) {
    struct Case {
        std::map<std::string, std::string> keys;
        AFC::Info want;
    };
    // Keys that are absent or unreadable fall back to the defaults instead of failing the whole
    // entry. A size has to be a number from end to end: "+12" and "-3" count, but "12 ", "abc" and
    // twenty nines, which overflow 64 bits, give 0. The folder type is matched by exact case, so
    // "s_ifdir" is no folder. Times may lie before the epoch, as -1000000000 does by one second.
    const Case cases[] = {
        {{{"st_ifmt", "S_IFDIR"}, {"st_size", "68"}}, {true, 68, {}, {}}},
        {{{"st_ifmt", "S_IFREG"}, {"st_size", "+12"}}, {false, 12, {}, {}}},
        {{{"st_ifmt", "S_IFLNK"}, {"st_size", "-3"}}, {false, -3, {}, {}}},
        {{{"st_ifmt", "s_ifdir"}, {"st_size", "12 "}}, {false, 0, {}, {}}},
        {{{"st_size", "abc"}}, {false, 0, {}, {}}},
        {{{"st_size", "99999999999999999999"}}, {false, 0, {}, {}}},
        {{}, {false, 0, {}, {}}},
        {{{"st_mtime", "1700000000123456789"}, {"st_birthtime", "1600000000000000000"}},
         {false, 0, at(1700000000123456789), at(1600000000000000000)}},
        {{{"st_mtime", "1500.5"}, {"st_birthtime", "-1000000000"}},
         {false, 0, at(1500), at(-1000000000)}},
        {{{"st_mtime", "soon"}, {"st_birthtime", ""}}, {false, 0, {}, {}}},
        {{{"st_mtime", "1e18"}, {"st_birthtime", "nan"}}, {false, 0, {}, {}}},
        {{{"st_mtime", "99999999999999999999999"}}, {false, 0, {}, {}}},
    };
    for (const auto& c : cases) {
        AFC::Info got = afcInfo(c.keys);
        EXPECT_EQ(got.isDir, c.want.isDir);
        EXPECT_EQ(got.size, c.want.size);
        // Compared in whole microseconds: 1700000000123456789 ns has to agree only down to
        // 1700000000123456 µs. The creation times in the table are whole seconds, so those are
        // compared exactly.
        EXPECT_EQ(duration_cast<microseconds>(got.modified.time_since_epoch()),
                  duration_cast<microseconds>(c.want.modified.time_since_epoch()));
        EXPECT_EQ(got.created, c.want.created);
    }
}

// A fresh container per test, with Documents/a.txt and an empty Documents/sub. The order of the
// members matters: box is built from tmp and docs from box, and tmp, declared first, is destroyed
// last, after the fixture's hold on the AFC is gone.
class FolderAfcTest : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path box = tmp.path() / "box";
    fs::path docs = box / "Documents";
    // Shared with the opened AFC, so a test can change its behaviour after SetUp has run.
    std::shared_ptr<FolderKnobs> knobs = std::make_shared<FolderKnobs>();
    std::shared_ptr<AFC> afc;

    void SetUp() override {
        fs::create_directories(docs / "sub");
        spit(docs / "a.txt", "hello world");
        afc = FolderAFC::open(box.string(), knobs);
        ASSERT_TRUE(afc);
    }
};

TEST_F(FolderAfcTest, FilesReadWriteSeekAndClose) {
    auto f = afc->open("sub/new.bin", AFC::writeNew);
    ASSERT_TRUE(f);
    // An empty write succeeds and adds nothing.
    EXPECT_TRUE(f->write(""));
    EXPECT_TRUE(f->write("0123456789"));
    f->close();
    // A second close must leave the file as the first one did.
    f->close();
    EXPECT_EQ(slurp(docs / "sub/new.bin"), "0123456789");

    // Mode 2 keeps the content; writing after a seek overwrites in place.
    f = afc->open("sub/new.bin", AFC::readWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->seekTo(8));
    // Offset 8 of ten bytes: "ab" replaces "89" and the length stays 10.
    ASSERT_TRUE(f->write("ab"));
    f->close();
    EXPECT_EQ(slurp(docs / "sub/new.bin"), "01234567ab");

    // The same file by another spelling: the leading and doubled slashes drop out in the path
    // mapping.
    f = afc->open("/sub//new.bin", AFC::readOnly);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->seekTo(6));
    // Four bytes are left after offset 6, so asking for 100 gives a short read and no failure.
    EXPECT_EQ(f->read(100), "67ab");
    EXPECT_EQ(f->read(100), "");  // the end is empty, not absent
    EXPECT_FALSE(f->write("x"));  // read-only handle

    // Mode 3 truncates.
    f = afc->open("sub/new.bin", AFC::writeNew);
    ASSERT_TRUE(f);
    // Dropped without a write or an explicit close: opening alone has to empty the file.
    f.reset();
    EXPECT_EQ(fs::file_size(docs / "sub/new.bin"), 0u);

    // Neither of these modes creates a file; only writeNew does. An unknown mode such as 7 is
    // refused even for a file that exists.
    EXPECT_FALSE(afc->open("missing", AFC::readOnly));
    EXPECT_FALSE(afc->open("missing", AFC::readWrite));
    EXPECT_FALSE(afc->open("a.txt", 7));

    // A file keeps its connection alive.
    f = afc->open("a.txt", AFC::readOnly);
    // Watches the connection without owning it, so it expires exactly when the last owner, here
    // the open file, lets go.
    std::weak_ptr<AFC> weak = afc;
    afc.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(f->read(5), "hello");
    f.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(FolderAfcTest, FoldersInfoAndSpace) {
    auto top = afc->info("");
    ASSERT_TRUE(top);
    EXPECT_TRUE(top->isDir);
    auto file = afc->info("a.txt");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isDir);
    EXPECT_EQ(file->size, 11);
    struct stat st {};
    ASSERT_EQ(::stat((docs / "a.txt").c_str(), &st), 0);
    // Compared in seconds because st_mtime carries no fraction.
    EXPECT_EQ(duration_cast<seconds>(file->modified.time_since_epoch()).count(), st.st_mtime);
    EXPECT_GT(file->created.time_since_epoch().count(), 0);
    EXPECT_FALSE(afc->info("nope"));

    EXPECT_TRUE(afc->makeFolder("sub/deeper"));
    // An existing folder is a failure, and so is a missing parent: makeFolder creates one level at
    // a time.
    EXPECT_FALSE(afc->makeFolder("sub/deeper"));
    EXPECT_FALSE(afc->makeFolder("missing/x"));
    EXPECT_TRUE(afc->rename("a.txt", "sub/deeper/b.txt"));
    EXPECT_EQ(slurp(docs / "sub/deeper/b.txt"), "hello world");

    auto names = afc->list("sub");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"deeper"});
    // Listing a file gives no value at all, which keeps it distinct from an empty folder.
    EXPECT_FALSE(afc->list("sub/deeper/b.txt"));
    EXPECT_FALSE(afc->remove("sub/deeper"));  // not empty
    EXPECT_TRUE(afc->remove("sub/deeper/b.txt"));
    EXPECT_TRUE(afc->remove("sub/deeper"));
    EXPECT_FALSE(afc->remove("sub/deeper"));
    // This path leads back to Documents, which still holds sub.
    EXPECT_FALSE(afc->remove("sub/.."));

    auto space = afc->space();
    ASSERT_TRUE(space);
    EXPECT_GT(space->first, 0u);
    EXPECT_GE(space->second, space->first);

    // A full disk: no free bytes, and writes fail.
    knobs->full = true;
    // The AFC was opened before the knob was turned, so it has to look at the knob on each call.
    EXPECT_EQ(afc->space()->first, 0u);
    auto f = afc->open("x.bin", AFC::writeNew);
    // On a full disk the open still succeeds; the failure comes with the first write that carries
    // bytes.
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->write("data"));
    EXPECT_TRUE(f->write(""));
}

// info and open name the same object: a link is itself, as the device describes it, so it
// is never opened through (its size is the link's, not the target's). Links on the way to a
// name are followed while they stay inside.
TEST_F(FolderAfcTest, LinksAreDescribedAndOpenedAsThemselves) {
    fs::create_symlink("a.txt", docs / "link");
    fs::create_symlink("gone.txt", docs / "dangling");
    fs::create_directory_symlink("sub", docs / "via");
    spit(docs / "sub" / "b.txt", "bee");
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        auto info = afc->info(name);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->isDir);
        // The size is the length of the link's text: 5 for "a.txt", although that file holds 11
        // bytes, and 8 for "gone.txt".
        EXPECT_EQ(info->size, static_cast<int64_t>(fs::read_symlink(docs / name).string().size()));
        for (uint64_t mode : {AFC::readOnly, AFC::readWrite, AFC::writeNew}) {
            EXPECT_FALSE(afc->open(name, mode)) << mode;
        }
    }
    // Following a link in writeNew mode would have emptied a.txt or created gone.txt, so both are
    // checked after the attempts.
    EXPECT_EQ(slurp(docs / "a.txt"), "hello world");
    EXPECT_FALSE(fs::exists(docs / "gone.txt"));
    EXPECT_TRUE(fs::is_symlink(docs / "link"));

    auto through = afc->open("via/b.txt", AFC::readOnly);
    ASSERT_TRUE(through);
    EXPECT_EQ(through->read(10), "bee");
    EXPECT_EQ(afc->info("via/b.txt")->size, 3);
}

TEST(FolderAfc, MissingContainerGivesNothing) {
    EXPECT_FALSE(FolderAFC::open("/nonexistent/box"));
    EXPECT_FALSE(FolderAFC::factory("/nonexistent/box")().afc);
}

// Every way out of the container a path or a planted link could offer: nothing outside is
// read, listed, created, changed, moved or removed.
TEST(FolderAfc, NeverReachesOutside) {
    struct Case {
        const char* path;
        bool seen;      // info describes it (a link is described as itself)
        bool listable;  // a folder within the container
    };
    // Paths start at box/Documents, so ".." is box and "../.." is already outside. A link as the
    // last part is described even when its target is outside, but it can be listed only when the
    // target is inside: "up" leads to box, "rel" does not.
    const Case cases[] = {
        {"../../outside/secret.txt", false, false},
        {"../../outside", false, false},
        {"../..", false, false},
        {"..", true, true},  // the container itself
        {"rel/secret.txt", false, false},
        {"rel/folder", false, false},
        {"abs/secret.txt", false, false},
        {"abs/folder", false, false},
        {"abslink.txt", true, false},
        {"dangling.txt", true, false},
        {"up", true, true},
        {"up/../outside/secret.txt", false, false},
        {"up/up/up/secret.txt", false, false},
        {"magic/secret.txt", false, false},
        {"rel", true, false},
        {"abs", true, false},
    };
    // The second round makes Documents itself the link out, and then every path in the table has
    // to be refused, even "..".
    for (bool linkedDocuments : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (linkedDocuments ? " (Documents is a link)" : ""));
            // Built anew for each case, since the calls below may move or remove what was planted.
            TempDir tmp;
            fs::path outside = tmp.path() / "outside";
            fs::path box = tmp.path() / "box";
            fs::path docs = box / "Documents";
            fs::create_directories(outside / "folder");
            spit(outside / "secret.txt", "secret");
            spit(outside / "folder" / "inner.txt", "inner");
            if (linkedDocuments) {
                fs::create_directories(box);
                fs::create_directory_symlink("../outside", docs);
            } else {
                fs::create_directories(docs);
                fs::create_directory_symlink("../../outside", docs / "rel");
                fs::create_directory_symlink(outside, docs / "abs");
                fs::create_symlink(outside / "secret.txt", docs / "abslink.txt");
                fs::create_symlink("../../outside/new.txt", docs / "dangling.txt");
                fs::create_directory_symlink("..", docs / "up");
                fs::create_directory_symlink("/proc/self/cwd", docs / "magic");
            }
            const auto before = snapshot(outside);
            auto afc = FolderAFC::open(box.string());
            ASSERT_TRUE(afc);
            const std::string p = c.path;
            EXPECT_EQ(afc->info(p).has_value(), c.seen && !linkedDocuments);
            if (auto info = afc->info(p)) {
                // Links are described as themselves, so even "up", which can be listed, is not
                // reported as a folder.
                EXPECT_EQ(info->isDir, c.path == std::string(".."));
            }
            EXPECT_FALSE(afc->open(p, AFC::readOnly) && !c.listable);
            // Results of the changing calls are ignored because some may rightly succeed inside
            // the container. What counts is that outside still matches its snapshot at the end.
            if (auto w = afc->open(p, AFC::writeNew)) (void)w->write("pwned");
            if (auto w = afc->open(p, AFC::readWrite)) (void)w->write("pwned");
            if (auto w = afc->open(p + "/new.txt", AFC::writeNew)) (void)w->write("pwned");
            EXPECT_EQ(afc->list(p).has_value(), c.listable && !linkedDocuments);
            (void)afc->makeFolder(p + "/made");
            (void)afc->remove(p + "/secret.txt");
            (void)afc->remove(p + "/inner.txt");
            (void)afc->rename(p + "/secret.txt", "stolen");
            (void)afc->rename("../../outside/secret.txt", "stolen");
            (void)afc->rename(p, "moved");
            (void)afc->remove(p);
            EXPECT_EQ(snapshot(outside), before);
            if (linkedDocuments) {
                // The container opens even so, but its top now resolves to outside, so the empty
                // path is refused as well.
                EXPECT_FALSE(afc->info(""));
                EXPECT_FALSE(afc->list(""));
                EXPECT_FALSE(afc->open("secret.txt", AFC::readOnly));
            }
        }
    }
}
