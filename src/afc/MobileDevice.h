#pragma once
// The run-time binding to libimobiledevice (the Linux stand-in for Apple's MobileDevice
// framework) and the process-wide device watcher.
//
// The library is never linked: it is opened with dlopen on first use and every function we
// call is looked up by name into one table, typed from the library's own headers. A machine
// without the library (or with an older one lacking a function) still runs everything else;
// the device side reports what is missing and stays off.
//
// Threads: everything here may be called from any thread. The table is loaded once, under
// std::call_once semantics; Devices' map has its own short lock, never held across a call
// into the library.

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Exported by the library since 1.1 but declared only in its own source tree (src/afc.h),
// with this type: an AFC client on a connected service client, which it does not free. It
// lets us vend the app's container ourselves and then ask AFC both through the library and
// with requests of our own in flight on the same connection.
extern "C" afc_error_t afc_client_new_with_service_client(service_client_t service_client,
                                                          afc_client_t* client);

namespace vantry {

// Every function we call, in lookup order. The libplist ones are found through the same
// handle: dlsym on a handle also searches the libraries it depends on.
#define VANTRY_MOBILEDEVICE_FUNCTIONS(X)       \
    X(idevice_event_subscribe)                 \
    X(idevice_new_with_options)                \
    X(idevice_free)                            \
    X(lockdownd_client_new_with_handshake)     \
    X(lockdownd_start_service)                 \
    X(lockdownd_service_descriptor_free)       \
    X(lockdownd_client_free)                   \
    X(service_client_new)                      \
    X(service_send)                            \
    X(service_receive_with_timeout)            \
    X(service_client_free)                     \
    X(afc_client_new_with_service_client)      \
    X(afc_client_free)                         \
    X(afc_file_open)                           \
    X(afc_file_read)                           \
    X(afc_file_write)                          \
    X(afc_file_seek)                           \
    X(afc_file_close)                          \
    X(afc_get_file_info)                       \
    X(afc_get_device_info)                     \
    X(afc_read_directory)                      \
    X(afc_make_directory)                      \
    X(afc_remove_path)                         \
    X(afc_rename_path)                         \
    X(afc_dictionary_free)                     \
    X(plist_get_node_type)                     \
    X(plist_dict_get_item)                     \
    X(plist_get_string_val)                    \
    X(plist_to_xml)                            \
    X(plist_from_memory)                       \
    X(plist_new_dict)                          \
    X(plist_new_string)                        \
    X(plist_dict_set_item)                     \
    X(plist_free)

// Functions that only add a nicety: looked up the same way, but one that is missing is not
// reported and keeps nothing else from running.
#define VANTRY_MOBILEDEVICE_EXTRAS(X) X(lockdownd_get_device_name)

// The function table. A pointer is null when the library lacks that function.
struct MobileDeviceAPI {
#define VANTRY_MOBILEDEVICE_FIELD(name) decltype(&::name) name = nullptr;
    VANTRY_MOBILEDEVICE_FUNCTIONS(VANTRY_MOBILEDEVICE_FIELD)
    VANTRY_MOBILEDEVICE_EXTRAS(VANTRY_MOBILEDEVICE_FIELD)
#undef VANTRY_MOBILEDEVICE_FIELD
};

class MobileDevice {
  public:
    static constexpr const char* kLibrary = "libimobiledevice-1.0.so.6";

    // The table; the library is opened (RTLD_NOW | RTLD_LOCAL) and searched on the first call
    // to any of these. It is never closed.
    static const MobileDeviceAPI& api();
    // Names not found, in lookup order; all of them when the library cannot be opened.
    static const std::vector<std::string>& missingSymbols();
    static bool apiComplete() { return missingSymbols().empty(); }

    // The name the person gave the phone on the cable (lockdownd's DeviceName, over a session
    // of the saved pairing: call it only for a phone that trusts this computer). nullopt when
    // the library or the function is missing or the phone does not say. Blocks for a
    // lockdownd exchange (up to the library's own 10 s per message).
    static std::optional<std::string> deviceName(const std::string& udid);

    // Tests: opens `library` instead of kLibrary. Only before the first use; false after it
    // (the table is process-wide, so such a test runs in an executable of its own).
    static bool useLibraryForTesting(std::string library);
};

// A device handle from idevice_new_with_options; idevice_free when the last holder lets go.
// Connections made from it (lockdownd, house_arrest, AFC) keep a copy, since the library's
// connections point back at their device.
using DeviceHandle = std::shared_ptr<std::remove_pointer_t<idevice_t>>;

// The phones usbmuxd announces, by UDID, each reachable by cable, over the network, or both.
// The visible kind is the cable whenever the cable is there: a network announcement never
// displaces it, a network departure never removes it, and a phone seen first over the network
// and then by cable is reached by cable from then on. A departure only takes away its own
// kind; one for an unknown UDID changes nothing. The map knows nothing of the library
// (handles are opaque), so its rules are tested without a phone. Thread-safe, short lock.
class DeviceMap {
  public:
    struct Seen {
        bool usb = false;
        std::shared_ptr<void> handle;  // null until someone made one for this kind
        uint64_t generation = 0;       // changes whenever the visible kind is announced anew
    };

    void attach(const std::string& udid, bool usb);
    void detach(const std::string& udid, bool usb);
    std::optional<Seen> find(const std::string& udid) const;
    // Keeps `handle`, made for the entry of `generation`, if that entry is still the visible
    // one and has none yet. Returns the handle to use: the one kept (this or an earlier
    // one), or `handle` itself when the entry changed since; nullptr when the phone is gone.
    std::shared_ptr<void> keep(const std::string& udid, uint64_t generation,
                               std::shared_ptr<void> handle);

  private:
    struct Entry {
        bool usb = false;
        bool network = false;
        std::shared_ptr<void> handle;  // for the visible kind
        uint64_t generation = 0;
    };
    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    uint64_t nextGeneration_ = 0;
};

// The process-wide watcher over idevice_event_subscribe.
class Devices {
  public:
    // Without the full table: logs `AFC: MobileDevice functions missing: ["a", "b"]` (on every
    // call) and returns. Otherwise subscribes once; later calls do nothing. The subscription
    // is never undone. Events arrive on libusbmuxd's listener thread.
    static void start();
    // The handle for a phone usbmuxd announced, or nullptr. The handle is made on first
    // demand here, not in the event callback, and kept until the phone's kind changes: the
    // callback runs inside libusbmuxd's listener, which must not wait on usbmuxd itself.
    // May ask usbmuxd (a short local exchange); never under the map's lock.
    static DeviceHandle device(const std::string& udid);
    // The map the events feed (tests read and drive it).
    static DeviceMap& map();
};

}  // namespace vantry
