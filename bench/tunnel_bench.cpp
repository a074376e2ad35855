// Cost of one cable tunnel as the relay uses it: open the usbmuxd socket, Connect, one byte
// each way, close. Runs against the simulated usbmuxd and a loopback echo port, so the figure
// is our client's and the simulator's share, not a phone's.
//
//   tunnel_bench [trips]      (default 10000)
//
// With the cable's link model on, it measures instead one long download through a tunnel
// against the modelled rate, and a 1-byte request/answer on an open tunnel:
//
//   tunnel_bench --link RTT_MS,MB_PER_S [MB]      (default 100 MB)
//
// --smoke runs both, briefly (200 trips; 2 MB on a USB 2 link): that every byte still arrives.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "LinkModel.h"
#include "MuxServer.h"
#include "platform/Conn.h"
#include "platform/Listener.h"
#include "usbmux/Usbmux.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

// Two loopback servers, each on its own thread, stand behind two phone ports of the simulated
// usbmuxd, and the benches reach them through usbTunnel. Each bench makes a temporary folder and
// points HOME and USBMUXD_SOCKET_ADDRESS into it before the simulator starts. An inner scope then
// ends the servers and the simulator before the folder is removed. tripBench times whole tunnels
// one after another; linkBench sets a link model on the simulator's cable first. Both return 0 or
// 1, which main turns into the exit status.
constexpr int kDefaultTrips = 10000;
constexpr int kWarmUp = 100;
constexpr uint16_t kPhonePort = 8092;
constexpr uint16_t kSourcePort = 8093;
constexpr int kDefaultMegabytes = 100;
constexpr size_t kChunk = 1u << 20;
constexpr int kSmallTrips = 200;
constexpr int kSmokeTrips = 200;
constexpr size_t kSmokeMegabytes = 2;

// Serves one connection at a time: echoes until the other side closes. The trips are
// sequential, so one thread keeps up.
class Echo {
  public:
    Echo()
        : thread_([this] {
              // release() hands over the raw descriptor, which the Fd below owns again. A negative
              // one ends the thread, and the destructor's join relies on that.
              for (int fd; (fd = listener_.accept().release()) >= 0;) {
                  auto c = Conn::accepted(Fd(fd));
                  // Caught inside the loop, a failed connection costs only itself. An exception
                  // leaving the thread's function would end the program.
                  try {
                      while (auto b = c->get(4096, 1, 30s)) c->put(*b, 30s);
                  } catch (const Fail&) {
                  }
              }
          }) {}
    ~Echo() {
        // Cancel comes before join: the thread may be waiting in accept, and join alone would not
        // wake it.
        listener_.cancel();
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    // Declared before thread_, so it is built before the thread starts to use it.
    Listener listener_;
    std::thread thread_;
};

// Each connection sends a decimal count and a line feed; it gets that many bytes back.
class Source {
  public:
    Source()
        : thread_([this] {
              for (int fd; (fd = listener_.accept().release()) >= 0;) {
                  auto c = Conn::accepted(Fd(fd));
                  try {
                      std::string line;
                      // The count may arrive in pieces, so they are gathered until the line feed.
                      while (line.find('\n') == std::string::npos) {
                          auto b = c->get(64, 1, 30s);
                          if (!b) break;
                          line += *b;
                      }
                      // stoull stops at the line feed. With no digits it throws, which the catch
                      // of std::exception below takes as the end of this connection.
                      size_t left = std::stoull(line);
                      std::string chunk(kChunk, 'x');
                      while (left > 0) {
                          // The last piece is the remainder: 2,000,000 bytes go as 1,048,576 and
                          // then 951,424.
                          size_t n = std::min(left, chunk.size());
                          c->put(std::string_view(chunk).substr(0, n), 30s);
                          left -= n;
                      }
                      ::shutdown(c->fd(), SHUT_WR);
                      // Keeps the connection open after the last byte until the client closes, or
                      // the wait runs out.
                      c->get(1, 1, 30s);
                  } catch (const std::exception&) {
                  }
              }
          }) {}
    ~Source() {
        listener_.cancel();
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    Listener listener_;
    std::thread thread_;
};

// Takes a copy, so the caller's order stays. v must not be empty; with an even count it is the
// upper middle, index 100 of 200.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int linkBench(const sim::PathSettings& line, size_t megabytes) {
    // A string, since mkdtemp writes the folder's real name over the X's.
    std::string pattern = (std::filesystem::temp_directory_path() / "tunnel-bench-XXXXXX");
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::string socketPath = (dir / "usbmuxd").string();
    ::setenv("HOME", dir.c_str(), 1);
    // The XDG folders fall back to ones inside this HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);
    int rc = 0;
    {
        // Destroyed in reverse order: the tunnels, the simulator, then the servers, all before the
        // folder with the socket goes.
        Echo echo;
        Source source;
        sim::MuxServer sim(socketPath, "00008110-BENCH");
        sim.setPort(kPhonePort, echo.port());
        sim.setPort(kSourcePort, source.port());
        // Set before the tunnel opens, so Connect is measured on the modelled link too.
        sim.cable().set(line);
        Phone phone{sim.deviceId(), "00008110-BENCH"};

        // Decimal megabytes, as in the rate below.
        size_t want = megabytes * 1000000;
        auto t0 = Clock::now();
        auto t = usbTunnel(phone, kSourcePort);
        auto opened = Clock::now();
        t->put(std::to_string(want) + "\n", 5s);
        // Only the end of the stream, from Source's shutdown, stops the count, so too many bytes
        // would show as well as too few.
        size_t got = 0;
        while (auto b = t->getInPlace(kChunk, 1, 60s)) got += b->size();
        auto done = Clock::now();
        t->cancel();
        // Includes sending the request, so the round trip weighs on short downloads: 1 ms beside
        // about 57 ms for 2 MB at 35 MB/s.
        double secs = Seconds(done - opened).count();
        double rate = static_cast<double>(got) / secs / 1e6;
        std::printf("link %s: Connect %.2f ms; %zu MB in %.3f s = %.2f MB/s", 
                    sim::describePath(line).c_str(),
                    std::chrono::duration<double, std::milli>(opened - t0).count(), got / 1000000,
                    secs, rate);
        // A rate of zero has no ratio to print.
        if (line.megabytesPerSecond > 0)
            std::printf(" (%.3f of the rate)", rate / line.megabytesPerSecond);
        std::printf("\n");
        if (got != want) rc = 1;

        auto e = usbTunnel(phone, kPhonePort);
        std::vector<double> ms;
        for (int i = 0; i < kSmallTrips; ++i) {
            auto s0 = Clock::now();
            e->put("x", 5s);
            if (e->get(1, 1, 5s) != "x") {
                rc = 1;
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        }
        e->cancel();
        // The first exchange may already have failed, and median and min_element need a value.
        if (!ms.empty())
            std::printf("1-byte request/answer on an open tunnel: median %.3f ms, min %.3f ms, "
                        "max %.3f ms (%zu trips)\n",
                        median(ms), *std::min_element(ms.begin(), ms.end()),
                        *std::max_element(ms.begin(), ms.end()), ms.size());
        std::printf("cable bytes delivered: %llu\n",
                    static_cast<unsigned long long>(sim.cable().bytes()));
    }
    std::filesystem::remove_all(dir);
    return rc;
}

int tripBench(int trips) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tunnel-bench-XXXXXX");
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::string socketPath = (dir / "usbmuxd").string();
    ::setenv("HOME", dir.c_str(), 1);  // the unplugged switch is looked for under $HOME
    // The XDG folders fall back to ones inside this HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(name);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).c_str(), 1);

    std::vector<double> micros;
    Clock::duration total{};
    int failures = 0;
    {
        Echo echo;
        sim::MuxServer sim(socketPath, "00008110-BENCH");
        sim.setPort(kPhonePort, echo.port());
        Phone phone{sim.deviceId(), "00008110-BENCH"};
        auto trip = [&] {
            auto t = usbTunnel(phone, kPhonePort);
            t->put("x", 5s);
            auto back = t->get(1, 1, 5s);
            t->cancel();
            // An empty result also differs from "x", so a tunnel closed early counts as a lost
            // echo.
            if (back != "x") throw Fail("echo lost");
        };
        // Outside the timing and the try: a failure here leaves tripBench instead of being
        // counted.
        for (int i = 0; i < kWarmUp; ++i) trip();

        // Keeps reallocation out of the timed loop.
        micros.reserve(trips);
        auto start = Clock::now();
        for (int i = 0; i < trips; ++i) {
            auto t0 = Clock::now();
            try {
                trip();
            } catch (const Fail& e) {
                if (++failures == 1) std::fprintf(stderr, "trip %d: %s\n", i, e.what());
                // A failed trip adds to the total time but not to the per-trip figures.
                continue;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        // Taken inside the scope, so stopping the servers is not counted.
        total = Clock::now() - start;
    }
    std::filesystem::remove_all(dir);
    // With every trip failed there is nothing to index below.
    if (micros.empty()) return 1;

    std::sort(micros.begin(), micros.end());
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size();
    auto at = [&](double q) {
        // Of 10000 sorted values, 0.5 picks index 5000 and 0.99 index 9900. The min keeps q = 1
        // inside the array.
        return micros[std::min(micros.size() - 1, size_t(q * micros.size()))];
    };
    std::printf("tunnel round trips: %d (failed %d)\n", trips, failures);
    std::printf("total %.3f s\n", Seconds(total).count());
    std::printf("per trip: mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", mean, at(0.5),
                at(0.99), micros.back());
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--smoke") {
        // Both results are taken before they are combined, so a failed first bench does not skip
        // the second.
        const int trips = tripBench(kSmokeTrips);
        const int link = linkBench(sim::PathSettings{1, 35}, kSmokeMegabytes);
        return trips || link ? 1 : 0;
    }
    if (first == "--link") {
        auto parsed = sim::parsePathPair(argc > 2 ? argv[2] : "");
        if (auto* why = std::get_if<std::string>(&parsed)) {
            std::fprintf(stderr, "tunnel_bench --link: %s\n", why->c_str());
            // 2 marks a bad argument, apart from 1 for a failed bench.
            return 2;
        }
        // atoi gives 0 for text that is no number, which max raises to 1 MB.
        int mb = argc > 3 ? std::max(1, std::atoi(argv[3])) : kDefaultMegabytes;
        return linkBench(std::get<sim::PathSettings>(parsed), static_cast<size_t>(mb));
    }
    return tripBench(argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultTrips);
}
