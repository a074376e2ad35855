#pragma once
// Whether a loopback TCP peer belongs to a program of the current user, read from the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6). An unreadable table means
// "not ours": callers refuse.

#include <cstdint>
#include <string>

#include "platform/Conn.h"

namespace vantry {

// True when some socket owned by the current user is bound to localPort (any address).
bool ownProcessHasSocket(uint16_t localPort);

// True when the socket whose own end is `client` and whose remote end is `server` (both as
// an accepting server sees them reversed: client = the accepted connection's peer, server =
// its local end) is owned by the current user. Matches the whole 4-tuple, so another user's
// unrelated socket on the same port number never passes.
bool connectionIsOurs(const Endpoint& client, const Endpoint& server);

// The same checks against other tables (tests): procNet is the folder holding tcp and tcp6.
bool ownProcessHasSocket(uint16_t localPort, const std::string& procNet, uint32_t uid);
bool connectionIsOurs(const Endpoint& client, const Endpoint& server, const std::string& procNet,
                      uint32_t uid);

}  // namespace vantry
