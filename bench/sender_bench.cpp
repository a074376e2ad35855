// Throughput of the windowed Sender against a plain blocking write loop, over a loopback TCP
// connection with 1 MiB blocks and a reader thread draining the other end.
//
//   sender_bench [MiB total, default 2048] [rounds, default 3] [plain|sender, default both]
//   sender_bench --smoke        (16 MiB, one round: that both loops still deliver every byte)

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "http/Http.h"
#include "platform/Listener.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBlock = 1 << 20;

// Sends total bytes through write(conn, block) and returns MiB/s measured at the reader,
// from the first send to the last byte received.
double run(size_t total, const std::function<void(std::shared_ptr<Conn>, size_t)>& write) {
    Listener listener;
    size_t received = 0;
    Clock::time_point end;
    std::thread reader([&] {
        int fd = listener.accept().release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::vector<char> buf(kBlock);
        while (received < total) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0)
                received += static_cast<size_t>(n);
            else if (n == 0 || errno != EINTR)
                break;
        }
        end = Clock::now();
        ::close(fd);
    });
    auto c = Conn::tcp("127.0.0.1", listener.port());
    c->open(5s);
    auto start = Clock::now();
    write(c, total / kBlock);
    reader.join();
    if (received != total) {
        std::fprintf(stderr, "received %zu of %zu bytes\n", received, total);
        std::exit(1);
    }
    return static_cast<double>(total) / (1 << 20) / Seconds(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    size_t mib = smoke ? 16 : argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    int rounds = smoke ? 1 : argc > 2 ? std::atoi(argv[2]) : 3;
    std::string only = !smoke && argc > 3 ? argv[3] : "";
    const size_t total = mib * kBlock;
    const std::string source(kBlock, 'v');

    // Both loops make a fresh block per step, as an upload reading its spool does.
    auto plain = [&](std::shared_ptr<Conn> c, size_t blocks) {
        for (size_t i = 0; i < blocks; ++i) {
            std::string block = source;
            c->put(block, kSendLimit);
        }
    };
    auto windowed = [&](std::shared_ptr<Conn> c, size_t blocks) {
        Sender s(c);
        for (size_t i = 0; i < blocks; ++i) s.send(source);
        s.flush();
    };

    std::printf("%zu MiB in 1 MiB blocks over loopback TCP, %d rounds\n", mib, rounds);
    for (int r = 0; r < rounds; ++r) {
        double p = only == "sender" ? 0 : run(total, plain);
        double w = only == "plain" ? 0 : run(total, windowed);
        std::printf("round %d: plain put loop %8.0f MiB/s   Sender %8.0f MiB/s\n", r + 1, p, w);
    }
    return 0;
}
