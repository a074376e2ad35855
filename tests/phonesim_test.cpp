// The simulated phone's pieces without sockets to the outside: the control service's answers,
// the greeting in each state (read back with the Mac's own parser), the disk it serves after
// ROOT and read-only changes, the admin command parser, and the link's busy/cut/rate knobs
// against a small fake server.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "Admin.h"
#include "App.h"
#include "Link.h"
#include "Server.h"
#include "base/Text.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "http/Http.h"
#include "support.h"

using namespace vantry;
using namespace vantry::sim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whatever the code under test logs goes to a HOME of this run, not the user's.
const bool kHomeSet = (vantry::testing::testHome(), true);

// Everything the peer sends until it closes.
std::string readAll(Conn& c) {
    // A timeout or a reset ends the read like a close does: whatever came before it is kept and
    // returned. The cut tests depend on this, since they compare a partial answer byte for byte.
    std::string out;
    try {
        while (auto b = c.get(kBodyRead, 1, 10s)) out += *b;
    } catch (const Fail&) {
    }
    return out;
}

// The app's container: Documents with folders, a file, a symlink out, and a folder beside
// Documents that ROOT must never reach.
class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        container = dir.str();
        docs = container + "/Documents";
        fs::create_directories(docs + "/Photos");
        // The name is the UTF-8 for "Été". The hex escape \x89 ends at the t because t is no hex
        // digit; a letter from a to f there would be swallowed into the escape.
        fs::create_directories(docs + "/Camera Roll/\xC3\x89t\xC3\xA9");
        fs::create_directories(container + "/Library");
        // Both links lead to the same Library folder, this one by an absolute target and the next
        // by a relative one that is resolved from inside Documents. ROOT has to refuse either
        // form.
        fs::create_symlink(container + "/Library", docs + "/out");
        fs::create_symlink("../Library", docs + "/up");
        std::ofstream(docs + "/a.txt") << "top file";
        std::ofstream(docs + "/Photos/p.txt") << "photo";
        app = std::make_unique<App>(AppSettings{container, "pw", "Test Phone"});
    }
    void TearDown() override { app.reset(); }

    // Passes an empty function for the check that the peer has gone. That suits lines answered at
    // once; a held PAIR needs a real check, so its test calls answer() directly.
    std::optional<std::string> ask(const std::string& line) { return app->answer(line, {}); }

    // One HTTP request through the app's current WebDAV server; "" when there is none.
    std::string request(const std::string& req) {
        // Asks the app for its server again on each request, so a ROOT, read-only or disk change
        // made between two calls shows in the next one.
        auto serve = app->upstream();
        if (!serve) return "";
        int pair[2];
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be
        // used in a function that returns a string.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto ours = Conn::accepted(Fd(pair[0]));
        auto theirs = Conn::accepted(Fd(pair[1]));
        // The server needs its own thread since both ends of the pair live in this process.
        // `theirs` stays referenced here until after the join, so readAll() ends when serve closes
        // the stream or the 10 s wait runs out, not when the last reference goes. serve must also
        // return while our end is still open, or the join would hang.
        std::thread t([&] { serve(theirs); });
        ours->put(req, 5s);
        std::string answer = readAll(*ours);
        t.join();
        return answer;
    }
    // The path must start with a slash, as it is put straight after the proof's path. The request
    // has no body.
    std::string get(const std::string& path) {
        return request("GET " + cablePath("pw") + path + " HTTP/1.1\r\nHost: vantry\r\n\r\n");
    }

    // Declared first so that it is destroyed last, after the app that serves files from it.
    vantry::testing::TempDir dir{"phonesim-app"};
    std::string container, docs;
    std::unique_ptr<App> app;
};

TEST_F(AppTest, ControlAnswers) {
    const std::string P = cablePath("pw");
    // The widest greeting leaves 390 characters for DOCS; each é takes 6 once encoded.
    std::string fits, tooLong;
    // 65 letters encode to 65 × 6 = 390 characters and just fit; the 66th makes 396 and must give
    // TOOLONG. On disk the names take only 130 and 132 bytes, so both folders can be created under
    // the usual 255-byte limit for a name.
    for (int i = 0; i < 65; ++i) fits += "\xC3\xA9";
    tooLong = fits + "\xC3\xA9";
    fs::create_directories(docs + "/" + fits);
    fs::create_directories(docs + "/" + tooLong);
    const std::string fitsWord = percentEncodeStrict(fits);
    struct Case {
        // Run on the fresh app before the line is sent, to put it in the state the row is about.
        std::function<void(App&)> state;
        std::string line;
        // nullopt means the app gives no answer at all, as when it is closed. That differs from an
        // empty string.
        std::optional<std::string> answer;
        // The top folder expected afterwards, in encoded form. The default "/" also checks that a
        // refused ROOT leaves the top folder as it was.
        std::string docsAfter = "/";
    };
    auto none = [](App&) {};
    const Case cases[] = {
        {none, "PAIR My Mac", "PASSWORD pw Test Phone"},
        {[](App& a) { a.setPairing(Pairing::deny); }, "PAIR My Mac", "DENIED"},
        {none, "START " + P, "OK"},
        {[](App& a) { a.setDiskOn(false); }, "START " + P, "OFF"},
        {none, "START " + cablePath("other"), "DENIED"},
        {[](App& a) { a.setDiskOn(false); }, "START " + cablePath("other"), "DENIED"},
        {none, "START", "DENIED"},
        {none, "START " + P + " ", "DENIED"},
        {none, "ROOT " + P + " Photos", "OK", "Photos"},
        {none, "ROOT " + P + " Camera%20Roll/%C3%89t%C3%A9", "OK", "Camera%20Roll/%C3%89t%C3%A9"},
        {none, "ROOT " + P + " Photos/", "OK", "Photos"},
        {none, "ROOT " + P + " /", "OK", "/"},
        {none, "ROOT " + cablePath("other") + " Photos", "DENIED"},
        {none, "ROOT " + P, "NOFOLDER"},
        {none, "ROOT " + P + " Missing", "NOFOLDER"},
        {none, "ROOT " + P + " a.txt", "NOFOLDER"},
        // Anything that could leave Documents.
        {none, "ROOT " + P + " ..", "NOFOLDER"},
        {none, "ROOT " + P + " %2E%2E", "NOFOLDER"},
        {none, "ROOT " + P + " Photos/../..", "NOFOLDER"},
        {none, "ROOT " + P + " Photos/%2E%2E/%2E%2E/Library", "NOFOLDER"},
        {none, "ROOT " + P + " /etc", "NOFOLDER"},
        {none, "ROOT " + P + " //Photos", "NOFOLDER"},
        {none, "ROOT " + P + " ..%2FLibrary", "NOFOLDER"},
        {none, "ROOT " + P + " Photos%00", "NOFOLDER"},
        {none, "ROOT " + P + " %ZZ", "NOFOLDER"},
        {none, "ROOT " + P + " out", "NOFOLDER"},
        {none, "ROOT " + P + " up", "NOFOLDER"},
        {none, "ROOT " + P + " " + fitsWord, "OK", fitsWord},
        {none, "ROOT " + P + " " + percentEncodeStrict(tooLong), "TOOLONG"},
        {none, "FOO bar", "ERROR unknown command"},
        {none, "hello mac", "ERROR unknown command"},
        {none, "", "ERROR unknown command"},
        {[](App& a) { a.setOpen(false); }, "HELLO mac", std::nullopt},
        {[](App& a) { a.setOpen(false); }, "START " + P, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new app per row, so neither a chosen folder nor a changed switch carries over to the
        // next one.
        app = std::make_unique<App>(AppSettings{container, "pw", "Test Phone"});
        app->setWifiAddress("127.0.0.1:65535", std::string(64, 'f'));  // the widest greeting
        c.state(*app);
        EXPECT_EQ(ask(c.line), c.answer) << c.line;
        EXPECT_EQ(app->docs(), c.docsAfter) << c.line;
        // With writing and Wi-Fi on, the row with the 390-character folder gives 25 + 390 + 3 + 89
        // + 3 = 510 characters: the words up to DOCS, the folder, RW, the Wi-Fi part and ON. OFF
        // would add one more, and the line feed another.
        EXPECT_LT(app->greeting().size(), control::kAnswerLimit)
            << c.line;  // with its line feed: fits
    }
}

TEST_F(AppTest, GreetingWordsFollowTheState) {
    const std::string fp(64, 'a');
    app->setWifiAddress("127.0.0.1:4443", fp);
    const std::string wifi = " WIFI 127.0.0.1:4443 FP " + fp;
    struct Case {
        bool diskOn, wifiOn, readOnly;
        std::string expected;
    };
    const Case cases[] = {
        {true, true, false, "OK CABLE 8092 PARTS DOCS / RW" + wifi + " ON"},
        {false, true, false, "OK CABLE 8092 PARTS DOCS / RW" + wifi + " OFF"},
        {true, false, false, "OK CABLE 8092 PARTS DOCS / RW ON"},
        {true, true, true, "OK CABLE 8092 PARTS DOCS /" + wifi + " ON"},
        {false, false, true, "OK CABLE 8092 PARTS DOCS / OFF"},
    };
    for (const auto& c : cases) {
        // One app serves all the rows, so each row sets all three switches and inherits nothing
        // from the row before.
        app->setDiskOn(c.diskOn);
        app->setWifi(c.wifiOn);
        app->setReadOnly(c.readOnly);
        std::string g = app->greeting();
        EXPECT_EQ(g, c.expected);
        // HELLO must be answered with the very text greeting() builds, so the checks below hold
        // for what a Mac receives too.
        EXPECT_EQ(ask("HELLO My Mac"), g);
        auto read = parseGreeting(g);
        EXPECT_TRUE(read.open && read.usable() && read.parts);
        EXPECT_EQ(read.cablePort, 8092);
        EXPECT_EQ(read.on, c.diskOn);
        EXPECT_EQ(read.rw, !c.readOnly);
        EXPECT_EQ(read.wifi.has_value(), c.wifiOn);
        if (read.wifi) {
            EXPECT_EQ(read.wifi->fp, fp);
        }
    }

    // A Wi-Fi server that does not listen is not announced even with Wi-Fi on.
    app->setWifi(true);
    // Clearing the address is how the app learns that nothing listens. Wi-Fi is switched on just
    // above, so only the missing address can explain the absent WIFI words.
    app->setWifiAddress({}, {});
    EXPECT_FALSE(parseGreeting(app->greeting()).wifi);

    // DOCS reads back, through the Mac's parser, as the chosen folder's names.
    ASSERT_EQ(ask("ROOT " + cablePath("pw") + " Camera%20Roll/%C3%89t%C3%A9"), "OK");
    // The encoded path must come back as two separate, decoded names: %20 turns into a space, and
    // the slash divides the names without being part of either.
    auto read = parseGreeting(app->greeting());
    ASSERT_TRUE(read.docsTop);
    EXPECT_EQ(*read.docsTop, (std::vector<std::string>{"Camera Roll", "\xC3\x89t\xC3\xA9"}));
}

TEST_F(AppTest, HeldPairingEndsWithTheKnobThePeerOrTheApp) {
    struct Case {
        const char* name;
        // What ends the wait. It runs on the test's thread while answer() is blocked on another,
        // so the app's setters and stop() have to work during a held pairing.
        std::function<void(App&, std::atomic<bool>& gone)> release;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"allowed", [](App& a, auto&) { a.setPairing(Pairing::allow); }, "PASSWORD pw Test Phone"},
        {"denied", [](App& a, auto&) { a.setPairing(Pairing::deny); }, "DENIED"},
        {"peer gone", [](App&, auto& gone) { gone = true; }, std::nullopt},
        {"app closed", [](App& a, auto&) { a.setOpen(false); }, std::nullopt},
        {"stopped", [](App& a, auto&) { a.stop(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        app = std::make_unique<App>(AppSettings{container, "pw", "Test Phone"});
        app->setPairing(Pairing::wait);
        // Declared before the future on purpose. A future from std::async waits for its task when
        // destroyed, and that happens first, so the task never reads a flag that is already gone,
        // even if an ASSERT leaves the test early.
        std::atomic<bool> gone{false};
        auto pending = std::async(std::launch::async, [&] {
            return app->answer("PAIR My Mac", [&] { return gone.load(); });
        });
        // Still waiting after 300 ms shows that the request is held; without this, an immediate
        // answer would pass the checks below.
        EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << c.name;
        c.release(*app, gone);
        // ASSERT, because get() on a task that isn't finished would block with no time limit.
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(pending.get(), c.answer) << c.name;
    }
}

TEST_F(AppTest, ServedDiskFollowsRootReadOnlyAndDiskSwitch) {
    // The blank line that ends the head is part of the search text, so the file's content must be
    // the very start of the body.
    EXPECT_NE(get("/a.txt").find("\r\n\r\ntop file"), std::string::npos);
    EXPECT_EQ(statusCode(get("/p.txt")), 404);

    // From here on the names swap roles: p.txt sits at the top and is found, while a.txt lies
    // above the top and gives 404.
    ASSERT_EQ(ask("ROOT " + cablePath("pw") + " Photos"), "OK");
    EXPECT_NE(get("/p.txt").find("\r\n\r\nphoto"), std::string::npos);
    EXPECT_EQ(statusCode(get("/a.txt")), 404);
    // Requests outside the proof's path find nothing.
    EXPECT_EQ(statusCode(request("GET " + cablePath("other") + "/p.txt HTTP/1.1\r\n\r\n")), 404);

    const std::string put = "PUT " + cablePath("pw") +
                            "/new.txt HTTP/1.1\r\nHost: vantry\r\nContent-Length: 3\r\n\r\nabc";
    app->setReadOnly(true);
    EXPECT_EQ(statusCode(request(put)), 403);
    // The status alone isn't enough: a refused PUT must not leave a file behind either. The same
    // request then succeeds once read-only is off, which shows that the switch alone stopped it.
    EXPECT_FALSE(fs::exists(docs + "/Photos/new.txt"));
    app->setReadOnly(false);
    EXPECT_EQ(statusCode(request(put)), 201);
    EXPECT_TRUE(fs::exists(docs + "/Photos/new.txt"));

    app->setDiskOn(false);
    EXPECT_FALSE(app->upstream());
    // The disk goes back on before the app is closed, so the next check fails for the closed app
    // alone.
    app->setDiskOn(true);
    app->setOpen(false);
    EXPECT_FALSE(app->upstream());
    app->setOpen(true);

    // A top folder that disappears leaves no server until it is back.
    fs::rename(docs + "/Photos", docs + "/Gone");
    // Changes a setting while the folder is missing. After the folder returns no setter is called,
    // so the GET below succeeds only if upstream() looks for the folder again by itself.
    app->setReadOnly(true);
    EXPECT_FALSE(app->upstream());
    fs::rename(docs + "/Gone", docs + "/Photos");
    EXPECT_NE(get("/p.txt").find("photo"), std::string::npos);
}

TEST(AppSettingsTest, RefusesWhatCannotBeAnswered) {
    struct Case {
        std::string password, name;
        bool ok;
    };
    // The answer is "PASSWORD", the password and the name, parted by spaces. A space or tab in the
    // password would blur where the name starts, while the name comes last and may hold spaces. A
    // 400-byte password and a 100-byte name give 9 + 400 + 1 + 100 = 510 bytes plus the line feed;
    // a name of 102 makes 513.
    const Case cases[] = {
        {"pw", "My iPhone", true},
        {"", "My iPhone", false},
        {"two words", "My iPhone", false},
        {"tab\tword", "My iPhone", false},
        {"pw", "", false},
        {"pw", "line\nbreak", false},
        {"pw", "\xFF", false},
        {std::string(400, 'p'), std::string(100, 'n'), true},
        {std::string(400, 'p'), std::string(102, 'n'), false},  // answer past 512 bytes
    };
    // refuse() returns something only when it objects, so the negation reads as "accepted".
    for (const auto& c : cases)
        EXPECT_EQ(!App::refuse({"/nowhere", c.password, c.name}), c.ok) << c.password;
}

TEST(AdminTest, ParsesCommands) {
    using V = Command::Verb;
    struct Case {
        std::string line;
        std::optional<Command> command;  // nullopt: an error
    };
    // Members a row leaves out keep their defaults, so comparing whole commands also catches a
    // parser that sets a field the verb doesn't use. The rows allow a trailing carriage return and
    // repeated spaces, but not capitals, signs, unit letters, extra words or a number too big for
    // 64 bits.
    const Case cases[] = {
        {"unplug", Command{V::plugged, false}},
        {"plug\r", Command{V::plugged, true}},
        {"app open", Command{V::app, true}},
        {"app  close", Command{V::app, false}},
        {"disk off", Command{V::disk, false}},
        {"wifi on", Command{V::wifi, true}},
        {"pairing wait", Command{V::pairing, false, Pairing::wait}},
        {"pairing deny", Command{V::pairing, false, Pairing::deny}},
        {"trust off", Command{V::trust, false}},
        {"readonly on", Command{V::readOnly, true}},
        {"full on", Command{V::full, true}},
        {"afc off", Command{V::fileSharing, false}},
        {"lock on", Command{V::lock, true}},
        {"vend deny", Command{V::vend, false}},
        {"vend allow", Command{V::vend, true}},
        {"network on", Command{V::network, true}},
        {"network off", Command{V::network, false}},
        {"busy 3", Command{V::busy, false, Pairing::allow, 3}},
        {"cut 41943040", Command{V::cut, false, Pairing::allow, 41943040}},
        {"rate 0", Command{V::rate, false, Pairing::allow, 0}},
        {"status", Command{V::status}},
        {"quit", Command{V::quit}},
        {"link off", Command{V::link, false}},
        {"link cable 1 35", Command{V::link, true, Pairing::allow, 0, false, {1, 35}}},
        {"link wifi 0.5 12.5", Command{V::link, true, Pairing::allow, 0, true, {0.5, 12.5}}},
        {"link cable 0 0", Command{V::link, true, Pairing::allow, 0, false, {0, 0}}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"unplug now", std::nullopt},
        {"app", std::nullopt},
        {"app on", std::nullopt},
        {"disk open", std::nullopt},
        {"wifi on off", std::nullopt},
        {"pairing maybe", std::nullopt},
        {"vend on", std::nullopt},
        {"lock", std::nullopt},
        {"afc allow", std::nullopt},
        {"network", std::nullopt},
        {"busy", std::nullopt},
        {"busy -1", std::nullopt},
        {"busy +1", std::nullopt},
        {"cut 10k", std::nullopt},
        {"rate 99999999999999999999999", std::nullopt},
        {"Status", std::nullopt},
        {"link", std::nullopt},
        {"link cable 1", std::nullopt},
        {"link wifi 1 2 3", std::nullopt},
        {"link cable -1 35", std::nullopt},
        {"link cable inf 35", std::nullopt},
        {"link cable 1 NaN", std::nullopt},
        {"link cable 20000 35", std::nullopt},
        {"link cable 1 200000", std::nullopt},
        {"reboot", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommand(c.line);
        if (c.command) {
            // ASSERT in both branches, because std::get throws when the variant holds the other
            // type.
            ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << c.line;
            EXPECT_EQ(std::get<Command>(parsed), *c.command) << c.line;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.line;
            EXPECT_FALSE(std::get<std::string>(parsed).empty()) << c.line;
        }
    }
}

// A server behind the link: GET /n answers n body bytes; any request body is read and
// counted with its head. Runs the Link over a real loopback listener.
class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override { port = server.listenTcp(); }

    // Runs on the server's side for each connection the link passes on. A connection that ends
    // before a full head arrives isn't counted in `requests`.
    void fake(std::shared_ptr<Conn> c) {
        Reader r(c);
        auto head = r.head(10s);
        if (!head) return;
        requests++;
        // The reader may have pulled in the start of the body along with the head. Those bytes are
        // counted here, before takeBuffered() hands them over as the first part of the body.
        size_t got = head->size() + r.buf().size();
        auto framing = Framing::of(*head, true, "");
        // Only a Content-Length makes it wait for a body. A GET has none, so `want` is 0 and the
        // loop is skipped.
        int64_t want = framing.kind == Framing::Kind::length ? framing.length : 0;
        int64_t body = static_cast<int64_t>(r.takeBuffered().size());
        while (body < want) {
            auto b = c->get(kBodyRead, 1, 10s);
            if (!b) break;
            body += static_cast<int64_t>(b->size());
            got += b->size();
        }
        // Added in one step and before any answer is sent, so a client that has read its answer
        // can rely on the count.
        received += got;
        if (body < want) return;  // broken off: no answer
        // stoul stops at the first character that is no digit, so "GET /5000 HTTP/1.1" gives 5000.
        // The path must start with a number, or it throws.
        size_t n = std::stoul(head->substr(head->find('/') + 1));
        c->put("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                   std::string(n, 'x'),
               10s);
    }

    std::string exchange(const std::string& req) {
        auto c = Conn::tcp("127.0.0.1", port);
        c->open(5s);
        // A cut may close the connection while the request is still being sent. That failure is
        // dropped so that whatever was answered can still be read and compared.
        try {
            c->put(req, 10s);
        } catch (const Fail&) {
        }
        return readAll(*c);
    }
    static std::string getReq(size_t n) {
        return "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: vantry\r\n\r\n";
    }
    // Must match what fake() sends byte for byte, head included, since the tests compare the whole
    // answer and cut it at exact offsets.
    static std::string ok(size_t n) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
               std::string(n, 'x');
    }

    Link link;
    bool upstream = true;
    std::atomic<int> requests{0};
    std::atomic<size_t> received{0};
    // Declared after the link, the flag and the counters its handler uses, so it is destroyed
    // before them.
    Server server{[this](std::shared_ptr<Conn> c) {
        link.carry(c, upstream ? Link::Upstream([this](auto s) { fake(s); }) : Link::Upstream());
    }};
    uint16_t port = 0;
};

TEST_F(LinkTest, BusyAnswersTheNextRequestsAndNoUpstreamIsBusyToo) {
    EXPECT_EQ(exchange(getReq(5)), ok(5));
    link.setBusy(2);
    EXPECT_EQ(exchange(getReq(5)), kUnavailable);
    EXPECT_EQ(exchange(getReq(5)), kUnavailable);
    EXPECT_EQ(exchange(getReq(5)), ok(5));
    // The first and the last request reached the server; the two in between were answered by the
    // link itself.
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(link.busy(), 0u);

    upstream = false;  // the disk is off
    EXPECT_EQ(exchange(getReq(5)), kUnavailable);
    EXPECT_EQ(requests, 2);
}

TEST_F(LinkTest, CutDropsTheFirstConnectionThatCarriesThatMuch) {
    // A transfer under the limit passes and leaves the cut armed.
    link.setCut(1000);
    EXPECT_EQ(exchange(getReq(10)), ok(10));
    EXPECT_EQ(link.cut(), 1000u);

    // Downloading: exactly 1000 bytes arrive, then the connection ends; the cut is used up.
    std::string got = exchange(getReq(5000));
    // The limit counts the answer's head too: 41 bytes of head and 959 of body. The request's own
    // bytes aren't taken off it.
    EXPECT_EQ(got, ok(5000).substr(0, 1000));
    EXPECT_EQ(link.cut(), 0u);
    EXPECT_EQ(exchange(getReq(5000)), ok(5000));

    // Uploading: the server receives exactly 3000 bytes (head included) and never answers.
    link.setCut(3000);
    // Clears what the earlier requests added, so that the sum below is this upload alone: 42 bytes
    // of head and 2958 of body.
    received = 0;
    std::string put = "PUT /0 HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'u');
    EXPECT_EQ(exchange(put), "");
    // Polled, because the client can see the connection end before the server's thread has added
    // its count.
    EXPECT_TRUE(vantry::testing::eventually([&] { return received == 3000u; })) << received;
}

TEST_F(LinkTest, RatePacesEachConnection) {
    // The answer is 40042 bytes with its head, so at this rate it takes about two seconds.
    link.setRate(20000);
    auto start = Clock::now();
    EXPECT_EQ(exchange(getReq(40000)), ok(40000));
    // 40 kB at 20 kB/s: well over a second (a loose bound; speed itself is not asserted).
    EXPECT_GT(Seconds(Clock::now() - start).count(), 1.2);

    // 0 means no limit, not a standstill: the whole answer must still come through.
    link.setRate(0);
    EXPECT_EQ(exchange(getReq(40000)), ok(40000));
}

}  // namespace
