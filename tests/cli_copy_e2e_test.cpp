// vantry-cli copy, folders and mkdir as child processes against the real vantry-phone-sim,
// with the phone's password saved in the keychain of a private session (scripts/with-keyring)
// that the test and the child share: whole trees, clash names, --to, Ctrl-C and SIGKILL then
// --resume, a pulled cable, a full phone, wrong arguments, links left out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "controller/Saved.h"
#include "fake_app.h"
#include "fastcopy/FastCopy.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// Rig gives this serial to the simulated phone and also saves the password under it. The two must
// match, or vantry-cli finds no password for the phone it meets.
constexpr const char* kSerial = "00008110-00CL1C0PYE2E01";

// The simulated phone as a process; a HOME for vantry-cli and files to copy in a folder of the
// test's own.
class Rig {
  public:
    // The order of these members matters: they are built from top to bottom, dir, home and here
    // from tmp, and docs from sim. They go in reverse, so the simulated phone is gone before the
    // temporary folder is removed.
    TempDir tmp{"clicopy"};
    fs::path dir = tmp.path();
    fs::path home = dir / "home";
    fs::path here = dir / "here";
    SimProcess sim;
    fs::path docs = sim.docs;

    // The keychain belongs to the session, not to one Rig, so an entry can outlive the test that
    // saved it. An unpaired Rig therefore forgets its serial explicitly instead of relying on
    // nothing being there.
    explicit Rig(bool paired = true, const std::string& serial = kSerial) : sim(phone(serial)) {
        fs::create_directories(here);
        if (paired)
            Saved::set(serial, "pw-copy-e2e");
        else
            Saved::forget(serial);
    }

    // The socket address leads the child to the simulator's usbmuxd instead of the machine's own,
    // and the separate HOME keeps its journal and log inside this Rig.
    std::map<std::string, std::string> env() const {
        auto env = homeEnv(home);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.muxPath;
        return env;
    }

    // vantry-cli with args; standard error joins standard output.
    std::vector<std::string> cli(const std::vector<std::string>& args) const {
        // The shell is there only for 2>&1. After -c and the script, the program's path becomes $0
        // and the rest "$@", so names with spaces or # arrive unsplit. Because of exec the program
        // takes the shell's place: a signal sent to the process reaches vantry-cli itself, and the
        // exit status is its own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                         buildDir() + "/src/cli/vantry-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Runs to the end and returns the exit status with the joined output. The call is qualified
    // because this member hides the function of the same name.
    std::pair<int, std::string> run(const std::vector<std::string>& args) const {
        return vantry::testing::run(cli(args), env());
    }
    // For tests that step in while the copy is still going: the caller reads its lines, signals it
    // or waits for it.
    std::unique_ptr<Process> start(const std::vector<std::string>& args) const {
        return std::make_unique<Process>(cli(args), env());
    }

    std::string admin(const std::string& command) { return sim.admin(command); }

    // The tests read this file's presence as "a copy is unfinished": it must be there after an
    // interruption and gone after success.
    fs::path journal() const {
        return stateIn(home) + "/unfinished-copy.json";
    }
    std::string log() const { return slurp(logIn(home)); }

  private:
    // Static because the constructor's initializer list calls it to build sim, before the Rig is
    // complete. The password must be the one the constructor saves.
    static SimOptions phone(const std::string& serial) {
        SimOptions o;
        o.what = "clicopy-sim";
        o.serial = serial;
        o.password = "pw-copy-e2e";
        o.hello = false;
        return o;
    }
};

// Every file and folder below root by relative path: contents, or "<dir>". The phone's own
// temporaries come and go meanwhile, so paths are taken as listed, never looked up again.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        out[e.path().lexically_relative(root).string()] =
            e.is_directory() ? std::string("<dir>") : slurp(e.path());
    return out;
}

// tree() without hidden files and folders, which a copied folder leaves behind.
std::map<std::string, std::string> shown(const fs::path& root) {
    auto all = tree(root);
    std::erase_if(all, [](const auto& entry) {
        // Each part of the path is checked, not just the last: ".hidden dir/inside" goes too,
        // though "inside" has no dot of its own.
        for (const auto& piece : fs::path(entry.first))
            if (piece.string().starts_with(".")) return true;
        return false;
    });
    return all;
}

// Reads lines until one starts with prefix; false at the output's end.
bool lineStarting(Process& p, const std::string& prefix, std::string& seen) {
    // The 60 s apply to each line, not to the whole search. Lines read are kept in seen, the
    // matching one included, so a failing test can print them and a later call carries on after
    // them.
    while (auto l = p.line(60s)) {
        seen += *l + "\n";
        if (l->starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

TEST(CliCopy, ATreeArrivesWholeThenAgainUnderClashNames) {
    Rig rig;
    const fs::path src = rig.here / "src";
    fs::create_directories(src / "nested/deeper/deepest");
    fs::create_directories(src / "empty");
    fs::create_directories(src / ".hidden dir");
    spit(src / "top.txt", "top");
    spit(src / ".dot", "hidden file");
    spit(src / ".hidden dir/inside", "inside hidden");
    spit(src / "with space #1 ?.txt", "odd name");
    // 2 MiB and 17 bytes is 2,097,169, an odd size, so the file can't end on an even block
    // boundary.
    spit(src / "nested/Été ü 100%.bin", pattern(2 * 1024 * 1024 + 17, 3));
    spit(src / "nested/deeper/deepest/zero", "");
    spit(src / "nested/deeper/日本.txt", "kanji");

    auto [status, out] = rig.run({"copy", src.string()});
    ASSERT_EQ(status, 0) << out;
    // Five files: top.txt, the one with the odd name, the .bin, the empty "zero" and the kanji
    // one. The two hidden files are not counted.
    EXPECT_NE(out.find("Copied to the iPhone: 5 files into the top of the disk, "),
              std::string::npos)
        << out;
    // The five files plus the folders nested, deeper, deepest and empty make nine. Without this
    // check, a source that listed as empty could match an empty copy. The phone's side is read
    // with tree(), so a hidden file that was sent would show up as a difference.
    ASSERT_EQ(shown(src).size(), 9u);
    EXPECT_TRUE(tree(rig.docs / "src") == shown(src));
    EXPECT_FALSE(fs::exists(rig.journal()));

    auto [again, out2] = rig.run({"copy", src.string()});
    ASSERT_EQ(again, 0) << out2;
    // The second copy gets a folder name of its own, "src 2", instead of merging into the first,
    // which must stay as it was.
    EXPECT_TRUE(tree(rig.docs / "src 2") == shown(src));
    EXPECT_TRUE(tree(rig.docs / "src") == shown(src));
}

// Links inside a chosen folder stay here, and the summary names each of them; the files
// beside them arrive.
TEST(CliCopy, LinksInAFolderAreLeftOutAndNamed) {
    Rig rig;
    const fs::path src = rig.here / "Trip";
    fs::create_directories(src / "Inner");
    spit(src / "a.txt", "plain");
    spit(src / "Inner/b.txt", "inner");
    spit(rig.here / "outside.txt", "private");
    // Three kinds of link: to a file outside the chosen folder, to a folder that holds Trip
    // itself, so following it would go round in circles, and to nothing at all.
    fs::create_symlink(rig.here / "outside.txt", src / "to file");
    fs::create_directory_symlink(rig.here, src / "Inner/to folder");
    fs::create_symlink(rig.here / "gone", src / "dangling");

    auto [status, out] = rig.run({"copy", "--to", "In", src.string()});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Copied to the iPhone: 2 files into In, "), std::string::npos) << out;
    // The links are searched for from this position on, so a mention earlier in the output doesn't
    // count as being named in the summary.
    const size_t named = out.find(" Not copied (links): ");
    ASSERT_NE(named, std::string::npos) << out;
    for (const char* link : {"Trip/to file", "Trip/Inner/to folder", "Trip/dangling"})
        EXPECT_NE(out.find(link, named), std::string::npos) << link << "\n" << out;
    const std::map<std::string, std::string> expected = {
        {"Trip", "<dir>"},
        {"Trip/a.txt", "plain"},
        {"Trip/Inner", "<dir>"},
        {"Trip/Inner/b.txt", "inner"},
    };
    EXPECT_EQ(shown(rig.docs / "In"), expected);
}

TEST(CliCopy, ToANewNestedFolderMakesIt) {
    Rig rig;
    spit(rig.here / "a.txt", "to a folder");
    // The slashes at both ends are accepted and leave no empty step in the summary, which shows
    // the three folders joined by ›.
    auto [status, out] =
        rig.run({"copy", "--to", "/New/Deep er/Été/", (rig.here / "a.txt").string()});
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1 file into New › Deep er › Été, "), std::string::npos) << out;
    EXPECT_EQ(slurp(rig.docs / "New/Deep er/Été/a.txt"), "to a folder");
    // An existing folder is fine too.
    auto [more, out2] = rig.run({"copy", "--to", "New", (rig.here / "a.txt").string()});
    // "New" exists since the first run. A target folder is used as it is, where a copied item
    // whose name is taken would get a number.
    ASSERT_EQ(more, 0) << out2;
    EXPECT_EQ(slurp(rig.docs / "New/a.txt"), "to a folder");
}

// Ctrl-C and SIGTERM keep the journal; --resume sends only what was left. SIGKILL leaves a journal
// that still decodes.
TEST(CliCopy, InterruptedThenResumed) {
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        Rig rig;
        spit(rig.here / "small.txt", "small one");
        // 24 << 20 is 25,165,824 bytes. With the rate held down, that is long enough for the
        // signal to land in the middle of this file.
        const std::string big = pattern(24 << 20, 9);
        spit(rig.here / "big.bin", big);
        ASSERT_EQ(rig.admin("rate 3000000"), "ok");
        auto copy =
            rig.start({"copy", (rig.here / "small.txt").string(), (rig.here / "big.bin").string()});
        std::string seen;
        // Both waits come before the signal: the second file has begun and the first is on the
        // phone. Only then is it settled what the journal must say.
        ASSERT_TRUE(lineStarting(*copy, "[2/2] big.bin", seen)) << seen;
        ASSERT_TRUE(eventually([&] { return fs::exists(rig.docs / "small.txt"); }));
        // Compared again after the resume: the same bytes could have been sent twice, but an
        // unchanged time shows the file was left alone.
        const auto smallTime = fs::last_write_time(rig.docs / "small.txt");
        const int status = copy->stop(sig, 30s);
        if (sig != SIGKILL) {
            // 130 is 128 + 2, the usual status for SIGINT, and SIGTERM is expected to give it too.
            // SIGKILL can't be caught, so there the program gets no chance to choose a status or
            // print the hint.
            EXPECT_EQ(status, 130);
            while (auto l = copy->line(1s)) seen += *l + "\n";
            EXPECT_NE(seen.find("vantry-cli copy --resume"), std::string::npos) << seen;
        }
        ASSERT_TRUE(fs::exists(rig.journal()));
        auto job = FastCopy::decodeJob(slurp(rig.journal()));
        ASSERT_TRUE(job) << slurp(rig.journal());
        // done lists what has arrived, tops what was chosen. big.bin is in tops alone, which is
        // how the resume knows it is still owed.
        EXPECT_EQ(job->done, std::vector<std::string>{"small.txt"});
        EXPECT_EQ(job->tops, (std::vector<std::string>{"small.txt", "big.bin"}));

        ASSERT_EQ(rig.admin("rate 0"), "ok");
        auto [resumed, out] = rig.run({"copy", "--resume"});
        ASSERT_EQ(resumed, 0) << out;
        // The summary counts the whole job, so it says 2 files although this run sent only one.
        EXPECT_NE(out.find("Copied to the iPhone: 2 files into the top of the disk"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(slurp(rig.docs / "big.bin") == big);
        EXPECT_EQ(slurp(rig.docs / "small.txt"), "small one");
        EXPECT_EQ(fs::last_write_time(rig.docs / "small.txt"), smallTime);
        // The half-sent file must be finished under its own name, not treated as a clash with
        // itself.
        EXPECT_FALSE(fs::exists(rig.docs / "big 2.bin"));
        EXPECT_FALSE(fs::exists(rig.journal()));
    }
}

// The copy process killed while several files are in flight: its journal names only files
// that are whole on the phone, and --resume leaves every file whole once, under its own name.
TEST(CliCopy, KilledWithSeveralInFlightThenResumed) {
    Rig rig;
    constexpr int kFiles = 20;
    std::map<std::string, std::string> expected;
    fs::create_directories(rig.here / "Set");
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        // Each file has its own length and seed, 400,000 bytes for f0 up to 400,019 for f19, so
        // contents swapped between two files would be noticed.
        spit(rig.here / "Set" / name, pattern(400000 + i, i));
        expected["Set/" + name] = pattern(400000 + i, i);
    }
    expected["Set"] = "<dir>";
    ASSERT_EQ(rig.admin("rate 1000000"), "ok");
    auto copy = rig.start({"copy", (rig.here / "Set").string()});
    auto whole = [&] {
        int n = 0;
        // Contents are compared in full, so a partly written file isn't counted. The count() test
        // comes first because expected[name] would insert a missing name and spoil the final
        // comparison.
        for (const auto& [name, bytes] : shown(rig.docs))
            if (expected.count(name) && bytes == expected[name] && name != "Set") ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return whole() >= 3; }, 60s));
    copy->stop(SIGKILL, 30s);
    ASSERT_TRUE(fs::exists(rig.journal()));
    auto job = FastCopy::decodeJob(slurp(rig.journal()));
    ASSERT_TRUE(job) << slurp(rig.journal());
    // Fewer than 20 done proves that the kill came before the end; otherwise the resume would have
    // nothing to show.
    EXPECT_LT(job->done.size(), static_cast<size_t>(kFiles));
    for (const auto& key : job->done) EXPECT_EQ(slurp(rig.docs / key), expected.at(key)) << key;

    ASSERT_EQ(rig.admin("rate 0"), "ok");
    auto [resumed, out] = rig.run({"copy", "--resume"});
    ASSERT_EQ(resumed, 0) << out;
    EXPECT_NE(out.find("Copied to the iPhone: 20 files"), std::string::npos) << out;
    // Comparing whole maps also catches extras, such as a second copy under a clash name. Hidden
    // leftovers of the killed run are not looked at.
    EXPECT_EQ(shown(rig.docs), expected);
    EXPECT_FALSE(fs::exists(rig.journal()));
}

TEST(CliCopy, APulledCableCarriesOnOverWifi) {
    Rig rig;
    const std::string big = pattern(24 << 20, 13);
    spit(rig.here / "big.bin", big);
    ASSERT_EQ(rig.admin("rate 4000000"), "ok");
    auto copy = rig.start({"copy", (rig.here / "big.bin").string()});
    std::string seen;
    ASSERT_TRUE(lineStarting(*copy, "[1/1] big.bin", seen)) << seen;
    // The cable goes while the slowed file is still on its way; the rate is lifted only
    // afterwards, or the copy might finish before it is cut off.
    ASSERT_EQ(rig.admin("unplug"), "ok");
    ASSERT_EQ(rig.admin("rate 0"), "ok");
    EXPECT_TRUE(lineStarting(*copy, "Copied to the iPhone: 1 file", seen)) << seen;
    EXPECT_EQ(copy->wait(), 0) << seen;
    EXPECT_TRUE(slurp(rig.docs / "big.bin") == big);
    EXPECT_FALSE(fs::exists(rig.journal()));
}

// With no Wi-Fi to carry it, the copy waits for the cable; the replug gives the phone a new
// usbmuxd DeviceID, which the copy learns from usbmuxd itself (no greeting runs here).
TEST(CliCopy, WithoutWifiACableOutAndBackCarriesOn) {
    Rig rig;
    const std::string big = pattern(24 << 20, 17);
    spit(rig.here / "big.bin", big);
    ASSERT_EQ(rig.admin("rate 4000000"), "ok");
    auto copy = rig.start({"copy", (rig.here / "big.bin").string()});
    std::string seen;
    ASSERT_TRUE(lineStarting(*copy, "[1/1] big.bin", seen)) << seen;
    // Wi-Fi goes first: with the cable out and Wi-Fi still on, the copy could carry on that way
    // and never wait.
    ASSERT_EQ(rig.admin("wifi off"), "ok");
    ASSERT_EQ(rig.admin("unplug"), "ok");
    // The replug waits until the copy has logged the loss. Out and back too quickly might go
    // unnoticed, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] {
        return rig.log().find("cable: the iPhone left usbmuxd") != std::string::npos;
    })) << rig.log();
    ASSERT_EQ(rig.admin("rate 0"), "ok");
    ASSERT_EQ(rig.admin("plug"), "ok");
    EXPECT_TRUE(lineStarting(*copy, "Copied to the iPhone: 1 file", seen)) << seen;
    EXPECT_EQ(copy->wait(), 0) << seen;
    EXPECT_TRUE(slurp(rig.docs / "big.bin") == big);
    EXPECT_FALSE(fs::exists(rig.journal()));
    const std::string log = rig.log();
    EXPECT_NE(log.find("cable: the iPhone is back on the cable"), std::string::npos) << log;
    EXPECT_EQ(log.find("usbmuxd events:"), std::string::npos) << log;
}

TEST(CliCopy, AFullPhoneIsToldAndNothingIsWritten) {
    Rig rig;
    spit(rig.here / "a.bin", pattern(5000));
    ASSERT_EQ(rig.admin("full on"), "ok");
    auto [status, out] = rig.run({"copy", (rig.here / "a.bin").string()});
    EXPECT_EQ(status, 1) << out;
    // The 5,000 bytes are told as 5 kB, in steps of 1000.
    EXPECT_NE(out.find("Not enough space on the iPhone: this needs 5 kB, the iPhone has "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" free."), std::string::npos) << out;
    // tree() rather than shown(), so even a hidden temporary left on the phone fails the test.
    EXPECT_TRUE(tree(rig.docs).empty()) << tree(rig.docs).size();
    EXPECT_FALSE(fs::exists(rig.journal()));
}

TEST(CliCopy, WrongArgumentsAndNothingToDo) {
    Rig rig;
    spit(rig.here / "a.txt", "a");
    const std::string a = (rig.here / "a.txt").string();
    // Among these are a source that doesn't exist, a target that climbs with "..", and --resume
    // together with a source or a target, which the journal already holds.
    const std::vector<std::vector<std::string>> wrong = {
        {"copy"},
        {"copy", (rig.here / "missing").string()},
        {"copy", "--to", "A/../B", a},
        {"copy", "--to", ".."},
        {"copy", "--resume", a},
        {"copy", "--resume", "--to", "A"},
        {"copy", "--fast", a},
        {"copy", "--to"},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(args.back());
        auto [status, out] = rig.run(args);
        // 2 means the command was put wrongly and comes with the usage text. The resume below is
        // well formed but has nothing to do, so it ends with 1.
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("usage: vantry-cli copy"), std::string::npos) << out;
    }
    auto [none, out] = rig.run({"copy", "--resume"});
    EXPECT_EQ(none, 1) << out;
    EXPECT_NE(out.find("there is no unfinished copy to carry on"), std::string::npos) << out;
    EXPECT_TRUE(tree(rig.docs).empty());
}

TEST(CliCopy, APhoneWithNoSavedPasswordIsNotPairedYet) {
    // A serial of its own keeps this phone apart from the one the other tests pair.
    Rig rig(false, "00008110-00CL1UNPA1RED01");
    spit(rig.here / "a.txt", "a");
    auto [status, out] = rig.run({"copy", (rig.here / "a.txt").string()});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("This iPhone isn't paired yet: run `vantry-cli run` (or Vantry) and tap "
                       "Allow on the iPhone."),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(rig.docs / "a.txt"));
}

TEST(CliCopy, FoldersAndMkdirThroughTheBinary) {
    Rig rig;
    fs::create_directories(rig.docs / "Box/sub dir");
    spit(rig.docs / "Box/f.txt", "four");
    auto [listed, out] = rig.run({"folders", "Box"});
    EXPECT_EQ(listed, 0) << out;
    EXPECT_NE(out.find("sub dir/\n"), std::string::npos) << out;
    // Files are listed with their size in bytes, here the 4 of "four"; folders end in a slash and
    // have no size.
    EXPECT_NE(out.find("f.txt  4\n"), std::string::npos) << out;
    auto [made, out2] = rig.run({"mkdir", "Box/Ünïcode #2"});
    EXPECT_EQ(made, 0) << out2;
    EXPECT_TRUE(fs::is_directory(rig.docs / "Box/Ünïcode #2"));
    auto [top, out3] = rig.run({"folders"});
    EXPECT_EQ(top, 0) << out3;
    EXPECT_NE(out3.find("Box/\n"), std::string::npos) << out3;
    auto [gone, out4] = rig.run({"folders", "Nowhere"});
    EXPECT_EQ(gone, 1) << out4;
    EXPECT_NE(out4.find("That folder isn't on the iPhone any more."), std::string::npos) << out4;
}
