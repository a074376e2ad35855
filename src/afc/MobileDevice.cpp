/*
 * Loads libimobiledevice into a table of function pointers, follows the phones usbmuxd announces
 * and makes device handles for them on demand. Library events go through onEvent() into one
 * process-wide DeviceMap; Devices::device() looks a phone up there, makes a handle outside the
 * map's lock and offers it back through keep(). The generation number ties a handle to the
 * announcement it was made for, so one made while the connection changes is not stored for the new
 * one.
 */
#include "afc/MobileDevice.h"

#include <dlfcn.h>

#include <cstdlib>

#include "base/Log.h"

namespace vantry {

namespace {

struct Binding {
    MobileDeviceAPI api;
    std::vector<std::string> missing;
};

// Which library to open. Function-local, so a test may choose before main() without
// depending on the order in which globals of different files are made.
struct Choice {
    std::mutex lock;
    std::string library = MobileDevice::kLibrary;
    bool loaded = false;  // the name can no longer change
};
Choice& choice() {
    static Choice c;
    return c;
}

const Binding& binding() {
    // The first caller runs the lambda while others arriving meanwhile wait for the static to be
    // ready, so nobody sees a half-filled table.
    static const Binding b = [] {
        std::string library;
        {
            Choice& c = choice();
            std::lock_guard lock(c.lock);
            // Set under the same lock as the copy of the name, so useLibraryForTesting() either
            // changes the name in time or returns false.
            c.loaded = true;
            library = c.library;
        }
        Binding out;
        // Never closed: the table's pointers are used until the process ends.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto look = [&](auto& field, const char* name) {
            void* p = handle ? ::dlsym(handle, name) : nullptr;
            if (!p) {
                out.missing.emplace_back(name);
                return;
            }
            field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(p);
        };
#define VANTRY_MOBILEDEVICE_LOOK(name) look(out.api.name, #name);
        VANTRY_MOBILEDEVICE_FUNCTIONS(VANTRY_MOBILEDEVICE_LOOK)
#undef VANTRY_MOBILEDEVICE_LOOK
#define VANTRY_MOBILEDEVICE_EXTRA(name)                                                    \
    if (void* p = handle ? ::dlsym(handle, #name) : nullptr)                               \
        out.api.name = reinterpret_cast<decltype(out.api.name)>(p);
        VANTRY_MOBILEDEVICE_EXTRAS(VANTRY_MOBILEDEVICE_EXTRA)
#undef VANTRY_MOBILEDEVICE_EXTRA
        return out;
    }();
    return b;
}

// Runs on libusbmuxd's listener thread.
void onEvent(const idevice_event_t* event, void*) {
    if (!event || !event->udid) return;
    // Any other connection type counts as network. Event kinds besides add and remove change
    // nothing in the map.
    bool usb = event->conn_type == CONNECTION_USBMUXD;
    if (event->event == IDEVICE_DEVICE_ADD) {
        Devices::map().attach(event->udid, usb);
    } else if (event->event == IDEVICE_DEVICE_REMOVE) {
        Devices::map().detach(event->udid, usb);
    }
}

}  // namespace

const MobileDeviceAPI& MobileDevice::api() {
    return binding().api;
}

const std::vector<std::string>& MobileDevice::missingSymbols() {
    return binding().missing;
}

std::optional<std::string> MobileDevice::deviceName(const std::string& udid) {
    const MobileDeviceAPI& md = api();
    // The name function is an extra, which apiComplete() does not cover, so its pointer needs a
    // check of its own.
    if (!apiComplete() || !md.lockdownd_get_device_name) return std::nullopt;
    idevice_t raw = nullptr;
    if (md.idevice_new_with_options(&raw, udid.c_str(), IDEVICE_LOOKUP_USBMUX) !=
            IDEVICE_E_SUCCESS ||
        !raw)
        return std::nullopt;
    DeviceHandle dev(raw, md.idevice_free);
    lockdownd_client_t ld = nullptr;
    if (md.lockdownd_client_new_with_handshake(dev.get(), &ld, "Vantry") != LOCKDOWN_E_SUCCESS) {
        if (ld) md.lockdownd_client_free(ld);
        return std::nullopt;
    }
    // Declared after dev and so destroyed first: the lockdownd session ends while its device still
    // exists.
    std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, decltype(md.lockdownd_client_free)>
        client(ld, md.lockdownd_client_free);
    char* name = nullptr;
    if (md.lockdownd_get_device_name(client.get(), &name) != LOCKDOWN_E_SUCCESS || !name)
        return std::nullopt;
    std::string out = name;
    std::free(name);  // the library's malloc
    return out;
}

bool MobileDevice::useLibraryForTesting(std::string library) {
    Choice& c = choice();
    std::lock_guard lock(c.lock);
    if (c.loaded) return false;
    c.library = std::move(library);
    return true;
}

// ---- the map ------------------------------------------------------------------------------

void DeviceMap::attach(const std::string& udid, bool usb) {
    // Declared before the guard and so destroyed after it: if this was the last holder, the
    // handle's deleter, a call into the library, runs with lock_ released.
    std::shared_ptr<void> old;  // freed after the lock
    std::lock_guard lock(lock_);
    Entry& e = entries_[udid];
    if (!usb && e.usb) {
        e.network = true;  // remembered for when the cable goes
        return;
    }
    if (usb) {
        e.usb = true;
    } else {
        e.network = true;
    }
    // A new announcement of the visible kind retires the stored handle, even when the kind is the
    // same; callers still holding it keep it alive. In a fresh map, network then cable goes from
    // generation 1 to 2, while cable then network stays at 1.
    old = std::move(e.handle);
    e.generation = ++nextGeneration_;
}

void DeviceMap::detach(const std::string& udid, bool usb) {
    std::shared_ptr<void> old;
    std::lock_guard lock(lock_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    bool wasUsb = e.usb;
    (usb ? e.usb : e.network) = false;
    // When the network goes but the cable stays, neither branch runs: the cable's handle and
    // generation are kept.
    if (!e.usb && !e.network) {
        old = std::move(e.handle);
        entries_.erase(it);
    } else if (wasUsb && !e.usb) {
        // The cable went while the network is still there: a handle for the network now.
        old = std::move(e.handle);
        e.generation = ++nextGeneration_;
    }
}

std::optional<DeviceMap::Seen> DeviceMap::find(const std::string& udid) const {
    std::lock_guard lock(lock_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return std::nullopt;
    return Seen{it->second.usb, it->second.handle, it->second.generation};
}

std::shared_ptr<void> DeviceMap::keep(const std::string& udid, uint64_t generation,
                                      std::shared_ptr<void> handle) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return nullptr;
    Entry& e = it->second;
    // The phone was announced anew or changed kind between find() and here. The caller may still
    // use its handle, but storing it would pass a handle for an earlier connection to later
    // callers.
    if (e.generation != generation) return handle;
    // When two threads made a handle for the same generation, the first one stored wins and both
    // get it; the other is freed once its maker drops it.
    if (!e.handle) e.handle = std::move(handle);
    return e.handle;
}

// ---- the watcher --------------------------------------------------------------------------

DeviceMap& Devices::map() {
    // Never destroyed: the subscription is never undone, so libusbmuxd's listener thread may
    // deliver an event while the process exits, after static destructors have run.
    static union Forever {
        DeviceMap map;
        // A union does not destroy its members by itself, so this constructor builds map and the
        // empty destructor below leaves it standing.
        Forever() : map() {}
        ~Forever() {}
    } forever;
    return forever.map;
}

void Devices::start() {
    if (!MobileDevice::apiComplete()) {
        std::string names;
        for (const auto& name : MobileDevice::missingSymbols()) {
            if (!names.empty()) names += ", ";
            names += "\"" + name + "\"";
        }
        log("AFC: MobileDevice functions missing: [" + names + "]");
        return;
    }
    static std::once_flag subscribed;
    std::call_once(subscribed,
                   [] { MobileDevice::api().idevice_event_subscribe(onEvent, nullptr); });
}

DeviceHandle Devices::device(const std::string& udid) {
    if (!MobileDevice::apiComplete()) return nullptr;
    auto seen = map().find(udid);
    if (!seen) return nullptr;
    if (seen->handle) return std::static_pointer_cast<idevice_private>(seen->handle);
    const MobileDeviceAPI& md = MobileDevice::api();
    idevice_t raw = nullptr;
    auto lookup = seen->usb ? IDEVICE_LOOKUP_USBMUX : IDEVICE_LOOKUP_NETWORK;
    if (md.idevice_new_with_options(&raw, udid.c_str(), lookup) != IDEVICE_E_SUCCESS || !raw) {
        return nullptr;
    }
    // Owned from here on, so raw needs no freeing by hand: if the phone left meanwhile, keep()
    // returns nullptr and the handle is freed when made goes out of scope.
    DeviceHandle made(raw, md.idevice_free);
    return std::static_pointer_cast<idevice_private>(map().keep(udid, seen->generation, made));
}

}  // namespace vantry
