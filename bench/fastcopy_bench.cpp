// Fast copy against the other ways of putting files on the phone, in one run on the
// simulated iPhone (in this process, over its usbmuxd socket):
//
// 1. One large file: fast copy, against a plain chunked PUT of the same file with curl
//    straight to the simulated app's WebDAV port through a cable forwarder (a loopback
//    listener whose every connection is a usbmuxd tunnel to the phone).
// 2. 1,000 files of 10 KiB: fast copy, against `rclone copy` to the relay's URL and against
//    `cp -r` into the disk mounted as the controller mounts it (until all files are whole on
//    the phone).
//
// Run as root (FUSE):  build/bench/fastcopy_bench [MiB, default 1024] [files, default 1000]
//                          [fast: fast copy only, without curl, rclone and cp]
//                      build/bench/fastcopy_bench --smoke   (4 MiB and 20 files, every row)
// Exits 1 when a copy fails or the phone does not hold every file it should.
// Needs curl, rclone and fusermount3 on PATH (not with "fast"). With a link model on the
// simulated cable, USB 2 for instance: VANTRY_BENCH_LINK="cable 1 35" (the admin command's
// arguments after "link").

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <variant>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Admin.h"
#include "Phone.h"
#include "base/Startup.h"
#include "bench_support.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Mount.h"
#include "disk/Disk.h"
#include "fastcopy/FastCopy.h"
#include "platform/Listener.h"
#include "relay/Relay.h"
#include "route/Route.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSerial = "00008110-000BE4C40000FA57";
constexpr const char* kPassword = "bench-FastCopy-5";

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string rate(int64_t bytes, double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f MB/s (%.2f s)", bytes / 1e6 / seconds, seconds);
    return buf;
}

// Copies bytes one way until either side ends, then cancels both.
void pump(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
    try {
        while (auto piece = from->get(1 << 20, 1, 600s)) to->put(*piece, 600s);
    } catch (const Fail&) {
    }
    from->cancel();
    to->cancel();
}

// A loopback port whose every connection is a cable tunnel to the phone's WebDAV port.
class Forwarder {
  public:
    explicit Forwarder(Phone phone) : phone_(std::move(phone)) {
        thread_ = std::thread([this] {
            for (;;) {
                Fd fd = listener_->accept();
                if (!fd || stopping_) return;
                auto client = Conn::accepted(std::move(fd));
                auto phoneSide = usbTunnel(phone_, 8092);
                std::thread(pump, client, phoneSide).detach();
                std::thread(pump, phoneSide, client).detach();
            }
        });
    }
    ~Forwarder() {
        stopping_ = true;
        listener_->cancel();
        thread_.join();
    }
    uint16_t port() const { return listener_->port(); }

  private:
    Phone phone_;
    std::unique_ptr<Listener> listener_ = Listener::tcp();
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

void makeFile(const fs::path& path, int64_t bytes, int seed) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(j * 7 + seed);
    for (int64_t left = bytes; left > 0;) {
        auto n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= static_cast<int64_t>(n);
        block[0] = static_cast<char>(block[0] + 1);
    }
}

// Copies whose files the phone does not hold whole; the run fails with any.
int failures = 0;

int64_t filesIn(const fs::path& dir, int64_t size) {
    int64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Hidden upload files come and go while we look.
        std::error_code gone;
        if (it->is_regular_file(gone) && static_cast<int64_t>(it->file_size(gone)) == size &&
            !gone && !it->path().filename().string().starts_with("."))
            ++n;
    }
    return n;
}

// Counts a failure unless dir holds count files of size bytes.
void expectFiles(const std::string& what, const fs::path& dir, int64_t size, int64_t count) {
    const int64_t held = filesIn(dir, size);
    if (held == count) return;
    std::cerr << "fastcopy_bench: " << what << ": the phone holds " << held << " of " << count
              << " files\n";
    ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const int64_t mib = smoke ? 4 : argc > 1 ? std::atoll(argv[1]) : 1024;
    const int files = smoke ? 20 : argc > 2 ? std::atoi(argv[2]) : 1000;
    const int64_t small = 10 * 1024;
    const bool fastOnly = !smoke && argc > 3 && std::string(argv[3]) == "fast";
    auto home = benchHome("fastcopy-bench");
    if (!home) return 77;  // a test's skip
    const fs::path tmp = *home;
    startUp();
    const fs::path docs = tmp / "phone" / "Documents";

    sim::PhoneOptions o;
    o.usbmuxd = (tmp / "usbmuxd").string();
    o.folder = (tmp / "phone").string();
    o.serial = kSerial;
    o.password = kPassword;
    auto phone = std::make_unique<sim::Phone>(o);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    auto p = usbPhone();
    if (!p) return 1;
    if (const char* link = std::getenv("VANTRY_BENCH_LINK")) {
        auto command = sim::parseCommand(std::string("link ") + link);
        std::string answer = std::holds_alternative<sim::Command>(command)
                                 ? phone->run(std::get<sim::Command>(command))
                                 : "error: " + std::get<std::string>(command);
        if (answer != "ok") {
            std::cerr << "fastcopy_bench: link " << link << ": " << answer << "\n";
            return 2;
        }
        std::cout << "link " << link << "\n";
    }

    const std::string base = cablePath(kPassword);
    auto route = Route::make();
    route->setPhone(*p);
    route->setBase(base);
    if (auto hello = door(*p, "HELLO bench", 5s)) route->learn(parseGreeting(*hello));
    door(*p, "START " + base, 5s);

    // 1. One large file.
    makeFile(tmp / "big.bin", mib << 20, 1);
    const int64_t bigBytes = mib << 20;
    if (fastOnly) {
        FastCopy copier(route);
        auto t = Clock::now();
        copier.run({tmp / "big.bin"}, {}, std::nullopt);
        std::cout << mib << " MiB file:\n  fast copy:                  "
                  << rate(bigBytes, secondsSince(t)) << "\n";
        expectFiles("fast copy of one file", docs, bigBytes, 1);
        fs::remove(docs / "big.bin");
        fs::remove(tmp / "big.bin");
    } else {
        Forwarder forwarder(*p);
        std::string url =
            "http://127.0.0.1:" + std::to_string(forwarder.port()) + base + "/curl.bin";
        auto t = Clock::now();
        std::string command = "curl -sS -o /dev/null -f -T '" + (tmp / "big.bin").string() +
                              "' -H 'Transfer-Encoding: chunked' '" + url + "'";
        if (std::system(command.c_str()) != 0) return 1;
        double curl = secondsSince(t);

        FastCopy copier(route);
        t = Clock::now();
        copier.run({tmp / "big.bin"}, {}, std::nullopt);
        double fast = secondsSince(t);
        std::cout << mib << " MiB file:\n"
                  << "  curl chunked PUT, straight: " << rate(bigBytes, curl) << "\n"
                  << "  fast copy:                  " << rate(bigBytes, fast) << "  ("
                  << (curl / fast) << " of curl)\n";
        expectFiles("curl and fast copy of one file", docs, bigBytes, 2);
        fs::remove(docs / "curl.bin");
        fs::remove(docs / "big.bin");
        fs::remove(tmp / "big.bin");
    }

    // 2. Many small files.
    const fs::path tree = tmp / "small";
    fs::create_directories(tree);
    for (int i = 0; i < files; ++i) makeFile(tree / ("f" + std::to_string(i) + ".bin"), small, i);
    const int64_t smallBytes = small * files;
    std::cout << files << " files of 10 KiB:\n";
    {
        FastCopy copier(route);
        auto t = Clock::now();
        copier.run({tree}, {}, std::nullopt);
        double fast = secondsSince(t);
        std::cout << "  fast copy:                  " << rate(smallBytes, fast) << ", "
                  << files / fast << " files/s\n";
        expectFiles("fast copy of a folder", docs / "small", small, files);
        fs::remove_all(docs / "small");
    }
    // The same files chosen one by one, as a drop of many files: a name check each.
    {
        std::vector<fs::path> chosen;
        for (const auto& entry : fs::directory_iterator(tree)) chosen.push_back(entry.path());
        FastCopy copier(route);
        auto t = Clock::now();
        copier.run(chosen, {}, std::nullopt);
        double fast = secondsSince(t);
        std::cout << "  fast copy, chosen one by one: " << rate(smallBytes, fast) << ", "
                  << files / fast << " files/s\n";
        expectFiles("fast copy of files chosen one by one", docs, small, files);
        for (const auto& entry : fs::directory_iterator(docs))
            if (entry.path().filename().string().starts_with("f")) fs::remove(entry.path());
    }
    if (fastOnly) {
        phone.reset();
        std::error_code ec;
        fs::remove_all(tmp, ec);
        return failures ? 1 : 0;
    }
    auto relay = Relay::start(route);
    const std::string url = "http://127.0.0.1:" + std::to_string(relay->port()) + base + "/";
    {
        fs::create_directories(docs / "rclone");
        auto t = Clock::now();
        std::string command = "rclone copy --config /dev/null '" + tree.string() +
                              "' :webdav:rclone --webdav-url '" + url + "'";
        if (std::system(command.c_str()) != 0) return 1;
        double seconds = secondsSince(t);
        std::cout << "  rclone copy to the relay:   " << rate(smallBytes, seconds) << ", "
                  << files / seconds << " files/s\n";
        expectFiles("rclone copy", docs / "rclone", small, files);
        fs::remove_all(docs / "rclone");
    }
    {
        const fs::path mounted = tmp / "mounted disk";
        fs::create_directories(mounted);
        auto disk = disk::Disk::mount(mounted.string());
        disk::DiskOptions o;
        o.serial = kSerial;
        o.port = relay->port();
        o.base = base;
        o.copies = (tmp / "copies").string();
        const fs::path folder = disk->attach(std::move(o));
        if (!readable(folder.string(), 10s)) return 1;
        auto t = Clock::now();
        std::string command = "cp -r '" + tree.string() + "' '" + (folder / "cp").string() + "'";
        if (std::system(command.c_str()) != 0) return 1;
        while (filesIn(docs / "cp", small) < files && secondsSince(t) < 900)
            std::this_thread::sleep_for(50ms);
        double seconds = secondsSince(t);
        std::cout << "  cp -r into the mounted disk: " << rate(smallBytes, seconds) << ", "
                  << files / seconds << " files/s\n";
        expectFiles("cp -r into the disk", docs / "cp", small, files);
        disk.reset();
    }
    relay->stop();
    phone.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return failures ? 1 : 0;
}
