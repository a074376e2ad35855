// vantry-cli as a person runs it: help, wrong arguments, the difference between an empty cable
// and an unreachable usbmuxd, the exit status of a door exchange, and the closed disk over the
// simulated phone's file sharing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MuxServer.h"
#include "Phone.h"
#include "base/Log.h"
#include "control/ControlProtocol.h"
#include "support.h"
#include "usbmux_support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

const char* kSerial = "00008110-CLITEST";

// Without VANTRY_BUILD_DIR the path is relative, ./src/cli/vantry-cli, so the tests then have to
// be started from the top of the build tree.
std::string cliPath() {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return std::string(build ? build : ".") + "/src/cli/vantry-cli";
}

struct Ran {
    int status;
    std::string out;  // standard output
    std::string all;  // standard output and error
};

// Runs vantry-cli with args against the usbmuxd at address, twice: once for standard output
// alone and once with standard error joined to it.
Ran cli(const std::vector<std::string>& args, const std::string& address) {
    std::map<std::string, std::string> env{{"USBMUXD_SOCKET_ADDRESS", address}};
    std::vector<std::string> argv{cliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [status, out] = run(argv, env);
    // After -c and its script, sh takes the next word as $0 and the rest as $@. The quotes keep
    // each argument whole, so "HELLO Mac" still arrives as one, and exec replaces the shell, so
    // the status is the program's own.
    std::vector<std::string> joined{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    joined.insert(joined.end(), argv.begin(), argv.end());
    auto [again, all] = run(joined, env);
    // Each call starts the program twice, so whatever a test puts at the address has to answer
    // both runs alike.
    EXPECT_EQ(again, status);
    return {status, out, all};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Members are initialised in the order they are declared, so dir has to stay ahead of socket, and
// socket ahead of address. Nothing listens on the socket until a test starts a MuxServer there.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override { testHome(); }
    TempDir dir{"cli"};
    std::string socket = dir / "usbmuxd";
    std::string address = "UNIX:" + socket;
};

}  // namespace

TEST_F(Cli, HelpGoesToStandardOutputAndSucceeds) {
    for (const char* word : {"help", "--help", "-h"}) {
        SCOPED_TRACE(word);
        Ran r = cli({word}, address);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, "usage: vantry-cli devices")) << r.out;
        EXPECT_TRUE(has(r.out, "vantry-cli relay --password-file FILE")) << r.out;
    }
}

TEST_F(Cli, WrongArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* named;  // what the message must mention
    };
    // The door case with "HELLO" and "Mac" passes two arguments where the command line has to be a
    // single one. Port 70000 is past the 16-bit limit of 65535, and a/../../b goes down one folder
    // but up two, ending above its start.
    const Case cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "'frobnicate'"},
        {{"devices", "extra"}, "'extra'"},
        {{"door"}, "door needs a command line"},
        {{"door", "HELLO", "Mac"}, "'Mac'"},
        {{"relay"}, "--password-file"},
        {{"relay", "--password-file"}, "--password-file needs a value"},
        {{"relay", "--password-file", "f", "--port", "70000"}, "'70000'"},
        {{"relay", "--password-file", "f", "--verbose"}, "'--verbose'"},
        {{"closed", "--folder"}, "--folder needs a value"},
        {{"closed", "--folder", "a/../../b"}, "inside Vantry's folder"},
        {{"closed", "--writable"}, "'--writable'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        Ran r = cli(c.args, address);
        // No usbmuxd listens during this test, so status 2 rather than 1 also shows that arguments
        // are checked before any connection is tried.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.all, c.named)) << r.all;
        EXPECT_TRUE(has(r.all, "usage: vantry-cli")) << r.all;
        EXPECT_EQ(r.out, "");  // all of it on standard error
    }
}

TEST_F(Cli, NoUsbmuxdIsToldApartFromAnEmptyCable) {
    for (const char* command : {"devices", "door"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command};
        // A bare door would fail as a usage error with status 2 and never get as far as usbmuxd.
        if (args[0] == "door") args.push_back("HELLO Mac");

        // Nothing listens at the address.
        Ran gone = cli(args, address);
        EXPECT_EQ(gone.status, 1);
        EXPECT_TRUE(has(gone.all, "usbmuxd is not running or not reachable at " + address))
            << gone.all;
        EXPECT_TRUE(has(gone.all, "USBMUXD_SOCKET_ADDRESS")) << gone.all;
        EXPECT_FALSE(has(gone.all, "no iPhone on the cable")) << gone.all;

        // usbmuxd answers, with no phone on the cable.
        sim::MuxServer mux(socket, kSerial);
        mux.unplug();
        Ran empty = cli(args, address);
        EXPECT_EQ(empty.status, 1);
        EXPECT_TRUE(has(empty.all, "no iPhone on the cable")) << empty.all;
        EXPECT_FALSE(has(empty.all, "usbmuxd is not running")) << empty.all;
    }
}

TEST_F(Cli, DoorExitStatusFollowsTheAnswer) {
    struct Case {
        std::string answer;
        int status;
    };
    const Case cases[] = {
        {"OK CABLE 8092 ON", 0},
        {"DENIED", 0},  // an answer the app gives on purpose, not a refused command line
        {std::string(control::kUnknownCommand), 1},
    };
    sim::MuxServer mux(socket, kSerial);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The handler holds c by reference. That works because app is declared inside the loop
        // body and goes away before c moves to the next case.
        PhonePort app([&](Conn& conn) {
            conn.get(control::kCommandLimit, 1, 10s);
            conn.put(c.answer + "\n", 10s);
        });
        // One mux serves all the cases, so its control port has to be pointed at this case's app
        // before the program runs.
        mux.setPort(control::kControlPort, app.port());
        Ran r = cli({"door", "HELLO Mac"}, address);
        EXPECT_EQ(r.status, c.status) << r.all;
        // The answer is printed on standard output even when the status is 1, so a script can read
        // it either way.
        EXPECT_EQ(r.out, c.answer + "\n");
    }
}

TEST_F(Cli, ClosedServesTheAppsFolderOrSaysWhyNot) {
    // The phone is given box as its container, while --folder Photos is resolved below
    // box/Documents.
    std::filesystem::create_directories(dir.path() / "box/Documents/Photos");
    spit(dir.path() / "box/Documents/Photos/a.txt", "through file sharing");
    sim::PhoneOptions options;
    options.usbmuxd = socket;
    options.folder = dir / "box";
    options.password = "correct-horse";
    sim::Phone phone(options);
    std::map<std::string, std::string> env{{"USBMUXD_SOCKET_ADDRESS", address}};

    {
        Process served({cliPath(), "closed", "--read-only", "--folder", "Photos"}, env);
        // The first line printed is the disk's address. It ends in a slash, since file names are
        // appended to it directly below.
        auto url = served.line(20s);
        ASSERT_TRUE(url && url->starts_with("http://127.0.0.1:")) << url.value_or("(nothing)");
        // With -f curl exits non-zero on an HTTP error, so status 0 means the file was really
        // served.
        auto [status, body] = run({"/usr/bin/curl", "-s", "-f", *url + "a.txt"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(body, "through file sharing\n");  // run() ends every line with one
        // Here -f is left out and the code printed instead, because the refusal itself is what is
        // checked.
        auto [put, code] = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "-T", "/dev/null", *url + "b.txt"});
        EXPECT_EQ(code, "403\n");  // read-only
        EXPECT_EQ(served.stop(), 0);
    }

    // From here on the phone refuses to open the folder. This has to come after the block above,
    // which needs it granted.
    phone.run(sim::Command{sim::Command::Verb::vend, false});
    Ran refused = cli({"closed"}, address);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.all, "did not open Vantry's folder")) << refused.all;
    // The terminal gets the general message, while the phone's own reason is looked for in the
    // log, under the home that SetUp prepared.
    EXPECT_TRUE(has(slurp(logPath()), "AFC: Vantry's folder refused: InstallationLookupFailed"));
}
