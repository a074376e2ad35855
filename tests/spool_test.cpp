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

// What a sender takes, without a copy: in memory the bytes themselves, once spilled the file's
// range, read from the same descriptor the spool keeps.
TEST(Spool, APieceIsTheBytesInMemoryAndTheFileRangeOnceSpilled) {
    TempDir tmp("spool");
    Spool spool(tmp.str());
    const std::string block = pattern(1 << 20);
    spool.add(block);
    auto inMemory = spool.piece(10, 20);
    ASSERT_TRUE(inMemory);
    EXPECT_EQ(inMemory->file, -1);
    EXPECT_EQ(inMemory->size, 20u);
    EXPECT_EQ(inMemory->bytes, block.substr(10, 20));

    for (int i = 1; i <= 32; ++i) spool.add(block);  // past the bound: spilled
    ASSERT_FALSE(spool.spillPath().empty());
    // A piece being sent outlives the memory the spill gave up.
    EXPECT_EQ(inMemory->bytes, block.substr(10, 20));
    const int64_t at = kSpoolMemory - 5;
    auto spilled = spool.piece(at, 10);
    ASSERT_TRUE(spilled);
    EXPECT_TRUE(spilled->bytes.empty());
    EXPECT_EQ(spilled->offset, at);
    EXPECT_EQ(spilled->size, 10u);
    std::string onDisk(spilled->size, '\0');
    ASSERT_EQ(::pread(spilled->file, onDisk.data(), onDisk.size(), spilled->offset), 10);
    EXPECT_EQ(onDisk, (block + block).substr((1 << 20) - 5, 10));
    EXPECT_EQ(spool.read(at, 10), onDisk);

    // The end of a finished body is an empty piece; a closed spool has none.
    spool.finish();
    auto end = spool.piece(spool.count(), 10);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->size, 0u);
    spool.close();
    EXPECT_EQ(spool.piece(0, 10), std::nullopt);
}
