// Where the program keeps its files: the XDG folders with and without their variables, the
// log's private modes, the one-per-user lock and the second-start socket's length.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/Log.h"
#include "base/Places.h"
#include "platform/OneController.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// Checks which folders the program picks, how private it keeps them and who may hold the
// controller lock. The path rules are tested as a pure function of a lookup and a home, without
// touching this process's environment. The other tests work on real files, either in a TempDir of
// their own or below the one test home this process shares, so the log test first clears the state
// folder and at its end takes away the link it planted.
const TempDir& gHome = testHome();

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps setuid, setgid and sticky, so a stray one of those also fails a comparison with 0700.
// A missing path fails the test and yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST(Places, FollowTheXdgVariablesAndFallBackBelowHome) {
    TempDir tmp;
    const std::string run = tmp / "run";
    fs::create_directory(run);
    const std::string notOurs = tmp / "not-ours";
    fs::create_directory(notOurs);
    const bool chowned = ::chown(notOurs.c_str(), 65534, 65534) == 0;  // root only
    const std::string home = "/home/u";
    struct Case {
        std::string what;
        std::map<std::string, std::string> env;
        Places want;
    };
    // Config and state folders need not exist, but the runtime folder must, and must be ours;
    // otherwise it becomes "run" below the state folder, wherever that is: with XDG_STATE_HOME=/s
    // it is /s/vantry/run. The slash ending "/c/" must not be doubled.
    const Case cases[] = {
        {"none set",
         {},
         {"/home/u/.config/vantry", "/home/u/.local/state/vantry",
          "/home/u/.local/state/vantry/run"}},
        {"all set",
         {{"XDG_CONFIG_HOME", "/c/"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", run}},
         {"/c/vantry", "/s/vantry", run + "/vantry"}},
        {"relative values count as unset",
         {{"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", "~/s"}, {"XDG_RUNTIME_DIR", "run"}},
         {"/home/u/.config/vantry", "/home/u/.local/state/vantry",
          "/home/u/.local/state/vantry/run"}},
        {"empty values count as unset",
         {{"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}},
         {"/home/u/.config/vantry", "/home/u/.local/state/vantry",
          "/home/u/.local/state/vantry/run"}},
        {"a runtime folder that does not exist",
         {{"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", tmp / "missing"}},
         {"/home/u/.config/vantry", "/s/vantry", "/s/vantry/run"}},
        {"a runtime folder of another user",
         {{"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", notOurs}},
         {"/home/u/.config/vantry", "/s/vantry", "/s/vantry/run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the chown the folder is still ours and would be accepted, so the expected
        // fallback would not apply.
        if (!chowned && c.env.count("XDG_RUNTIME_DIR") && c.env.at("XDG_RUNTIME_DIR") == notOurs)
            continue;
        const Places got = placesFrom(
            [&](const char* name) -> const char* {
                // Like getenv: null for an unset name, "" for an empty one, so the two cases stay
                // distinct.
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
            },
            home);
        EXPECT_EQ(got.config, c.want.config);
        EXPECT_EQ(got.state, c.want.state);
        EXPECT_EQ(got.runtime, c.want.runtime);
    }
}

TEST(Places, ThisProcessUsesItsOwnHome) {
    const std::string home = gHome.str();
    EXPECT_EQ(configDir(), home + "/.config/vantry");
    EXPECT_EQ(stateDir(), home + "/.local/state/vantry");
    EXPECT_EQ(runtimeDir(), home + "/.run/vantry");
    EXPECT_EQ(logPath(), home + "/.local/state/vantry/vantry.log");
    EXPECT_EQ(switchPath(Switch::unplugged), stateDir() + "/test-unplugged");
}

TEST(Places, PrivateFolderIsMadeWithItsParentsAndNarrowed) {
    TempDir tmp;
    const std::string deep = tmp / "a/b/vantry";
    ASSERT_TRUE(makePrivateFolder(deep));
    // The parents made on the way are private too, not just the last folder.
    EXPECT_EQ(modeOf(tmp / "a"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    ::chmod(deep.c_str(), 0755);
    // A folder that already exists counts as success, but its 0755 must come back to 0700.
    ASSERT_TRUE(makePrivateFolder(deep));
    EXPECT_EQ(modeOf(deep), 0700u);
    spit(tmp / "file", "x");
    EXPECT_FALSE(makePrivateFolder(tmp / "file"));
}

// The log names the phone, its addresses and file names: others may not read it, also when
// it or its folder was made wider before, and a link in its place is never written through.
TEST(Places, LogIsPrivateAndNeverFollowsALink) {
    // With the folder gone, log() has to create both folder and file itself.
    fs::remove_all(stateDir());
    log("first line");
    EXPECT_EQ(modeOf(stateDir()), 0700u);
    EXPECT_EQ(modeOf(logPath()), 0600u);

    ::chmod(stateDir().c_str(), 0755);
    ::chmod(logPath().c_str(), 0644);
    // The older log beside the current one holds the same kind of text, so secureLog() must narrow
    // it as well.
    spit(logPath() + ".1", "older\n");
    ::chmod((logPath() + ".1").c_str(), 0644);
    secureLog();
    EXPECT_EQ(modeOf(stateDir()), 0700u);
    EXPECT_EQ(modeOf(logPath()), 0600u);
    EXPECT_EQ(modeOf(logPath() + ".1"), 0600u);
    ::chmod(logPath().c_str(), 0666);
    // Widened again after secureLog(), the file must be narrowed by log() itself, and the line
    // still written.
    log("second line");
    EXPECT_EQ(modeOf(logPath()), 0600u);
    EXPECT_NE(slurp(logPath()).find("second line"), std::string::npos);

    TempDir elsewhere;
    const std::string target = elsewhere / "target";
    spit(target, "theirs\n");
    // create_symlink fails if the name is taken, so the real log goes first.
    fs::remove(logPath());
    fs::create_symlink(target, logPath());
    log("must not arrive");
    // Comparing the whole content catches truncation as well as an added line.
    EXPECT_EQ(slurp(target), "theirs\n");
    // Removes the link, not its target, so later log lines of this process get a regular file.
    fs::remove(logPath());
}

TEST(Places, OneControllerPerUserAndTheSocketPathsLength) {
    auto first = OneController::take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(modeOf(runtimeDir()), 0700u);
    EXPECT_EQ(OneController::lockPath(), runtimeDir() + "/controller.lock");
    EXPECT_FALSE(OneController::take().has_value()) << "a second holder in the same process";
    first.reset();
    // This holder is a temporary, so the lock is free again after the statement.
    EXPECT_TRUE(OneController::take().has_value()) << "the lock goes with its holder";

    EXPECT_EQ(OneController::socketProblem(OneController::socketPath()), std::nullopt);
    // The slash plus kSocketPathMax - 1 letters is exactly the longest path allowed; one more
    // letter must be refused.
    const std::string fits = "/" + std::string(kSocketPathMax - 1, 'a');
    EXPECT_EQ(OneController::socketProblem(fits), std::nullopt);
    const auto tooLong = OneController::socketProblem(fits + "a");
    ASSERT_TRUE(tooLong.has_value());
    EXPECT_NE(tooLong->find("108 bytes"), std::string::npos) << *tooLong;
    // The message has to name the variable through which the person can choose a shorter path.
    EXPECT_NE(tooLong->find("XDG_RUNTIME_DIR"), std::string::npos) << *tooLong;
}
