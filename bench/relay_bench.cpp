// What the relay costs: GET and PUT of a large file and small PROPFINDs through vantry-cli's
// relay against the same requests sent straight to the simulated app's port through the same
// simulated usbmuxd tunnel, and the relay process's peak memory under four concurrent uploads.
//
//   relay_bench <build dir> [size in MiB, default 1024]
//   relay_bench <build dir> --smoke     (4 MiB, one round, 20 PROPFINDs)
//
// Starts vantry-phone-sim and vantry-cli from the build dir in a private folder; prints the
// figures. Exits 1 when a request failed (a short GET, a PUT or PROPFIND not answered 2xx).

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "control/Proof.h"
#include "http/Http.h"
#include "sim_process.h"
#include "support.h"
#include "usbmux/Usbmux.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "bench-password";

// Requests that did not do what they should; the run fails with any.
int failures = 0;

struct Setup {
    std::string dir, home, build;
    std::unique_ptr<SimProcess> sim;

    std::map<std::string, std::string> env() const {
        auto env = homeEnv(home);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim->muxPath;
        return env;
    }
};

double seconds(Clock::time_point since) {
    return Seconds(Clock::now() - since).count();
}

// Sends head and size body bytes (a repeated block) on c, returns the answer head.
std::string sendRequest(Conn& c, const std::string& head, int64_t size) {
    c.put(head, 30s);
    static const std::string block(1 << 20, 'v');
    for (int64_t left = size; left > 0;) {
        auto n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
        c.put(std::string_view(block).substr(0, n), 30s);
        left -= static_cast<int64_t>(n);
    }
    return {};
}

// Reads the whole answer; returns its byte count.
int64_t drain(Conn& c) {
    int64_t n = 0;
    while (auto got = c.get(kBodyRead, 1, 120s)) n += static_cast<int64_t>(got->size());
    return n;
}

using Opener = std::function<std::shared_ptr<Conn>()>;

double getRate(const Opener& open, const std::string& path, int64_t size) {
    auto start = Clock::now();
    auto c = open();
    sendRequest(*c, "GET " + path + " HTTP/1.1\r\nHost: vantry\r\nConnection: close\r\n\r\n", 0);
    int64_t n = drain(*c);
    double t = seconds(start);
    if (n < size) {
        std::cerr << "short GET: " << n << "\n";
        ++failures;
    }
    return static_cast<double>(size) / t / (1 << 20);
}

double putRate(const Opener& open, const std::string& path, int64_t size) {
    auto start = Clock::now();
    auto c = open();
    sendRequest(*c,
                "PUT " + path +
                    " HTTP/1.1\r\nHost: vantry\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n",
                size);
    Reader reader(c);
    auto head = reader.head(300s);
    double t = seconds(start);
    if (!head || statusCode(*head) / 100 != 2) {
        std::cerr << "PUT failed: " << head.value_or("") << "\n";
        ++failures;
    }
    return static_cast<double>(size) / t / (1 << 20);
}

std::pair<double, double> propfindLatency(const Opener& open, const std::string& path, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        auto c = open();
        c->put("PROPFIND " + path +
                   " HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nConnection: close\r\n"
                   "Content-Length: 0\r\n\r\n",
               30s);
        Reader reader(c);
        auto head = reader.head(30s);
        if (!head || statusCode(*head) != 207) {
            std::cerr << "PROPFIND failed: " << head.value_or("") << "\n";
            ++failures;
        }
        drain(*c);
        ms.push_back(seconds(start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[static_cast<size_t>(ms.size() * 0.99)]};
}

std::unique_ptr<Process> startRelay(const Setup& s, uint16_t& port) {
    auto cli =
        std::make_unique<Process>(std::vector<std::string>{s.build + "/src/cli/vantry-cli", "relay",
                                                           "--password-file", s.sim->passwordFile},
                                  s.env());
    auto url = cli->line(20s);
    if (!url) throw std::runtime_error("relay did not start");
    port = static_cast<uint16_t>(std::stoi(url->substr(17)));
    return cli;
}

long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: relay_bench <build dir> [size in MiB | --smoke]\n";
        return 2;
    }
    const bool smoke = argc > 2 && std::string_view(argv[2]) == "--smoke";
    const int64_t size = (smoke ? 4 : argc > 2 ? std::stoll(argv[2]) : 1024) << 20;
    const int rounds = smoke ? 1 : 5;
    const int propfinds = smoke ? 20 : 1000;
    Setup s;
    s.build = fs::absolute(argv[1]);
    s.dir = fs::temp_directory_path() / ("vantry-bench-" + std::to_string(::getpid()));
    s.home = s.dir + "/home";
    fs::create_directories(s.home);
    ::setenv("VANTRY_BUILD_DIR", s.build.c_str(), 1);
    SimOptions simulated;
    simulated.what = "relay-bench-sim";
    simulated.password = kPassword;
    simulated.hello = false;
    s.sim = std::make_unique<SimProcess>(simulated);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + s.sim->muxPath).c_str(), 1);

    {
        std::ofstream big(s.sim->docs + "/big.bin", std::ios::binary);
        std::string block(1 << 20, 'b');
        for (int64_t i = 0; i < size; i += block.size()) big.write(block.data(), block.size());
    }
    std::cout << "file size: " << (size >> 20) << " MiB\n";

    const std::string base = cablePath(kPassword);
    uint16_t port = 0;
    auto cli = startRelay(s, port);
    auto phone = usbPhone();
    if (!phone) {
        std::cerr << "no simulated phone\n";
        return 1;
    }
    Opener viaRelay = [&] {
        auto c = Conn::tcp("127.0.0.1", port);
        c->open(5s);
        return c;
    };
    Opener straight = [&] { return usbTunnel(*phone, 8092); };

    // Alternate the two paths so that neither gets a warm cache the other lacks, and report
    // medians: single runs on a small shared machine vary by a third.
    std::vector<double> getRelay, getStraight, putRelay, putStraight;
    for (int round = 0; round < rounds; ++round) {
        getStraight.push_back(getRate(straight, base + "/big.bin", size));
        getRelay.push_back(getRate(viaRelay, base + "/big.bin", size));
        putStraight.push_back(putRate(straight, base + "/up-straight.bin", size));
        putRelay.push_back(putRate(viaRelay, base + "/up-relay.bin", size));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto report = [&](const char* what, const std::vector<double>& s,
                      const std::vector<double>& r) {
        std::printf(
            "%s  straight %8.1f MiB/s   relay %8.1f MiB/s   ratio %.3f   (medians of %d;"
            " relay/straight range %.0f-%.0f / %.0f-%.0f)\n",
            what, median(s), median(r), median(r) / median(s), rounds,
            *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
            *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()));
    };
    report("GET", getStraight, getRelay);
    report("PUT", putStraight, putRelay);

    auto [strMed, strP99] = propfindLatency(straight, base + "/", propfinds);
    auto [relMed, relP99] = propfindLatency(viaRelay, base + "/", propfinds);
    std::printf(
        "PROPFIND Depth 0 x%d  straight median %.3f ms p99 %.3f ms   relay median %.3f "
        "ms p99 %.3f ms   added median %.3f ms p99 %.3f ms\n",
        propfinds, strMed, strP99, relMed, relP99, relMed - strMed, relP99 - strP99);

    // A fresh relay process, so its peak memory is that of the concurrent uploads alone.
    cli.reset();
    cli = startRelay(s, port);
    long before = peakKiB(cli->pid());
    auto start = Clock::now();
    std::vector<std::future<double>> uploads;
    for (int i = 0; i < 4; ++i)
        uploads.push_back(std::async(std::launch::async, [&, i] {
            return putRate(viaRelay, base + "/four-" + std::to_string(i) + ".bin", size);
        }));
    for (auto& u : uploads) u.get();
    std::printf(
        "4 concurrent PUTs of %lld MiB in %.1f s; relay peak RSS %.1f MiB (at start %.1f MiB)\n",
        static_cast<long long>(size >> 20), seconds(start), peakKiB(cli->pid()) / 1024.0,
        before / 1024.0);
    cli.reset();
    s.sim.reset();
    fs::remove_all(s.dir);
    if (failures) std::printf("%d requests failed\n", failures);
    return failures ? 1 : 0;
}
