/*
 * Runs three groups of checks and turns them into one line and an exit status: who owns a socket,
 * what the upload ledger reports as cut off, and how HTTP bodies are framed. The socket check
 * needs a live loopback connection, and the ledger check plays a fixed script of requests and
 * answers whose outcome is known. Most calls go through the functions in SelftestParts; with
 * real() the ledger script runs on the process-wide Transfers object, and its takeCut() calls read
 * that same object.
 */
#include "main/Selftest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/Fd.h"
#include "platform/SameUser.h"
#include "route/Transfers.h"

namespace vantry {
namespace {

constexpr uint16_t kUnusedPort = 9;  // discard: nothing of ours listens there

Fd tcpSocket() {
    return Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Gives 0 when the port cannot be read, which is also what an unbound socket reports.
uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A loopback connection that is never accepted: the kernel's backlog holds it. Failed socket
// calls are not checked; they only change what the caller sees.
struct Loopback {
    Fd listening = tcpSocket();
    Fd client = tcpSocket();
    uint16_t clientPort = 0;
    Loopback() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listening.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listening.get(), 1);
        // The bind used port 0, so the kernel chose a free one; it has to be read back before the
        // client can connect to it.
        a.sin_port = htons(localPort(listening.get()));
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The client's own port, assigned by the kernel during connect; this is the one the
        // ownership check asks about.
        clientPort = localPort(client.get());
    }
};

std::string uploadHead(const std::string& path, int length) {
    return "PUT " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::vector<std::string> ledgerCheck(const SelftestParts& parts, bool& passed) {
    const std::string created = "HTTP/1.1 201 Created\r\n\r\n";
    // The chunk announces 2000 hex, that is 8192 bytes, and only four follow. The explicit length
    // 4 keeps the zero byte, at which a plain C string would end.
    const std::string chunkedStart =
        std::string("PUT /k/real.mov HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n") +
        std::string("\xFF\xFE\x00\xC3", 4);
    const char a = 0, b = 0;  // two connections: only their addresses matter
    auto put = [&](const char* id, const std::string& path, int length) {
        parts.sent(id, uploadHead(path, length));
    };
    // An empty upload followed by one of 5 bytes, both answered: this path must not be reported.
    put(&a, "/k/done.jpg", 0);
    parts.answered(&a, created);
    put(&a, "/k/done.jpg", 5);
    parts.answered(&a, created);
    // Only an empty upload ever arrives for this path, so it must be reported.
    put(&a, "/k/never.mov", 0);
    parts.answered(&a, created);
    // The second upload announces 99 bytes and its connection closes before an answer, so this
    // path must be reported too.
    put(&b, "/k/half.bin", 0);
    parts.answered(&b, created);
    put(&b, "/k/half.bin", 99);
    parts.closed(&b);
    // Deleted and created again between the empty upload and the one with content; the answered
    // chunked upload must keep it out of the result.
    put(&a, "/k/real.mov", 0);
    parts.answered(&a, created);
    parts.sent(&a, "DELETE /k/real.mov HTTP/1.1\r\n\r\n");
    parts.answered(&a, created);
    put(&a, "/k/real.mov", 0);
    parts.answered(&a, created);
    parts.sent(&a, chunkedStart);
    parts.answered(&a, created);
    // The same steps as for never.mov, yet this path is expected to be absent: only the name
    // differs.
    put(&a, "/k/._real.mov", 0);
    parts.answered(&a, created);

    auto cut = parts.takeCut();
    // The comparison includes the order, half.bin before never.mov although never.mov was sent
    // first. The second takeCut() must be empty, since taking the list also clears it.
    passed =
        cut == std::vector<std::string>{"/k/half.bin", "/k/never.mov"} && parts.takeCut().empty();
    return cut;
}

bool httpCheck(const SelftestParts& parts) {
    // Joined, these are a chunk of 5 bytes, a chunk of 10 hex (16 bytes) and the closing zero
    // chunk. The cuts fall inside line ends, inside the data and between the two digits of the
    // size 10.
    const std::vector<std::string_view> pieces = {"5\r", "\nhel", "lo\r\n1",
                                                  "0\r\n0123456789abcdef\r\n0\r", "\n\r\n"};
    auto feedAll = [&](bool payload, std::string* data) {
        ChunkEnd end;
        for (auto piece : pieces) {
            std::string got = parts.feed(end, piece, payload);
            if (data) *data += got;
        }
        return end.done;
    };
    // A length of 10 must give a body of ten bytes, while the 204 answer and the GET without a
    // length must both equal a default Framing.
    if (Framing::of("PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, "") !=
        Framing::ofLength(10))
        return false;
    if (Framing::of("HTTP/1.1 204 No Content\r\n\r\n", false, "") != Framing{}) return false;
    if (Framing::of("GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "") != Framing{}) return false;
    if (!feedAll(false, nullptr)) return false;
    ChunkEnd partial;
    // One whole chunk without the closing zero chunk must not count as the end.
    parts.feed(partial, "5\r\nhello\r\n", false);
    if (partial.done) return false;
    std::string data;
    return feedAll(true, &data) && data == "hello0123456789abcdef";
}

// ["a", "b"]; quotes and backslashes inside a name are escaped with a backslash.
std::string listLiteral(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

const char* boolText(bool v) {
    return v ? "true" : "false";
}

}  // namespace

SelftestParts SelftestParts::real() {
    SelftestParts p;
    p.ownProcessHasSocket = [](uint16_t port) { return vantry::ownProcessHasSocket(port); };
    p.sent = [](const void* id, std::string_view bytes) { Transfers::shared().request(id, bytes); };
    p.answered = [](const void* id, std::string_view bytes) {
        Transfers::shared().answered(id, bytes);
    };
    p.closed = [](const void* id) { Transfers::shared().closed(id); };
    p.takeCut = [] { return Transfers::shared().takeCut(); };
    p.feed = [](ChunkEnd& end, std::string_view bytes, bool payload) {
        return end.feed(bytes, payload);
    };
    return p;
}

int runSelftest(std::ostream& out) {
    return runSelftest(out, SelftestParts::real());
}

// Every check runs even after one has failed, so the FAIL line shows all the results. The loopback
// sockets stay open until the return, as the ownership check needs them alive.
int runSelftest(std::ostream& out, const SelftestParts& parts) {
    Loopback sockets;
    bool mine = parts.ownProcessHasSocket(sockets.clientPort);
    // The opposite case: a check that said yes to every port would pass the line above and fail
    // here.
    bool port9 = parts.ownProcessHasSocket(kUnusedPort);

    bool ledgerPassed = false;
    auto unfinished = ledgerCheck(parts, ledgerPassed);
    bool http = httpCheck(parts);

    if (http && mine && !port9 && ledgerPassed) {
        out << "selftest PASS\n";
        return 0;
    }
    out << "selftest FAIL (mine " << boolText(mine) << ", port 9 " << boolText(port9)
        << ", unfinished " << listLiteral(unfinished) << ", http " << boolText(http) << ")\n";
    return 1;
}

}  // namespace vantry
