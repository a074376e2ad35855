// The app's greeting read word by word.

#include <gtest/gtest.h>

#include "control/Greeting.h"

using namespace vantry;

// Each line is parsed into a fresh value, so whatever a line leaves out shows its default.
TEST(Greeting, WordsReadByKeyword) {
    auto g = parseGreeting("OK CABLE 8092 PARTS ON");
    EXPECT_TRUE(g.open && g.parts && g.usable());
    EXPECT_EQ(g.cablePort, 8092);
    EXPECT_EQ(g.on, true);

    // Doubled spaces make no empty words, and with PARTS missing, parts stays false.
    g = parseGreeting("OK  CABLE  8092  OFF");
    EXPECT_EQ(g.cablePort, 8092);
    EXPECT_EQ(g.on, false);
    EXPECT_FALSE(g.parts);

    // A first word that merely starts with OK still opens, but usable() asks for more than that.
    g = parseGreeting("OKAY");
    EXPECT_TRUE(g.open);
    EXPECT_FALSE(g.usable());

    const std::string fp(64, 'f');
    g = parseGreeting("OK CABLE 8092 DOCS Camera%20Roll/%C3%89t%C3%A9 RW WIFI -,10.0.0.2:9000 FP " +
                      fp + " ON");
    EXPECT_TRUE(g.rw);
    EXPECT_EQ(g.docsTop, (std::vector<std::string>{"Camera Roll", "\xC3\x89t\xC3\xA9"}));
    ASSERT_TRUE(g.wifi);
    EXPECT_EQ(g.wifi->hosts, (std::vector<std::string>{"-", "10.0.0.2:9000"}));
    EXPECT_EQ(g.wifi->fp, fp);

    // FP is followed here by 63 characters instead of 64, and wifi is absent as a whole.
    EXPECT_FALSE(parseGreeting("OK WIFI 10.0.0.2 FP " + fp.substr(1) + " ON").wifi);
    // 70000 is past 65535, the highest port number, so no port is kept.
    EXPECT_FALSE(parseGreeting("OK CABLE 70000 ON").cablePort);
    EXPECT_FALSE(parseGreeting("OK DOCS").docsTop);
    EXPECT_FALSE(parseGreeting("NO CABLE 8092 ON").open);
}
