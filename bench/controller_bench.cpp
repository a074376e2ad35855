// The controller against the simulated iPhone (in this process, on its usbmuxd socket), with
// its disk mounted as the program mounts it:
//
// 1. Plug to the open disk's status with a saved password, median of N plugs, and where
//    the time goes: the wait until the resting controller looks again, the exchanges before
//    opening (HELLO, START, HELLO), and the relay plus mount plus first listing. The pieces
//    are also timed one by one outside the controller.
// 2. A large file copied into the mounted disk with cp, and another copied out of it, through
//    the controller's mount. A write counts as done when the file is whole in the phone's
//    folder, not when cp returns; the file read was put on the phone directly, so no cache
//    of the mount holds it.
//
// Run as root (FUSE):  build/bench/controller_bench [plugs, default 10] [MiB, default 1024]
//                      build/bench/controller_bench --smoke   (1 plug, 4 MiB, one round)
// Needs fusermount3 on PATH and twice the file size free in the temporary folder. Exits 1 when
// the disk does not open or a copy fails or differs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Phone.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "bench_support.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Texts.h"
#include "disk/Disk.h"
#include "relay/Relay.h"
#include "route/Route.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSerial = "00008110-000BE4C40000C7B1";
constexpr const char* kPassword = "bench-Controller-3";
constexpr int kRounds = 3;

// A copy that failed or came out different; the run fails with any.
int failures = 0;
// Whether reads drop the page cache first (not in a smoke run, which shares the machine).
bool dropCaches = true;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string fmt(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    return buf;
}

// Status changes with the time each arrived.
class Statuses {
  public:
    void add(const std::string& status) {
        std::lock_guard hold(lock_);
        seen_.emplace_back(status, Clock::now());
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard hold(lock_);
        seen_.clear();
    }
    // When status was first seen since clear(), waiting up to limit.
    std::optional<Clock::time_point> when(const std::string& status, Seconds limit) {
        std::unique_lock hold(lock_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(hold, limit, [&] {
            for (const auto& [s, t] : seen_)
                if (s == status) at = t;
            return at.has_value();
        });
        return at;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Clock::time_point>> seen_;
};

void makeFile(const fs::path& path, size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < mib; ++i) {
        for (size_t j = 0; j < block.size(); j += 8) block[j] = static_cast<char>(i * 31 + j);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

bool sameFiles(const fs::path& a, const fs::path& b) {
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// Seconds to copy source into the mount until the phone holds it whole.
double writeThrough(const fs::path& mounted, const fs::path& phoneDocs, const fs::path& source,
                    const std::string& name) {
    const auto size = fs::file_size(source);
    auto t0 = Clock::now();
    if (std::system(("cp '" + source.string() + "' '" + (mounted / name).string() + "'").c_str()))
        return -1;
    for (;;) {
        std::error_code ec;
        if (fs::file_size(phoneDocs / name, ec) == size && !ec) break;
        std::this_thread::sleep_for(20ms);
        if (secondsSince(t0) > 600) return -1;
    }
    double seconds = secondsSince(t0);
    if (!sameFiles(source, phoneDocs / name)) {
        std::cerr << "controller_bench: " << name << " differs\n";
        ++failures;
    }
    fs::remove(phoneDocs / name);
    return seconds;
}

// Seconds to read a file the phone has (and this mount never wrote, so no cache holds it).
double readThrough(const fs::path& mounted, const fs::path& source, const std::string& name) {
    if (dropCaches) std::system("sync; echo 3 > /proc/sys/vm/drop_caches");
    auto back = source.parent_path() / (name + ".back");
    auto t0 = Clock::now();
    if (std::system(("cp '" + (mounted / name).string() + "' '" + back.string() + "'").c_str()))
        return -1;
    double seconds = secondsSince(t0);
    if (!sameFiles(source, back)) {
        std::cerr << "controller_bench: " << name << " read back differs\n";
        ++failures;
    }
    fs::remove(back);
    return seconds;
}

// Median write and read seconds over rounds, each with files of their own; the files read
// ("read-<tag>-<round>.bin") are on the phone before the mount is made.
std::pair<double, double> copyThrough(const fs::path& mounted, const fs::path& phoneDocs,
                                      const fs::path& source, int rounds, const std::string& tag) {
    std::vector<double> writes, reads;
    for (int i = 0; i < rounds; ++i) {
        const std::string name = tag + "-" + std::to_string(i) + ".bin";
        writes.push_back(writeThrough(mounted, phoneDocs, source, name));
        reads.push_back(readThrough(mounted, source, "read-" + name));
        fs::remove(phoneDocs / ("read-" + name));
    }
    return {median(writes), median(reads)};
}

std::string rate(size_t mib, double seconds) {
    if (seconds <= 0) {
        ++failures;
        return "failed";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MB/s", mib * 1.048576 / seconds);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int plugs = smoke ? 1 : argc > 1 ? std::atoi(argv[1]) : 10;
    size_t mib = smoke ? 4 : argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    const int rounds = smoke ? 1 : kRounds;
    dropCaches = !smoke;
    auto home = benchHome("controller-bench");
    if (!home) return 77;  // a test's skip
    const fs::path tmp = *home;
    startUp();
    for (int i = 0; i < 20; ++i)
        std::ofstream(tmp / "phone" / "Documents" / ("f" + std::to_string(i)));

    sim::PhoneOptions o;
    o.usbmuxd = (tmp / "usbmuxd").string();
    o.folder = (tmp / "phone").string();
    o.serial = kSerial;
    o.password = kPassword;
    auto phone = std::make_unique<sim::Phone>(o);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    Saved::set(kSerial, kPassword);
    // Without Wi-Fi an unplugged phone's disk closes at once instead of carrying on.
    phone->run(sim::Command{sim::Command::Verb::wifi, false});
    // Whatever happens, nothing stays mounted under the bench's folder.
    struct Unmounter {
        fs::path root;
        ~Unmounter() {
            for (const char* sub : {"pieces mount"})
                if (isMounted((root / sub).string())) unmount((root / sub).string(), true);
            if (isMounted(chosenMountFolder())) unmount(chosenMountFolder(), true);
        }
    } unmounter{tmp};

    const fs::path docs = tmp / "phone" / "Documents";
    const std::string ready(texts::open()), plugIn(texts::kPlugIn), opening(texts::opening());

    // 1. Plug to ready.
    std::vector<double> total, toOpening, toReady;
    {
        Statuses statuses;
        auto helper = std::make_unique<Helper>();
        helper->setOnStatus([&](const Helper::Snapshot& s) { statuses.add(s.status); });
        helper->run();
        if (!statuses.when(ready, 60s)) {
            std::cerr << "controller_bench: the disk did not open (see " << logPath() << ")\n";
            return 1;
        }
        for (int i = 0; i < plugs; ++i) {
            statuses.clear();
            phone->run(sim::Command{sim::Command::Verb::plugged, false});
            if (!statuses.when(plugIn, 60s)) return 1;
            while (helper->snapshot().mountPath) std::this_thread::sleep_for(50ms);
            // Unplugged at a random point of the controller's rest, as a person would.
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 173 * i % 1700));
            statuses.clear();
            auto t0 = Clock::now();
            phone->run(sim::Command{sim::Command::Verb::plugged, true});
            auto atOpening = statuses.when(opening, 60s);
            auto atReady = statuses.when(ready, 60s);
            if (!atOpening || !atReady) return 1;
            total.push_back(std::chrono::duration<double>(*atReady - t0).count());
            toOpening.push_back(std::chrono::duration<double>(*atOpening - t0).count());
            toReady.push_back(std::chrono::duration<double>(*atReady - *atOpening).count());
        }
        std::cout << "plug to \"" << ready << "\", " << plugs << " plugs, saved password:\n"
                  << "  median " << fmt(median(total)) << " (min "
                  << fmt(*std::min_element(total.begin(), total.end())) << ", max "
                  << fmt(*std::max_element(total.begin(), total.end())) << ")\n"
                  << "  plug to \"" << opening << "\" (rest, HELLO, START, HELLO): median "
                  << fmt(median(toOpening)) << "\n"
                  << "  \"" << opening
                  << "\" to ready (relay, the phone's folder, first listing): median "
                  << fmt(median(toReady)) << "\n";
        helper->quit(10s);
    }

    // The pieces one by one, on the phone that is still plugged in.
    {
        auto p = usbPhone();
        if (!p) return 1;
        std::vector<double> hello, start, relayStart, attachTime, listing;
        auto route = Route::make();
        route->setPhone(*p);
        route->setBase(cablePath(kPassword));
        const fs::path dir = tmp / "pieces mount";
        fs::create_directories(dir);
        auto t = Clock::now();
        std::unique_ptr<disk::Disk> disk;
        try {
            disk = disk::Disk::mount(dir.string());
        } catch (const Fail& e) {
            std::cerr << "mount: " << e.description() << "\n";
            return 1;
        }
        const double mountTime = secondsSince(t);
        for (int i = 0; i < plugs; ++i) {
            t = Clock::now();
            auto answer = door(*p, "HELLO " + macName(), 5s);
            hello.push_back(secondsSince(t));
            if (answer) route->learn(parseGreeting(*answer));
            t = Clock::now();
            door(*p, "START " + cablePath(kPassword), 5s);
            start.push_back(secondsSince(t));
            t = Clock::now();
            auto relay = Relay::start(route);
            relayStart.push_back(secondsSince(t));
            t = Clock::now();
            disk::DiskOptions o;
            o.serial = kSerial;
            o.port = relay->port();
            o.base = cablePath(kPassword);
            o.copies = (tmp / "pieces copies").string();
            const std::string files = disk->attach(std::move(o));
            attachTime.push_back(secondsSince(t));
            t = Clock::now();
            readable(files, 10s);
            listing.push_back(secondsSince(t));
            disk->detach(kSerial);
            relay->stop();
        }
        disk.reset();
        std::cout << "  one by one: HELLO " << fmt(median(hello)) << ", START "
                  << fmt(median(start)) << ", relay start " << fmt(median(relayStart))
                  << ", mount (once) " << fmt(mountTime) << ", the phone's folder "
                  << fmt(median(attachTime)) << ", first listing " << fmt(median(listing))
                  << "\n";
    }

    // 2. A large file through the controller's mount.
    makeFile(tmp / "big", mib);
    for (int i = 0; i < rounds; ++i)
        fs::copy_file(tmp / "big", docs / ("read-controller-" + std::to_string(i) + ".bin"));
    std::cout << mib << " MiB with cp, median of " << rounds
              << " (write: until whole on the phone; read: a file the mount never wrote):\n";
    {
        Statuses statuses;
        auto helper = std::make_unique<Helper>();
        helper->setOnStatus([&](const Helper::Snapshot& s) { statuses.add(s.status); });
        helper->run();
        if (!statuses.when(ready, 60s)) return 1;
        // The phone's app folder on the disk.
        const fs::path files = helper->snapshot().mountPath.value_or("");
        auto [w, r] = copyThrough(files, docs, tmp / "big", rounds, "controller");
        std::cout << "  controller's mount:  write " << rate(mib, w) << " (" << fmt(w) << "), read "
                  << rate(mib, r) << " (" << fmt(r) << ")\n";
        helper->quit(10s);
    }
    phone.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (failures) std::cout << failures << " copies failed or differ\n";
    return failures ? 1 : 0;
}
