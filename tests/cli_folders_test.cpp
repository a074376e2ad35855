// `vantry-cli folders` and `mkdir`, called in this process against the simulated iPhone:
// wrong arguments, every reason the phone cannot be opened, and listing and making folders
// once it can. The keychain is this process's memory (no session bus), so a password saved
// here is the one the commands find.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Phone.h"
#include "cli/Folders.h"
#include "control/Proof.h"
#include "controller/Saved.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// The simulated phone and the saved password must share this serial: `SetUp` gives it to the
// phone, and `Saved::set` and `Saved::forget` look passwords up by it.
constexpr const char* kSerial = "00008110-CLIFOLDERS";
constexpr const char* kPassword = "cli-folders-pw";

// Initialised for its side effect before any test body runs, so the environment is already in
// place when a command first looks for a session bus.
const bool setUpOnce = [] {
    const TempDir& home = testHome();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus")).c_str(), 1);
    return true;
}();

struct Ran {
    int status;
    std::string out, err;
};

// Calls the command function directly with streams of its own, so status, output and errors can be
// checked separately without starting a child process.
Ran folders(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = foldersCommand(args, out, err);
    return {status, out.str(), err.str()};
}

Ran mkdir(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = mkdirCommand(args, out, err);
    return {status, out.str(), err.str()};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets a fresh folder and phone. The member order matters: `docs` is built from `dir`,
// and `phone` is destroyed before the folder it works in.
class CliFolders : public ::testing::Test {
  protected:
    TempDir dir{"cli-folders"};
    fs::path docs = dir.path() / "box" / "Documents";
    std::unique_ptr<sim::Phone> phone;

    void SetUp() override {
        sim::PhoneOptions o;
        // The same socket path goes into USBMUXD_SOCKET_ADDRESS below, which is how the commands
        // reach this test's phone.
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.serial = kSerial;
        o.password = kPassword;
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    }
    // Saved passwords outlive a fixture because they belong to the process, so without this the
    // next test would start out paired.
    void TearDown() override { Saved::forget(kSerial); }

    // Sends one control line to the simulator. The first assertion guards the `std::get` below it;
    // a failed assertion leaves only this helper, not the calling test.
    void knob(const std::string& line) {
        auto command = sim::parseCommand(line);
        ASSERT_TRUE(std::holds_alternative<sim::Command>(command)) << line;
        ASSERT_EQ(phone->run(std::get<sim::Command>(command)), "ok") << line;
    }
};

}  // namespace

// Refused before the phone is asked anything: a paired phone is there, so only the argument
// can be what stops them.
TEST_F(CliFolders, WrongArgumentsAreNamedWithTheUsage) {
    Saved::set(kSerial, kPassword);
    struct Case {
        bool make;
        std::vector<std::string> args;
        const char* named;
    };
    // "." is refused with the same ".." message, as in "Trip/./x". "/" is wrong only for mkdir,
    // since the top folder can be listed but not made.
    const Case cases[] = {
        {false, {"a", "b"}, "'b'"},         {false, {"../Trip"}, "\"..\""},
        {false, {"Trip/./x"}, "\"..\""},    {false, {"--all"}, "'--all'"},
        {true, {}, "needs a PHONE-FOLDER"}, {true, {"/"}, "top"},
        {true, {"Trip/.."}, "\"..\""},      {true, {"a", "b"}, "'b'"},
        {true, {"-p", "Trip"}, "'-p'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Ran r = c.make ? mkdir(c.args) : folders(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, c.named)) << r.err;
        EXPECT_TRUE(has(r.err, c.make ? "usage: vantry-cli mkdir PHONE-FOLDER"
                                      : "usage: vantry-cli folders [PHONE-FOLDER]"))
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Covers the mkdir cases: "a" from {"a", "b"} or "Trip" from {"-p", "Trip"} would show up
    // here.
    EXPECT_TRUE(fs::is_empty(docs));
}

TEST_F(CliFolders, SaysWhyThePhoneCannotBeOpened) {
    struct Case {
        std::vector<std::string> knobs;
        // Without a value the phone counts as not paired; a value other than `kPassword` stands
        // for a password changed on the phone.
        std::optional<std::string> saved;
        std::string sentence;
    };
    // The last four cases save the right password, so the knob alone accounts for the sentence.
    const Case cases[] = {
        {{},
         std::nullopt,
         "This iPhone isn't paired yet: run `vantry-cli run` (or Vantry) and tap Allow on the "
         "iPhone."},
        {{},
         "another-pw",
         "The password changed on the iPhone: run `vantry-cli run` (or Vantry) and tap Allow "
         "on the iPhone."},
        {{"disk off"}, kPassword, "The disk is off on your iPhone. Tap Turn on disk there."},
        {{"app close"}, kPassword, "Open Vantry on your iPhone."},
        {{"trust off"}, kPassword, "Unlock your iPhone and tap Trust."},
        {{"unplug"}, kPassword, "Plug in your iPhone and open Vantry first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        for (const auto& line : c.knobs) knob(line);
        if (c.saved)
            Saved::set(kSerial, *c.saved);
        else
            Saved::forget(kSerial);
        // Both commands must fail alike, with status 1 rather than the 2 used for wrong arguments.
        for (bool make : {false, true}) {
            Ran r = make ? mkdir({"New"}) : folders({});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vantry-cli: " + c.sentence + "\n");
            EXPECT_EQ(r.out, "");
        }
        // Puts back all four switches whichever one the case moved, so that no case inherits the
        // state of the one before.
        for (const auto& line : {"disk on", "app open", "trust on", "plug"}) knob(line);
    }
    EXPECT_FALSE(fs::exists(docs / "New"));

    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "nobody")).c_str(), 1);
    // The phone still runs on its own socket; only the address is wrong, so the error has to name
    // that address.
    Ran r = folders({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "usbmuxd is not running or not reachable at UNIX:" + (dir / "nobody")))
        << r.err;
}

TEST_F(CliFolders, ListsAndMakesFoldersOnAPairedPhone) {
    Saved::set(kSerial, kPassword);
    fs::create_directories(docs / "Trip");
    spit(docs / "note.txt", "hi");
    spit(docs / ".secret", "x");

    Ran top = folders({});
    EXPECT_EQ(top.status, 0) << top.err;
    // A folder ends in a slash, a file is followed by its size ("hi" is 2 bytes), and the dot file
    // is left out.
    EXPECT_EQ(top.out, "Trip/\nnote.txt  2\n");

    // The space and '#' must reach the phone unchanged, which the check of its real folder
    // confirms.
    Ran made = mkdir({"Trip/Day 1 #2"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "");
    EXPECT_TRUE(fs::is_directory(docs / "Trip" / "Day 1 #2"));
    // Leading, doubled and trailing slashes lead to the same folder, and making one that exists
    // succeeds.
    EXPECT_EQ(mkdir({"/Trip//Day 1 #2/"}).status, 0);  // there already

    Ran inner = folders({"/Trip/"});
    EXPECT_EQ(inner.status, 0) << inner.err;
    EXPECT_EQ(inner.out, "Day 1 #2/\n");

    Ran gone = folders({"Gone"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "vantry-cli: That folder isn't on the iPhone any more.\n");
    // Parents are not made along the way: "Gone" is missing, so "Gone/x" fails with the phone's
    // 409.
    Ran orphan = mkdir({"Gone/x"});
    EXPECT_EQ(orphan.status, 1);
    EXPECT_EQ(orphan.err, "vantry-cli: The iPhone couldn't make the folder (409).\n");
}
