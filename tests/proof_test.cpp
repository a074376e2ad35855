// The proof path: its shape, and values computed once outside this code with
//   printf 'vantry-proof-v1%s' PASSWORD | sha256sum
// (first 32 hex digits), so a change of prefix, digest or text encoding shows.

#include <gtest/gtest.h>

#include <string>

#include "control/Proof.h"

using namespace vantry;

TEST(Proof, MatchesIndependentDigests) {
    struct Case {
        std::string password;
        std::string proof;
    };
    const Case cases[] = {
        {"hunter2", "/634c493ddc872b88f53c593e94f1a192"},
        {"P\xC3\xA4ssw\xC3\xB6rd 12", "/6e60be13f5b8f2c76847c0fbee10459d"},  // UTF-8, a space
        {"", "/f67e357a009ac626554d2a986baeabdb"},
    };
    for (const auto& c : cases) EXPECT_EQ(cablePath(c.password), c.proof) << c.password;
}

TEST(Proof, IsSlashAnd32LowerHexAndStable) {
    for (const std::string& pw : {std::string("a"), std::string("hunter2"), std::string(1000, 'x'),
                                  std::string("nul\0in", 6)}) {
        std::string p = cablePath(pw);
        ASSERT_EQ(p.size(), 33u);
        EXPECT_EQ(p[0], '/');
        EXPECT_EQ(p.find_first_not_of("0123456789abcdef", 1), std::string::npos) << p;
        EXPECT_EQ(cablePath(pw), p);
    }
    EXPECT_NE(cablePath("hunter2"), cablePath("hunter3"));
}
