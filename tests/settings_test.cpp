// The settings file (round trip, atomic 0600 writes, damaged files set aside, concurrent
// writers) and the log's rotation past its size limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "controller/Settings.h"
#include "support.h"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using testing::LogWatch;
using testing::slurp;
using testing::spit;
using testing::TempDir;

struct SettingsTest : ::testing::Test {
    void SetUp() override { testing::testHome(); }
    TempDir dir{"settings"};
    std::string file = dir / "Vantry for Mac/settings.json";

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The file set aside as damaged, if there is exactly one.
    std::optional<fs::path> aside() const {
        std::optional<fs::path> found;
        for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
            // rfind with position 0 is a prefix test. Two matches give nullopt just as none does,
            // so a caller's ASSERT_TRUE also proves there was exactly one.
            if (e.path().filename().string().rfind("settings.json.damaged-", 0) != 0) continue;
            if (found) return std::nullopt;
            found = e.path();
        }
        return found;
    }
};

TEST_F(SettingsTest, ValuesSurviveAFreshReaderAndEachOther) {
    {
        Settings s(file);  // its folder does not exist yet
        s.setTexts(kLastWireless, {"SERIAL1", std::string(64, 'f'), "10.0.0.2,fe80::1"});
        s.setFlag(kLoginItemSet, true);
        // An empty list is a value of its own and must read back as one, not as absent.
        s.setTexts(kFastCopyFolder, {});
        s.setText("note", "Grüße \"quoted\"\n");
        EXPECT_TRUE(s.addText(kSlowCableTold, "A"));
        EXPECT_TRUE(s.addText(kSlowCableTold, "B"));
        EXPECT_FALSE(s.addText(kSlowCableTold, "A"));
    }
    Settings s(file);
    EXPECT_EQ(s.texts(kLastWireless),
              (std::vector<std::string>{"SERIAL1", std::string(64, 'f'), "10.0.0.2,fe80::1"}));
    EXPECT_EQ(s.flag(kLoginItemSet), true);
    EXPECT_EQ(s.texts(kFastCopyFolder), std::vector<std::string>{});
    EXPECT_EQ(s.text("note"), "Grüße \"quoted\"\n");
    EXPECT_EQ(s.texts(kSlowCableTold), (std::vector<std::string>{"A", "B"}));

    // Absent and other-typed keys read as absent; removing one key keeps the rest.
    EXPECT_EQ(s.text("missing"), std::nullopt);
    EXPECT_EQ(s.flag("note"), std::nullopt);
    EXPECT_EQ(s.texts("note"), std::nullopt);
    EXPECT_EQ(s.text(kLoginItemSet), std::nullopt);
    s.remove(kLastWireless);
    EXPECT_EQ(s.texts(kLastWireless), std::nullopt);
    EXPECT_EQ(s.flag(kLoginItemSet), true);
    EXPECT_EQ(s.text("note"), "Grüße \"quoted\"\n");
}

TEST_F(SettingsTest, WritesAreWholeFilesOfMode0600WithNothingLeftBeside) {
    fs::create_directories(fs::path(file).parent_path());
    spit(file, R"({"keep": "me"})");
    ::chmod(file.c_str(), 0644);
    // Held open, the old file keeps its inode and shows whether it was written in place.
    std::ifstream old(file, std::ios::binary);

    Settings s(file);
    // Writes true, false, true, false, true: five replacements, ending in the true that the last
    // check reads back.
    for (int i = 0; i < 5; ++i) s.setFlag(kLoginItemSet, i % 2 == 0);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file began at 0644, so a replacement that copied the old mode would show here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The open stream still refers to the old inode. A rename over the name leaves its bytes
    // alone, while truncating and rewriting would show the new ones here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), R"({"keep": "me"})")
        << "the file was rewritten in place, not replaced";
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
    auto json = slurp(file);
    EXPECT_NE(json.find("\"keep\""), std::string::npos) << json;
    EXPECT_EQ(s.flag(kLoginItemSet), true);
}

TEST_F(SettingsTest, AFailedWriteLeavesNoTemporaryFileAndIsLogged) {
    // A folder where the file should be: the rename fails after the temporary file is made.
    fs::create_directories(file);
    LogWatch watch;
    Settings s(file);
    s.setFlag(kLoginItemSet, true);
    // setFlag does not throw when the write fails; the single log line is how the failure shows.
    EXPECT_EQ(watch.count("settings: cannot write settings.json ("), 1u) << watch.text();
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SettingsTest, DamagedFileIsKeptAsideAndDefaultsUsed) {
    // The first three can't be parsed: empty, cut short, and bytes that aren't UTF-8. The last two
    // are valid JSON without an object at the top, so they get the other reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not JSON"},           {"{\"loginItemSet\": true", "not JSON"},
        {"\xff\xfe{}", "not JSON"}, {"[\"loginItemSet\", true]", "not an object"},
        {"42", "not an object"},
    };
    for (const auto& [bytes, why] : cases) {
        SCOPED_TRACE("file: " + bytes);
        // Starts each case in an empty folder, or aside() would find the earlier cases' files too
        // and return nullopt.
        fs::remove_all(fs::path(file).parent_path());
        fs::create_directories(fs::path(file).parent_path());
        spit(file, bytes);
        LogWatch watch;

        Settings s(file);
        EXPECT_EQ(s.flag(kLoginItemSet), std::nullopt);
        EXPECT_EQ(s.texts(kSlowCableTold), std::nullopt);
        auto kept = aside();
        ASSERT_TRUE(kept);
        EXPECT_EQ(slurp(*kept), bytes);
        EXPECT_EQ(watch.count("settings: damaged (" + why + "), kept as settings.json.damaged-"),
                  1u)
            << watch.text();

        s.setFlag(kLoginItemSet, true);
        EXPECT_EQ(s.flag(kLoginItemSet), true);
        EXPECT_EQ(names().size(), 2u) << "one new file beside the one kept aside";
        // Still one: the file written after the damage is read without being set aside in its
        // turn.
        EXPECT_EQ(watch.count("settings: damaged"), 1u);
    }
}

TEST_F(SettingsTest, AKnownKeyOfTheWrongTypeReadsAsItsDefaultAndTheOthersStay) {
    fs::create_directories(fs::path(file).parent_path());
    // Three known keys have the wrong type: text for a list, a list with a number in it, and text
    // for a flag. One list is right and the last key is unknown, so the survival of both kinds can
    // be checked.
    const std::string original = R"({
        "lastWireless": "SERIAL1 fp hosts",
        "fastCopyFolder": ["Photos", 3],
        "slowCableTold": ["S1"],
        "loginItemSet": "yes",
        "fromANewerVersion": {"n": 5}
    })";
    spit(file, original);
    LogWatch watch;

    Settings s(file);
    EXPECT_EQ(s.texts(kLastWireless), std::nullopt);
    EXPECT_EQ(s.texts(kFastCopyFolder), std::nullopt);
    EXPECT_EQ(s.flag(kLoginItemSet), std::nullopt);
    EXPECT_EQ(s.texts(kSlowCableTold), std::vector<std::string>{"S1"});
    // Three keys are wrong, but the file is reported and kept aside once.
    EXPECT_EQ(watch.count("settings: damaged (wrong type: "), 1u) << watch.text();
    auto kept = aside();
    ASSERT_TRUE(kept);
    EXPECT_EQ(slurp(*kept), original);

    s.addText(kSlowCableTold, "S2");
    EXPECT_EQ(s.texts(kSlowCableTold), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_NE(slurp(file).find("fromANewerVersion"), std::string::npos) << slurp(file);
    EXPECT_EQ(watch.count("settings: damaged"), 1u);
}

TEST_F(SettingsTest, ConcurrentWritersKeepEveryKey) {
    constexpr int kThreads = 6, kRounds = 25;
    // Two objects on one file: the lock is the process's, not the object's.
    Settings a(file), b(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use a and even ones b. A write must keep the other keys, so two writers
            // starting from the same old contents would lose one change, and a lock held per
            // object would not stop a against b.
            Settings& s = t % 2 ? a : b;
            for (int r = 0; r < kRounds; ++r) {
                s.setText("thread" + std::to_string(t), std::to_string(r));
                s.addText(kSlowCableTold, std::to_string(t) + "-" + std::to_string(r));
            }
        });
    }
    for (auto& th : threads) th.join();

    Settings s(file);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(s.text("thread" + std::to_string(t)), std::to_string(kRounds - 1));
    auto told = s.texts(kSlowCableTold);
    ASSERT_TRUE(told);
    // Entries such as 3-17 are all different, so 6 x 25 = 150 distinct ones mean that no append
    // was lost.
    EXPECT_EQ(std::set<std::string>(told->begin(), told->end()).size(),
              static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// The log's rotation, with a small limit.
struct LogRotation : ::testing::Test {
    void SetUp() override {
        testing::testHome();
        fs::remove(logPath());
        fs::remove(logPath() + ".1");
    }
    // The limit outlives the test, so later ones in the same process would otherwise rotate at the
    // small size.
    void TearDown() override { setLogLimit(kLogLimit); }

    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(slurp(path));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(LogRotation, ThreadsLoseNoLineWhenTheFileRollsOver) {
    // 48 lines of 102 bytes: one rotation past 3000 bytes, the rest stays below the limit.
    constexpr int kThreads = 4, kLines = 12;
    // 29 lines make 2958 bytes and the 30th makes 3060, so the file moves to .1 with 30 lines and
    // the other 18 stay in the new one at 1836 bytes. The line that passes the limit still goes
    // into the old file, which is why .1 may exceed it by up to one line.
    constexpr std::uintmax_t kLimit = 3000;
    setLogLimit(kLimit);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Pads each message to 80 characters, so the log lines are equally long: 21
                // characters in front, 80 of text and the newline make 102.
                std::string msg = "line " + std::to_string(t) + "-" + std::to_string(i) + " ";
                log(msg + std::string(80 - msg.size(), 'x'));
            }
        });
    for (auto& th : threads) th.join();

    auto older = lines(logPath() + ".1"), newer = lines(logPath());
    EXPECT_GT(fs::file_size(logPath() + ".1"), kLimit);
    EXPECT_LE(fs::file_size(logPath() + ".1"), kLimit + 102);
    EXPECT_LE(fs::file_size(logPath()), kLimit);
    std::multiset<std::string> seen;
    for (const auto* part : {&older, &newer})
        for (const auto& l : *part) {
            ASSERT_EQ(l.size(), 101u) << "a broken line: " << l;
            seen.insert(l.substr(21, 80));
        }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    // The multiset keeps repeats and the set does not: 48 in both means no line was lost and none
    // written twice.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(LogRotation, ANewerRotationReplacesTheOlderFile) {
    setLogLimit(200);
    // Two lines pass 200 bytes: each pair ends in a rotation.
    for (int i = 0; i < 2; ++i) log("first " + std::string(100, 'a'));
    ASSERT_TRUE(fs::exists(logPath() + ".1"));
    // A line is 21 + 106 + 1 = 128 bytes: one stays below 200, two make 256 and rotate. The new
    // log is made only by the next write, so there is no file here now.
    ASSERT_FALSE(fs::exists(logPath()));
    for (int i = 0; i < 2; ++i) log("second " + std::string(100, 'b'));

    auto older = slurp(logPath() + ".1");
    // One older file is kept: the second rotation replaces the first one's instead of adding to
    // it.
    EXPECT_EQ(older.find("first"), std::string::npos) << older;
    EXPECT_NE(older.find("second"), std::string::npos) << older;
    // Below the limit nothing moves.
    setLogLimit(kLogLimit);
    log("third");
    EXPECT_NE(slurp(logPath()).find("third"), std::string::npos);
    EXPECT_EQ(slurp(logPath() + ".1"), older);
}

}  // namespace
}  // namespace vantry
