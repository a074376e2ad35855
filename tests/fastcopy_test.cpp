// The copy run against a scripted app (exact answers: free space, folders, the attempt loop,
// names of a resumed job) and against the simulated iPhone over its cable (a whole tree under
// names that overwrite nothing, a full phone, Stop, waiting and giving up, resuming).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include "Phone.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "fake_app.h"
#include "fastcopy/FastCopy.h"
#include "timings.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const bool kHomeSet = (testHome(), true);

std::string answer(int status, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

std::string quota(const std::string& value) {
    return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/proof/"
           "</D:href><D:propstat><D:prop><D:quota-available-bytes>" +
           value + "</D:quota-available-bytes></D:prop></D:propstat></D:response></D:multistatus>";
}

std::string methodOf(const std::string& head) {
    return head.substr(0, head.find(' '));
}
std::string targetOf(const std::string& head) {
    size_t from = head.find(' ') + 1;
    return head.substr(from, head.find(' ', from) - from);
}

// A scripted app that knows one folder tree by request path; PROPFIND of the base gives the
// quota when set, PUT bodies are read and stored, MKCOL makes the folder.
struct Scripted {
    std::mutex lock;
    std::set<std::string> existing;  // request paths that answer 207
    std::map<std::string, std::string> stored;
    std::vector<std::string> heads;
    std::optional<std::string> quotaBody;
    std::function<void()> onQuota;  // after planning, before any file is sent
    int mkcolStatus = 201;

    FakeApp::Handler handler() {
        return [this](FakeApp::Call& call) {
            std::string method = methodOf(call.head), target = targetOf(call.head);
            std::string body = readBody(call.reader, call.head);
            std::unique_lock guard(lock);
            heads.push_back(call.head);
            if (method == "PROPFIND" && target == "/proof/" && quotaBody) {
                std::string reply = answer(207, *quotaBody);
                guard.unlock();
                if (onQuota) onQuota();
                call.conn->put(reply, 5s);
            } else if (method == "PROPFIND") {
                bool there = existing.count(target) > 0;
                guard.unlock();
                call.conn->put(answer(there ? 207 : 404), 5s);
            } else if (method == "MKCOL") {
                existing.insert(target.substr(0, target.size() - 1));
                guard.unlock();
                call.conn->put(answer(mkcolStatus), 5s);
            } else if (method == "PUT") {
                stored[target] = body;
                guard.unlock();
                call.conn->put(answer(201), 5s);
            }
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(lock);
        return heads;
    }
    std::map<std::string, std::string> files() {
        std::lock_guard guard(lock);
        return stored;
    }
};

std::shared_ptr<Route> partsRoute(FakeApp& app, bool withWifi = true) {
    auto route = app.route(Clock::now, withWifi);
    route->learn(parseGreeting("OK PARTS ON"));
    return route;
}

}  // namespace

// --- Against a scripted app: exact answers.

TEST(FastCopyScripted, FreeSpaceReadsTheQuotaOrNothing) {
    struct Case {
        std::string reply;
        std::optional<int64_t> free;
    };
    const std::string far(70000, ' ');
    const Case cases[] = {
        {answer(207, quota("123456789")), 123456789},
        {answer(207, quota("-3")), -3},
        {answer(207, quota("")), std::nullopt},
        {answer(207, quota("12 kB")), std::nullopt},
        {answer(207, quota("99999999999999999999")), std::nullopt},
        {answer(207, "<D:multistatus><D:quota-available-bytes/></D:multistatus>"), std::nullopt},
        {answer(404, quota("5")), std::nullopt},
        {answer(207, "\xff" + quota("5")), std::nullopt},
        // Only the first 65,536 bytes are read.
        {answer(207, far + quota("5")), std::nullopt},
        {answer(207, std::string(60000, ' ') + quota("5")), 5},
        // The connection ends with no answer: no value, not a wait.
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 120));
        std::string head, body;
        std::optional<int64_t> free;
        {
            FakeApp app([&](FakeApp::Call& call) {
                head = call.head;
                body = readBody(call.reader, call.head);
                if (!c.reply.empty()) call.conn->put(c.reply, 5s);
            });
            FastCopy copier(partsRoute(app), quickCopy());
            free = copier.freeSpace();
        }  // the app's threads have ended
        EXPECT_EQ(free, c.free);
        EXPECT_EQ(head,
                  "PROPFIND /proof/ HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Type: "
                  "text/xml\r\nContent-Length: 104\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(body,
                  "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                  "<D:quota-available-bytes/></D:prop></D:propfind>");
    }
}

TEST(FastCopyScripted, FreeSpaceDecidesBeforeAnythingIsWritten) {
    TempDir here("fc-space");
    spit(here / "a.bin", std::string(2000, 'a'));
    const int64_t reserve = FastCopy::kReserve;
    struct Case {
        int64_t free;
        std::string message;  // empty: the copy goes ahead
    };
    const Case cases[] = {
        {2000 + reserve, ""},
        {1999 + reserve,
         "Not enough space on the iPhone: this needs 2 kB, the iPhone has 2 kB free."},
        {10, "Not enough space on the iPhone: this needs 2 kB, the iPhone has 0 bytes free."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        Scripted phone;
        phone.quotaBody = quota(std::to_string(c.free));
        FakeApp app(phone.handler());
        FastCopy copier(partsRoute(app), quickCopy());
        FastCopy::clearJob();
        if (c.message.empty()) {
            auto result = copier.run({here / "a.bin"}, {}, std::nullopt);
            EXPECT_EQ(result.files, 1);
            EXPECT_EQ(result.bytes, 2000);
            EXPECT_EQ(phone.files()["/proof/a.bin"], std::string(2000, 'a'));
            continue;
        }
        try {
            copier.run({here / "a.bin"}, {}, std::nullopt);
            ADD_FAILURE() << "copied";
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        for (const auto& h : phone.seen()) EXPECT_EQ(methodOf(h), "PROPFIND");
        EXPECT_FALSE(FastCopy::readJob());
    }
}

TEST(FastCopyScripted, FoldersAndExistenceByStatus) {
    struct Case {
        int status;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {201, std::nullopt},
        {405, std::nullopt},
        {403, std::string(FastCopy::kReadOnly)},
        {409, "The iPhone couldn't make a folder (409)."},
        {507, "The iPhone couldn't make a folder (507)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Scripted phone;
        phone.mkcolStatus = c.status;
        FakeApp app(phone.handler());
        FastCopy copier(partsRoute(app), quickCopy());
        try {
            copier.makeFolder("/proof/A%20b");
            EXPECT_FALSE(c.failure);
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), c.failure.value_or("none"));
        }
        EXPECT_EQ(app.calls(), 1);  // never retried
        EXPECT_EQ(phone.seen().at(0),
                  "MKCOL /proof/A%20b/ HTTP/1.1\r\nHost: vantry\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    }
    Scripted phone;
    phone.existing = {"/proof/x"};
    FakeApp app(phone.handler());
    FastCopy copier(partsRoute(app), quickCopy());
    EXPECT_TRUE(copier.there("/proof/x"));
    EXPECT_FALSE(copier.there("/proof/y"));
    EXPECT_EQ(phone.seen().at(0),
              "PROPFIND /proof/x HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

// Reports come at most once per reportEvery, and the last one always shows the whole copy,
// also when a file vanished after planning (its size counts as sent).
TEST(FastCopyScripted, ProgressIsThrottledAndEndsFull) {
    TempDir here("fc-progress");
    for (auto name : {"a", "b", "c"}) spit(here / name, std::string(100, *name));
    Scripted phone;
    phone.quotaBody = quota("999999999999");
    phone.onQuota = [&] { fs::remove(here / "b"); };
    FakeApp app(phone.handler());
    auto timing = quickCopy();
    timing.reportEvery = Seconds(3600);
    FastCopy copier(partsRoute(app), timing);
    std::vector<FastCopy::Progress> reports;
    copier.onProgress = [&](const FastCopy::Progress& p) { reports.push_back(p); };
    auto result = copier.run({here / "a", here / "b", here / "c"}, {}, std::nullopt);
    EXPECT_EQ(result.files, 2);
    EXPECT_EQ(result.bytes, 300);
    EXPECT_EQ(copier.skipped(), std::vector<std::string>{"b"});
    auto files = phone.files();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files["/proof/c"], std::string(100, 'c'));
    ASSERT_EQ(reports.size(), 2u);
    // The files are in flight together: the first report is about a or c, with b's skip
    // counted or not yet.
    EXPECT_TRUE(reports[0].name == "a" || reports[0].name == "c") << reports[0].name;
    EXPECT_EQ(reports[0].index, 1 + (reports[0].sent - 100) / 100);
    EXPECT_EQ(reports[0].count, 3);
    EXPECT_TRUE(reports[0].sent == 100 || reports[0].sent == 200) << reports[0].sent;
    EXPECT_EQ(reports[0].total, 300);
    EXPECT_EQ(reports[1].name, "");
    EXPECT_EQ(reports[1].index, 3);
    EXPECT_EQ(reports[1].sent, 300);
}

// Several files are in flight at once. One the phone refuses ends the run with its message,
// as one file at a time did; the journal then names exactly files the phone confirmed, never
// the refused one, and the others in flight are stopped.
TEST(FastCopyScripted, SeveralInFlightAndOneRefused) {
    TempDir here("fc-window");
    constexpr int kFiles = 12;
    std::vector<fs::path> sources;
    for (int i = 0; i < kFiles; ++i) {
        sources.push_back(here / ("f" + std::to_string(i)));
        spit(sources.back(), std::string(100 + i, 'a' + i));
    }
    std::mutex lock;
    std::condition_variable changed;
    int putsOpen = 0, mostOpen = 0;
    std::set<std::string> confirmed;  // answered 201
    bool refused = false;
    FakeApp app([&](FakeApp::Call& call) {
        const std::string method = methodOf(call.head), target = targetOf(call.head);
        readBody(call.reader, call.head);
        if (method != "PUT") return call.conn->put(answer(404), 5s);
        std::unique_lock guard(lock);
        mostOpen = std::max(mostOpen, ++putsOpen);
        changed.notify_all();
        if (target == "/proof/f7") {
            // Refused while others are in flight and after some were confirmed.
            changed.wait_for(guard, 10s, [&] { return confirmed.size() >= 3; });
            refused = true;
            --putsOpen;
            guard.unlock();
            return call.conn->put(answer(415), 5s);
        }
        // The first few wait for each other, so that several are surely in flight.
        changed.wait_for(guard, 10s, [&] { return mostOpen >= 3; });
        const bool after = refused;
        if (!after) confirmed.insert(target.substr(std::string("/proof/").size()));
        --putsOpen;
        changed.notify_all();
        guard.unlock();
        call.conn->put(answer(after ? 500 : 201), 5s);
    });
    FastCopy copier(partsRoute(app), quickCopy());
    try {
        copier.run(sources, {}, std::nullopt);
        ADD_FAILURE() << "copied";
    } catch (const FastCopy::Failed& e) {
        EXPECT_EQ(e.message(), "The iPhone refused f7 (415).");
    }
    std::lock_guard guard(lock);
    EXPECT_GE(mostOpen, 3);
    EXPECT_LE(mostOpen, static_cast<int>(FastCopy::kInFlight));
    auto job = FastCopy::readJob();
    ASSERT_TRUE(job);
    EXPECT_GE(job->done.size(), 1u);
    for (const auto& key : job->done) EXPECT_TRUE(confirmed.count(key)) << key;
    EXPECT_EQ(std::count(job->done.begin(), job->done.end(), "f7"), 0);
    EXPECT_LT(job->done.size(), static_cast<size_t>(kFiles));
}

// A cable attempt that gets no answer moves the next one to Wi-Fi and marks the cable failed.
TEST(FastCopyScripted, NoAnswerOnTheCableTriesWifi) {
    std::mutex lock;
    std::vector<bool> paths;
    FakeApp app([&](FakeApp::Call& call) {
        {
            std::lock_guard guard(lock);
            paths.push_back(call.wifi);
        }
        if (call.wifi) call.conn->put(answer(207), 5s);
    });
    auto route = partsRoute(app);
    FastCopy copier(route, quickCopy());
    EXPECT_TRUE(copier.there("/proof/x"));
    std::lock_guard guard(lock);
    EXPECT_EQ(paths, (std::vector<bool>{false, true}));
    EXPECT_TRUE(route->avoidCableOnRetry());
}

TEST(FastCopyScripted, NamesAndPathComponents) {
    EXPECT_EQ(pathComponent("Tag #1 ?.mov"), "Tag%20%231%20%3F.mov");
    EXPECT_EQ(pathComponent("a/b;c"), "a%2Fb%3Bc");
    EXPECT_EQ(pathComponent("@!$&'()*+,-.:=_~Az09"), "@!$&'()*+,-.:=_~Az09");
    EXPECT_EQ(pathComponent("\xC3\xA9t\xC3\xA9%"), "%C3%A9t%C3%A9%25");
    FakeApp app([](FakeApp::Call&) {});
    FastCopy copier(partsRoute(app), quickCopy());
    EXPECT_EQ(copier.remote({}), "/proof/");
    EXPECT_EQ(copier.remote({"Trip 2", "Été"}), "/proof/Trip%202/%C3%89t%C3%A9");
    FastCopy noPhone(Route::make(nullptr), quickCopy());
    EXPECT_FALSE(noPhone.remote({"x"}));
}

TEST(FastCopyScripted, NeedsAPhoneThatTakesParts) {
    FakeApp app([](FakeApp::Call&) {});
    auto noParts = app.route();
    auto noBase = partsRoute(app);
    noBase->setBase(std::nullopt);
    const std::pair<std::shared_ptr<Route>, std::string_view> cases[] = {
        {noParts, FastCopy::kUpdateApp},
        {noBase, FastCopy::kNoPhone},
    };
    for (const auto& [route, message] : cases) {
        SCOPED_TRACE(message);
        FastCopy copier(route, quickCopy());
        try {
            copier.run({"/nonexistent"}, {}, std::nullopt);
            ADD_FAILURE() << "ran";
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    EXPECT_EQ(app.calls(), 0);
}

// A resumed job keeps its names without asking the phone when it has one per source; with
// another count it asks again. A tampered job is refused before any request.
TEST(FastCopyScripted, ResumedJobsNamesAndTampering) {
    TempDir here("fc-resume");
    spit(here / "a.txt", "aa");
    spit(here / "b.txt", "bb");
    const std::vector<fs::path> sources{here / "a.txt", here / "b.txt"};
    struct Case {
        std::string what;
        FastCopy::Job job;
        std::optional<std::string> failure;
        std::set<std::string> stored;
        int existenceChecks;
    };
    const std::string damaged =
        "The unfinished copy's record is damaged, so it wasn't carried on. Copy the files again.";
    const Case cases[] = {
        {"names kept",
         {{}, {"In"}, {"a 2.txt", "b 2.txt"}, {"In/a 2.txt"}},
         std::nullopt,
         {"/proof/In/b%202.txt"},
         0},
        {"names again",
         {{}, {"In"}, {"a 2.txt"}, {}},
         std::nullopt,
         {"/proof/In/a%203.txt", "/proof/In/b.txt"},
         4},
        {"top up", {{}, {".."}, {"a", "b"}, {}}, damaged, {}, 0},
        {"dot", {{}, {"In", "."}, {"a", "b"}, {}}, damaged, {}, 0},
        {"slash in a top", {{}, {"In"}, {"../../x", "b"}, {}}, damaged, {}, 0},
        {"empty top", {{}, {"In"}, {"", "b"}, {}}, damaged, {}, 0},
        {"dot dot top", {{}, {}, {"a", ".."}, {}}, damaged, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted phone;
        phone.existing = {"/proof/In/a.txt", "/proof/In/a%202.txt"};
        FakeApp app(phone.handler());
        FastCopy copier(partsRoute(app), quickCopy());
        try {
            // The destination chosen now is ignored: the job's folder wins.
            copier.run(sources, {"Elsewhere"}, c.job);
            EXPECT_FALSE(c.failure);
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), c.failure.value_or("none"));
            EXPECT_EQ(app.calls(), 0);
        }
        std::set<std::string> stored;
        for (const auto& [path, body] : phone.files()) stored.insert(path);
        EXPECT_EQ(stored, c.stored);
        int checks = 0;
        for (const auto& h : phone.seen())
            if (methodOf(h) == "PROPFIND" && targetOf(h) != "/proof/") ++checks;
        EXPECT_EQ(checks, c.existenceChecks);
    }
}

// --- Against the simulated iPhone over its cable.

namespace {

class OnThePhone : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(box);
        fs::create_directories(here);
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = box.string();
        o.password = "fc-Phone-7";
        o.serial = sim::kDefaultSerial;
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
        route = Route::make(nullptr);
        route->setPhone(Phone{phone->mux().deviceId(), o.serial});
        route->learn(parseGreeting(phone->app().greeting()));
        route->setWifi({}, std::nullopt);  // the cable only: a pulled cable leaves no path
        route->setBase(cablePath(o.password));
        FastCopy::clearJob();
    }
    void TearDown() override { FastCopy::clearJob(); }

    std::string knob(sim::Command::Verb verb, bool on) {
        sim::Command c;
        c.verb = verb;
        c.on = on;
        return phone->run(c);
    }
    void plug(bool on) {
        ASSERT_EQ(knob(sim::Command::Verb::plugged, on), "ok");
        if (on) route->setPhone(Phone{phone->mux().deviceId(), sim::kDefaultSerial});
    }

    TempDir dir{"fastcopy"};
    fs::path box = dir.path() / "box";
    fs::path docs = box / "Documents";
    fs::path here = dir.path() / "here";
    std::unique_ptr<sim::Phone> phone;
    std::shared_ptr<Route> route;
};

// Every regular file below root, by relative path, with its contents.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = slurp(it->path());
    return out;
}

// filesBelow() without hidden files, such as the part files an upload cut off leaves behind.
std::map<std::string, std::string> shownBelow(const fs::path& root) {
    auto all = filesBelow(root);
    std::erase_if(all, [](const auto& entry) {
        for (const auto& piece : fs::path(entry.first))
            if (piece.string().starts_with(".")) return true;
        return false;
    });
    return all;
}

}  // namespace

TEST_F(OnThePhone, ATreeArrivesWholeUnderNamesThatOverwriteNothing) {
    // On the phone already: Report.pdf, Report 2.pdf, Trip, Makefile.
    fs::create_directories(docs / "In/Trip");
    spit(docs / "In/Report.pdf", "old report");
    spit(docs / "In/Report 2.pdf", "old report 2");
    spit(docs / "In/Makefile", "old make");
    // Here: a tree with hidden files, an empty folder, a folder of hidden files only, odd
    // names, a link out, a FIFO; a hidden file chosen by itself; a file that vanishes.
    fs::create_directories(here / "Trip/Été #1/deep er");
    fs::create_directories(here / "Trip/empty");
    fs::create_directories(here / "Trip/only hidden/.secret");
    fs::create_directories(here / "Trip/.cache/x");
    spit(here / "Trip/a b?.txt", pattern(3 * 1024 * 1024 + 5));
    spit(here / "Trip/Été #1/deep er/ü 100%.bin", pattern(70000, 3));
    spit(here / "Trip/Été #1/zero", "");
    spit(here / "Trip/only hidden/.DS_Store", "junk");
    spit(here / "Trip/.cache/x/y", "junk");
    spit(here / "Trip/.hidden", "junk");
    spit(dir / "outside.txt", "private");
    fs::create_symlink(dir / "outside.txt", here / "Trip/link");
    ASSERT_EQ(::mkfifo((here / "Trip/pipe").c_str(), 0600), 0);
    spit(here / "Report.pdf", "new report");
    spit(here / "Makefile", "all:");
    spit(here / ".profile", "chosen");
    const fs::path gone = here / "gone.txt";

    LogWatch log;
    FastCopy copier(route, quickCopy());
    std::vector<FastCopy::Progress> reports;
    copier.onProgress = [&](const FastCopy::Progress& p) { reports.push_back(p); };
    auto result =
        copier.run({here / "Trip", here / "Report.pdf", here / "Makefile", here / ".profile", gone},
                   {"In"}, std::nullopt);

    std::map<std::string, std::string> expected = {
        {"Report.pdf", "old report"},
        {"Report 2.pdf", "old report 2"},
        {"Report 3.pdf", "new report"},
        {"Makefile", "old make"},
        {"Makefile 2", "all:"},
        {".profile", "chosen"},
        {"Trip 2/a b?.txt", pattern(3 * 1024 * 1024 + 5)},
        {"Trip 2/Été #1/deep er/ü 100%.bin", pattern(70000, 3)},
        {"Trip 2/Été #1/zero", ""},
    };
    EXPECT_EQ(filesBelow(docs / "In"), expected);
    EXPECT_TRUE(fs::is_directory(docs / "In/Trip 2/empty"));
    EXPECT_TRUE(fs::is_directory(docs / "In/Trip 2/only hidden"));
    EXPECT_TRUE(fs::is_empty(docs / "In/Trip 2/only hidden"));
    EXPECT_FALSE(fs::exists(docs / "In/Trip 2/.cache"));
    EXPECT_TRUE(fs::is_empty(docs / "In/Trip"));

    EXPECT_EQ(copier.skipped(), (std::vector<std::string>{"Trip 2/pipe", "gone.txt"}));
    EXPECT_TRUE(log.has("fast copy: skipped Trip 2/pipe: not a plain file"));
    EXPECT_TRUE(log.has("fast copy: left out a link: Trip 2/link"));
    EXPECT_EQ(copier.leftOutLinks(), std::vector<std::string>{"Trip 2/link"});
    const int64_t total = 3 * 1024 * 1024 + 5 + 70000 + 10 + 4 + 6;
    EXPECT_EQ(result.files, 6);  // 8 planned files, the FIFO and the vanished one skipped
    EXPECT_EQ(result.bytes, total);
    ASSERT_FALSE(reports.empty());
    const auto& last = reports.back();
    EXPECT_EQ(last.name, "");
    EXPECT_EQ(last.index, 8);
    EXPECT_EQ(last.count, 8);
    EXPECT_EQ(last.sent, total);
    EXPECT_EQ(last.total, total);
    EXPECT_GT(last.rate, 0);
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].sent, reports[i - 1].sent);
    // The run leaves its journal to the caller, with every copied file in it.
    auto job = FastCopy::readJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->folder, (std::vector<std::string>{"In"}));
    EXPECT_EQ(job->tops, (std::vector<std::string>{"Trip 2", "Report 3.pdf", "Makefile 2",
                                                   ".profile", "gone.txt"}));
    EXPECT_EQ(job->done.size(), 6u);
}

TEST_F(OnThePhone, AFullPhoneIsToldBeforeAnythingIsSent) {
    fs::create_directories(here / "Trip");
    spit(here / "Trip/a.bin", std::string(1500, 'x'));
    ASSERT_EQ(knob(sim::Command::Verb::full, true), "ok");
    FastCopy copier(route, quickCopy());
    try {
        copier.run({here / "Trip"}, {}, std::nullopt);
        ADD_FAILURE() << "copied";
    } catch (const FastCopy::Failed& e) {
        EXPECT_EQ(e.message(),
                  "Not enough space on the iPhone: this needs 2 kB, the iPhone has 0 bytes free.");
    }
    EXPECT_FALSE(fs::exists(docs / "Trip"));
    EXPECT_FALSE(FastCopy::readJob());
}

TEST_F(OnThePhone, StopEndsTheRunAtItsNextCheck) {
    spit(here / "a.txt", "a");
    {
        FastCopy copier(route, quickCopy());
        copier.cancel();
        EXPECT_TRUE(copier.cancelled());
        try {
            copier.run({here / "a.txt"}, {}, std::nullopt);
            ADD_FAILURE() << "copied";
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), "Stopped.");
        }
        EXPECT_FALSE(fs::exists(docs / "a.txt"));
    }
    // Stop while waiting for a pulled cable.
    plug(false);
    auto timing = quickCopy();
    timing.giveUpAfter = Seconds(600);
    FastCopy copier(route, timing);
    std::promise<void> waiting;
    copier.onWaiting = [&](const std::optional<std::string>& w) {
        if (w) waiting.set_value();
    };
    auto run = std::async(std::launch::async, [&]() -> std::string {
        try {
            copier.run({here / "a.txt"}, {}, std::nullopt);
            return "copied";
        } catch (const FastCopy::Failed& e) {
            return e.message();
        }
    });
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
    copier.cancel();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), "Stopped.");
}

// A pulled cable: one waiting notice, one all-clear when the phone is back; a phone that stays
// away ends the run after the limit with the finished files in the journal.
TEST_F(OnThePhone, WaitsForThePhoneThenGivesUp) {
    spit(here / "a.txt", "first");
    spit(here / "b.bin", pattern(3 * 1024 * 1024));
    {
        plug(false);
        auto timing = quickCopy();
        timing.giveUpAfter = Seconds(600);
        FastCopy copier(route, timing);
        std::vector<std::optional<std::string>> told;
        std::atomic<bool> replug{false};
        copier.onWaiting = [&](const std::optional<std::string>& w) {
            told.push_back(w);
            if (w) replug = true;
        };
        std::thread plugger([&] {
            eventually([&] { return replug.load(); }, 30s);
            plug(true);
        });
        auto result = copier.run({here / "a.txt"}, {}, std::nullopt);
        plugger.join();
        EXPECT_EQ(result.files, 1);
        EXPECT_EQ(slurp(docs / "a.txt"), "first");
        EXPECT_EQ(told, (std::vector<std::optional<std::string>>{std::string(), std::nullopt}));
    }
    // The cable goes while the second file is under way and does not come back. The link is
    // slowed, so that b.bin is still under way when this thread hears of it.
    FastCopy::clearJob();
    sim::Command slow;
    slow.verb = sim::Command::Verb::rate;
    slow.number = 1000000;
    ASSERT_EQ(phone->run(slow), "ok");
    FastCopy copier(route, quickCopy());
    bool pulled = false;
    copier.onProgress = [&](const FastCopy::Progress& p) {
        if (p.name == "b.bin" && !pulled) {
            pulled = true;
            plug(false);
        }
    };
    int told = 0;
    copier.onWaiting = [&](const std::optional<std::string>& w) { told += w ? 1 : 0; };
    try {
        copier.run({here / "a.txt", here / "b.bin"}, {}, std::nullopt);
        ADD_FAILURE() << "copied";
    } catch (const FastCopy::Failed& e) {
        EXPECT_EQ(e.message(), "The iPhone didn't come back within 10 minutes.");
    }
    EXPECT_EQ(told, 1);
    auto job = FastCopy::readJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->tops, (std::vector<std::string>{"a 2.txt", "b.bin"}));
    EXPECT_EQ(job->done, std::vector<std::string>{"a 2.txt"});
}

// The phone gone altogether: the controller forgets its folder, and learns it again a little
// after the phone is back. Files that start in between wait for it.
TEST_F(OnThePhone, FilesStartingBeforeThePhonesFolderIsKnownAgainWait) {
    constexpr int kFiles = 30;
    std::vector<fs::path> sources;
    for (int i = 0; i < kFiles; ++i) {
        sources.push_back(here / ("f" + std::to_string(i) + ".bin"));
        spit(sources.back(), pattern(20000, i));
    }
    // 3 s of sending in all: files start all along.
    sim::Command slow;
    slow.verb = sim::Command::Verb::rate;
    slow.number = 200000;
    ASSERT_EQ(phone->run(slow), "ok");
    auto timing = quickCopy();
    timing.giveUpAfter = Seconds(60);
    FastCopy copier(route, timing);
    std::atomic<bool> forgotten{false}, waiting{false};
    copier.onProgress = [&](const FastCopy::Progress& p) {
        if (p.sent > 0 && !forgotten.exchange(true)) route->setBase(std::nullopt);
    };
    copier.onWaiting = [&](const std::optional<std::string>& w) {
        if (w) waiting = true;
    };
    std::thread back([&] {
        eventually([&] { return waiting.load(); }, 10s);
        route->setBase(cablePath("fc-Phone-7"));
    });
    FastCopy::Result result;
    try {
        result = copier.run(sources, {}, std::nullopt);
    } catch (const FastCopy::Failed& e) {
        ADD_FAILURE() << e.message();
    }
    back.join();
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(result.files, kFiles);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(slurp(docs / ("f" + std::to_string(i) + ".bin")) == pattern(20000, i)) << i;
}

// Files done before are not sent again: the phone's copy of one, changed since, stays as it is.
TEST_F(OnThePhone, AResumedJobSendsOnlyWhatIsLeft) {
    fs::create_directories(here / "Trip/in");
    spit(here / "Trip/one.txt", "one here");
    spit(here / "Trip/in/two.txt", "two here");
    fs::create_directories(docs / "Box/Trip 3/in");
    spit(docs / "Box/Trip 3/one.txt", "one on the phone");
    FastCopy::Job job{{(here / "Trip").string()}, {"Box"}, {"Trip 3"}, {"Box/Trip 3/one.txt"}};
    FastCopy copier(route, quickCopy());
    std::vector<FastCopy::Progress> reports;
    copier.onProgress = [&](const FastCopy::Progress& p) { reports.push_back(p); };
    auto result = copier.run({here / "Trip"}, {"Elsewhere"}, job);
    EXPECT_EQ(result.files, 2);
    EXPECT_EQ(result.bytes, 16);
    EXPECT_EQ(slurp(docs / "Box/Trip 3/one.txt"), "one on the phone");
    EXPECT_EQ(slurp(docs / "Box/Trip 3/in/two.txt"), "two here");
    EXPECT_FALSE(fs::exists(docs / "Elsewhere"));
    for (const auto& p : reports) EXPECT_NE(p.name, "Trip 3/one.txt");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().name, "Trip 3/in/two.txt");
    EXPECT_EQ(reports.front().index, 2);
    auto saved = FastCopy::readJob();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->done,
              (std::vector<std::string>{"Box/Trip 3/one.txt", "Box/Trip 3/in/two.txt"}));
}

// Sources of one name are in flight together, yet each gets a name of its own: the phone's
// taken names and the names given earlier in this run both count, letter case aside.
TEST_F(OnThePhone, SameNamesInFlightGetNamesOfTheirOwn) {
    spit(docs / "a.txt", "old");
    std::vector<fs::path> sources;
    for (std::string from : {"x", "y", "z"}) {
        fs::create_directories(here / from / "Trip");
        spit(here / from / "a.txt", "a from " + from);
        spit(here / from / "Trip/in.txt", "trip from " + from);
        sources.push_back(here / from / "a.txt");
        sources.push_back(here / from / "Trip");
    }
    spit(here / "A.TXT", "upper");
    sources.push_back(here / "A.TXT");
    FastCopy copier(route, quickCopy());
    auto result = copier.run(sources, {}, std::nullopt);
    EXPECT_EQ(result.files, 7);
    std::map<std::string, std::string> expected = {
        {"a.txt", "old"},
        {"a 2.txt", "a from x"},
        {"a 3.txt", "a from y"},
        {"a 4.txt", "a from z"},
        {"Trip/in.txt", "trip from x"},
        {"Trip 2/in.txt", "trip from y"},
        {"Trip 3/in.txt", "trip from z"},
        {"A 5.TXT", "upper"},
    };
    EXPECT_EQ(filesBelow(docs), expected);
    auto job = FastCopy::readJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->tops, (std::vector<std::string>{"a 2.txt", "Trip", "a 3.txt", "Trip 2",
                                                   "a 4.txt", "Trip 3", "A 5.TXT"}));
}

// Stopped abruptly with several files in flight, then resumed: the journal named only whole
// files, and the resume leaves every file whole under its own name, with no " 2" copies.
TEST_F(OnThePhone, StoppedInFlightThenResumedLeavesEveryFileWholeOnce) {
    constexpr int kFiles = 16;
    fs::create_directories(here / "Set");
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        spit(here / "Set" / name, pattern(300000 + i, i));
        expected["Set/" + name] = pattern(300000 + i, i);
    }
    sim::Command slow;
    slow.verb = sim::Command::Verb::rate;
    slow.number = 2000000;
    ASSERT_EQ(phone->run(slow), "ok");
    std::optional<FastCopy::Job> cut;
    {
        FastCopy copier(route, quickCopy());
        copier.onProgress = [&](const FastCopy::Progress& p) {
            if (p.index > 3) copier.cancel();  // three files finished, others on the way
        };
        try {
            copier.run({here / "Set"}, {}, std::nullopt);
            ADD_FAILURE() << "copied";
        } catch (const FastCopy::Failed& e) {
            EXPECT_EQ(e.message(), "Stopped.");
        }
        cut = FastCopy::readJob();
        ASSERT_TRUE(cut);
        EXPECT_GE(cut->done.size(), 3u);
        EXPECT_LT(cut->done.size(), static_cast<size_t>(kFiles));
        for (const auto& key : cut->done) EXPECT_EQ(slurp(docs / key), expected.at(key)) << key;
    }
    slow.number = 0;
    ASSERT_EQ(phone->run(slow), "ok");
    FastCopy copier(route, quickCopy());
    auto result = copier.run({here / "Set"}, {}, cut);
    EXPECT_EQ(result.files, kFiles);
    EXPECT_EQ(shownBelow(docs), expected);
    auto job = FastCopy::readJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->done.size(), static_cast<size_t>(kFiles));
}
