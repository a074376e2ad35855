// Listing and making folders on the phone: the exact requests and the sentences for each
// answer against a scripted app, hostile listings refused within the limits, and the real
// thing against the simulated iPhone over the cable, over Wi-Fi and through the closed disk.
// How a listing's answer is read and sifted is webdav_test's.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Phone.h"
#include "afc/FolderAFC.h"
#include "browser/PhoneFolders.h"
#include "closeddisk/ClosedDisk.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "fake_app.h"
#include "http/Body.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

using Entry = PhoneFolders::Entry;

// Initialised before main() runs, so testHome() has been called before the first test starts. The
// bool only gives the call a place to happen.
const bool homeMade = [] {
    testHome();
    return true;
}();

// A negative size leaves the length element out, while 0 writes one. The href goes in as given, so
// callers write the escapes themselves, and can also pass broken or hostile ones.
std::string response(const std::string& href, bool folder, int64_t size = -1) {
    std::string r = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>";
    r += folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    if (size >= 0) r += "<D:getcontentlength>" + std::to_string(size) + "</D:getcontentlength>";
    return r + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string multistatus(const std::vector<std::string>& responses) {
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
    for (const auto& r : responses) x += r;
    return x + "</D:multistatus>";
}

// Each line in extra must bring its own CRLF, since Content-Length follows it directly. The length
// counts the bytes of the body, not its characters.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A scripted app that gives one answer to every request and keeps the heads it was sent.
struct Scripted {
    // Guards reply and heads, which the app's handler and the test both use.
    std::mutex lock;
    std::string reply;
    std::vector<std::string> heads;
    // Declared after the lock, reply and heads because the handler uses them: they are built
    // before the app and destroyed after it.
    FakeApp app{[this](FakeApp::Call& call) {
        std::string out;
        {
            // The lock is held only to note the head and copy the reply. Sending happens outside
            // it, so a slow client can't block answerWith() or lastHead().
            std::lock_guard guard(lock);
            heads.push_back(call.head);
            out = reply;
        }
        if (!out.empty()) call.conn->put(out, 5s);
    }};
    std::shared_ptr<Route> route = app.route();

    // The answer stays in force for every later request until it is replaced.
    void answerWith(std::string bytes) {
        std::lock_guard guard(lock);
        reply = std::move(bytes);
    }
    std::string lastHead() {
        std::lock_guard guard(lock);
        return heads.empty() ? std::string() : heads.back();
    }
};

// The sentence a call throws, or "" when it returns.
template <typename Work>
std::string failureOf(Work work) {
    // Only FastCopy::Failed becomes text. An exception of an unrelated type passes through to the
    // test, so it can't be mistaken for a sentence or for success.
    try {
        work();
    } catch (const FastCopy::Failed& e) {
        return e.message();
    }
    return "";
}

}  // namespace

TEST(PhoneFolders, EncodeNeedsABaseAndKeepsEachComponentWhole) {
    auto route = Route::make(nullptr);
    PhoneFolders folders(route);
    // No base gives nullopt, which differs from a base with no components: that gives the base
    // itself, without a trailing slash.
    EXPECT_EQ(folders.encode({}), std::nullopt);
    route->setBase("/proof");
    EXPECT_EQ(folders.encode({}), "/proof");
    // A slash inside a name becomes %2F, so "a/b;c" stays one component. The ï is two bytes in
    // UTF-8 and so becomes %C3%AF, and a literal % becomes %25 so that it isn't decoded as an
    // escape.
    EXPECT_EQ(folders.encode({"My Trip #1?", "a/b;c", "ok-._~!$&'()*+,:=@", "naïve%"}),
              "/proof/My%20Trip%20%231%3F/a%2Fb%3Bc/ok-._~!$&'()*+,:=@/na%C3%AFve%25");
}

// What the listing keeps of an answer: the folder itself, hidden names and entries elsewhere
// go; names are decoded (as received when they cannot be); folders first, then by name
// without regard to case.
TEST(PhoneFolders, ListingSendsOnePropfindAndKeepsTheFolderEntriesSorted) {
    struct Case {
        const char* name;
        std::vector<std::string> folder;
        std::string head;
        std::vector<std::string> responses;
        std::vector<Entry> entries;
    };
    // The name "My Trip #1?" as it must be sent: a bare # or ? would end the path part of a URL.
    const std::string trip = "/proof/My%20Trip%20%231%3F";
    // In the first case five of twelve responses remain. The folder itself, two dot names, an
    // entry elsewhere, one a level deeper, an empty href and the root are dropped. In the second,
    // the folder is recognised in a full URL and with other escapes for the same name, "%2e%2e"
    // decodes to ".." and goes, and %FF is not valid UTF-8, so that name stays as received.
    const Case cases[] = {
        {"the top",
         {},
         "PROPFIND /proof/ HTTP/1.1\r\nHost: vantry\r\nDepth: 1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         {response("/proof/", true), response("/proof/C.txt", false, 3),
          response("/proof/zeta/", true), response("/proof/b.txt", false, 2),
          response("/proof/.quillbox-part-0123", false, 9), response("/proof/.Trash/", true),
          response("/proof/A.txt", false, 1), response("/proof/Trip", true),
          response("/elsewhere/x.txt", false, 1), response("/proof/Trip/deeper.txt", false, 1),
          response("", false, 1), response("/", true)},
         {{"Trip", true, 0},
          {"zeta", true, 0},
          {"A.txt", false, 1},
          {"b.txt", false, 2},
          {"C.txt", false, 3}}},
        {"a folder whose name needs escapes; its own entry without the slash",
         {"My Trip #1?"},
         "PROPFIND " + trip + "/ HTTP/1.1\r\n",
         {response(trip, true), response(trip + "/na%C3%AFve%20one.txt", false, 4),
          response(trip + "/bad%FF.txt", false, 5),
          response("http://127.0.0.1:8080" + trip + "/via%20url/", true),
          response(trip + "/%2e%2e", true), response("/proof/My Trip %231%3f/plain", false, 6)},
         {{"via url", true, 0},
          {"bad%FF.txt", false, 5},
          {"naïve one.txt", false, 4},
          {"plain", false, 6}}},
        {"its own entry with the escapes in lower case",
         {"My Trip #1?"},
         "",
         {response("/proof/My%20Trip%20%231%3f/", true)},
         {}},
    };
    Scripted phone;
    PhoneFolders folders(phone.route);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.answerWith(answer(207, multistatus(c.responses)));
        EXPECT_EQ(folders.list(c.folder), c.entries);
        // The expected head is compared as a prefix, so the first case pins the whole request, the
        // second only its request line, and the empty one accepts anything.
        EXPECT_TRUE(phone.lastHead().starts_with(c.head)) << phone.lastHead();
    }
    EXPECT_EQ(phone.route->openCableConns(), 0u);
}

// The body is read as its framing says, bytes already buffered with the head first.
TEST(PhoneFolders, CallReadsTheBodyAsItsFramingSays) {
    // 3 MiB is far more than arrives together with the head, so the result has to be joined from
    // the bytes already buffered and many later reads.
    const std::string body = pattern(3 << 20, 11);
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
    };
    // Each case ends the body differently: after the declared length, leaving the second status
    // line out; after the zero chunk, with chunks of 5 and 6 bytes making 11; when the connection
    // closes; and at once, because a 204 has no body.
    const Case cases[] = {
        {"length, with bytes past it", answer(207, body) + "HTTP/1.1 200 OK\r\n\r\n", body},
        {"chunked",
         "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
         "6\r\n world\r\n0\r\n\r\n",
         "hello world"},
        {"until the connection closes", "HTTP/1.1 207 Multi-Status\r\n\r\n" + body, body},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    Scripted phone;
    PhoneFolders folders(phone.route);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.answerWith(c.reply);
        auto got = folders.call("GET", {"f.bin"}, {"X-A: 1", "X-B: 2"});
        EXPECT_EQ(got.status, statusCode(c.reply));
        // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of two bodies of 3
        // MiB.
        EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
        // The whole head is compared, which fixes the caller's headers in their given order
        // between Host and Content-Length.
        EXPECT_EQ(phone.lastHead(),
                  "GET /proof/f.bin HTTP/1.1\r\nHost: vantry\r\nX-A: 1\r\nX-B: 2\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
    }
}

TEST(PhoneFolders, EachAnswerGetsItsSentence) {
    struct Case {
        std::string reply;  // "" closes without answering
        std::string listing, making;
    };
    const std::string readOnly =
        "The iPhone's disk is read-only. Switch on “Allow your Mac to change files” in Vantry.";
    // Listing accepts only 207: a proper multistatus under 200 still fails, while a 207 whose body
    // isn't XML returns without a failure. Making accepts 201 and also 405, the answer to MKCOL
    // where something already exists. The read-only sentence belongs to 403 when making, not when
    // listing.
    const Case cases[] = {
        {answer(201, ""), "The iPhone couldn't list the folder (201).", ""},
        {answer(405, ""), "The iPhone couldn't list the folder (405).", ""},
        {answer(404, "gone"), "That folder isn't on the iPhone any more.",
         "The iPhone couldn't make the folder (404)."},
        {answer(403, ""), "The iPhone couldn't list the folder (403).", readOnly},
        {answer(409, ""), "The iPhone couldn't list the folder (409).",
         "The iPhone couldn't make the folder (409)."},
        {answer(507, ""), "The iPhone couldn't list the folder (507).",
         "The iPhone couldn't make the folder (507)."},
        {answer(200, multistatus({})), "The iPhone couldn't list the folder (200).",
         "The iPhone couldn't make the folder (200)."},
        {answer(207, "<not-xml"), "", "The iPhone couldn't make the folder (207)."},
        {"", "The iPhone didn't answer. Open Vantry on it.",
         "The iPhone didn't answer. Open Vantry on it."},
    };
    Scripted phone;
    PhoneFolders folders(phone.route);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        phone.answerWith(c.reply);
        EXPECT_EQ(failureOf([&] { folders.list({"Trip"}); }), c.listing);
        // Runs after the listing, so the last head checked below is the MKCOL, sent even when the
        // listing has just failed with the same answer.
        EXPECT_EQ(failureOf([&] { folders.make({"New Folder"}); }), c.making);
        EXPECT_TRUE(
            phone.lastHead().starts_with("MKCOL /proof/New%20Folder/ HTTP/1.1\r\n"
                                         "Host: vantry\r\nContent-Length: 0\r\n"))
            << phone.lastHead();
    }
}

// A hostile listing costs a bounded wait and bounded memory: past the limits the listing
// fails with its sentence, an answer the app never ends included (an unbounded reader would
// never return from those); a document type stops the reading before anything expands.
TEST(PhoneFolders, AHostileListingIsRefusedWithinTheLimits) {
    struct Case {
        const char* name;
        std::string reply;    // sent first
        std::string endless;  // then this over and over until the listing hangs up
        std::string failure;  // "" when the listing returns
        std::vector<Entry> entries = {};
    };
    const std::string tooLong(PhoneFolders::kTooLong);
    // The root element is left open so that each case can carry on inside it.
    const std::string open = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" +
                             response("/proof/", true);
    // Names run from f0 to f(n-1). Sent over and over, the same names come again, so entries have
    // to count towards the limit even when repeated.
    auto files = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += response("/proof/f" + std::to_string(i), false, 1);
        return out;
    };
    // Each entity from l1 to l9 refers ten times to the one before, so l9 would expand to 10^9
    // copies of "lol", about 3 GB. The ordinary entry "/proof/a" after it shows where reading
    // stopped: the expected listing is empty, so it must not appear.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><D:multistatus xmlns:D=\"DAV:\">" + response("/proof/&l9;", false, 1) +
            response("/proof/a", false, 1) + "</D:multistatus>";
    const std::string chunked =
        "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string untilClose = "HTTP/1.1 207 Multi-Status\r\n\r\n";
    // The declared length of 2^40 bytes is followed by spaces without end, so neither trusting it
    // nor waiting for it finishes. The chunk header 1000 is hexadecimal and matches the 4096
    // spaces after it. Eleven files exceed the limit of ten in a short, complete answer, so the
    // entry count is tested apart from the size.
    const Case cases[] = {
        {"a length past the limit",
         "HTTP/1.1 207 Multi-Status\r\nContent-Length: 1099511627776\r\n\r\n" + open,
         std::string(65536, ' '), tooLong},
        {"white space without end, chunked", chunked,
         "1000\r\n" + std::string(4096, ' ') + "\r\n", tooLong},
        {"entries without end", untilClose + open, files(20), tooLong},
        {"a name without end", untilClose + open + "<D:response><D:href>/proof/",
         std::string(65536, 'n'), tooLong},
        {"more entries than allowed", answer(207, open + files(11) + "</D:multistatus>"), "",
         tooLong},
        {"an entity bomb", answer(207, bomb), "", ""},
        {"elements nested without end", untilClose + open, "<x><x><x><x>", tooLong},
        {"a comment without end", untilClose + open + "<!--", std::string(4096, 'c'), tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The endless loop has no exit of its own. It ends when the listing hangs up and put()
        // throws Fail, which is caught here as the expected end.
        FakeApp app([&](FakeApp::Call& call) {
            try {
                call.conn->put(c.reply, 5s);
                if (!c.endless.empty())
                    for (;;) call.conn->put(c.endless, 5s);
            } catch (const Fail&) {
            }
        });
        auto route = app.route();
        // Limits of 1 << 20 for the size and 10 for the entries are reached quickly by the endless
        // cases.
        PhoneFolders folders(route, {1 << 20, 10});
        std::vector<Entry> got;
        // When list() throws, the assignment doesn't happen and got stays empty, which matches the
        // default entries of the failing cases.
        EXPECT_EQ(failureOf([&] { got = folders.list({}); }), c.failure);
        EXPECT_EQ(got, c.entries);
        // The cable connection must be given back after a refusal too, not only after a complete
        // listing.
        EXPECT_EQ(route->openCableConns(), 0u);
    }
}

TEST(PhoneFolders, WithoutABaseOrAPathTheCallFails) {
    auto route = Route::make(nullptr);
    PhoneFolders folders(route);
    // Listing and making both report a missing base with this sentence, before any answer from a
    // phone could matter.
    const std::string noPhone = "Plug in your iPhone and open Vantry first.";
    EXPECT_EQ(failureOf([&] { folders.list({}); }), noPhone);
    EXPECT_EQ(failureOf([&] { folders.make({"x"}); }), noPhone);
    // A base but no way there: the route's own error.
    route->setBase("/proof");
    EXPECT_THROW(folders.list({}), Fail);
}

namespace {

// The ways to reach the files; the test below runs once for each, with the same expectations.
enum class Path { cable, wifi, closedDisk };

// The simulated iPhone, greeted and with its disk open, as the controller leaves the route.
class SimulatedPhone : public ::testing::TestWithParam<Path> {
  protected:
    // Declared first because docs is built from it, and so removed last, after the phone and the
    // closed disk that work inside it.
    TempDir dir{"phonefolders"};
    fs::path docs = dir.path() / "box" / "Documents";
    std::unique_ptr<sim::Phone> phone;
    std::shared_ptr<Route> route = Route::make(nullptr);
    std::shared_ptr<ClosedDisk> closed;

    // Every variant greets over the cable first, because the greeting supplies what the route
    // learns, the fingerprint included. Only then is the cable or the app taken away. A failed
    // assertion here keeps the test body from running.
    void SetUp() override {
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.password = "folders-pw";
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
        // The simulator is found through the socket address set just above, so that variable has
        // to be in place before this call.
        auto onCable = usbPhone();
        ASSERT_TRUE(onCable);
        const std::string proof = cablePath(o.password);
        ASSERT_EQ(door(*onCable, "START " + proof, 5s), "OK");
        auto hello = door(*onCable, "HELLO test", 5s);
        ASSERT_TRUE(hello);
        route->learn(parseGreeting(*hello));
        ASSERT_TRUE(route->state().fp);
        route->setPhone(onCable);
        route->setBase(proof);

        if (GetParam() == Path::wifi) {
            // Both steps are needed: the first unplugs the simulated phone, the second makes the
            // route forget it, which leaves Wi-Fi as the way to the files.
            knob("unplug");
            route->setPhone(std::nullopt);
        } else if (GetParam() == Path::closedDisk) {
            // The app stops serving, and the closed disk takes over the same box folder under the
            // same proof path. The base set above therefore stays valid, and the route needs only
            // the new port.
            knob("app close");
            closed = ClosedDisk::create(
                {FolderAFC::factory((dir.path() / "box").string()), proof, {}, true});
            ASSERT_TRUE(closed);
            auto port = closed->listen();
            ASSERT_TRUE(port);
            route->setClosedPort(*port);
        }
    }
    void TearDown() override {
        // Null for the cable and Wi-Fi variants, and also when SetUp() ended early, since
        // TearDown() still runs then.
        if (closed) closed->stop();
    }

    // Asserts that the line parses and that the phone answers "ok". A failed assertion returns
    // from this method only, but it is recorded as fatal, so the test body is skipped.
    void knob(const std::string& line) {
        auto command = sim::parseCommand(line);
        ASSERT_TRUE(std::holds_alternative<sim::Command>(command)) << line;
        ASSERT_EQ(phone->run(std::get<sim::Command>(command)), "ok") << line;
    }
};

}  // namespace

TEST_P(SimulatedPhone, MakesAndListsFolders) {
    PhoneFolders folders(route);
    EXPECT_EQ(failureOf([&] { folders.make({"Trip #1"}); }), "");
    EXPECT_EQ(failureOf([&] { folders.make({"Trip #1"}); }), "");  // already there
    EXPECT_EQ(failureOf([&] { folders.make({"Trip #1", "Day 2?"}); }), "");
    // Looks at the disk itself: # and ? must arrive as plain characters in the name, not as
    // escapes or a cut-off path.
    EXPECT_TRUE(fs::is_directory(docs / "Trip #1" / "Day 2?"));
    // The parent doesn't exist, and making a folder doesn't create it on the way.
    EXPECT_EQ(failureOf([&] {
                  folders.make({"No such", "x"});
              }),
              "The iPhone couldn't make the folder (409).");

    // Written straight into the phone's folder, past the client, so the listing is compared with
    // contents it had no part in making.
    spit(docs / "Trip #1" / "clip.mov", pattern(1234));
    spit(docs / "Trip #1" / "a note.txt", "hi");
    spit(docs / "Trip #1" / ".hidden", "x");
    fs::create_directories(docs / "Trip #1" / "b-roll");
    // "b-roll" comes before "Day 2?" because case is ignored; comparing bytes would put the
    // capital D first. Both folders precede "a note.txt" although it sorts earlier by name, and
    // ".hidden" is left out.
    const std::vector<Entry> expected{{"b-roll", true, 0},
                                      {"Day 2?", true, 0},
                                      {"a note.txt", false, 2},
                                      {"clip.mov", false, 1234}};
    EXPECT_EQ(folders.list({"Trip #1"}), expected);
    // "Trip #1" alone at the top also shows that the refused "No such/x" left nothing behind.
    EXPECT_EQ(folders.list({}), (std::vector<Entry>{{"Trip #1", true, 0}}));
    EXPECT_EQ(failureOf([&] { folders.list({"Gone"}); }),
              "That folder isn't on the iPhone any more.");
    EXPECT_EQ(route->openCableConns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Over, SimulatedPhone,
                         ::testing::Values(Path::cable, Path::wifi, Path::closedDisk),
                         [](const auto& info) {
                             // The result becomes part of the test's name, where GoogleTest allows
                             // only letters, digits and underscores and wants each name unique.
                             switch (info.param) {
                                 case Path::cable:
                                     return "Cable";
                                 case Path::wifi:
                                     return "Wifi";
                                 default:
                                     return "ClosedDisk";
                             }
                         });

TEST(PhoneFoldersReadOnly, AReadOnlyPhoneRefusesANewFolderWithTheSentence) {
    TempDir dir("phonefolders-ro");
    sim::PhoneOptions o;
    o.usbmuxd = dir / "usbmuxd";
    o.folder = dir / "box";
    o.password = "ro-pw";
    sim::Phone phone(o);
    // Switched before the request below, and the route gets its phone and base by hand without a
    // greeting. The refusal therefore comes from the phone's answer to the MKCOL, not from
    // something learned earlier.
    ASSERT_EQ(phone.run(sim::Command{sim::Command::Verb::readOnly, true}), "ok");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    auto route = Route::make(nullptr);
    route->setPhone(usbPhone());
    route->setBase(cablePath(o.password));
    EXPECT_EQ(failureOf([&] { PhoneFolders(route).make({"New"}); }),
              "The iPhone's disk is read-only. Switch on “Allow your Mac to change files” in "
              "Vantry.");
    // The sentence alone wouldn't prove the refusal, so the disk is checked for the folder as
    // well.
    EXPECT_FALSE(fs::exists(dir.path() / "box" / "Documents" / "New"));
}
