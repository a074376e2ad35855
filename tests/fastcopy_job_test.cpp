// The copy journal: its JSON both ways, journals to ignore, the atomic 0600 save, and the
// size texts of the copier's messages.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fastcopy/FastCopy.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const FastCopy::Job kJob{
    {"/home/ann/Trip", "/home/ann/Report.pdf"},
    {"Movies", "2024 \"best\""},
    {"Trip 2", "Report.pdf"},
    {"Movies/2024 \"best\"/Trip 2/Tag #1 ?.mov", "Movies/2024 \"best\"/Trip 2/Été/ü.txt"}};

}  // namespace

TEST(FastCopyJob, EncodesCompactInKeyOrderAndReadsBack) {
    FastCopy::Job top{{"/a/b"}, {}, {"b"}, {}};
    EXPECT_EQ(FastCopy::encodeJob(top),
              R"({"sources":["/a/b"],"folder":[],"tops":["b"],"done":[]})");
    for (const auto& job : {top, kJob}) {
        auto back = FastCopy::decodeJob(FastCopy::encodeJob(job));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, job);
    }
    // Another writer's form: keys in any order, escaped slashes, spaces, unknown keys.
    auto other = FastCopy::decodeJob(
        "{ \"done\": [\"Movies\\/Trip\\/a.mov\"], \"tops\": [\"Trip\"],\n"
        "  \"folder\": [\"Movies\"], \"sources\": [\"\\/Users\\/ann\\/Trip\"], \"v\": 2 }");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other,
              (FastCopy::Job{{"/Users/ann/Trip"}, {"Movies"}, {"Trip"}, {"Movies/Trip/a.mov"}}));
}

TEST(FastCopyJob, RefusesEveryOtherShape) {
    const char* cases[] = {
        "",
        "[]",
        "null",
        "{}",
        R"({"sources":[],"folder":[],"tops":[]})",
        R"({"sources":[],"folder":[],"done":[]})",
        R"({"folder":[],"tops":[],"done":[]})",
        R"({"sources":[],"tops":[],"done":[]})",
        R"({"sources":"/a","folder":[],"tops":[],"done":[]})",
        R"({"sources":[1],"folder":[],"tops":[],"done":[]})",
        R"({"sources":[],"folder":[null],"tops":[],"done":[]})",
        R"({"sources":[],"folder":[],"tops":[["x"]],"done":[]})",
        R"({"sources":[],"folder":[],"tops":[],"done":{}})",
        R"({"sources":[],"folder":[],"tops":[],"done":[]})"
        "x",
        R"({"sources":[],"folder":[],"tops":[],"done":[])",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(FastCopy::decodeJob(text));
    }
}

TEST(FastCopyJob, SaveReplacesAtomicallyPrivateAndLeavesNothingElse) {
    TempDir dir("job");
    const std::string path = dir / "deep/er/unfinished-copy.json";
    FastCopy::save(kJob, path);  // makes the folders
    auto back = FastCopy::readJob(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kJob);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second save replaces the file by rename: a reader holding the old one keeps it whole.
    std::ifstream old(path);
    FastCopy::Job next = kJob;
    next.done.push_back("Movies/x");
    FastCopy::save(next, path);
    EXPECT_EQ(FastCopy::readJob(path), next);
    std::string oldText{std::istreambuf_iterator<char>(old), {}};
    EXPECT_EQ(FastCopy::decodeJob(oldText), kJob);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deep/er"), fs::directory_iterator()), 1);

    // A name that is not UTF-8 cannot be written as JSON: the old journal stays.
    FastCopy::Job odd = kJob;
    odd.sources.push_back("/home/ann/\xff");
    FastCopy::save(odd, path);
    EXPECT_EQ(FastCopy::readJob(path), next);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deep/er"), fs::directory_iterator()), 1);

    // An undecodable journal is not read, and not removed.
    spit(path, "{\"sources\":");
    EXPECT_FALSE(FastCopy::readJob(path));
    EXPECT_TRUE(fs::exists(path));
    FastCopy::clearJob(path);
    EXPECT_FALSE(fs::exists(path));
    FastCopy::clearJob(path);  // a missing journal is fine
    EXPECT_FALSE(FastCopy::readJob(path));

    // A folder that cannot be made: nothing happens, nothing throws.
    spit(dir / "file", "x");
    FastCopy::save(kJob, dir / "file/sub/unfinished-copy.json");
}

TEST(FastCopyJob, JobPathIsBesideTheMountFolder) {
    testHome();
    EXPECT_EQ(FastCopy::jobPath(), stateDir() + "/unfinished-copy.json");
}

TEST(FastCopyJob, SizeTexts) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {-5, "0 bytes"},         {0, "0 bytes"},
        {1, "1 byte"},           {2, "2 bytes"},
        {999, "999 bytes"},      {1000, "1 kB"},
        {1499, "1 kB"},          {1500, "2 kB"},
        {999'499, "999 kB"},     {999'500, "1 MB"},
        {1'000'000, "1 MB"},     {1'500'000, "1.5 MB"},
        {1'234'567, "1.23 MB"},  {15'200'000, "15.2 MB"},
        {15'249'999, "15.2 MB"}, {152'345'678, "152 MB"},
        {999'999'999, "1 GB"},   {1'070'000'000, "1.07 GB"},
        {104'857'600, "105 MB"}, {5'000'000'000'000, "5 TB"},
        {INT64_MAX, "9.22 EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FastCopy::sizeText(c.bytes), c.text);
    }
}
