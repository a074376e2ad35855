#pragma once
// What the controller tells the user: its status lines and its notifications, word for word.
// The status window, the command line and the tests read them from here. The desktop's words
// come from platform/DesktopWords.h: a text that names the file manager is a function, since
// its name is known only at run time; the rest are constants. Any thread may call these.

#include <string>
#include <string_view>
#include <vector>

#include "disk/Disk.h"

namespace vantry::texts {

// Connecting.
inline constexpr std::string_view kPlugIn = "Plug in your iPhone";
inline constexpr std::string_view kTrust = "Unlock your iPhone and tap Trust";
inline constexpr std::string_view kOpenApp = "Open Vantry on your iPhone";
inline constexpr std::string_view kUpdateApp = "Update Vantry on your iPhone to use the cable";
inline constexpr std::string_view kTapAllow = "Tap Allow on your iPhone";
inline constexpr std::string_view kStillWaiting =
    "Still waiting: tap Allow on your iPhone (in Vantry)";
inline constexpr std::string_view kNotAllowed =
    "Not allowed on the iPhone. Click Try Again to ask again.";
inline constexpr std::string_view kDiskOff =
    "The disk is off on your iPhone. Tap Turn on disk there.";
inline constexpr std::string_view kPasswordChanged =
    "The password changed on the iPhone. Tap Allow on your iPhone.";
// "Opening in Files…"
std::string opening();
inline constexpr std::string_view kNoRelay = "Couldn't start the cable relay";
inline constexpr std::string_view kMountGaveUp =
    "Couldn't open the disk. Click Try Again, or unplug and plug in.";
inline constexpr std::string_view kMountRetrying = "Couldn't open the disk yet. Trying again…";
// "iPhone is open in Files"
std::string open();
inline constexpr std::string_view kEjected = "Ejected. Click Try Again to reopen.";

// The open disk.
// "iPhone is open in Files (Vantry closed)"
std::string openClosedDisk();
inline constexpr std::string_view kPaused = "Paused: open Vantry on your iPhone";
inline constexpr std::string_view kForgot =
    "This computer forgot the iPhone. Click Try Again to connect it again (tap Allow on the "
    "iPhone).";
inline constexpr std::string_view kSlowTitle = "Slow cable connection";
inline constexpr std::string_view kSlowBody =
    "This iPhone is connected at USB 2, about 40 MB/s. With an iPhone 15 Pro or later, a USB 3 "
    "or Thunderbolt cable makes copies about 7× faster.";
inline constexpr std::string_view kDiskOffTitle = "Disk turned off on the iPhone";
inline constexpr std::string_view kDiskOffBody = "Tap Turn on disk in Vantry to open it again.";
inline constexpr std::string_view kSilenceTitle = "iPhone stopped answering";
inline constexpr std::string_view kSilenceBody =
    "Open Vantry on the iPhone and keep it on screen. The disk comes back by itself.";

// Cable loss, Wi-Fi and return.
inline constexpr std::string_view kTakeoverTitle = "Cable unplugged: carrying on over Wi-Fi";
inline constexpr std::string_view kTakeoverBody =
    "Copies continue over Wi-Fi, more slowly. Plug the cable back in for full speed.";
inline constexpr std::string_view kOverWifiUnplugged = "Over Wi-Fi (cable unplugged)";
inline constexpr std::string_view kOverWifiNoCable = "Over Wi-Fi (no cable)";
inline constexpr std::string_view kWifiPaused = "Over Wi-Fi: open Vantry on your iPhone";
inline constexpr std::string_view kClosedWifiLost =
    "The iPhone stopped answering over Wi-Fi too, so Vantry closed the disk.";
inline constexpr std::string_view kClosedWifiSilent =
    "Wi-Fi couldn't take over (keep Vantry open on the iPhone, with Wi-Fi on and the iPhone "
    "near the computer), so Vantry closed the disk.";
inline constexpr std::string_view kClosedNoWifi = "Vantry closed the disk.";
inline constexpr std::string_view kUnpluggedTitle = "iPhone unplugged";
inline constexpr std::string_view kUnpluggedTail =
    " Plug the iPhone in again and it opens by itself.";
inline constexpr std::string_view kWifiLostTitle = "iPhone stopped answering over Wi-Fi";
inline constexpr std::string_view kWifiLostBody =
    "Open Vantry on the iPhone and keep it near the computer, or plug in the cable.";
inline constexpr std::string_view kBackTitle = "Back on the cable";
inline constexpr std::string_view kBackBody = "Vantry is using the cable again.";
// "iPhone is open in Files over Wi-Fi"
std::string wifiOpenTitle();
inline constexpr std::string_view kWifiOpenBody =
    "No cable needed: Vantry reached your iPhone over Wi-Fi. Plug in the cable for full "
    "speed.";
// "iPhone is back in Files"
std::string returnedTitle();
inline constexpr std::string_view kReturnedBody = "Vantry opened it again.";

// Files written to the disk on their way to the phone.
inline constexpr std::string_view kUnsentTitle = "A file wasn't saved on the iPhone";
// "Sending 3 files to the iPhone… 12.4 MB left"
std::string sendingLine(const disk::Outgoing& outgoing);
// The notification's body for a file the phone did not take (phone path, local copy).
std::string unsentBody(const std::string& path, const std::string& local);
// The notification's body for a file kept on this computer instead of being sent (phone path,
// where it is, why).
std::string keptBody(const std::string& path, const std::string& local, const std::string& why);
// The sentence a disk-closed notice gains for files not yet on the phone.
std::string unsentSentence(const std::vector<std::string>& paths);

// The mount folder holds files: never mounted over. Follows the folder as the user knows it
// ("~/Vantry").
inline constexpr std::string_view kFolderHasFiles =
    " has files in it. Move them away, or choose another folder with mountFolder in "
    "settings.json, then click Try Again.";

}  // namespace vantry::texts
