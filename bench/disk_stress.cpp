// The disk under load for a while: `vantry-cli run` against the simulated iPhone, several
// processes doing mixed file operations on its mount (tests/disk_stress.h), then the
// phone's folder against every writer's record and the run's descriptors and threads
// against what it held before. Root only (FUSE).
//
//     build/bench/disk_stress build [--seconds N] [--warmup N] [--workers K] [--seed S]
//     build/bench/disk_stress build --smoke     (2 workers, 2 s of warm-up, 5 s of load)
//
// A warm-up (10 s by default) comes first, in folders of its own, so that the run's
// descriptors and threads are compared with what it holds once loaded, not cold.
// Prints operations by kind, errors by kind, the mismatches, whether the mount is still
// there and the run's descriptors and threads before and after; exits 1 on a leak, a lost
// mount or data unlike its writer's record, 2 on a usage error, 77 without root (a test's skip).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cli_run.h"
#include "controller/Texts.h"
#include "disk_stress.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: disk_stress BUILD-DIR [--smoke] [--seconds N] [--warmup N] [--workers K] "
                 "[--seed S]\n";
    std::exit(2);
}

uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    uint64_t n = std::strtoull(text, &end, 10);
    if (errno || !end || *end || end == text) usage();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    ::setenv("VANTRY_BUILD_DIR", argv[1], 1);
    StressOptions o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            o.duration = 5s;
            o.warmup = 2s;
            o.workers = 2;
            continue;
        }
        if (i + 1 >= argc) usage();
        if (a == "--seconds")
            o.duration = Seconds(static_cast<double>(number(argv[++i])));
        else if (a == "--warmup")
            o.warmup = Seconds(static_cast<double>(number(argv[++i])));
        else if (a == "--workers")
            o.workers = static_cast<int>(number(argv[++i]));
        else if (a == "--seed")
            o.seed = number(argv[++i]);
        else
            usage();
    }
    if (o.workers < 1) usage();
    // 77: a test's skip.
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) {
        std::cerr << "disk_stress: needs root (FUSE mounts)\n";
        return 77;
    }
    ::chmod("/dev/fuse", 0666);

    SimProcess sim("disk-stress-sim");
    TempDir homes("disk-stress");
    int status = 1;
    {
        DiskRun run(sim, homes / "home");
        if (!run.waitFor(texts::open(), 120s)) {
            std::cerr << "the disk did not open\n" << run.log();
            return 1;
        }
        o.mountDir = run.mountDir();
        o.filesDir = run.filesDir();
        o.phoneDir = sim.docs;
        o.run = run.pid();
        o.runSpillDir = run.spillDir();
        if (!eventually([&] { return std::filesystem::exists(o.filesDir + "/hello.txt"); }, 30s)) {
            std::cerr << "the disk does not list the phone's files\n";
            return 1;
        }
        std::printf("disk_stress: %d workers for %.0f s on %s\n", o.workers, o.duration.count(),
                    o.filesDir.c_str());
        std::fflush(stdout);
        const auto began = Clock::now();
        StressReport report = runStress(o);
        std::printf("%s", report.text().c_str());
        std::printf("took %.1f s\n", secondsSince(began));
        status = report.ok() ? 0 : 1;
        if (run.exit(SIGTERM) != 0) {
            std::printf("vantry-cli run did not end cleanly\n");
            status = 1;
        }
    }
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
    return status;
}
