// The self-check mode (the real binary, and with one part broken at a time) and the entry's
// argument and host-name rules.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Startup.h"
#include "main/Entry.h"
#include "main/Selftest.h"
#include "route/Transfers.h"
#include "support.h"

using namespace vantry;

namespace {

// The real parts, with the ledger operations on a private ledger.
SelftestParts withLedger(Transfers& t) {
    // Replaces just the four ledger operations, so the socket check and the chunk feed stay real
    // until a case breaks them. The lambdas hold t by reference, so the ledger must outlive the
    // parts returned.
    SelftestParts p = SelftestParts::real();
    p.sent = [&t](const void* id, std::string_view b) { t.request(id, b); };
    p.answered = [&t](const void* id, std::string_view b) { t.answered(id, b); };
    p.closed = [&t](const void* id) { t.closed(id); };
    p.takeCut = [&t] { return t.takeCut(); };
    return p;
}

const std::string kExpectedCut = R"(["/k/half.bin", "/k/never.mov"])";

}  // namespace

TEST(Selftest, RealBinaryPasses) {
    const char* buildDir = std::getenv("VANTRY_BUILD_DIR");
    ASSERT_NE(buildDir, nullptr) << "run through ctest";
    vantry::testing::TempDir home("selftest-home");
    std::string command;
    // Shell assignments in front of the command apply to that child alone. Single quotes keep a
    // value with spaces together; the value itself must not hold one.
    for (const auto& [name, value] : vantry::testing::homeEnv(home.path()))
        command += name + "='" + value + "' ";
    command += "'" + std::string(buildDir) + "/src/main/vantry' --selftest";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    // pclose returns a wait status, not an exit code, so WIFEXITED has to hold before WEXITSTATUS
    // means anything. popen captured standard output only, so error output isn't compared.
    int status = ::pclose(out);
    EXPECT_EQ(text, "selftest PASS\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Selftest, EachBrokenPartFailsWithItsLine) {
    struct Case {
        const char* name;
        std::function<void(SelftestParts&, Transfers&)> breakIt;
        std::string line;
    };
    const Case cases[] = {
        {"nothing broken", [](SelftestParts&, Transfers&) {}, "selftest PASS"},
        {"ledger tracks Finder's metadata",
         [](SelftestParts& p, Transfers& t) {
             // The flag sits behind a shared_ptr because the lambda's own captures are const. Just
             // the first call adds the extra name; later ones return the ledger's own answer.
             p.takeCut = [&t, first = std::make_shared<bool>(true)] {
                 auto cut = t.takeCut();
                 if (std::exchange(*first, false)) cut.push_back("/k/._real.mov");
                 return cut;
             };
         },
         R"(selftest FAIL (mine true, port 9 false, unfinished ["/k/half.bin", "/k/never.mov", "/k/._real.mov"], http true))"},
        {"ledger not emptied by takeCut",
         [](SelftestParts& p, Transfers& t) {
             // Repeats the last cut once the ledger is empty: the first call gives two names, the
             // next the same two instead of none. The printed fields then look like a good run's,
             // so the self-check must notice the repeat to say FAIL.
             p.takeCut = [&t, last = std::make_shared<std::vector<std::string>>()] {
                 auto cut = t.takeCut();
                 if (cut.empty()) return *last;
                 return *last = cut;
             };
         },
         "selftest FAIL (mine true, port 9 false, unfinished " + kExpectedCut + ", http true)"},
        {"end detector done after the first chunk",
         [](SelftestParts& p, Transfers&) {
             p.feed = [](ChunkEnd& end, std::string_view bytes, bool payload) {
                 // The real detector still decodes the bytes; only its verdict on the end is
                 // changed, which is why http alone turns false.
                 std::string data = end.feed(bytes, payload);
                 // Between chunks: takes a finished chunk for the end of the body.
                 if (end.state == 0 && end.line.empty()) end.done = true;
                 return data;
             };
         },
         "selftest FAIL (mine true, port 9 false, unfinished " + kExpectedCut + ", http false)"},
        {"same-user check ignores the user",
         [](SelftestParts& p, Transfers&) {
             // Says yes to any port, so "mine" still comes out true and only port 9 gives the
             // broken check away.
             p.ownProcessHasSocket = [](uint16_t) { return true; };
         },
         "selftest FAIL (mine true, port 9 true, unfinished " + kExpectedCut + ", http true)"},
        {"same-user check finds nothing",
         [](SelftestParts& p, Transfers&) {
             p.ownProcessHasSocket = [](uint16_t) { return false; };
         },
         "selftest FAIL (mine false, port 9 false, unfinished " + kExpectedCut + ", http true)"},
        {"quotes in a name are escaped",
         [](SelftestParts& p, Transfers&) {
             p.takeCut = [] { return std::vector<std::string>{R"(/a"b\c)"}; };
         },
         R"(selftest FAIL (mine true, port 9 false, unfinished ["/a\"b\\c"], http true))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so no cut carries over, and declared before the parts, which refer to
        // it and are destroyed first.
        Transfers ledger;
        SelftestParts parts = withLedger(ledger);
        c.breakIt(parts, ledger);
        std::ostringstream out;
        int status = runSelftest(out, parts);
        EXPECT_EQ(out.str(), c.line + "\n");
        EXPECT_EQ(status, c.line == "selftest PASS" ? 0 : 1);
    }
}

TEST(Entry, ChooseMode) {
    using K = Mode::Kind;
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    // --selftest wins wherever it stands, even right after --render. A --render with no word after
    // it is ignored; otherwise it takes the next word whatever it looks like, so "--render --slow"
    // gives the value --slow and still turns slow on. Of two --render options the first counts.
    const Case cases[] = {
        {{"vantry"}, {}},
        {{}, {}},
        {{"vantry", "--selftest"}, {K::selftest, "", false}},
        {{"vantry", "--render", "--selftest"}, {K::selftest, "", false}},
        {{"vantry", "--render", "/out", "--selftest"}, {K::selftest, "", false}},
        {{"vantry", "--render"}, {}},
        {{"vantry", "--render", "A", "--render", "B"}, {K::render, "A", false}},
        {{"vantry", "x", "--render", "A", "--slow"}, {K::render, "A", true}},
        {{"vantry", "--render", "--slow"}, {K::render, "--slow", true}},
        {{"vantry", "--slow"}, {K::normal, "", true}},
        {{"vantry", "--SELFTEST", "-render", "A"}, {}},
        {{"--selftest"}, {}},  // the program path is not an argument
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(chooseMode(c.args), c.mode) << joined;
    }
}

TEST(Entry, MacNameFromMachineInfo) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string fallback = host[0] ? host : "Mac";
    struct Case {
        std::optional<std::string> file;  // nullopt: no file at all
        std::string name;
    };
    // Quotes around the value are stripped, and an escaped quote inside it becomes a plain one. An
    // empty value, or a key that merely ends in PRETTY_HOSTNAME, gives the fallback.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Anna's iMac\"\n", "Anna's iMac"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=Plain\n", "Plain"},
        {"PRETTY_HOSTNAME='Single'\n", "Single"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME=\n", fallback},
        {"X_PRETTY_HOSTNAME=No\n", fallback},
        {"", fallback},
        {std::nullopt, fallback},
    };
    vantry::testing::TempDir dir("machine-info");
    for (const auto& c : cases) {
        auto path = dir.path() / "machine-info";
        // Clears the previous row's file, or the row without a file would read that one.
        std::filesystem::remove(path);
        if (c.file) std::ofstream(path) << *c.file;
        EXPECT_EQ(macNameFrom(path), c.name) << c.file.value_or("(no file)");
    }
}
