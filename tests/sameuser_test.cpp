// The same-user check: made-up kernel socket tables, and (as root) a real client run as a
// second user.

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Listener.h"
#include "platform/SameUser.h"
#include "support.h"

// Tests two questions about a TCP client: connectionIsOurs wants a socket row with the client as
// its local end and the server as its remote end, while ownProcessHasSocket goes by the local port
// alone. The table tests write tcp and tcp6 files to a temporary directory and pass that directory
// and a uid. The live tests open loopback connections and take both endpoints from the accepted
// side, so its peer is the client and its local address the server. The last one runs curl under a
// second account, with a watchdog thread so that a failed client cannot leave the accept waiting.
extern char** environ;

using namespace vantry;
using namespace std::chrono_literals;

namespace {

// Tables::write puts this line on top of each table, so a table without rows still differs from a
// missing file.
const char* kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row as the kernel writes it; addresses as a little-endian kernel prints them.
std::string row(const std::string& local, const std::string& remote, const std::string& state,
                int uid) {
    // Split at blanks, the uid is the eighth field, after the slot, both addresses, the state, the
    // queues, the timer and the retransmit count. It is decimal, while addresses, ports and states
    // are hexadecimal.
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// 127.0.0.1:50000 talking to 127.0.0.1:8080, in both table forms.
const std::string kClient4 = "0100007F:C350", kServer4 = "0100007F:1F90";
const std::string kClientMapped = "0000000000000000FFFF00000100007F:C350";
const std::string kServerMapped = "0000000000000000FFFF00000100007F:1F90";
const std::string kClient6 = "00000000000000000000000001000000:C350";  // [::1]:50000
const std::string kServer6 = "00000000000000000000000001000000:1F90";
// The remote end of a listening socket, which has no peer.
const std::string kAny4 = "00000000:0000";

// A stand-alone directory laid out like /proc/net, removed with the object. temp must stay
// declared before dir, which is initialised from it.
struct Tables {
    vantry::testing::TempDir temp{"sameuser"};
    std::string dir = temp.str();
    void write(const char* table, const std::string& rows) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a check reads it.
        std::ofstream(temp / table) << kTitles << rows;
    }
};

}  // namespace

// Runs both checks on each made-up table pair. The two expected values part where the client's
// port is held but the connection is a different one.
TEST(SameUser, TableCases) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the made-up rows are in a little-endian kernel's byte order";
    // A fixed uid handed to the checks, so the results don't depend on the account that runs the
    // tests.
    const uint32_t me = 1000;
    const Endpoint v4client{"127.0.0.1", 50000}, v4server{"127.0.0.1", 8080};
    const Endpoint v6client{"::1", 50000}, v6server{"::1", 8080};
    struct Case {
        const char* name;
        std::string tcp, tcp6;
        Endpoint client, server;
        bool ours;      // connectionIsOurs(client, server)
        bool portOnly;  // ownProcessHasSocket(client.port)
    };
    // The refused time-wait and half-open rows carry the right uid and addresses, so the state
    // alone decides. With remote port 1F91 (8081) the connection differs, yet local port 50000 is
    // still held, hence false and true. In "server end only" the local port is 8080, so asking for
    // 50000 finds nothing. The malformed case puts two broken lines first: the good row after them
    // must still be reached.
    const Case cases[] = {
        {"v4 connection", row(kClient4, kServer4, "01", me), "", v4client, v4server, true, true},
        {"another uid", row(kClient4, kServer4, "01", 1001), "", v4client, v4server, false, false},
        {"time-wait row", row(kClient4, kServer4, "06", me), "", v4client, v4server, false, false},
        {"half-open request row", row(kClient4, kServer4, "03", me), "", v4client, v4server, false,
         false},
        // A half-closed socket is still held by its program.
        {"fin-wait-1 row", row(kClient4, kServer4, "04", me), "", v4client, v4server, true, true},
        {"fin-wait-2 row", row(kClient4, kServer4, "05", me), "", v4client, v4server, true, true},
        {"close-wait row", row(kClient4, kServer4, "08", me), "", v4client, v4server, true, true},
        {"last-ack row", row(kClient4, kServer4, "09", me), "", v4client, v4server, true, true},
        {"closing row", row(kClient4, kServer4, "0B", me), "", v4client, v4server, true, true},
        {"other remote port", row(kClient4, "0100007F:1F91", "01", me), "", v4client, v4server,
         false, true},
        {"other remote address", row(kClient4, "0200007F:1F90", "01", me), "", v4client, v4server,
         false, true},
        {"other local address", row("0200007F:C350", kServer4, "01", me), "", v4client, v4server,
         false, true},
        // Our own accepted end of the other user's connection is not the client.
        {"server end only", row(kServer4, kClient4, "01", me), "", v4client, v4server, false,
         false},
        {"listening on the port", row("0100007F:C350", kAny4, "0A", me), "", v4client, v4server,
         false, true},
        {"mapped v6 client", "", row(kClientMapped, kServerMapped, "01", me), v4client, v4server,
         true, true},
        {"v6 connection", "", row(kClient6, kServer6, "01", me), v6client, v6server, true, true},
        {"v6 row, v4 endpoints", "", row(kClient6, kServer6, "01", me), v4client, v4server, false,
         true},
        {"malformed rows skipped",
         "garbage\n   1: 0100007F 0100007F:1F90 01\n" + row(kClient4, kServer4, "01", me), "",
         v4client, v4server, true, true},
        {"empty tables", "", "", v4client, v4server, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no rows carry over from the case before.
        Tables t;
        t.write("tcp", c.tcp);
        t.write("tcp6", c.tcp6);
        EXPECT_EQ(connectionIsOurs(c.client, c.server, t.dir, me), c.ours);
        EXPECT_EQ(ownProcessHasSocket(c.client.port, t.dir, me), c.portOnly);
    }
}

// A table that can't be read must give a plain false, whether the files or the whole directory are
// missing.
TEST(SameUser, UnreadableTablesMeanNotOurs) {
    Tables t;  // no tcp, no tcp6
    EXPECT_FALSE(connectionIsOurs({"127.0.0.1", 50000}, {"127.0.0.1", 8080}, t.dir, 1000));
    EXPECT_FALSE(ownProcessHasSocket(50000, t.dir, 1000));
    EXPECT_FALSE(ownProcessHasSocket(50000, "/nonexistent/net", 1000));
}

// Our client that has already sent its whole request and half-closed (or heard the server's
// end) is still ours, by the kernel's answer and by the tables.
TEST(SameUser, HalfClosedConnectionIsStillOurs) {
    struct Case {
        const char* name;
        bool clientEnds, serverEnds;
    };
    // Ending the client's side leaves its socket in fin-wait-2, and ending the server's side
    // leaves it in close-wait: the live forms of states 05 and 08 above.
    const Case cases[] = {
        {"client sent its end", true, false},
        {"server sent its end", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto client = Conn::tcp("127.0.0.1", listener.port());
        // One thread can do both ends, because the kernel completes the handshake from the listen
        // queue before accept is called.
        client->open(5s);
        auto server = Conn::accepted(listener.accept());
        auto peer = server->peerEndpoint(), local = server->localEndpoint();
        ASSERT_TRUE(peer && local);
        client->put("GET / HTTP/1.1\r\n\r\n", 5s);
        // Each end's state has moved once the other has read the end of stream.
        if (c.clientEnds) {
            ::shutdown(client->fd(), SHUT_WR);
            // The request's bytes come out first and the end of stream after them, so the loop
            // runs until get reports nothing more.
            while (server->get(4096, 1, 10s)) {
            }
        }
        if (c.serverEnds) {
            ::shutdown(server->fd(), SHUT_WR);
            // The server has written nothing, so the first thing the client can meet is the end of
            // stream.
            EXPECT_FALSE(client->get(4096, 1, 10s));
        }
        EXPECT_TRUE(connectionIsOurs(*peer, *local));
        // Both ends belong to this process, so the tables hold two mirrored rows. The one with the
        // client as its local end is the match.
        EXPECT_TRUE(connectionIsOurs(*peer, *local, "/proc/net", ::getuid()));
        EXPECT_TRUE(ownProcessHasSocket(peer->port));
    }
}

namespace {

const char* kOtherUser = "vantrytest";

// A child process started with argv; reaped by wait().
struct Child {
    // -1 means there is nothing to reap: the start failed or wait() has already run.
    pid_t pid = -1;
    // args is taken by value so that the strings are writable and outlive the spawn call, which
    // reads the raw pointers collected here.
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    // Blocks until the child exits and returns the raw waitpid status. A second call returns -1 at
    // once, so the destructor may follow an explicit wait().
    int wait() {
        int status = -1;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~Child() { wait(); }
};

}  // namespace

TEST(SameUserE2e, AnotherUsersClientIsRefusedAndOursIsNot) {
    // Root is needed both to add the account and to let setpriv switch to it.
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    // Another suite may be adding the same user at this moment: only the result counts.
    std::string add = std::string("id -u ") + kOtherUser + " >/dev/null 2>&1 || useradd -M -r " +
                      "-s /usr/sbin/nologin " + kOtherUser + " 2>/dev/null";
    passwd* pw = nullptr;
    // Up to 20 tries with 100 ms between them, so about 1.9 s of sleeping at most. The command's
    // exit status is ignored because useradd also fails when another process has just added the
    // account; the lookup decides.
    for (int attempt = 0; attempt < 20 && !pw; ++attempt) {
        if (attempt) std::this_thread::sleep_for(100ms);
        [[maybe_unused]] int ignored = std::system(add.c_str());
        pw = ::getpwnam(kOtherUser);
    }
    ASSERT_NE(pw, nullptr);
    const uint32_t other = pw->pw_uid;

    Listener listener;
    std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";

    // Our own connection first.
    auto mine = Conn::tcp("127.0.0.1", listener.port());
    mine->open(5s);
    // Taking our connection off the queue first leaves curl's as the next one to accept.
    auto ourSide = Conn::accepted(listener.accept());
    auto ourPeer = ourSide->peerEndpoint(), ourLocal = ourSide->localEndpoint();
    ASSERT_TRUE(ourPeer && ourLocal);
    EXPECT_TRUE(connectionIsOurs(*ourPeer, *ourLocal));
    EXPECT_TRUE(ownProcessHasSocket(ourPeer->port));

    // Then curl as the other user; if it never connects, its exit wakes the accept.
    Child curl({"setpriv", "--reuid=" + std::to_string(other),
                "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "curl", "-s", "-o",
                "/dev/null", "--noproxy", "*", "-m", "20", url});
    // This shows just that setpriv started. If it can't run curl, it exits and the watchdog ends
    // the accept. The assertion has to come before the thread exists, since returning with an
    // unjoined std::thread terminates the process.
    ASSERT_GT(curl.pid, 0);
    // From here until the join, curl's pid belongs to this thread alone.
    std::thread watchdog([&] {
        curl.wait();
        listener.cancel();
    });
    // Failures from here on are recorded with ADD_FAILURE and not asserted, so that control always
    // reaches the join.
    if (Fd fd = listener.accept()) {
        auto theirSide = Conn::accepted(std::move(fd));
        auto peer = theirSide->peerEndpoint(), local = theirSide->localEndpoint();
        if (peer && local) {
            // curl is still waiting for a reply, so its socket is live and the refusal comes from
            // the owner, not from a missing row.
            EXPECT_FALSE(connectionIsOurs(*peer, *local));
            EXPECT_FALSE(ownProcessHasSocket(peer->port));
            // The tables do hold it, under the other user.
            EXPECT_TRUE(connectionIsOurs(*peer, *local, "/proc/net", other));
        } else {
            ADD_FAILURE() << "no addresses for the accepted connection";
        }
        // No reply is ever sent, so without this curl could wait for its 20 s limit and hold up
        // the join.
        theirSide->cancel();
    } else {
        ADD_FAILURE() << "the other user's client never connected";
    }
    // The thread uses curl and listener by reference, so it must end before they are destroyed.
    watchdog.join();
}
