// The real vantry-phone-sim binary, driven through its admin socket and reached the way the
// Mac and a person reach it: libusbmuxd's iproxy for the cable ports, rclone for the files,
// our own usbmuxd client for Connect refusals, and our pinned TLS for the Wi-Fi port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/Text.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "http/Http.h"
#include "platform/Listener.h"
#include "sim_process.h"
#include "support.h"
#include "usbmux/Usbmux.h"

extern char** environ;

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "e2e-Secret-42";
constexpr const char* kSerial = "00008110-E2E0000000000001";

// rclone, iproxy and the simulator's own log lines write below HOME: one for this run.
const TempDir& home() {
    static TempDir dir("phonesim-e2e-home");
    static bool set = (useHome(dir.path()), true);
    (void)set;
    return dir;
}

fs::path simBinary() {
    const char* build = std::getenv("VANTRY_BUILD_DIR");
    return fs::path(build ? build : ".") / "tools/phone-sim/vantry-phone-sim";
}

// A child process with stdout and stderr in files; killed and reaped on destruction.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
          const std::vector<std::string>& env = {}) {
        std::vector<std::string> envs = env;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // The exit status, or nullopt if it is still running after the limit.
    std::optional<int> wait(Seconds limit) {
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
        for (;;) {
            int st = 0;
            if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (pid <= 0 || Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!wait(5s)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
};

// Whether some socket listens on 127.0.0.1:port, from the kernel's table.
bool listening(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

uint16_t freePort() {
    Listener l;
    return l.port();
}

// Everything the peer sends until it closes or breaks.
std::string readAll(Conn& c, Seconds limit = 30s) {
    std::string out;
    try {
        while (auto b = c.get(kBodyRead, 1, limit)) out += *b;
    } catch (const Fail&) {
    }
    return out;
}

std::string randomBytes(size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
}

std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// One running simulator with iproxy in front of its cable ports.
class PhoneSimE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        home();
        dir = std::make_unique<TempDir>("phonesim-e2e");
        fs::create_directories(d() / "tmp");
        fs::create_directories(d() / "phone/Documents/Photos");
        std::ofstream(d() / "phone/Documents/Photos/a.txt") << "hello from the phone";
        SimOptions o;
        o.what = "phonesim-e2e-sim";
        o.folder = d() / "phone";
        o.serial = kSerial;
        // As an editor on another system leaves it: the CR and the space must not count.
        o.password = std::string(kPassword) + " \r";
        o.name = "E2E Phone";
        // Every test here runs through both link models' delay lines, with a small delay and no
        // rate limit.
        o.cable = o.wifi = SimLink{0.2, 0};
        o.hello = false;
        o.env = {{"TMPDIR", (d() / "tmp").string()}};
        sim = std::make_unique<SimProcess>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim->muxPath).c_str(), 1);
        ASSERT_EQ(statusWord("app"), "open");

        controlPort = freePort();
        cablePort = freePort();
        iproxy = std::make_unique<Child>(
            std::vector<std::string>{"iproxy", std::to_string(controlPort) + ":8091",
                                     std::to_string(cablePort) + ":8092"},
            d() / "iproxy.out", d() / "iproxy.err");
        // Wait without connecting: a probe connection would be one more for iproxy to race
        // with (see rclone()).
        bool up = false;
        for (int i = 0; i < 250 && !(up = listening(controlPort) && listening(cablePort)); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(up) << slurp(d() / "iproxy.err");
    }
    void TearDown() override {
        iproxy.reset();
        sim.reset();
        dir.reset();
    }

    fs::path d() const { return dir->path(); }
    // What the simulator printed as it started.
    std::string said() const {
        std::string all;
        for (const auto& line : sim->started) all += line + "\n";
        return all;
    }

    // One admin command on a connection of its own; the answer line without its line feed.
    std::string admin(const std::string& line) {
        try {
            auto c = Conn::unixSocket(sim->adminPath);
            c->open(5s);
            c->put(line + "\n", 5s);
            std::string out;
            while (out.find('\n') == std::string::npos) {
                auto b = c->get(4096, 1, 10s);
                if (!b) break;
                out += *b;
            }
            return out.substr(0, out.find('\n'));
        } catch (const Fail&) {
            return "";
        }
    }
    std::optional<std::string> statusWord(const std::string& key) {
        std::istringstream words(admin("status"));
        std::string w;
        while (words >> w)
            if (w.starts_with(key + "=")) return w.substr(key.size() + 1);
        return std::nullopt;
    }

    // A control command to phone port 8091 through our own usbmuxd client, or through
    // iproxy's port; "" without an answer.
    std::string control(const std::string& line, bool viaIproxy = false) {
        try {
            auto c = viaIproxy ? opened(Conn::tcp("127.0.0.1", controlPort)) : tunnel(8091);
            c->put(line + "\n", 5s);
            std::string out = readAll(*c, 10s);
            return std::string(trimmed(out));
        } catch (const Fail&) {
            return "";
        }
    }
    static std::shared_ptr<Conn> opened(std::shared_ptr<Conn> c) {
        c->open(5s);
        return c;
    }
    // A ready tunnel to a phone port, as the Mac opens it.
    static std::shared_ptr<Conn> tunnel(uint16_t port) {
        auto phone = usbPhone();
        if (!phone) throw Fail("no phone");
        return usbTunnel(*phone, port);
    }

    // One request over an open connection; the whole answer until the server closes.
    static std::string http(std::shared_ptr<Conn> c, const std::string& request) {
        try {
            c->put(request, 10s);
            return readAll(*c);
        } catch (const Fail&) {
            return "";
        }
    }
    std::string cableHttp(const std::string& request) {
        try {
            return http(tunnel(8092), request);
        } catch (const Fail&) {
            return "";
        }
    }
    // An open TLS connection to the Wi-Fi port, pinned; throws Fail when refused.
    std::shared_ptr<Conn> wifiConn(const std::string& pin) {
        return opened(Conn::tls("127.0.0.1",
                                static_cast<uint16_t>(std::stoi(*statusWord("wifiport"))), {pin}));
    }
    std::string fingerprint() {
        std::string out = said();
        size_t at = out.find("fingerprint ");
        return at == std::string::npos ? "" : out.substr(at + 12, 64);
    }
    static std::string get(const std::string& path) {
        return "GET " + cablePath(kPassword) + path +
               " HTTP/1.1\r\nHost: vantry\r\nConnection: close\r\n\r\n";
    }

    int rclone(std::vector<std::string> args, std::string* out = nullptr) {
        // iproxy 2.0.2 (Debian 12) watches only its device socket when a new client arrives
        // while an earlier one is being closed and the client's descriptor number comes out
        // higher, so a request right after another can hang there. Spacing requests out makes
        // that rare, and rclone's own retry after a short time-out takes care of the rest.
        std::vector<std::string> argv = {
            "rclone", "--config",  "/dev/null", "--retries",  "1", "--low-level-retries",
            "3",      "--timeout", "5s",        "--tpslimit", "4"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--webdav-url");
        argv.push_back("http://127.0.0.1:" + std::to_string(cablePort) + cablePath(kPassword) +
                       "/");
        Child c(argv, d() / "rclone.out", d() / "rclone.err");
        auto rc = c.wait(120s);
        if (out) *out = slurp(d() / "rclone.out");
        return rc.value_or(-1);
    }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Child> iproxy;
    uint16_t controlPort = 0, cablePort = 0;
};

TEST_F(PhoneSimE2E, CableAndWifiServeTheFolder) {
    // The greeting through the cable tunnel, read as the Mac reads it.
    auto g = parseGreeting(control("HELLO My Mac", true));
    ASSERT_TRUE(g.open && g.usable());
    EXPECT_EQ(g.cablePort, 8092);
    EXPECT_TRUE(g.parts && g.rw && *g.on);
    ASSERT_TRUE(g.wifi);
    EXPECT_EQ(g.wifi->hosts, std::vector<std::string>{"127.0.0.1:" + *statusWord("wifiport")});
    EXPECT_EQ(g.wifi->fp, fingerprint());
    EXPECT_EQ(control("PAIR My Mac"), std::string("PASSWORD ") + kPassword + " E2E Phone");
    EXPECT_EQ(control("START " + cablePath(kPassword)), "OK");
    EXPECT_EQ(said().find(kPassword), std::string::npos);
    EXPECT_EQ(said().find(cablePath(kPassword)), std::string::npos);

    // rclone over iproxy's port for 8092, under the proof path.
    std::string listing;
    ASSERT_EQ(rclone({"lsf", "-R", ":webdav:"}, &listing), 0) << slurp(d() / "rclone.err");
    EXPECT_EQ(listing, "Photos/\nPhotos/a.txt\n");
    const std::string data = randomBytes(3 << 20);
    std::ofstream(d() / "up.bin", std::ios::binary) << data;
    ASSERT_EQ(rclone({"copyto", d() / "up.bin", ":webdav:Photos/up.bin"}), 0)
        << slurp(d() / "rclone.err");
    EXPECT_EQ(slurp(d() / "phone/Documents/Photos/up.bin"), data);
    // Without the proof there is nothing.
    EXPECT_EQ(statusCode(cableHttp("GET /Photos/a.txt HTTP/1.1\r\nHost: vantry\r\n\r\n")), 404);

    // The Wi-Fi port: TLS pinned to the announced fingerprint, and nothing else.
    EXPECT_EQ(body(http(wifiConn(g.wifi->fp), get("/Photos/a.txt"))), "hello from the phone");
    EXPECT_THROW(wifiConn(std::string(64, '0')), Fail);
}

TEST_F(PhoneSimE2E, ResumableUploadCutOnTheCableCarriesOnOverWifi) {
    const std::string data = randomBytes(1 << 20);
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string target = cablePath(kPassword) + "/Photos/big.bin";
    auto part = [&](const std::string& partField, const std::string& bytes) {
        return "PUT " + target + " HTTP/1.1\r\nHost: vantry\r\nX-Vantry-Part: " + id + " " +
               partField + "\r\nContent-Length: " + std::to_string(bytes.size()) +
               "\r\nConnection: close\r\n\r\n" + bytes;
    };
    const std::string first = part("0 last", data);
    const size_t cutAt = 400000;
    ASSERT_EQ(admin("cut " + std::to_string(cutAt)), "ok");
    EXPECT_EQ(cableHttp(first), "");  // broken off, no answer
    EXPECT_EQ(*statusWord("cut"), "0");

    // Everything that passed the cut beyond the request head reaches the part, once the
    // phone's server has noticed the break.
    std::string fp = fingerprint();
    const size_t expected = cutAt - (first.size() - data.size());
    std::optional<std::string> have;
    for (int i = 0; i < 100 && have != std::to_string(expected); ++i) {
        if (i) std::this_thread::sleep_for(50ms);
        std::string asked = http(wifiConn(fp), part("?", ""));
        ASSERT_EQ(statusCode(asked), 409);
        have = header(asked, "X-Vantry-Have");
    }
    ASSERT_EQ(have, std::to_string(expected));

    size_t h = std::stoul(*have);
    std::string done = http(wifiConn(fp), part(std::to_string(h) + " last", data.substr(h)));
    EXPECT_EQ(statusCode(done), 201);
    EXPECT_EQ(slurp(d() / "phone/Documents/Photos/big.bin"), data);
}

TEST_F(PhoneSimE2E, UnplugDropsATransferMidway) {
    const size_t size = 16 << 20;
    std::ofstream(d() / "phone/Documents/Photos/movie.bin", std::ios::binary)
        << std::string(size, 'm');
    ASSERT_EQ(admin("rate 2000000"), "ok");  // about 8 s for the whole file

    auto c = tunnel(8092);
    c->put(get("/Photos/movie.bin"), 5s);
    std::string got;
    while (got.size() < (1u << 20)) {
        auto b = c->get(kBodyRead, 1, 10s);
        ASSERT_TRUE(b) << got.size();
        got += *b;
    }
    EXPECT_EQ(*statusWord("tunnels"), "1");
    std::string before = *statusWord("deviceid");

    ASSERT_EQ(admin("unplug"), "ok");
    got += readAll(*c, 10s);
    EXPECT_LT(got.size(), size);
    for (int i = 0; i < 100 && statusWord("tunnels") != "0"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*statusWord("tunnels"), "0");
    EXPECT_EQ(*statusWord("plugged"), "off");
    EXPECT_FALSE(usbPhone());

    ASSERT_EQ(admin("plug"), "ok");
    ASSERT_EQ(admin("rate 0"), "ok");
    EXPECT_NE(*statusWord("deviceid"), before);
    auto phone = usbPhone();
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->serial, kSerial);
    EXPECT_EQ(body(cableHttp(get("/Photos/movie.bin"))).size(), size);
}

TEST_F(PhoneSimE2E, AppDiskAndWifiSwitches) {
    auto phone = usbPhone();
    ASSERT_TRUE(phone);
    std::string fp = fingerprint();
    std::string wifiPort = *statusWord("wifiport");

    // A closed app: Connect to both ports is refused, the Wi-Fi port refuses, no greeting.
    ASSERT_EQ(admin("app close"), "ok");
    EXPECT_THROW(usbTunnel(*phone, 8091), Fail);
    EXPECT_THROW(usbTunnel(*phone, 8092), Fail);
    EXPECT_THROW(Conn::tls("127.0.0.1", std::stoi(wifiPort), {fp})->open(5s), Fail);
    EXPECT_EQ(control("HELLO My Mac", true), "");
    // The files stay where they are.
    EXPECT_TRUE(fs::exists(d() / "phone/Documents/Photos/a.txt"));

    ASSERT_EQ(admin("app open"), "ok");
    EXPECT_TRUE(control("HELLO My Mac").starts_with("OK CABLE 8092"));
    EXPECT_EQ(*statusWord("wifiport"), wifiPort);
    EXPECT_EQ(body(http(wifiConn(fp), get("/Photos/a.txt"))), "hello from the phone");

    // Disk off: the greeting says OFF, START answers OFF, WebDAV refuses.
    ASSERT_EQ(admin("disk off"), "ok");
    EXPECT_EQ(parseGreeting(control("HELLO My Mac")).on, false);
    EXPECT_EQ(control("START " + cablePath(kPassword)), "OFF");
    EXPECT_EQ(statusCode(cableHttp(get("/Photos/a.txt"))), 503);
    ASSERT_EQ(admin("disk on"), "ok");

    // Wi-Fi off: no Wi-Fi words, and the TLS port refuses.
    ASSERT_EQ(admin("wifi off"), "ok");
    EXPECT_FALSE(parseGreeting(control("HELLO My Mac")).wifi);
    EXPECT_EQ(*statusWord("wifiport"), "0");
    EXPECT_THROW(Conn::tls("127.0.0.1", std::stoi(wifiPort), {fp})->open(5s), Fail);
    ASSERT_EQ(admin("wifi on"), "ok");
    EXPECT_TRUE(parseGreeting(control("HELLO My Mac")).wifi);

    // A full phone refuses what is written to it.
    const std::string put = "PUT " + cablePath(kPassword) +
                            "/x.txt HTTP/1.1\r\nHost: vantry\r\nContent-Length: 1\r\n\r\nx";
    ASSERT_EQ(admin("full on"), "ok");
    EXPECT_EQ(statusCode(cableHttp(put)), 507);
    EXPECT_FALSE(fs::exists(d() / "phone/Documents/x.txt"));
    ASSERT_EQ(admin("full off"), "ok");

    // Read-only and a new top reach the served disk.
    ASSERT_EQ(admin("readonly on"), "ok");
    EXPECT_FALSE(parseGreeting(control("HELLO My Mac")).rw);
    EXPECT_EQ(statusCode(cableHttp(put)), 403);
    EXPECT_EQ(control("ROOT " + cablePath(kPassword) + " Photos"), "OK");
    EXPECT_EQ(*statusWord("top"), "Photos");
    EXPECT_EQ(body(cableHttp(get("/a.txt"))), "hello from the phone");
}

TEST_F(PhoneSimE2E, AdminAnswersAndQuitCleansUp) {
    EXPECT_TRUE(admin("reboot").starts_with("error: "));
    EXPECT_TRUE(admin("busy lots").starts_with("error: "));
    EXPECT_EQ(admin("pairing deny"), "ok");
    EXPECT_EQ(control("PAIR My Mac"), "DENIED");
    EXPECT_EQ(admin("busy 1"), "ok");
    EXPECT_EQ(admin("trust off"), "ok");
    for (const char* key :
         {"plugged=on", "app=open", "disk=on", "wifi=on", "pairing=deny", "trust=off",
          "readonly=off", "full=off", "busy=1", "cut=0", "rate=0", "top=/", "serial=",
          "cablelink=0.2,0", "wifilink=0.2,0"})
        EXPECT_NE(admin("status").find(key), std::string::npos) << key;
    EXPECT_FALSE(trusted(*usbPhone()));
    // Everything said so far crossed the cable (through iproxy); nothing the Wi-Fi.
    EXPECT_GT(std::stoull(*statusWord("cablebytes")), 0u);
    EXPECT_EQ(*statusWord("wifibytes"), "0");

    // One connection, several commands, one answer line each.
    auto c = Conn::unixSocket(sim->adminPath);
    c->open(5s);
    c->put("full on\nnonsense\nstatus\n", 5s);
    std::string out;
    while (std::count(out.begin(), out.end(), '\n') < 3) out += c->get(4096, 1, 10s).value_or("");
    std::istringstream lines(out);
    std::string a, b, s;
    std::getline(lines, a), std::getline(lines, b), std::getline(lines, s);
    EXPECT_EQ(a, "ok");
    EXPECT_TRUE(b.starts_with("error: "));
    EXPECT_NE(s.find("full=on"), std::string::npos);

    EXPECT_EQ(admin("quit"), "ok");
    // Ends by itself: no signal, only a wait.
    EXPECT_EQ(sim->process->stop(0, 10s), 0);
    EXPECT_FALSE(fs::exists(sim->adminPath));
    EXPECT_FALSE(fs::exists(sim->muxPath));
    EXPECT_TRUE(fs::is_empty(d() / "tmp"));
}

TEST(PhoneSimArguments, UsageOnHelpOrBadArguments) {
    TempDir dir("phonesim-args");
    spit(dir.path() / "two-words", "two words\n");
    spit(dir.path() / "empty", "\r\n");
    const std::string mux = dir.path() / "m.sock", folder = dir.path() / "f";
    struct Case {
        std::vector<std::string> args;
        int status;  // 0: the usage on standard output; else on standard error
    };
    const Case cases[] = {
        // --help: the usage on standard output and nothing started, whatever options came
        // before it; an unknown option before it is still a usage error.
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"--usbmuxd", mux, "--folder", folder, "--help"}, 0},
        {{"--bogus", "--help"}, 2},
        {{}, 2},
        {{"--folder", folder}, 2},
        {{"--usbmuxd", mux}, 2},
        {{"--usbmuxd", mux, "--folder"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--bogus"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--password-file", dir.path() / "two-words"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--password-file", dir.path() / "empty"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--password-file", dir.path() / "missing"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--password-file", ""}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--password", "pw"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--name", ""}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--link-cable"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--link-cable", "1"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--link-wifi", "1,x"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--link-wifi", "-1,35"}, 2},
        {{"--usbmuxd", mux, "--folder", folder, "--link-cable", "1,35,2"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {simBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        Child child(argv, dir.path() / "out", dir.path() / "err");
        EXPECT_EQ(child.wait(10s), c.status) << argv.size();
        const std::string out = slurp(dir.path() / "out"), err = slurp(dir.path() / "err");
        const std::string& usage = c.status == 0 ? out : err;
        EXPECT_TRUE(usage.starts_with(c.status == 0 ? "usage: " : "vantry-phone-sim: ")) << usage;
        EXPECT_NE(usage.find("usage: vantry-phone-sim"), std::string::npos) << usage;
        EXPECT_EQ(c.status == 0 ? err : out, "");
        EXPECT_FALSE(fs::exists(dir.path() / "m.sock"));
    }
}

TEST(PhoneSimArguments, StopsOnSigtermAndMakesItsOwnPassword) {
    home();
    TempDir dir("phonesim-sig");
    Child c({simBinary(), "--usbmuxd", dir.path() / "m.sock", "--folder", dir.path() / "f"},
            dir.path() / "out", dir.path() / "err");
    for (int i = 0; i < 250 && !fs::exists(dir.path() / "m.sock"); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir.path() / "m.sock")) << slurp(dir.path() / "err");
    EXPECT_TRUE(fs::is_directory(dir.path() / "f/Documents"));
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(10s), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "m.sock"));
    std::string out = slurp(dir.path() / "out");
    EXPECT_NE(out.find("usbmuxd: "), std::string::npos);
    EXPECT_NE(out.find("control: phone port 8091 -> 127.0.0.1:"), std::string::npos);
    EXPECT_NE(out.find("webdav: phone port 8092 -> 127.0.0.1:"), std::string::npos);
    EXPECT_NE(out.find("wifi: 127.0.0.1:"), std::string::npos);
}

}  // namespace
