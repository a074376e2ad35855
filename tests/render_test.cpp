// Render mode as the built program runs it, with no display: the three pictures and their
// pixel sizes, the slow look, a missing folder, and the self-check winning over rendering.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"

using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

struct Size {
    uint32_t width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// The pixel size from a PNG's header chunk, or zeros when the file is no PNG.
Size pngSize(const fs::path& file) {
    std::string bytes = slurp(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {};
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

class Render : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* build = std::getenv("VANTRY_BUILD_DIR");
        if (!build) GTEST_SKIP() << "run through ctest";
        program_ = std::string(build) + "/src/main/vantry";
        // As on a machine without a desktop: render mode must find its own way to draw.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
    }
    int vantry(std::vector<std::string> args) {
        args.insert(args.begin(), program_);
        return run(args, homeEnv(home_.path())).first;
    }

    std::string program_;
    TempDir home_{"render-home"};
    TempDir out_{"render-out"};
};

}  // namespace

TEST_F(Render, DrawsTheThreePicturesAtTwicePointSize) {
    spit(out_.path() / "window.png", "stale");
    ASSERT_EQ(vantry({"--render", out_.str()}), 0);
    EXPECT_EQ(pngSize(out_.path() / "window.png"), (Size{880, 612}));
    EXPECT_EQ(pngSize(out_.path() / "menu.png"), (Size{600, 300}));
    EXPECT_EQ(pngSize(out_.path() / "bar.png"), (Size{88, 32}));
    EXPECT_EQ(snapshot(out_.path()).size(), 3u);
}

TEST_F(Render, SlowLookChangesTheWindowButNotTheBar) {
    TempDir slow("render-slow");
    ASSERT_EQ(vantry({"--render", out_.str()}), 0);
    ASSERT_EQ(vantry({"--render", slow.str(), "--slow"}), 0);
    EXPECT_EQ(pngSize(slow.path() / "window.png"), (Size{880, 612}));
    EXPECT_NE(slurp(out_.path() / "window.png"), slurp(slow.path() / "window.png"));
    EXPECT_EQ(slurp(out_.path() / "bar.png"), slurp(slow.path() / "bar.png"));
}

TEST_F(Render, MissingFolderIsNotMadeAndStillExitsZero) {
    fs::path missing = out_.path() / "not" / "here";
    EXPECT_EQ(vantry({"--render", missing.string()}), 0);
    EXPECT_FALSE(fs::exists(out_.path() / "not"));
    EXPECT_TRUE(snapshot(out_.path()).empty());
}

TEST_F(Render, SelfCheckWinsAndDrawsNothing) {
    vantry({"--render", out_.str(), "--selftest"});  // its status is the self-check's
    EXPECT_TRUE(snapshot(out_.path()).empty());
}
