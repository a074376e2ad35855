#pragma once
// Where the application lives and when it starts: at launch, the offer to move a downloaded
// copy into ~/Applications and relaunch from there; the first time it runs from its installed
// place, opening at login by default; the open-at-login switch behind the menu; and the
// companion app's store page.
//
// The "bundle" is the AppImage file when APPIMAGE is set, else the executable. Opening at
// login is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/vantry.desktop (default
// ~/.config); it is on when the file exists and does not say Hidden=true.
//
// Threads: offerMove shows modal dialogs and must be called on the GUI thread, once, before
// the tray icon exists. The others touch only files and the settings and may be called from
// any thread, one call at a time. Nothing here owns anything beyond the call.

#include <functional>
#include <string>
#include <string_view>

namespace vantry::FirstRun {

// True: a copy was started from ~/Applications and this one should quit now. False: launch
// goes on (no offer, "Not Now", or the move failed and was told).
bool offerMove();

// Turns opening at login on, once ("loginItemSet"), the first time the bundle runs from its
// installed place (~/Applications, /usr/bin, /usr/local/bin, /opt); the user's later choice
// stands.
void defaultAtLogin();

// Writes (on) or removes (off) the autostart entry. A failure is logged ("open at login
// true: <why>") and nothing else happens; nothing is written anywhere else.
void setAtLogin(bool on);

// The autostart entry exists and is not Hidden=true.
bool atLogin();

// The companion app's store page (the build setting VANTRY_APP_STORE_URL).
std::string appStore();

// $APPIMAGE when set, else /proc/self/exe resolved.
std::string bundlePath();

// The decisions, apart from the environment, for tests.
// Whether a bundle at path gets the offer (appImage: it is an AppImage).
bool offers(std::string_view path, bool appImage);
// Whether path is an installed place, where opening at login is the default.
bool installed(std::string_view path);

// The texts of the two alerts, as shown.
inline constexpr std::string_view kMoveTitle = "Move Vantry to Applications?";
inline constexpr std::string_view kMoveText =
    "It's running from the download right now. In Applications it opens by itself when you "
    "log in, and it tells you when a new version is out.";
inline constexpr std::string_view kMoveButton = "Move to Applications";
inline constexpr std::string_view kNotNowButton = "Not Now";
inline constexpr std::string_view kFailTitle = "Couldn't move it";
inline constexpr std::string_view kFailText =
    "Drag Vantry into the Applications folder yourself, then open it from there.";

// What offerMove reaches beyond files, replaceable because a modal loop cannot be driven
// offscreen. Each member left empty means the real thing: QMessageBox, QProcess, bundlePath.
// Set them on the GUI thread before offerMove; resetHooks() puts the real ones back.
struct Hooks {
    // A question with two buttons; true when the first (default) one was chosen.
    std::function<bool(const std::string& title, const std::string& text, const std::string& yes,
                       const std::string& no)>
        ask;
    // A notice with one OK button.
    std::function<void(const std::string& title, const std::string& text)> tell;
    // Starts the program at path as a new process; false when it could not be started.
    std::function<bool(const std::string& path)> relaunch;
    // The bundle's path and whether it is an AppImage.
    std::function<std::string()> bundle;
    std::function<bool()> appImage;
};
Hooks& hooks();
void resetHooks();

}  // namespace vantry::FirstRun
