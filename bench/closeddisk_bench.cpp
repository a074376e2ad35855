// The closed disk over a folder-backed AFC, over that AFC slowed to a USB 2 cable's round trip
// (every call 1 ms, file infos 32 to a round trip as the device AFC sends them, a new
// connection 10 ms), over the device-backed AFC (the real libimobiledevice talking to
// vantry-phone-sim, run as a child process on the same folder), and `rclone serve webdav` on
// that folder, side by side in one run: GET and PUT throughput of one large file (curl as the
// client), and PROPFIND Depth 1 requests per second on a folder of 1,000 files (our own
// one-request-per-connection client, as the relay and Finder's WebDAV client talk to the
// closed disk). Each round measures every server; the summary gives the
// median and the spread, the device/folder ratio, and where the CPU time went: the server
// (this process less its main thread, or rclone), the simulated phone, and the client (curl,
// or the main thread for PROPFIND). Real phones move 20 to 35 MB/s through AFC, so the CPU
// seconds per MB on our side tell how far we are from being the limit.
//
// Run:  build/bench/closeddisk_bench [size in MiB, default 512] [PROPFIND seconds, default 5]
//                                    [rounds, default 3]
//       build/bench/closeddisk_bench --smoke      (4 MiB, 0.3 s of PROPFIND, one round)
// Exits 1 when a server answered a GET, PUT or PROPFIND with anything but success.
// Needs curl and rclone on PATH, vantry-phone-sim built (build/tools/phone-sim) and twice the
// file size free in the temporary folder. VANTRY_BENCH_SIM_PREFIX, when set, is put in front
// of the simulator's command line (words split on spaces), e.g. "strace -f -o /tmp/sim.trace"
// or "valgrind --tool=callgrind" to see what the phone side does with our requests.
// VANTRY_BENCH_SIM_ARGS, when set, is added to its arguments (words split on spaces), e.g.
// "--link-cable 1,35" for the device-backed row over a USB 2 cable's round trip and rate.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "afc/DeviceAFC.h"
#include "afc/FolderAFC.h"
#include "afc/MobileDevice.h"
#include "base/Log.h"
#include "closeddisk/ClosedDisk.h"
#include "http/Http.h"
#include "platform/Listener.h"
#include "sim_process.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace std::chrono_literals;
using vantry::testing::SimOptions;
using vantry::testing::SimProcess;

namespace {

constexpr int kFolderFiles = 1000;
// The slowed AFC: a USB 2 cable's round trip per call, and about ten of them for a new
// connection (lockdownd session with its TLS handshake, house_arrest's vend).
constexpr auto kCallCost = 1ms;
constexpr auto kOpenCost = 10ms;
constexpr size_t kInFlight = 32;  // file infos the device AFC keeps on the way
constexpr const char* kSerial = "00008110-000BE4C40000D15C";

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A folder AFC whose every call waits one round trip first. File reads and writes are not
// slowed: this row is about listings.
class SlowAFC : public AFC {
  public:
    explicit SlowAFC(std::shared_ptr<AFC> real) : real_(std::move(real)) {}
    static AFCFactory factory(std::string container) {
        return [container = std::move(container)]() -> std::shared_ptr<AFC> {
            std::this_thread::sleep_for(kOpenCost);
            auto real = FolderAFC::open(container);
            return real ? std::make_shared<SlowAFC>(std::move(real)) : nullptr;
        };
    }
    std::optional<Info> info(const std::string& p) override { return wait(), real_->info(p); }
    // As the device AFC asks them: 32 on the way at once, so a round trip per 32.
    std::vector<std::optional<Info>> infos(const std::vector<std::string>& paths) override {
        std::vector<std::optional<Info>> out;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (i % kInFlight == 0) wait();
            out.push_back(real_->info(paths[i]));
        }
        return out;
    }
    std::optional<std::pair<uint64_t, uint64_t>> space() override { return wait(), real_->space(); }
    std::optional<std::vector<std::string>> list(const std::string& p) override {
        return wait(), real_->list(p);
    }
    bool makeFolder(const std::string& p) override { return wait(), real_->makeFolder(p); }
    bool remove(const std::string& p) override { return wait(), real_->remove(p); }
    bool rename(const std::string& a, const std::string& b) override {
        return wait(), real_->rename(a, b);
    }
    std::shared_ptr<File> open(const std::string& p, uint64_t m) override {
        return wait(), real_->open(p, m);
    }

  private:
    static void wait() { std::this_thread::sleep_for(kCallCost); }
    std::shared_ptr<AFC> real_;
};

uint16_t freePort() {
    Listener probe("127.0.0.1", 0);
    return probe.port();
}

// curl's average speed in MiB/s for one transfer, and its status code.
std::pair<double, std::string> curlSpeed(const std::string& args, const char* field) {
    std::string out = capture("curl -sS -H 'Expect:' -o /dev/null -w '%{http_code} %{" +
                              std::string(field) + "}' " + args);
    auto space = out.find(' ');
    if (space == std::string::npos) return {0, out};
    return {std::atof(out.c_str() + space + 1) / 1048576.0, out.substr(0, space)};
}

// Sequential PROPFIND Depth 1 requests for `seconds`, each on a fresh connection.
double propfindRate(uint16_t port, const std::string& target, double seconds) {
    const std::string request = "PROPFIND " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    int done = 0;
    auto start = Clock::now();
    while (Seconds(Clock::now() - start).count() < seconds) {
        auto c = Conn::tcp("127.0.0.1", port);
        c->open(5s);
        c->put(request, 5s);
        Reader reader(c);
        auto head = reader.head(30s);
        if (!head || statusCode(*head) != 207) throw Fail("PROPFIND failed");
        Framing f = Framing::of(*head, false, "PROPFIND");
        size_t have = reader.buf().size();
        if (f.kind == Framing::Kind::length) {
            while (static_cast<int64_t>(have) < f.length) {
                auto got = c->get(1 << 20, 1, 30s);
                if (!got) throw Fail("PROPFIND body cut off");
                have += got->size();
            }
        } else if (f.kind == Framing::Kind::chunked) {
            ChunkEnd end;
            end.feed(reader.takeBuffered(), false);
            while (!end.done) {
                auto got = c->get(1 << 20, 1, 30s);
                if (!got) throw Fail("PROPFIND body cut off");
                end.feed(*got, false);
            }
        } else {
            while (c->get(1 << 20, 1, 30s)) {
            }
        }
        ++done;
    }
    return done / Seconds(Clock::now() - start).count();
}

// User and system CPU seconds.
struct Times {
    double user = 0, sys = 0;
    double total() const { return user + sys; }
    Times operator-(const Times& o) const { return {user - o.user, sys - o.sys}; }
    Times operator+(const Times& o) const { return {user + o.user, sys + o.sys}; }
};

Times rusageTimes(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {sec(u.ru_utime), sec(u.ru_stime)};
}

// CPU time of a running process, from /proc/<pid>/stat (clock ticks).
Times processTimes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    Times t;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int i = 0; i <= 12 && fields >> field; ++i) {
        if (i == 11) t.user = std::atof(field.c_str()) / tick;
        if (i == 12) t.sys = std::atof(field.c_str()) / tick;
    }
    return t;
}

struct Cpu {
    Times server;  // the WebDAV server: this process less its main thread, or rclone
    Times phone;   // the simulated phone (device-backed AFC only)
    Times client;  // curl, or the main thread's PROPFIND client
};

// CPU counters at one moment. The main thread runs only the PROPFIND client and waits for
// curl, so the rest of this process is the server (closed disk, AFC, libimobiledevice).
class CpuMark {
  public:
    CpuMark(pid_t server, pid_t phone)
        : server_(server),
          phone_(phone),
          self_(rusageTimes(RUSAGE_SELF)),
          thread_(rusageTimes(RUSAGE_THREAD)),
          children_(rusageTimes(RUSAGE_CHILDREN)),
          serverProc_(server ? processTimes(server) : Times{}),
          phoneProc_(phone ? processTimes(phone) : Times{}) {}

    Cpu since(const CpuMark& before) const {
        Cpu c;
        c.server = server_ ? serverProc_ - before.serverProc_
                           : (self_ - before.self_) - (thread_ - before.thread_);
        c.phone = phoneProc_ - before.phoneProc_;
        // Reaped curl processes land in RUSAGE_CHILDREN; the servers are reaped only at the end.
        c.client = (children_ - before.children_) + (thread_ - before.thread_);
        return c;
    }

  private:
    pid_t server_, phone_;
    Times self_, thread_, children_, serverProc_, phoneProc_;
};

struct Phase {
    double rate = 0;    // MB/s, or requests/s
    double amount = 0;  // MB moved, or requests made
    Cpu cpu;
    std::string code;
};

struct Row {
    Phase get, put, propfind;
};

struct Server {
    std::string name;
    uint16_t port;
    pid_t serverPid;  // 0: this process
    pid_t phonePid;   // 0: no phone involved
};

// curl's average speed in MB/s (10^6 bytes) and its status code, as one Phase.
Phase curlPhase(const Server& s, const std::string& args, const char* field, double mb) {
    CpuMark before(s.serverPid, s.phonePid);
    auto [mibps, code] = curlSpeed(args, field);
    Phase p;
    p.cpu = CpuMark(s.serverPid, s.phonePid).since(before);
    p.rate = mibps * 1048576.0 / 1e6;
    p.amount = mb;
    p.code = code;
    return p;
}

Row measure(const Server& s, const fs::path& root, const fs::path& docs, double mb,
            double propfindSeconds) {
    std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/disk";
    Row r;
    r.get = curlPhase(s, "'" + url + "/big.bin'", "speed_download", mb);
    r.put = curlPhase(s, "-T '" + (root / "local" / "big.bin").string() + "' '" + url + "/up.bin'",
                      "speed_upload", mb);
    CpuMark before(s.serverPid, s.phonePid);
    auto start = Clock::now();
    try {
        r.propfind.rate = propfindRate(s.port, "/disk/many/", propfindSeconds);
        r.propfind.code = "207";
    } catch (const Fail& e) {
        std::cerr << s.name << ": " << e.what() << "\n";
        r.propfind.code = "failed";
    }
    r.propfind.amount = r.propfind.rate * Seconds(Clock::now() - start).count();
    r.propfind.cpu = CpuMark(s.serverPid, s.phonePid).since(before);
    std::error_code ec;
    fs::remove(docs / "up.bin", ec);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min-max]" of one figure over the rounds.
std::string spread(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    auto text = [format](double x) {
        char buf[32];
        std::snprintf(buf, sizeof buf, format, x);
        return std::string(buf);
    };
    return text(median(v)) + " [" + text(*std::min_element(v.begin(), v.end())) + "-" +
           text(*std::max_element(v.begin(), v.end())) + "]";
}

template <typename F>
std::vector<double> each(const std::vector<Row>& rows, F f) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(f(r));
    return out;
}

// CPU milliseconds per unit (MB or request) of one phase, for one side: all of it, or the
// kernel's share only.
double msPer(const Phase& p, Times Cpu::*side, bool sysOnly) {
    const Times& t = p.cpu.*side;
    return p.amount > 0 ? 1000.0 * (sysOnly ? t.sys : t.total()) / p.amount : 0;
}

// The simulator on root/box, with VANTRY_BENCH_SIM_PREFIX in front of its command and
// VANTRY_BENCH_SIM_ARGS after it; returns once every service is up.
std::unique_ptr<SimProcess> startPhone(const fs::path& root) {
    auto words = [](const char* variable) {
        std::vector<std::string> out;
        if (const char* text = std::getenv(variable)) {
            std::istringstream in(text);
            for (std::string w; in >> w;) out.push_back(w);
        }
        return out;
    };
    // The build folder is the one this benchmark was built in.
    ::setenv("VANTRY_BUILD_DIR",
             fs::read_symlink("/proc/self/exe").parent_path().parent_path().c_str(), 0);
    std::cout.flush();
    SimOptions o;
    o.what = "closeddisk-bench-sim";
    o.folder = root / "box";
    o.serial = kSerial;
    o.password = "bench-Secret-1";
    o.hello = false;
    o.prefix = words("VANTRY_BENCH_SIM_PREFIX");
    o.extra = words("VANTRY_BENCH_SIM_ARGS");
    return std::make_unique<SimProcess>(o);
}

// Waits until the watcher sees the phone on the simulator's usbmuxd; false when that does not
// happen within a minute.
bool phoneAppears(const SimProcess& sim) {
    auto until = Clock::now() + 60s;
    std::string address = "UNIX:" + sim.muxPath;
    ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    if (!MobileDevice::apiComplete()) return false;
    Devices::start();
    while (!Devices::device(kSerial)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The device-backed closed disk. The first lockdownd connection to a freshly started
// simulator can fail ("AFC: connect failed"), so creation is retried for a while.
std::shared_ptr<ClosedDisk> deviceDisk() {
    auto until = Clock::now() + 30s;
    for (;;) {
        if (auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}, true})) {
            return disk;
        }
        if (Clock::now() > until) return nullptr;
        std::this_thread::sleep_for(500ms);
    }
}

void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const uint64_t mib = smoke ? 4 : argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const double propfindSeconds = smoke ? 0.3 : argc > 2 ? std::atof(argv[2]) : 5;
    const int rounds = smoke ? 1 : argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    int failures = 0;
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    std::string tmpl = (fs::temp_directory_path() / "closeddisk-bench-XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    setenv("HOME", root.c_str(), 1);
    // The XDG folders fall back to ones inside this HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    std::ofstream(root / "rclone.conf");
    setenv("RCLONE_CONFIG", (root / "rclone.conf").c_str(), 1);
    const fs::path docs = root / "box" / "Documents";
    fs::create_directories(docs / "many");
    fs::create_directories(root / "local");

    std::cout << "preparing a " << mib << " MiB file and " << kFolderFiles << " small files\n";
    {
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 977);
        std::ofstream out(root / "local" / "big.bin", std::ios::binary);
        for (uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<long>(block.size()));
    }
    fs::copy_file(root / "local" / "big.bin", docs / "big.bin");
    for (int i = 0; i < kFolderFiles; ++i) {
        std::ofstream(docs / "many" / ("file " + std::to_string(i) + ".txt")) << i;
    }

    auto sim = startPhone(root);
    const pid_t phone = sim->pid();
    if (!phoneAppears(*sim)) {
        std::cerr << "the simulated phone did not appear\n";
        return 1;
    }
    // Without openat2 (valgrind's callgrind, for one) the folder-backed disk cannot open files;
    // the other rows still run, so the device side can be profiled on its own.
    auto folderDisk =
        ClosedDisk::create({FolderAFC::factory((root / "box").string()), "/disk", {}, true});
    auto folderPort = folderDisk ? folderDisk->listen() : std::nullopt;
    if (!folderPort) std::cerr << "closed disk over the folder did not start: row left out\n";
    auto slowDisk =
        ClosedDisk::create({SlowAFC::factory((root / "box").string()), "/disk", {}, true});
    auto slowPort = slowDisk ? slowDisk->listen() : std::nullopt;
    if (!slowPort) std::cerr << "closed disk over the slowed folder did not start: row left out\n";
    auto device = deviceDisk();
    auto devicePort = device ? device->listen() : std::nullopt;
    if (!devicePort) {
        std::cerr << "closed disk over the phone did not start (see " << logPath() << ")\n";
        return 1;
    }
    const uint16_t rclonePort = freePort();
    std::cout.flush();
    pid_t rclone = fork();
    if (rclone == 0) {
        std::string addr = "127.0.0.1:" + std::to_string(rclonePort);
        execlp("rclone", "rclone", "serve", "webdav", docs.c_str(), "--addr", addr.c_str(),
               "--baseurl", "/disk", "--log-level", "ERROR", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        try {
            Conn::tcp("127.0.0.1", rclonePort)->open(1s);
            break;
        } catch (const Fail&) {
            std::this_thread::sleep_for(100ms);
        }
    }

    std::vector<Server> servers;
    if (folderPort) servers.push_back({"closed disk, folder AFC", *folderPort, 0, 0});
    if (slowPort) servers.push_back({"closed disk, 1 ms AFC", *slowPort, 0, 0});
    const size_t deviceRow = servers.size();
    servers.push_back({"closed disk, device AFC", *devicePort, 0, phone});
    servers.push_back({"rclone serve webdav", rclonePort, rclone, 0});
    std::vector<std::vector<Row>> rows(servers.size());
    std::printf("\nMB/s = 10^6 bytes/s; CPU seconds as server/phone/client\n");
    for (int round = 1; round <= rounds; ++round) {
        std::printf("\nround %d\n%-24s %9s %9s %10s   %-17s %-17s %-17s\n", round, "server",
                    "GET MB/s", "PUT MB/s", "PROPFIND/s", "CPU s GET", "CPU s PUT",
                    "CPU s PROPFIND");
        // Each round starts with the next server, so none always runs first on a cold cache.
        for (size_t k = 0; k < servers.size(); ++k) {
            const size_t i = (k + static_cast<size_t>(round) - 1) % servers.size();
            Row r = measure(servers[i], root, docs, mb, propfindSeconds);
            rows[i].push_back(r);
            failures += r.get.code != "200";
            failures += !r.put.code.starts_with("20");
            failures += r.propfind.code != "207";
            auto cpu = [](const Phase& p) {
                char buf[48];
                std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", p.cpu.server.total(),
                              p.cpu.phone.total(), p.cpu.client.total());
                return std::string(buf);
            };
            std::printf("%-24s %9.1f %9.1f %10.1f   %-17s %-17s %-17s (GET %s, PUT %s)\n",
                        servers[i].name.c_str(), r.get.rate, r.put.rate, r.propfind.rate,
                        cpu(r.get).c_str(), cpu(r.put).c_str(), cpu(r.propfind).c_str(),
                        r.get.code.c_str(), r.put.code.c_str());
            std::fflush(stdout);
        }
    }

    std::printf("\nsummary over %d rounds: median [min-max]\n%-24s %-22s %-22s %-22s %-22s\n",
                rounds, "server", "GET MB/s", "PUT MB/s", "PROPFIND req/s", "ms per PROPFIND");
    for (size_t i = 0; i < servers.size(); ++i) {
        const auto& rs = rows[i];
        std::printf("%-24s %-22s %-22s %-22s %-22s\n", servers[i].name.c_str(),
                    spread(each(rs, [](const Row& r) { return r.get.rate; }), "%.1f").c_str(),
                    spread(each(rs, [](const Row& r) { return r.put.rate; }), "%.1f").c_str(),
                    spread(each(rs, [](const Row& r) { return r.propfind.rate; }), "%.1f").c_str(),
                    spread(each(rs,
                                [](const Row& r) {
                                    return r.propfind.rate > 0 ? 1000.0 / r.propfind.rate : 0.0;
                                }),
                           "%.0f")
                        .c_str());
    }
    if (folderPort) {
        auto ratio = [&](auto f) {
            double folder = median(each(rows[0], f));
            return folder > 0 ? median(each(rows[deviceRow], f)) / folder : 0;
        };
        std::printf("device/folder (medians): GET %.2f, PUT %.2f, PROPFIND %.2f\n",
                    ratio([](const Row& r) { return r.get.rate; }),
                    ratio([](const Row& r) { return r.put.rate; }),
                    ratio([](const Row& r) { return r.propfind.rate; }));
    }

    std::printf(
        "\nCPU per unit, median [min-max] (median of the kernel's share): ms per MB for GET and "
        "PUT, ms per PROPFIND\n%-24s %-7s %-30s %-30s %-30s\n",
        "server", "side", "GET", "PUT", "PROPFIND");
    const std::pair<const char*, Times Cpu::*> sides[] = {
        {"server", &Cpu::server}, {"phone", &Cpu::phone}, {"client", &Cpu::client}};
    for (size_t i = 0; i < servers.size(); ++i) {
        for (const auto& [sideName, side] : sides) {
            if (side == &Cpu::phone && !servers[i].phonePid) continue;
            auto per = [&, side = side](Phase Row::*phase) {
                auto all =
                    each(rows[i], [&](const Row& r) { return msPer(r.*phase, side, false); });
                auto sys = each(rows[i], [&](const Row& r) { return msPer(r.*phase, side, true); });
                char kernel[32];
                std::snprintf(kernel, sizeof kernel, " (%.2f)", median(sys));
                return spread(all, "%.2f") + kernel;
            };
            std::printf("%-24s %-7s %-30s %-30s %-30s\n", servers[i].name.c_str(), sideName,
                        per(&Row::get).c_str(), per(&Row::put).c_str(),
                        per(&Row::propfind).c_str());
        }
    }

    stopChild(rclone);
    device->stop();
    if (folderDisk) folderDisk->stop();
    if (slowDisk) slowDisk->stop();
    sim.reset();
    fs::remove_all(root);
    if (failures) std::printf("\n%d requests failed\n", failures);
    return failures ? 1 : 0;
}
