// The spool that keeps a request body: memory up to its bound, then one private spill file;
// a reader that waits for the writer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "relay/Spool.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 7;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace

TEST(Spool, StaysInMemoryUpToItsBoundThenSpillsToAPrivateFile) {
    TempDir tmp("spool");
    const std::string dir = tmp.str();
    Spool spool(dir);
    const std::string block = pattern(1 << 20);
    for (int i = 0; i < 32; ++i) spool.add(block);
    EXPECT_EQ(spool.count(), kSpoolMemory);
    EXPECT_TRUE(spool.spillPath().empty());
    spool.add("x");
    ASSERT_FALSE(spool.spillPath().empty());
    EXPECT_EQ(spool.spillPath().rfind(dir + "/vantry-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(spool.spillPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(spool.read(0, 10), block.substr(0, 10));
    EXPECT_EQ(spool.read(kSpoolMemory, 10), "x");
    spool.finish();
    EXPECT_EQ(spool.read(kSpoolMemory + 1, 10), "");
    std::string path = spool.spillPath();
    spool.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Spool, ReaderWaitsForTheWriterAndAFailedBodyReadsAsNothing) {
    TempDir tmp("spool");
    Spool spool(tmp.str());
    // A read that did not wait would come back empty or failed, not with the bytes added later.
    std::promise<void> reading;
    auto reader = std::async(std::launch::async, [&] {
        reading.set_value();
        return spool.read(0, 100);
    });
    reading.get_future().wait();
    spool.add("abc");
    EXPECT_EQ(reader.get(), "abc");
    spool.add("defg");
    // Reads come from one arrived piece at a time; the reader asks again for the rest.
    EXPECT_EQ(spool.read(2, 10), "c");
    EXPECT_EQ(spool.read(3, 10), "defg");
    EXPECT_EQ(spool.read(5, 1), "f");
    spool.fail();
    EXPECT_EQ(spool.read(0, 100), std::nullopt);
    Spool empty(tmp.str());
    empty.finish();
    EXPECT_EQ(empty.read(0, 100), "");
}
