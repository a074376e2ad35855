// Choosing the disk's top: the folder path sent, the sentence for each answer, and the
// exchange with a scripted control service through the simulated usbmuxd.

#include <gtest/gtest.h>

#include <thread>

#include "MuxServer.h"
#include "control/Root.h"
#include "controller/Helper.h"
#include "platform/Listener.h"
#include "route/Route.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {
// At namespace scope, so testHome() runs during start-up, before a test builds a Helper or a
// TempDir; nothing below reads the reference.
const auto& home = testHome();
}  // namespace

TEST(MakeRoot, FolderPath) {
    struct Case {
        std::vector<std::string> folders;
        std::string path;
    };
    // An empty list gives "/", yet a path with folders has no leading slash. Escaping is per UTF-8
    // byte, so one accented letter becomes %C3%89, and a slash inside a name becomes %2F so that
    // it can't pass for a separator.
    const std::vector<Case> cases = {
        {{}, "/"},
        {{"Camera Roll", "\xC3\x89t\xC3\xA9"}, "Camera%20Roll/%C3%89t%C3%A9"},
        {{"a-b_c.d~"}, "a%2Db%5Fc%2Ed%7E"},  // only letters and digits stay
        {{"x/y", "%"}, "x%2Fy/%25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rootPath(c.folders), c.path);
    }
}

TEST(MakeRoot, SentenceForEachAnswer) {
    const std::string folder = "The iPhone couldn't use that folder (";
    struct Case {
        std::optional<std::string> answer;
        std::optional<std::string> result;
    };
    // A result of nullopt means success. Matching is exact and case-sensitive: "OKAY" and "denied"
    // fall through to the sentence quoting the answer, while "OK" followed by more words asks for
    // an update. An empty answer still counts as an answer, unlike nullopt.
    const std::vector<Case> cases = {
        {std::nullopt, "The iPhone didn't answer. Keep Vantry open on it."},
        {"OK", std::nullopt},
        {"DENIED",
         "The iPhone said no. Tap Allow on it again (unplug and plug in), then try "
         "again."},
        {"ERROR unknown command", "Update Vantry on your iPhone to choose the disk's top folder."},
        {"OK CABLE 8092 ON", "Update Vantry on your iPhone to choose the disk's top folder."},
        {"NOFOLDER", folder + "NOFOLDER)."},
        {"OKAY", folder + "OKAY)."},
        {"denied", folder + "denied)."},
        {"", folder + ")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("(none)"));
        EXPECT_EQ(rootFailure(c.answer), c.result);
    }
}

// Through the controller: the line the app receives, the remount request on OK only, and
// nothing of the proof or the folder in the log.
TEST(MakeRoot, AsksTheAppAndRequestsARemount) {
    const std::string proof = "/0123456789abcdef0123456789abcdef";
    struct Case {
        std::vector<std::string> folders;
        std::string answer;  // "" closes without answering
        std::optional<std::string> result;
        bool remount;
    };
    // The answers carry their newline, but the expected sentence quotes NOFOLDER without it, so
    // the line end has to be gone before the sentence is chosen.
    const std::vector<Case> cases = {
        {{"Camera Roll", "\xC3\x89t\xC3\xA9"}, "OK\n", std::nullopt, true},
        {{}, "NOFOLDER\n", "The iPhone couldn't use that folder (NOFOLDER).", false},
        {{"Docs"},
         "OK 2\n",
         "Update Vantry on your iPhone to choose the disk's top folder.",
         false},
        {{"Docs"}, "", "The iPhone didn't answer. Keep Vantry open on it.", false},
    };
    TempDir dir("makeroot");
    sim::MuxServer mux(dir / "usbmuxd", "ROOTSERIAL");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + mux.socketPath()).c_str(), 1);
    Listener control;
    mux.setPort(kControlPort, control.port());
    std::vector<std::string> received;
    // Serves one connection per case, in order, so each makeRoot in the loop below must connect
    // exactly once; with fewer, accept() keeps waiting and the join hangs.
    std::thread app([&] {
        for (const auto& c : cases) {
            int fd = control.accept().release();
            if (fd < 0) return;
            auto conn = Conn::accepted(Fd(fd));
            received.push_back(conn->get(512, 1, 5s).value_or("(nothing)"));
            if (!c.answer.empty()) conn->put(c.answer, 5s);
            conn->cancel();
        }
    });

    Helper h(Route::make(nullptr));
    LogWatch log;
    EXPECT_EQ(h.makeRoot({"Docs"}), "Plug in your iPhone and open Vantry first.");
    h.setPhone(Phone{mux.deviceId(), "ROOTSERIAL"});
    EXPECT_EQ(h.makeRoot({"Docs"}), "Plug in your iPhone and open Vantry first.");  // no proof
    h.setProof(proof);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(h.makeRoot(c.folders), c.result);
        // Taking the request must also clear it: the first case leaves true, and the second,
        // refused, expects false.
        EXPECT_EQ(h.takeRemount(), c.remount);
    }
    // received has no lock, so it is read only after the join.
    app.join();
    ASSERT_EQ(received.size(), cases.size());  // nothing was sent without a phone and proof
    EXPECT_EQ(received[0], "ROOT " + proof + " Camera%20Roll/%C3%89t%C3%A9\n");
    EXPECT_EQ(received[1], "ROOT " + proof + " /\n");
    EXPECT_TRUE(log.has("door ROOT  -> OK"));  // the first five characters: "ROOT "
    // The proof repeats these 16 digits, so a logged half of it is caught too.
    EXPECT_FALSE(log.has("0123456789abcdef"));
    // "Camera" precedes the first escaped character, so this catches the folder both raw and
    // encoded.
    EXPECT_FALSE(log.has("Camera"));
}
