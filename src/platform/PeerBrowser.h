#pragma once
// Finding the companion app's advertised "_webdavs._tcp" service on the local network
// (Avahi's client library). When the Avahi daemon cannot be reached the search finds nothing,
// quickly.

#include <memory>
#include <string>
#include <vector>

#include "base/Fail.h"

namespace vantry {

struct PeerEndpoint {
    std::string host;  // numeric address
    uint16_t port = 0;
    std::string interfaceName;  // empty when unknown
    bool operator==(const PeerEndpoint&) const = default;
};

class PeerBrowser {
  public:
    virtual ~PeerBrowser() = default;
    // Browses until the first result (at most firstWait), then settle longer for more; returns
    // the resolved endpoints in the order they arrived. Blocks the calling thread.
    virtual std::vector<PeerEndpoint> browse(Seconds firstWait, Seconds settle) = 0;
};

// The Avahi implementation, browsing serviceType in the default domain.
std::shared_ptr<PeerBrowser> avahiBrowser(std::string serviceType = "_webdavs._tcp");

}  // namespace vantry
