// The fast-copy front end: the result's summary, and CopyFront on a helper that is not run,
// its route set up by hand to the simulated iPhone on the cable (a copy start to end, refusals,
// Stop, an unfinished copy carried on when the disk becomes ready, the two test switch files).

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Phone.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "fake_app.h"
#include "front/CopyFront.h"
#include "timings.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// The comma operator runs testHome() while this file's globals are set up, before any case starts.
// The bool only gives the call a place to stand.
const bool kHomeSet = (testHome(), true);

TEST(CopyFrontSummary, Sentences) {
    struct Case {
        int64_t files, bytes;
        std::vector<std::string> destination;
        double seconds;
        std::vector<std::string> skipped;
        std::string expected;
        // Comes last and has a default so that rows without links can leave it off.
        std::vector<std::string> links = {};
    };
    const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
    // Two names past the five that a summary lists, while the list above sits exactly on that
    // limit. Five end plainly after "e"; seven stop at "e" with an ellipsis.
    const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
    // The shown time and the rate are worked out separately. 2000 bytes in 2.5 s reads "3 s", yet
    // the rate is 2000 / 2.5 = 800 bytes/s; 2000000 bytes in 1.49 s reads "1 s" with 1342281
    // bytes/s cut to 1.34 MB/s. With 0.0 s the divisor is 0.001, so 5 bytes give 5 kB/s.
    const Case cases[] = {
        {1, 2000, {}, 2.0, {}, "1 file into the top of the disk, 2 kB in 2 s (1 kB/s)."},
        {2, 999, {"Photos"}, 1.0, {}, "2 files into Photos, 999 bytes in 1 s (999 bytes/s)."},
        {0, 0, {}, 1.0, {}, "0 files into the top of the disk, 0 bytes in 1 s (0 bytes/s)."},
        {3, 3000, {"A", "B b", "C"}, 3.0, {}, "3 files into A › B b › C, 3 kB in 3 s (1 kB/s)."},
        // Halves round away from zero; the rate is bytes over the unrounded time, truncated.
        {1, 2000, {}, 2.5, {}, "1 file into the top of the disk, 2 kB in 3 s (800 bytes/s)."},
        {1, 2000000, {}, 1.49, {}, "1 file into the top of the disk, 2 MB in 1 s (1.34 MB/s)."},
        {1, 100, {}, 0.4, {}, "1 file into the top of the disk, 100 bytes in 0 s (250 bytes/s)."},
        // No time at all counts as a millisecond.
        {1, 5, {}, 0.0, {}, "1 file into the top of the disk, 5 bytes in 0 s (5 kB/s)."},
        {5,
         10,
         {},
         1.0,
         five,
         "5 files into the top of the disk, 10 bytes in 1 s (10 bytes/s). Not copied (no longer "
         "on this computer): a, b, c, d, e"},
        {5,
         10,
         {},
         1.0,
         seven,
         "5 files into the top of the disk, 10 bytes in 1 s (10 bytes/s). Not copied (no longer "
         "on this computer): a, b, c, d, e…"},
        {1,
         10,
         {},
         1.0,
         {"Trip/x.txt"},
         "1 file into the top of the disk, 10 bytes in 1 s (10 bytes/s). Not copied (no longer "
         "on this computer): Trip/x.txt"},
        // Links left out of a chosen folder are named like skipped files, after them.
        {1,
         10,
         {"In"},
         1.0,
         {},
         "1 file into In, 10 bytes in 1 s (10 bytes/s). Not copied (a link): Trip/link",
         {"Trip/link"}},
        {1,
         10,
         {},
         1.0,
         {"Trip/x.txt"},
         "1 file into the top of the disk, 10 bytes in 1 s (10 bytes/s). Not copied (no longer "
         "on this computer): Trip/x.txt. Not copied (links): Trip/link, Trip/Folder link",
         {"Trip/link", "Trip/Folder link"}},
        {0,
         0,
         {},
         1.0,
         seven,
         "0 files into the top of the disk, 0 bytes in 1 s (0 bytes/s). Not copied (no longer "
         "on this computer): a, b, c, d, e… Not copied (links): a, b, c, d, e…",
         seven},
    };
    for (const auto& c : cases) {
        // Every row fails at the same line, so the expected sentence is added to the failure
        // message to tell which row it was.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(
            CopyFront::summary(c.files, c.bytes, c.destination, c.seconds, c.skipped, c.links),
            c.expected);
    }
}

// What the hooks were shown, in order; any thread.
struct Shown {
    // Guards the lists and the counter below, since the hooks may be called on a thread other than
    // the test's.
    std::mutex lock;
    // Signalled after each progress and each result. The started hook doesn't signal, so a wait on
    // the counter alone could sleep through its change.
    std::condition_variable changed;
    std::vector<std::string> titles;  // progress titles
    std::vector<std::string> details;
    std::vector<std::pair<std::string, std::string>> results;
    // Stays 0 when a copy is refused, and 1 when a second request is turned away while the first
    // runs.
    int started = 0;

    // The returned hooks capture this object by pointer, so it must outlive the CopyFront they are
    // given to. The progress fraction or number passed third is ignored.
    CopyFrontHooks hooks() {
        CopyFrontHooks h;
        h.progress = [this](const std::string& title, const std::string& detail, double) {
            std::lock_guard hold(lock);
            // Title and detail go in under one hold of the lock, so a test that has seen a title
            // can look for its detail straight away without waiting.
            titles.push_back(title);
            details.push_back(detail);
            changed.notify_all();
        };
        h.result = [this](const std::string& title, const std::string& detail) {
            std::lock_guard hold(lock);
            results.emplace_back(title, detail);
            changed.notify_all();
        };
        h.started = [this] {
            std::lock_guard hold(lock);
            ++started;
        };
        return h;
    }
    // The first result, waiting for it.
    std::optional<std::pair<std::string, std::string>> result(Seconds limit = 60s) {
        std::unique_lock hold(lock);
        // The predicate is checked before sleeping, so a result that came before this call isn't
        // missed. Running out of time gives nullopt rather than hanging the test.
        if (!changed.wait_for(hold, limit, [&] { return !results.empty(); })) return std::nullopt;
        // The result is left in the list, so a later call returns the same first one again. A case
        // that runs a second copy has to check that one some other way.
        return results.front();
    }
    // Searches everything shown so far, not just what is on screen now, so a title that was soon
    // replaced still counts.
    bool sawTitle(const std::string& title) {
        std::lock_guard hold(lock);
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    }
    bool sawDetail(const std::string& detail) {
        std::lock_guard hold(lock);
        return std::find(details.begin(), details.end(), detail) != details.end();
    }
    // Returns a copy, so the caller can go through it without the lock while hooks still add to
    // the list.
    std::vector<std::string> allTitles() {
        std::lock_guard hold(lock);
        return titles;
    }
};

// Fixture joining the two ends of a copy: `here` holds the computer's files, `box` is the
// simulated phone's folder, and `docs` inside it is where copied files turn up. Each case sets the
// helper's stage, makes the front end, then drives it by direct calls, because no running helper
// does so.
class Front : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(box);
        fs::create_directories(here);
        fs::create_directories(stateDir());
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = box.string();
        o.password = "front-Phone-3";
        o.serial = sim::kDefaultSerial;
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
        // Fills in by hand what a copy needs to reach the phone: the device id from the simulated
        // mux, the app's own greeting, and a cable path made with the same password the phone was
        // given.
        auto route = Route::make(nullptr);
        route->setPhone(Phone{phone->mux().deviceId(), o.serial});
        route->learn(parseGreeting(phone->app().greeting()));
        // With no Wi-Fi address the cable is the only way to the phone, so unplugging it really
        // cuts the copy off.
        route->setWifi({}, std::nullopt);
        route->setBase(cablePath(o.password));
        helper = std::make_unique<Helper>(route);
        // The journal's path doesn't depend on this fixture's temporary folder, so one left by an
        // earlier case could otherwise be carried on in this one.
        FastCopy::clearJob();
    }
    void TearDown() override {
        // The front end was built on *helper, so it goes first. The journal is cleared last, once
        // no front end is left to use it.
        front.reset();
        helper.reset();
        FastCopy::clearJob();
    }

    // The front end, made once the helper's stage is what the test wants to start from.
    CopyFront& makeFront() {
        // A copy never gives up within a case.
        auto timing = quickCopy();
        timing.giveUpAfter = Seconds(60);
        front = std::make_unique<CopyFront>(*helper, shown.hooks(), timing);
        return *front;
    }
    // Sends one command to the simulated phone and returns its reply, "ok" on success. The number
    // also sets the on flag, so one helper serves both kinds of command: plugged with 0 pulls the
    // cable and with 1 puts it back.
    std::string knob(sim::Command::Verb verb, uint64_t number) {
        sim::Command c;
        c.verb = verb;
        c.number = number;
        c.on = number != 0;
        return phone->run(c);
    }

    // Declared first because the paths below are built from it. Members are destroyed in reverse
    // order, so `front` goes before `shown`, whose hooks it holds, and the folder outlasts the
    // phone that uses it.
    TempDir dir{"copyfront"};
    fs::path box = dir.path() / "box";
    fs::path docs = box / "Documents";
    fs::path here = dir.path() / "here";
    std::unique_ptr<sim::Phone> phone;
    std::unique_ptr<Helper> helper;
    Shown shown;
    std::unique_ptr<CopyFront> front;
};

}  // namespace

TEST_F(Front, ACopyShowsPreparingProgressAndTheResult) {
    spit(here / "a.txt", "first");
    spit(here / "b.bin", pattern(1500000));
    helper->set(Stage::ready, texts::open(), false);
    auto& f = makeFront();
    // Made before the copy starts so that none of its log lines are missed.
    LogWatch log;
    ASSERT_TRUE(f.copy({here / "a.txt", here / "b.bin"}));
    auto result = shown.result();
    ASSERT_TRUE(result);
    // A result only shows that the hook has run. Waiting for idle comes before the checks on the
    // files, the journal and copying().
    f.waitIdle();
    EXPECT_EQ(result->first, "Copied to the iPhone");
    EXPECT_TRUE(result->second.starts_with("2 files into the top of the disk, 1.5 MB in "))
        << result->second;
    auto titles = shown.allTitles();
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "Preparing…");
    EXPECT_TRUE(shown.sawTitle("Copying 1 of 2 to the iPhone"));
    EXPECT_TRUE(shown.sawTitle("Copying 2 of 2 to the iPhone"));
    EXPECT_EQ(shown.started, 1);
    EXPECT_EQ(slurp(docs / "a.txt"), "first");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 1.5 MB of binary data.
    EXPECT_TRUE(slurp(docs / "b.bin") == pattern(1500000));
    EXPECT_FALSE(FastCopy::readJob());
    EXPECT_FALSE(fs::exists(FastCopy::jobPath()));
    EXPECT_TRUE(log.has("fast copy: " + result->second)) << log.text();
    EXPECT_TRUE(log.has("notification: Copied to the iPhone | " + result->second));
    EXPECT_FALSE(f.copying());
}

TEST_F(Front, RefusedWhileOneRunsOrBeforeTheDiskIsReady) {
    spit(here / "a.txt", "a");
    spit(here / "big.bin", pattern(6 << 20));
    helper->set(Stage::opening, "Opening the disk…", false);
    auto& f = makeFront();
    // Refused in the opening stage, and the started hook must not run for a refusal.
    EXPECT_FALSE(f.copy({here / "a.txt"}));
    EXPECT_FALSE(f.copying());
    EXPECT_EQ(shown.started, 0);

    helper->set(Stage::ready, texts::open(), false);
    // Slowed before the copy begins, so the 6 MiB file is still under way when the second request
    // comes.
    ASSERT_EQ(knob(sim::Command::Verb::rate, 2000000), "ok");
    ASSERT_TRUE(f.copy({here / "big.bin"}));
    EXPECT_TRUE(f.copying());
    EXPECT_FALSE(f.copy({here / "a.txt"}));
    ASSERT_EQ(knob(sim::Command::Verb::rate, 0), "ok");
    auto result = shown.result();
    ASSERT_TRUE(result);
    f.waitIdle();
    EXPECT_EQ(result->first, "Copied to the iPhone");
    EXPECT_EQ(shown.started, 1);
    // The refused request is dropped, not queued to run after the first copy.
    EXPECT_FALSE(fs::exists(docs / "a.txt"));
    // Once it has ended, the next one goes ahead.
    ASSERT_TRUE(eventually([&] { return !f.copying(); }));
    EXPECT_TRUE(f.copy({here / "a.txt"}));
    f.waitIdle();
    EXPECT_EQ(slurp(docs / "a.txt"), "a");
}

TEST_F(Front, StopEndsTheCopyAndDropsTheJournal) {
    spit(here / "a.txt", "done first");
    spit(here / "big.bin", pattern(8 << 20, 5));
    helper->set(Stage::ready, texts::open(), false);
    auto& f = makeFront();
    ASSERT_EQ(knob(sim::Command::Verb::rate, 1000000), "ok");
    LogWatch log;
    ASSERT_TRUE(f.copy({here / "a.txt", here / "big.bin"}));
    // Once the second file's title shows, the small file is through and the large one is under
    // way, which is the state the stop text describes.
    ASSERT_TRUE(eventually([&] { return shown.sawTitle("Copying 2 of 2 to the iPhone"); }, 30s));
    f.stop();
    auto result = shown.result();
    ASSERT_TRUE(result);
    f.waitIdle();
    EXPECT_EQ(result->first, "Copy stopped");
    EXPECT_EQ(result->second,
              "Stopped. Files that finished are on the iPhone; the one under way isn't.");
    EXPECT_FALSE(fs::exists(FastCopy::jobPath()));
    EXPECT_EQ(slurp(docs / "a.txt"), "done first");
    // The part already sent must not be left under the file's final name.
    EXPECT_FALSE(fs::exists(docs / "big.bin"));
    EXPECT_TRUE(log.has("fast copy stopped: Stopped."));
    // Stopping is the user's own act, so it is logged but raises no notification.
    EXPECT_FALSE(log.has("notification: Fast copy stopped"));
}

TEST_F(Front, AnUnfinishedCopyCarriesOnWhenTheDiskBecomesReady) {
    fs::create_directories(here / "Trip");
    spit(here / "Trip/one.txt", "one here");
    spit(here / "Trip/two.txt", "two here");
    fs::create_directories(docs / "Box/Trip");
    // The text differs from the computer's one.txt, so sending that file again would show.
    spit(docs / "Box/Trip/one.txt", "one on the phone");
    // The journal names the source folder, the destination Box, the name Trip used there, and the
    // one file already finished.
    FastCopy::save(
        FastCopy::Job{{(here / "Trip").string()}, {"Box"}, {"Trip"}, {"Box/Trip/one.txt"}});
    // The journal is only taken up on entering ready, not while the disk is still opening.
    helper->set(Stage::plugIn, texts::kPlugIn, false);
    auto& f = makeFront();
    LogWatch log;
    helper->set(Stage::opening, "Opening the disk…", false);
    // Called by hand after each stage change, as the helper isn't running to report it.
    f.statusChanged();
    EXPECT_FALSE(f.copying());
    EXPECT_EQ(shown.started, 0);
    helper->set(Stage::ready, texts::open(), false);
    f.statusChanged();
    auto result = shown.result();
    ASSERT_TRUE(result);
    f.waitIdle();
    EXPECT_EQ(result->first, "Copied to the iPhone");
    // The totals cover the whole copy, including the file done earlier, and use the computer's
    // sizes: "one here" and "two here" are 8 + 8 = 16 bytes. Counting the phone's one.txt would
    // have given 16 + 8 = 24.
    EXPECT_TRUE(result->second.starts_with("2 files into Box, 16 bytes in ")) << result->second;
    EXPECT_EQ(slurp(docs / "Box/Trip/one.txt"), "one on the phone");
    EXPECT_EQ(slurp(docs / "Box/Trip/two.txt"), "two here");
    // Carrying on must reuse the journal's folder name, not treat the existing Trip as a clash and
    // make a second folder.
    EXPECT_FALSE(fs::exists(docs / "Box/Trip 2"));
    EXPECT_TRUE(log.has("fast copy: carrying on an unfinished copy (1 files were done)"))
        << log.text();
    EXPECT_TRUE(log.has("notification: Carrying on your copy to the iPhone | "));
    EXPECT_FALSE(fs::exists(FastCopy::jobPath()));
    // Staying ready starts nothing again.
    FastCopy::save(FastCopy::Job{{(here / "Trip").string()}, {"Box"}, {"Trip"}, {}});
    // A journal is waiting again, but the stage was ready before this call too, so there is no
    // change into ready to set it off.
    f.statusChanged();
    EXPECT_FALSE(f.copying());
    EXPECT_EQ(shown.started, 1);
}

// A pulled cable (no Wi-Fi): the waiting text and notice, then "Carrying on…" once it is back.
TEST_F(Front, WaitingForThePhoneAndCarryingOn) {
    spit(here / "big.bin", pattern(6 << 20, 4));
    helper->set(Stage::ready, texts::open(), false);
    auto& f = makeFront();
    LogWatch log;
    ASSERT_EQ(knob(sim::Command::Verb::rate, 2000000), "ok");
    ASSERT_TRUE(f.copy({here / "big.bin"}));
    // Pulling the cable before this title could catch the copy while still preparing, which is a
    // different situation.
    ASSERT_TRUE(eventually([&] { return shown.sawTitle("Copying 1 of 1 to the iPhone"); }, 30s));
    ASSERT_EQ(knob(sim::Command::Verb::plugged, 0), "ok");
    ASSERT_TRUE(eventually([&] { return shown.sawTitle("Waiting for the iPhone"); }, 30s));
    // The text says 10 minutes although makeFront sets the limit to 60 seconds, so the wording
    // doesn't follow the timing in use.
    EXPECT_TRUE(shown.sawDetail(
        "The iPhone stopped answering. Unlock it and keep Vantry on screen. The copy carries on "
        "where it stopped (up to 10 minutes)."));
    EXPECT_TRUE(
        log.waitFor("notification: Fast copy is waiting | The iPhone stopped answering. "
                    "Unlock it and open Vantry, or plug the cable back in: the copy "
                    "carries on where it stopped."));
    // Away from ready, the waiting text is the connection's status.
    helper->set(Stage::openApp, "Open Vantry on your iPhone.", true);
    // The next check doesn't wait, so statusChanged must have shown the new waiting text by the
    // time it returns.
    f.statusChanged();
    EXPECT_TRUE(
        shown.sawDetail("Open Vantry on your iPhone. The copy carries on where it stopped "
                        "(up to 10 minutes)."));
    // A status line without a full stop gets one before the sentence that follows.
    helper->set(Stage::plugIn, texts::kPlugIn, false);
    f.statusChanged();
    EXPECT_TRUE(shown.sawDetail(
        "Plug in your iPhone. The copy carries on where it stopped (up to 10 minutes)."));
    helper->set(Stage::ready, texts::open(), false);
    ASSERT_EQ(knob(sim::Command::Verb::rate, 0), "ok");
    ASSERT_EQ(knob(sim::Command::Verb::plugged, 1), "ok");
    // The device id is read again after plugging in and handed to the route by hand, since nothing
    // else here tells the route that the phone is back.
    helper->route->setPhone(Phone{phone->mux().deviceId(), sim::kDefaultSerial});
    auto result = shown.result();
    ASSERT_TRUE(result);
    f.waitIdle();
    EXPECT_EQ(result->first, "Copied to the iPhone");
    EXPECT_TRUE(shown.sawDetail("Carrying on…"));
    EXPECT_TRUE(slurp(docs / "big.bin") == pattern(6 << 20, 4));
}

TEST_F(Front, TheCopySwitchFileCopiesIntoItsFolder) {
    spit(here / "a.txt", "switched");
    spit(here / "b.txt", "too");
    fs::create_directories(docs / "A/B");
    helper->set(Stage::ready, texts::open(), false);
    auto& f = makeFront();
    const std::string file = stateDir() + "/test-fastcopy";
    // The first line names the folder and each later line one file. The empty line between the two
    // paths must be skipped, as the result counts 2 files.
    spit(file,
         "into:A/B\n" + (here / "a.txt").string() + "\n\n" + (here / "b.txt").string() + "\n");
    f.tick();
    EXPECT_FALSE(fs::exists(file));
    auto result = shown.result();
    ASSERT_TRUE(result);
    f.waitIdle();
    EXPECT_TRUE(result->second.starts_with("2 files into A › B, ")) << result->second;
    EXPECT_EQ(slurp(docs / "A/B/a.txt"), "switched");
    EXPECT_EQ(slurp(docs / "A/B/b.txt"), "too");
    // The folder is for this copy only: nothing stored.
    EXPECT_EQ(f.destination(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(Settings::shared().texts(kFastCopyFolder));
    // "into:" alone is the top of the disk.
    spit(file, "into:\n" + (here / "a.txt").string() + "\n");
    f.tick();
    // There is no call to result() here, because it would return the first copy's result again.
    // The file on the phone is checked instead.
    f.waitIdle();
    EXPECT_EQ(slurp(docs / "a.txt"), "switched");
    EXPECT_TRUE(f.destination().empty());
}

TEST_F(Front, TheBrowseSwitchFileListsAndMakesFolders) {
    fs::create_directories(docs / "Some/Folder/sub");
    fs::create_directories(docs / "X");
    spit(docs / "Some/Folder/f.txt", "abc");
    helper->set(Stage::ready, texts::open(), false);
    auto& f = makeFront();
    const std::string file = stateDir() + "/test-browse";
    struct Case {
        std::string request;
        std::string line;
    };
    // Folders are listed in brackets and files with their size, so f.txt holding "abc" shows as 3.
    // The second row has stray spaces and doubled slashes and must come out as the same path as
    // the first.
    const Case cases[] = {
        {"Some/Folder\n", "browse Some/Folder: [sub], f.txt 3"},
        {"  /Some//Folder/ ", "browse Some/Folder: [sub], f.txt 3"},
        {"make:X/Y", "browse: made X/Y"},
        {"Gone/Away", "browse failed: That folder isn't on the iPhone any more."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A new watch for each row, because the first two expect the same line and the second must
        // not pass on the first one's output.
        LogWatch log;
        spit(file, c.request);
        // A listing still finishing its thread leaves the file for the next tick.
        EXPECT_TRUE(eventually([&] {
            f.tick();
            return !fs::exists(file);
        }));
        // The request file goes away when the request is taken up, but the answer comes later from
        // another thread, so the line is waited for.
        EXPECT_TRUE(log.waitFor(c.line, 30s)) << log.text();
    }
    EXPECT_TRUE(fs::is_directory(docs / "X/Y"));
}
