// The desktop application's costs, on a private desktop (tests/scripts/with-desktop: Xvfb, a
// tray host, a notification daemon and a keyring; this program runs itself again inside one)
// against the simulated iPhone:
//   - the time from start to the tray icon embedded in the tray host, and to the open disk;
//   - CPU use with the disk open and nothing moving: the first 30 s after opening, while the
//     last traffic still animates, and 60 s once the trace has been flat for 30 s;
//   - resident memory when idle, and after copying 1 GiB through the mount.
//
//   app_bench <build dir> [--smoke]
//
// --smoke: a second for each CPU figure and 8 MiB through the mount: that it all still works.
// Exits 1 when the program shows no tray icon, its disk does not open or the copy does not
// reach the phone whole; 77 without root and /dev/fuse (a test's skip).

#include <sys/stat.h>
#include <unistd.h>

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

#include "bench_support.h"
#include "controller/Texts.h"
#include "file_io.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// How long each figure takes.
struct Spans {
    Seconds firstOpen{30};  // CPU just after opening
    Seconds settle{10};     // before the idle figure, so the trace has been flat for 30 s
    Seconds idle{60};       // CPU with nothing moving
    size_t copyBytes = 1u << 30;
};
constexpr Spans kSmokeSpans{Seconds(1), Seconds(0), Seconds(1), 8u << 20};

// Whether our icon sits in the tray host's panel: "vantry" within the few windows under it.
bool trayHasIcon() {
    auto [status, tree] = run({"/usr/bin/xwininfo", "-root", "-tree"});
    if (status != 0) return false;
    std::istringstream lines(tree);
    int below = -1;  // lines since the panel's
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"panel\" \"trayer\"") != std::string::npos)
            below = 0;
        else if (below >= 0 && ++below > 8)
            below = -1;
        if (below > 0 && line.find("\"vantry\"") != std::string::npos) return true;
    }
    return false;
}

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 0; i <= 12 && fields >> field; ++i)
        if (i >= 11) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MiB.
double residentMiB(pid_t pid) {
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

// Percent of one core that pid used over span.
double cpuOver(pid_t pid, Seconds span) {
    const double before = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    return 100 * (cpuSeconds(pid) - before) / secondsSince(start);
}

// Reproducible bytes into path, a MiB at a time.
void makeFile(const fs::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    for (size_t at = 0, i = 0; at < bytes; at += 1u << 20, ++i) {
        const std::string piece = content(i, std::min<size_t>(1u << 20, bytes - at));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc > 2 && std::string_view(argv[2]) != "--smoke") || argc > 3) {
        std::cerr << "usage: app_bench <build dir> [--smoke]\n";
        return 2;
    }
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) {
        std::cerr << "app_bench: needs root and /dev/fuse for FUSE mounts\n";
        return 77;
    }
    if (!std::getenv("VANTRY_WITH_DESKTOP")) underDesktop(VANTRY_SOURCE_DIR, argc, argv);
    const Spans spans = argc > 2 ? kSmokeSpans : Spans{};
    ::setenv("VANTRY_BUILD_DIR", fs::absolute(argv[1]).c_str(), 1);
    ::chmod("/dev/fuse", 0666);

    TempDir work("app-bench");
    const fs::path home = work.path() / "home";
    // The texts name the file manager as the program's own home finds it.
    useHome(home);
    SimOptions phone;
    phone.what = "app-bench-sim";
    phone.hello = false;
    SimProcess sim(phone);

    auto env = homeEnv(home);
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.muxPath;
    const auto start = Clock::now();
    Process app({"/bin/sh", "-c", "exec \"$0\" >/dev/null 2>&1", buildDir() + "/src/main/vantry"},
                env);
    if (!eventually(trayHasIcon, 60s)) {
        std::cout << "no tray icon within a minute\n";
        return 1;
    }
    const double tray = secondsSince(start);
    const std::string open = "status: " + texts::open() + "\n";
    if (!eventually([&] { return slurp(logIn(home)).find(open) != std::string::npos; }, 120s)) {
        std::cout << "the disk did not open; the log:\n" << slurp(logIn(home));
        return 1;
    }
    const double ready = secondsSince(start);
    std::printf("start to tray icon:       %.3f s\n", tray);
    std::printf("start to open disk:       %.3f s (first pairing included)\n", ready);
    std::fflush(stdout);

    std::printf("CPU, first %.0f s open:     %.2f %% of one core\n", spans.firstOpen.count(),
                cpuOver(app.pid(), spans.firstOpen));
    std::this_thread::sleep_for(spans.settle);
    std::printf("CPU, idle %.0f s:           %.2f %% of one core\n", spans.idle.count(),
                cpuOver(app.pid(), spans.idle));
    std::printf("resident memory, idle:    %.1f MiB\n", residentMiB(app.pid()));
    std::fflush(stdout);

    const fs::path big = work.path() / "big";
    makeFile(big, spans.copyBytes);
    const std::string onDisk = mountIn(home) + "/" + std::string(kSimName) + "/Files/big";
    const std::string onPhone = sim.docs + "/big";
    const double cpuBefore = cpuSeconds(app.pid());
    const auto copying = Clock::now();
    if (run({"/bin/cp", big.string(), onDisk}).first != 0) {
        std::cout << "cp into " << onDisk << " failed\n";
        return 1;
    }
    const bool arrived = eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(onPhone, ec) == spans.copyBytes && !ec;
        },
        600s);
    const double seconds = secondsSince(copying);
    const double cpu = cpuSeconds(app.pid()) - cpuBefore;
    if (!arrived || run({"/usr/bin/cmp", "-s", big.string(), onPhone}).first != 0) {
        std::cout << "the copy did not reach the phone whole\n";
        return 1;
    }
    std::printf("%.0f MiB through the mount: %.1f MB/s, CPU of the app %.1f %% of one core\n",
                spans.copyBytes / 1048576.0, spans.copyBytes / 1e6 / seconds, 100 * cpu / seconds);
    std::printf("resident memory, after:   %.1f MiB\n", residentMiB(app.pid()));
    return 0;
}
