// Cost of one cable tunnel as the relay uses it: open the usbmuxd socket, Connect, one byte
// each way, close. Runs against the simulated usbmuxd and a loopback echo port, so the figure
// is our client's and the simulator's share, not a phone's.
//
//   tunnel_bench [trips]      (default 10000)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "MuxServer.h"
#include "platform/Conn.h"
#include "platform/Listener.h"
#include "usbmux/Usbmux.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultTrips = 10000;
constexpr int kWarmUp = 100;
constexpr uint16_t kPhonePort = 8092;

// Serves one connection at a time: echoes until the other side closes. The trips are
// sequential, so one thread keeps up.
class Echo {
  public:
    Echo()
        : thread_([this] {
              for (int fd; (fd = listener_.accept().release()) >= 0;) {
                  auto c = Conn::accepted(Fd(fd));
                  try {
                      while (auto b = c->get(4096, 1, 30s)) c->put(*b, 30s);
                  } catch (const Fail&) {
                  }
              }
          }) {}
    ~Echo() {
        listener_.cancel();
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    Listener listener_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultTrips;
    std::string pattern = (std::filesystem::temp_directory_path() / "tunnel-bench-XXXXXX");
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::string socketPath = (dir / "usbmuxd").string();
    ::setenv("HOME", dir.c_str(), 1);  // the unplugged switch is looked for under $HOME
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
            if (back != "x") throw Fail("echo lost");
        };
        for (int i = 0; i < kWarmUp; ++i) trip();

        micros.reserve(trips);
        auto start = Clock::now();
        for (int i = 0; i < trips; ++i) {
            auto t0 = Clock::now();
            try {
                trip();
            } catch (const Fail& e) {
                if (++failures == 1) std::fprintf(stderr, "trip %d: %s\n", i, e.what());
                continue;
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        total = Clock::now() - start;
    }
    std::filesystem::remove_all(dir);
    if (micros.empty()) return 1;

    std::sort(micros.begin(), micros.end());
    double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size();
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, size_t(q * micros.size()))];
    };
    std::printf("tunnel round trips: %d (failed %d)\n", trips, failures);
    std::printf("total %.3f s\n", Seconds(total).count());
    std::printf("per trip: mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", mean, at(0.5),
                at(0.99), micros.back());
    return failures ? 1 : 0;
}
