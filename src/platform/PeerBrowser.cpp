/*
 * Collects resolved service endpoints by driving Avahi's event loop on the calling thread.
 * browse() builds a poll, a client and a service browser, then iterates the poll; onBrowse starts
 * a resolver for each new service, and onResolved turns its answer into an endpoint. Both
 * callbacks reach the same Search through their data pointer, and they run inside the poll's
 * iterations, so it needs no lock. The search state lasts for one browse() call, and a setup
 * failure gives an empty list.
 */
#include "platform/PeerBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>

#include <algorithm>

namespace vantry {
namespace {

struct Search {
    AvahiClient* client = nullptr;
    std::vector<PeerEndpoint> found;
};

void onResolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                const AvahiAddress* address, uint16_t port, AvahiStringList*,
                AvahiLookupResultFlags, void* data) {
    auto* search = static_cast<Search*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        char name[IF_NAMESIZE] = {};
        // An interface index that no longer has a name leaves interfaceName empty, and the address
        // then gets no suffix. With a name, fe80::1 on eth0 becomes fe80::1%eth0.
        PeerEndpoint ep{text, port, if_indextoname(static_cast<unsigned>(iface), name) ? name : ""};
        // A link-local IPv6 address needs its interface to be dialled.
        if (address->proto == AVAHI_PROTO_INET6 && ep.host.rfind("fe80", 0) == 0 &&
            !ep.interfaceName.empty())
            ep.host += "%" + ep.interfaceName;
        // Compared after the suffix is added, so one link-local address seen on two named
        // interfaces stays two endpoints.
        if (std::find(search->found.begin(), search->found.end(), ep) == search->found.end())
            search->found.push_back(ep);
    }
    avahi_service_resolver_free(r);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* data) {
    auto* search = static_cast<Search*>(data);
    if (event != AVAHI_BROWSER_NEW) return;
    // Freed in onResolved, or with the client.
    avahi_service_resolver_new(search->client, iface, protocol, name, type, domain,
                               AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), onResolved,
                               search);
}

class AvahiBrowser : public PeerBrowser {
  public:
    explicit AvahiBrowser(std::string type) : type_(std::move(type)) {}

    std::vector<PeerEndpoint> browse(Seconds firstWait, Seconds settle) override {
        std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(
            avahi_simple_poll_new(), avahi_simple_poll_free);
        if (!poll) return {};
        // Declared after the poll and before the client, so the client, whose callbacks use both,
        // is destroyed first.
        Search search;
        int error = 0;
        // Without a daemon this fails at once: the search then finds nothing.
        std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
            avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                             nullptr, nullptr, &error),
            avahi_client_free);
        if (!client) return {};
        search.client = client.get();
        if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                       type_.c_str(), nullptr, static_cast<AvahiLookupFlags>(0),
                                       onBrowse, &search))
            return {};
        auto run = [&](Clock::time_point until, bool stopAtFirst) {
            while (Clock::now() < until && !(stopAtFirst && !search.found.empty())) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                // Short slices let the loop check its deadline again: 3000 ms left waits 100, 40
                // left waits 40. The floor of 1 covers a remainder under a millisecond, which
                // truncates to 0, and a negative one, which Avahi would take as no time limit.
                int ms = static_cast<int>(std::clamp<long>(left.count(), 1, 100));
                if (avahi_simple_poll_iterate(poll.get(), ms) != 0) break;
            }
        };
        run(Clock::now() + std::chrono::duration_cast<Clock::duration>(firstWait), true);
        if (search.found.empty()) return {};
        run(Clock::now() + std::chrono::duration_cast<Clock::duration>(settle), false);
        return search.found;
    }

  private:
    std::string type_;
};

}  // namespace

std::shared_ptr<PeerBrowser> avahiBrowser(std::string serviceType) {
    return std::make_shared<AvahiBrowser>(std::move(serviceType));
}

}  // namespace vantry
