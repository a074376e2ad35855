// The relay end to end: the real vantry-phone-sim (through its usbmuxd socket, driven by its
// admin socket), the real vantry-cli relay, and clients of our own, curl, rclone and a second
// Unix user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include "fake_app.h"
#include "leak_watch.h"
#include "relay/Spool.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// The most bytes any file of the folder whose name begins with prefix holds: the phone's
// upload in progress (".quillbox-up-" for a whole file, ".quillbox-part-" for parts).
uintmax_t heldOnPhone(const std::string& folder, const std::string& prefix) {
    uintmax_t most = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(prefix))
            most = std::max(most, entry.file_size(ec));
    return most;
}

// The simulated phone and the relay of vantry-cli, each a process, in a private folder. The
// relay, once warm, must end the scenario holding no more descriptors, threads or spill files
// than it did then.
class Rig {
  public:
    TempDir tmp{"e2e"};
    std::string dir = tmp.str();
    std::string home = dir + "/home";
    std::string spillDir = dir + "/tmp";  // the relay's TMPDIR
    std::unique_ptr<SimProcess> sim;
    std::string docs;
    std::unique_ptr<Process> cli;
    uint16_t port = 0;
    std::string base;  // the proof path the disk is served under

    std::optional<ProcessSnapshot> warm;  // the relay after its first request
    bool leakChecked = false;

    // before: simulator commands before the relay starts; relayEnv: more of its environment.
    explicit Rig(std::vector<std::string> before = {},
                 const std::map<std::string, std::string>& relayEnv = {}) {
        fs::create_directories(home);
        fs::create_directories(spillDir);
        SimOptions o;
        o.what = "e2e-sim";
        o.password = "pw-e2e";
        o.hello = false;
        sim = std::make_unique<SimProcess>(o);
        docs = sim->docs;
        for (const auto& command : before) admin(command);
        auto cliEnv = env();
        cliEnv.insert(relayEnv.begin(), relayEnv.end());
        cli = std::make_unique<Process>(
            std::vector<std::string>{buildDir() + "/src/cli/vantry-cli", "relay", "--password-file",
                                     sim->passwordFile},
            cliEnv);
        auto url = cli->line(20s);
        if (!url || url->rfind("http://127.0.0.1:", 0) != 0)
            throw std::runtime_error("relay did not start: " + url.value_or("(nothing)"));
        auto rest = url->substr(17);
        port = static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
        base = rest.substr(rest.find('/'));
        base.pop_back();  // the trailing slash
        // Its first request makes what lives as long as the relay does; warm is once that
        // request's own thread and sockets have gone (back to what it held at start, unless
        // it keeps more).
        const auto started = ProcessSnapshot::take(cli->pid(), spillDir);
        auto first = request("PROPFIND " + base + "/ HTTP/1.1\r\nDepth: 0\r\n\r\n");
        if (first.rfind("HTTP/1.1 207", 0) != 0)
            throw std::runtime_error("relay did not answer: " + first.substr(0, 64));
        leftOver(started, 5s);
        warm = ProcessSnapshot::take(cli->pid(), spillDir);
    }

    ~Rig() {
        // A failed scenario may have left its clients anywhere: its own failure says enough.
        if (!leakChecked && cli->pid() > 0 && !::testing::Test::HasFailure()) expectBackToWarm();
        cli.reset();
        sim.reset();
    }

    // With the phone plugged back and the clients gone: the relay holds what it held when
    // warm, and no spill file is left.
    void expectBackToWarm() {
        leakChecked = true;
        admin("plug");
        const auto extra = leftOver(*warm, 30s);
        EXPECT_EQ(extra, "") << "warm: " << warm->summary()
                             << "\nnow: " << ProcessSnapshot::take(cli->pid(), spillDir).summary();
    }

    std::map<std::string, std::string> env() const {
        auto env = homeEnv(home);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim->muxPath;
        env["TMPDIR"] = spillDir;
        return env;
    }

    std::string admin(const std::string& command) { return sim->admin(command); }

    std::string log() const { return slurp(logIn(home)); }

    // A client that has sent head and body and is ready to read the answer.
    std::shared_ptr<Conn> send(const std::string& bytes) {
        auto c = Conn::tcp("127.0.0.1", port);
        c->open(5s);
        c->put(bytes, 60s);
        return c;
    }

    // One request through the relay; everything the relay sends back until it closes.
    std::string request(const std::string& head, const std::string& body = {}) {
        return exchange(port, head + body, 60s);
    }
};

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Reads the answer until at least n bytes of its body have arrived (or it ends).
void readBodyUntil(Conn& c, std::string& got, size_t n) {
    while (bodyOf(got).size() < n)
        if (auto piece = c.get(kBodyRead, 1, 60s))
            got += *piece;
        else
            return;
}

void readToEnd(Conn& c, std::string& got) {
    while (auto piece = c.get(kBodyRead, 1, 60s)) got += *piece;
}

}  // namespace

TEST(RelayEndToEnd, PulledCableMidDownloadCarriesOnOverWifi) {
    Rig rig;
    const std::string file = pattern(48 << 20);
    spit(rig.docs + "/movie.bin", file);
    EXPECT_EQ(rig.admin("rate 16000000"), "ok");
    auto client = rig.send("GET " + rig.base + "/movie.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    readBodyUntil(*client, got, 4 << 20);  // under way on the cable
    EXPECT_EQ(rig.admin("unplug"), "ok");
    readToEnd(*client, got);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(bodyOf(got) == file) << bodyOf(got).size() << " of " << file.size();
    EXPECT_NE(rig.log().find("relay: download carried on from byte"), std::string::npos)
        << rig.log();
}

TEST(RelayEndToEnd, DownloadReturnsToTheCableWhenItIsPluggedBackIn) {
    Rig rig;
    const std::string file = pattern(48 << 20, 3);
    spit(rig.docs + "/long.bin", file);
    EXPECT_EQ(rig.admin("unplug"), "ok");
    EXPECT_EQ(rig.admin("rate 6000000"), "ok");
    auto client = rig.send("GET " + rig.base + "/long.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    readBodyUntil(*client, got, 2 << 20);  // under way over Wi-Fi
    EXPECT_EQ(rig.admin("plug"), "ok");
    readToEnd(*client, got);
    EXPECT_TRUE(bodyOf(got) == file) << bodyOf(got).size();
    const std::string log = rig.log();
    size_t back = 0;
    for (size_t at = log.find("relay: GET back on the cable"); at != std::string::npos;
         at = log.find("relay: GET back on the cable", at + 1))
        ++back;
    EXPECT_EQ(back, 1u) << log;
}

// After a pull the relay must not take the cable for back while it cannot be opened: one
// large GET and one large PUT each stay on Wi-Fi.
TEST(RelayEndToEnd, APulledCableIsNotTakenForBackBeforeItIs) {
    Rig rig;
    const std::string file = pattern(50 << 20, 31);
    const std::string body = pattern(50 << 20, 37);
    spit(rig.docs + "/big.bin", file);
    EXPECT_EQ(rig.admin("unplug"), "ok");
    auto got = rig.request("GET " + rig.base + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(bodyOf(got) == file) << bodyOf(got).size();
    auto put = rig.request("PUT " + rig.base + "/up.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n",
                           body);
    EXPECT_EQ(put.substr(0, 12), "HTTP/1.1 201") << put;
    EXPECT_TRUE(slurp(rig.docs + "/up.bin") == body);
    const std::string log = rig.log();
    EXPECT_EQ(log.find("back on the cable"), std::string::npos) << log;
    EXPECT_EQ(log.find("going back to the cable"), std::string::npos) << log;
    EXPECT_EQ(log.find("carried on from byte"), std::string::npos) << log;
}

TEST(RelayEndToEnd, PulledCableMidUploadCarriesOnFromWhatThePhoneHolds) {
    Rig rig;
    const std::string body = pattern(100 << 20, 11);
    EXPECT_EQ(rig.admin("rate 30000000"), "ok");
    auto upload = std::async(std::launch::async, [&] {
        return rig.request("PUT " + rig.base +
                               "/upload.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n",
                           body);
    });
    ASSERT_TRUE(
        eventually([&] { return heldOnPhone(rig.docs, ".quillbox-part-") >= (8u << 20); }, 60s));
    EXPECT_EQ(rig.admin("unplug"), "ok");
    auto got = upload.get();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 201") << got;
    EXPECT_TRUE(slurp(rig.docs + "/upload.bin") == body);
    EXPECT_NE(rig.log().find("relay: PUT carries on over Wi-Fi from byte"), std::string::npos)
        << rig.log();
}

TEST(RelayEndToEnd, WithoutWifiABrokenRequestIsRefusedAtOnce) {
    Rig rig({"wifi off"});
    // Below the size sent in parts, and 12 s at this rate: a slow machine cannot finish it
    // before the cable goes.
    const std::string body = pattern(6 << 20);
    EXPECT_EQ(rig.admin("rate 500000"), "ok");
    auto upload = std::async(std::launch::async, [&] {
        return rig.request("PUT " + rig.base + "/small.bin HTTP/1.1\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n",
                           body);
    });
    ASSERT_TRUE(
        eventually([&] { return heldOnPhone(rig.docs, ".quillbox-up-") >= (512u << 10); }, 60s));
    auto pulled = Clock::now();
    EXPECT_EQ(rig.admin("unplug"), "ok");
    auto got = upload.get();
    EXPECT_LT(Seconds(Clock::now() - pulled).count(), 5.0);
    EXPECT_EQ(got,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(rig.log().find("relay: PUT request cut off"), std::string::npos) << rig.log();
}

TEST(RelayEndToEnd, BusyPhoneAndCutTransfer) {
    Rig rig;
    const std::string file = pattern(3 << 20, 5);
    spit(rig.docs + "/f.bin", file);
    EXPECT_EQ(rig.admin("busy 1"), "ok");
    auto busy = rig.request("GET " + rig.base + "/f.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(busy.substr(0, 12), "HTTP/1.1 503");
    EXPECT_EQ(rig.admin("cut 1000000"), "ok");
    auto got = rig.request("GET " + rig.base + "/f.bin HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(bodyOf(got) == file) << bodyOf(got).size();
    EXPECT_NE(rig.log().find("relay: download carried on from byte"), std::string::npos);
}

TEST(RelayEndToEnd, AnotherUsersProgramIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as a second user";
    if (run({"/usr/bin/id", "-u", "vantrytest"}).first != 0) {
        ASSERT_EQ(
            run({"/usr/sbin/useradd", "-M", "-r", "-s", "/usr/sbin/nologin", "vantrytest"}).first,
            0);
    }
    Rig rig;
    spit(rig.docs + "/a.txt", "hello");
    auto uid = run({"/usr/bin/id", "-u", "vantrytest"}).second;
    uid.pop_back();
    auto [status, out] =
        run({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
             "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
             "http://127.0.0.1:" + std::to_string(rig.port) + rig.base + "/a.txt"});
    EXPECT_NE(status, 0);
    EXPECT_EQ(out.substr(0, 3), "000");
    EXPECT_TRUE(eventually([&] {
        return rig.log().find("relay: refused a connection from another user's program") !=
               std::string::npos;
    }));
    // Our own user is served.
    auto mine = run({"/usr/bin/curl", "-s",
                     "http://127.0.0.1:" + std::to_string(rig.port) + rig.base + "/a.txt"});
    EXPECT_EQ(mine.second, "hello\n");
}

TEST(RelayEndToEnd, MountedWithRcloneCopiesSurviveAPulledCable) {
    if (::geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "FUSE is not open to this user";
    Rig rig;
    const std::string mnt = rig.dir + "/mnt";
    const std::string local = rig.dir + "/local";
    fs::create_directories(mnt);
    fs::create_directories(local);
    auto env = rig.env();
    env["RCLONE_CONFIG"] = rig.dir + "/rclone.conf";
    const std::string url = "http://127.0.0.1:" + std::to_string(rig.port) + rig.base + "/";
    ASSERT_EQ(run({"/usr/bin/rclone", "mount", ":webdav:", mnt, "--webdav-url", url, "--devname",
                   "Vantry", "--daemon", "--daemon-wait", "15s"},
                  env)
                  .first,
              0);
    struct Unmount {
        std::string path;
        ~Unmount() { run({"/usr/bin/fusermount3", "-uz", path}); }
    } unmount{mnt};

    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back("copy" + std::to_string(i) + ".bin");
        spit(local + "/" + files.back(), pattern((12 << 20) + i * 4099, 20 + i));
    }
    spit(rig.docs + "/out.bin", pattern(20 << 20, 99));
    EXPECT_EQ(rig.admin("rate 12000000"), "ok");

    std::atomic<bool> copying{true};
    std::atomic<int> pulls{0};
    std::thread cable([&] {
        // Pull and plug the cable every second or two while the copies run: the pace of the
        // person, not a wait for anything.
        for (int i = 0; copying; ++i) {
            std::this_thread::sleep_for(i % 2 ? 1s : 1500ms);
            if (!copying) break;
            rig.admin(i % 2 ? "plug" : "unplug");
            if (i % 2 == 0) ++pulls;
        }
        rig.admin("plug");
    });
    std::vector<std::string> failed;
    for (const auto& f : files)
        if (run({"/bin/cp", local + "/" + f, mnt + "/" + f}).first != 0) failed.push_back(f);
    bool outOk = run({"/bin/cp", mnt + "/out.bin", local + "/out.bin"}).first == 0;
    copying = false;
    cable.join();

    EXPECT_GT(pulls.load(), 0);
    // Copies get through between pulls, and what arrives is whole and right.
    EXPECT_LT(failed.size(), files.size()) << "every copy failed";
    EXPECT_TRUE(outOk);
    if (outOk) {
        EXPECT_TRUE(slurp(local + "/out.bin") == slurp(rig.docs + "/out.bin"));
    }
    for (const auto& f : files) {
        bool copied = std::find(failed.begin(), failed.end(), f) == failed.end();
        if (copied) {
            EXPECT_TRUE(slurp(rig.docs + "/" + f) == slurp(local + "/" + f)) << f;
        }
    }
    run({"/usr/bin/fusermount3", "-uz", mnt});
    rig.expectBackToWarm();
    rig.cli->stop(SIGINT);
    std::string cut;
    while (auto line = rig.cli->line(5s)) cut += *line + "\n";
    // Every copy that failed is named as cut off, so the person knows to copy it again.
    for (const auto& f : failed)
        EXPECT_NE(cut.find("cut off: " + rig.base + "/" + f), std::string::npos) << f << "\n"
                                                                                 << cut;
}

// Ten thousand requests of every kind from several clients at once: small GETs, listings,
// small and large PUTs, large GETs, bodies that spill to a file, clients that go mid-body.
// After them the relay holds what it held when warm, and its resident memory is close to
// what it was after the first hundred (by then every kind had run once, so the allocator
// holds what it keeps for each).
TEST(RelayEndToEnd, TenThousandRequestsLeaveTheRelayAsItWas) {
    constexpr int kClients = 4;
    constexpr int kEach = 2500;
    constexpr int kWarmEach = 25;  // the first hundred
    // The relay's allocator hands blocks of 128 KiB and more straight back (a fixed mmap
    // threshold: by default it rises after the first large body, and freed bodies then stay
    // in the arenas of the threads that held them, 5-21 MiB that came and went from run to
    // run). What stays resident is then small objects, where a leak shows: they grew by
    // 0.1-0.9 MiB over the other 9,900 requests. 4 MiB is a leak of about 400 bytes a request.
    constexpr int64_t kMarginKiB = 4 * 1024;
    const std::map<std::string, std::string> fixedThreshold = {
        {"MALLOC_MMAP_THRESHOLD_", "131072"}};

    Rig rig({}, fixedThreshold);
    fs::create_directories(rig.docs + "/many");
    std::vector<std::string> small;
    for (int i = 0; i < 20; ++i) {
        small.push_back(letters(300 + 190 * static_cast<size_t>(i)));
        spit(rig.docs + "/many/s" + std::to_string(i) + ".txt", small.back());
    }
    const std::string big = pattern(8 << 20, 41);
    spit(rig.docs + "/big.bin", big);
    const std::string spilled = pattern(static_cast<size_t>(kSpoolMemory) + (1 << 20), 43);

    enum class Kind { get, list, put, largePut, largeGet, cutPut, cutGet, spillPut };
    // Every 25th request of a client is large or cut short, each kind in turn, and every 5th
    // of the first hundred, so that each client has had each kind before the warm reading.
    // The first of every 500th goes to a spill file.
    auto kindOf = [&](int client, int k) {
        const int every = k < kWarmEach ? 5 : 25;
        if (k % every == 2) {
            if (client == 0 && k % 500 == 2) return Kind::spillPut;
            const Kind large[] = {Kind::largePut, Kind::largeGet, Kind::cutPut, Kind::cutGet};
            return large[(k / every + client) % 4];
        }
        switch (k % 10) {
            case 1:
            case 2:
                return Kind::list;
            case 3:
                return Kind::put;
            default:
                return Kind::get;
        }
    };
    auto putHead = [&](const std::string& name, size_t length) {
        return "PUT " + rig.base + "/many/" + name +
               " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::mutex lock;
    std::vector<std::string> wrong;
    auto one = [&](int client, int k) -> std::optional<std::string> {
        const std::string c = std::to_string(client);
        switch (kindOf(client, k)) {
            case Kind::get: {
                const auto i = static_cast<size_t>(k * 7 + client) % small.size();
                auto got = rig.request("GET " + rig.base + "/many/s" + std::to_string(i) +
                                       ".txt HTTP/1.1\r\n\r\n");
                if (got.rfind("HTTP/1.1 200", 0) != 0 || bodyOf(got) != small[i])
                    return "GET: " + got.substr(0, 40);
                return std::nullopt;
            }
            case Kind::list: {
                auto got =
                    rig.request("PROPFIND " + rig.base + "/many/ HTTP/1.1\r\nDepth: 1\r\n\r\n");
                if (got.rfind("HTTP/1.1 207", 0) != 0 || got.find("s19.txt") == std::string::npos)
                    return "PROPFIND: " + got.substr(0, 40);
                return std::nullopt;
            }
            case Kind::spillPut: {
                // Past what a spool keeps in memory: the rest waits until the spill file is
                // there, so the check that it goes is never vacuous.
                const size_t first = static_cast<size_t>(kSpoolMemory) + (512 << 10);
                auto conn =
                    rig.send(putHead("spilled.bin", spilled.size()) + spilled.substr(0, first));
                if (!eventually([&] { return !spillFiles(rig.spillDir).empty(); }, 60s))
                    return std::string("no spill file");
                conn->put(std::string_view(spilled).substr(first), 60s);
                std::string got;
                readToEnd(*conn, got);
                if (got.rfind("HTTP/1.1 201", 0) != 0 && got.rfind("HTTP/1.1 204", 0) != 0)
                    return "spilled PUT: " + got.substr(0, 40);
                return std::nullopt;
            }
            case Kind::put:
            case Kind::largePut: {
                auto kind = kindOf(client, k);
                std::string body = kind == Kind::put
                                       ? letters(200 + static_cast<size_t>(k % 900))
                                       : pattern(static_cast<size_t>((k / 25) % 8 + 1) << 20,
                                                 static_cast<unsigned>(k));
                std::string name = (kind == Kind::put ? "p" : "large") + c + ".bin";
                auto got = rig.request(putHead(name, body.size()), body);
                if (got.rfind("HTTP/1.1 201", 0) != 0 && got.rfind("HTTP/1.1 204", 0) != 0)
                    return "PUT " + std::to_string(body.size()) + ": " + got.substr(0, 40);
                return std::nullopt;
            }
            case Kind::largeGet: {
                auto got = rig.request("GET " + rig.base + "/big.bin HTTP/1.1\r\n\r\n");
                if (got.rfind("HTTP/1.1 200", 0) != 0 || bodyOf(got) != big)
                    return "large GET: " + got.substr(0, 40);
                return std::nullopt;
            }
            case Kind::cutPut: {
                // Half the body announced, then gone.
                auto conn = rig.send(putHead("cut" + c + ".bin", 2 << 20) + pattern(1 << 20));
                return std::nullopt;
            }
            case Kind::cutGet: {
                auto conn = rig.send("GET " + rig.base + "/big.bin HTTP/1.1\r\n\r\n");
                std::string got;
                readBodyUntil(*conn, got, 1 << 20);
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    auto runAll = [&](int from, int to) {
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client)
            clients.emplace_back([&, client] {
                for (int k = from; k < to; ++k) {
                    std::optional<std::string> fault;
                    try {
                        fault = one(client, k);
                    } catch (const std::exception& e) {
                        fault = std::string("client ") + e.what();
                    }
                    if (fault) {
                        std::lock_guard hold(lock);
                        wrong.push_back(std::to_string(client) + "/" + std::to_string(k) + " " +
                                        *fault);
                    }
                }
            });
        for (auto& t : clients) t.join();
    };

    runAll(0, kWarmEach);
    ASSERT_EQ(leftOver(*rig.warm, 30s), "");
    const auto warm = ProcessSnapshot::take(rig.cli->pid(), rig.spillDir);
    const auto begun = Clock::now();
    runAll(kWarmEach, kEach);
    const double took = secondsSince(begun);
    EXPECT_EQ(wrong, std::vector<std::string>{}) << wrong.size() << " requests went wrong";
    ASSERT_EQ(leftOver(*rig.warm, 30s), "");
    const auto after = ProcessSnapshot::take(rig.cli->pid(), rig.spillDir);
    std::cout << "relay warm: " << rig.warm->summary() << "\nafter " << kClients * kWarmEach << ": "
              << warm.summary() << "\nafter " << kClients * kEach << ": " << after.summary() << " ("
              << took << " s)\n";
    EXPECT_LT(after.rssKiB - warm.rssKiB, kMarginKiB);
}
