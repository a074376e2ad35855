#include "platform/SameUser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/Fd.h"

namespace vantry {
namespace {

constexpr const char* kProcNet = "/proc/net";

// Socket states as the kernel numbers them. A socket still held by its program keeps its
// owner in every state, also half-closed (fin-wait, close-wait, ...). Time-wait rows and the
// server's half-open requests are held by no program and carry uid 0 whoever made them.
constexpr unsigned kSynReceived = 0x03;
constexpr unsigned kTimeWait = 0x06;
constexpr unsigned kNewSynReceived = 0x0C;
constexpr unsigned kLastState = 0x0C;

bool ownedState(unsigned state) {
    return state >= 1 && state <= kLastState && state != kTimeWait && state != kSynReceived &&
           state != kNewSynReceived;
}

constexpr int kDiagWaitMs = 1000;

using Address = std::array<unsigned char, 16>;  // IPv6; IPv4 as ::ffff:a.b.c.d

struct Row {
    Address local{};
    uint16_t localPort = 0;
    Address remote{};
    uint16_t remotePort = 0;
    unsigned state = 0;
    uint32_t uid = 0;
};

std::optional<uint32_t> hexNumber(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

Address mapped(const unsigned char (&v4)[4]) {
    Address a{};
    a[10] = a[11] = 0xFF;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit word of the
// address as a number in this machine's byte order, so the word's memory holds the bytes in
// network order again.
std::optional<std::pair<Address, uint16_t>> hostPort(std::string_view field) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = field.substr(0, colon);
    auto port = hexNumber(field.substr(colon + 1));
    if (!port || *port > 0xFFFF || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    unsigned char bytes[16];
    for (size_t w = 0; w < hex.size() / 8; ++w) {
        auto word = hexNumber(hex.substr(w * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(bytes + w * 4, &*word, 4);
    }
    Address a{};
    if (hex.size() == 8) {
        unsigned char v4[4];
        std::memcpy(v4, bytes, 4);
        a = mapped(v4);
    } else {
        std::memcpy(a.data(), bytes, 16);
    }
    return std::pair{a, static_cast<uint16_t>(*port)};
}

std::optional<Row> parseRow(const std::string& text) {
    std::istringstream in(text);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        return std::nullopt;
    auto l = hostPort(local);
    auto r = hostPort(remote);
    auto st = hexNumber(state);
    if (!l || !r || !st || uid.empty() ||
        uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10)
        return std::nullopt;
    unsigned long long owner = std::stoull(uid);
    if (owner > UINT32_MAX) return std::nullopt;
    return Row{l->first, l->second, r->first, r->second, *st, static_cast<uint32_t>(owner)};
}

// True when some live row of tcp or tcp6 owned by uid passes the test. A table that cannot
// be read adds no rows.
bool anyRow(const std::string& procNet, uint32_t uid, const std::function<bool(const Row&)>& test) {
    for (const char* table : {"/tcp", "/tcp6"}) {
        std::ifstream in(procNet + table);
        std::string line;
        if (!std::getline(in, line)) continue;  // the column titles
        while (std::getline(in, line)) {
            auto row = parseRow(line);
            if (!row || row->uid != uid) continue;
            if (!ownedState(row->state)) continue;
            if (test(*row)) return true;
        }
    }
    return false;
}

std::optional<Address> addressOf(const std::string& host) {
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1) return mapped(v4);
    Address a{};
    if (inet_pton(AF_INET6, host.c_str(), a.data()) == 1) return a;
    return std::nullopt;
}

struct Owner {
    std::optional<uint32_t> uid;  // nullopt: no such socket with an owner
    bool unavailable = false;     // the kernel could not be asked
};

// The uid owning the TCP socket, in any state that has an owner, whose own end is src and remote
// end is dst, asked of the kernel through sock_diag.
Owner socketOwner(const Endpoint& src, const Endpoint& dst) {
    const Owner unavailable{std::nullopt, true};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    auto& id = ask.request.id;
    bool v4 = inet_pton(AF_INET, src.host.c_str(), id.idiag_src) == 1 &&
              inet_pton(AF_INET, dst.host.c_str(), id.idiag_dst) == 1;
    if (!v4 && (inet_pton(AF_INET6, src.host.c_str(), id.idiag_src) != 1 ||
                inet_pton(AF_INET6, dst.host.c_str(), id.idiag_dst) != 1))
        return Owner{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = v4 ? AF_INET : AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    uint32_t states = 0;
    for (unsigned st = 1; st <= kLastState; ++st)
        if (ownedState(st)) states |= 1u << st;
    ask.request.idiag_states = states;
    id.idiag_sport = htons(src.port);
    id.idiag_dport = htons(dst.port);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return unavailable;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return unavailable;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kDiagWaitMs) != 1) return unavailable;
    alignas(nlmsghdr) char reply[8192];
    ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return unavailable;
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return unavailable;
    if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return e->error == -ENOENT ? Owner{} : unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return unavailable;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (!ownedState(m->idiag_state)) return Owner{};
    return Owner{m->idiag_uid, false};
}

}  // namespace

bool ownProcessHasSocket(uint16_t localPort, const std::string& procNet, uint32_t uid) {
    return anyRow(procNet, uid, [&](const Row& r) { return r.localPort == localPort; });
}

bool connectionIsOurs(const Endpoint& client, const Endpoint& server, const std::string& procNet,
                      uint32_t uid) {
    auto clientAddress = addressOf(client.host);
    auto serverAddress = addressOf(server.host);
    if (!clientAddress || !serverAddress) return false;
    return anyRow(procNet, uid, [&](const Row& r) {
        return r.localPort == client.port && r.remotePort == server.port &&
               r.local == *clientAddress && r.remote == *serverAddress;
    });
}

bool ownProcessHasSocket(uint16_t localPort) {
    return ownProcessHasSocket(localPort, kProcNet, ::getuid());
}

bool connectionIsOurs(const Endpoint& client, const Endpoint& server) {
    // The kernel finds the one socket by its 4-tuple; the tables are read only where that
    // interface is missing, since they grow with every closed connection still in time-wait.
    Owner owner = socketOwner(client, server);
    if (!owner.unavailable) return owner.uid && *owner.uid == ::getuid();
    return connectionIsOurs(client, server, kProcNet, ::getuid());
}

}  // namespace vantry
