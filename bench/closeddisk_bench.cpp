// Closed disk over a folder-backed AFC against `rclone serve webdav` on the same folder, side by
// side in one run: GET and PUT throughput of one large file (curl as the client), and PROPFIND
// Depth 1 requests per second on a folder of 1,000 files (our own one-request-per-connection
// client, as the relay and Finder's WebDAV client talk to the closed disk).
//
// Run:  build/bench/closeddisk_bench [size in MiB, default 1024] [PROPFIND seconds, default 5]
// Needs curl and rclone on PATH and twice the file size free in the temporary folder.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "http/Http.h"
#include "platform/Listener.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace std::chrono_literals;

namespace {

constexpr int kFolderFiles = 1000;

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

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const double propfindSeconds = argc > 2 ? std::atof(argv[2]) : 5;
    std::string tmpl = (fs::temp_directory_path() / "closeddisk-bench-XXXXXX").string();
    const fs::path root = mkdtemp(tmpl.data());
    setenv("HOME", root.c_str(), 1);
    fs::create_directories(root / "Library/Logs");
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

    auto disk =
        ClosedDisk::create({FolderAFC::factory((root / "box").string()), "/disk", {}, true});
    auto ourPort = disk ? disk->listen() : std::nullopt;
    if (!ourPort) {
        std::cerr << "closed disk did not start\n";
        return 1;
    }
    const uint16_t rclonePort = freePort();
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

    struct Server {
        const char* name;
        uint16_t port;
    };
    const Server servers[] = {{"closed disk", *ourPort}, {"rclone serve webdav", rclonePort}};
    std::printf("\n%-22s %12s %12s %16s\n", "server", "GET MiB/s", "PUT MiB/s", "PROPFIND req/s");
    for (const auto& s : servers) {
        std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/disk";
        auto [get, getCode] = curlSpeed("'" + url + "/big.bin'", "speed_download");
        auto [put, putCode] =
            curlSpeed("-T '" + (root / "local" / "big.bin").string() + "' '" + url + "/up.bin'",
                      "speed_upload");
        double rate = 0;
        try {
            rate = propfindRate(s.port, "/disk/many/", propfindSeconds);
        } catch (const Fail& e) {
            std::cerr << s.name << ": " << e.what() << "\n";
        }
        std::printf("%-22s %12.0f %12.0f %16.0f   (GET %s, PUT %s)\n", s.name, get, put, rate,
                    getCode.c_str(), putCode.c_str());
        std::error_code ec;
        fs::remove(docs / "up.bin", ec);
    }

    kill(rclone, SIGTERM);
    waitpid(rclone, nullptr, 0);
    disk->stop();
    fs::remove_all(root);
    return 0;
}
