#pragma once
// Where the program keeps its files on Linux, after the XDG base directory rules:
//   config   settings.json                          $XDG_CONFIG_HOME/vantry, else ~/.config/vantry
//   state    the log, the fast copy's journal, the  $XDG_STATE_HOME/vantry,
//            disk's unsent copies, test switches    else ~/.local/state/vantry
//   runtime  the one-per-user lock, the second-     $XDG_RUNTIME_DIR/vantry when that is usable,
//            start socket                           else <state>/run
// An XDG variable counts only when it holds an absolute path; XDG_RUNTIME_DIR also has to be
// a folder owned by this user. The runtime fallback is a folder of ours, never a fixed name in
// a shared folder such as /tmp, so two homes with their own variables never meet.
//
// places() reads the environment once, on its first call, and is safe from any thread after
// that; the folders are not made here: makePrivateFolder makes one when it is needed.

#include <cstddef>
#include <functional>
#include <string>

namespace vantry {

struct Places {
    std::string config;
    std::string state;
    std::string runtime;
};

// The current user's home folder ($HOME, else the password database, else "/").
std::string homeDir();

// The places for an environment (getenv's contract: nullptr when unset) and a home folder.
Places placesFrom(const std::function<const char*(const char*)>& env, const std::string& home);

// The places of this process's environment, computed once.
const Places& places();
inline const std::string& configDir() {
    return places().config;
}
inline const std::string& stateDir() {
    return places().state;
}
inline const std::string& runtimeDir() {
    return places().runtime;
}

// Makes path and any missing parents with mode 0700; an existing folder owned by this user
// that others may reach is narrowed to 0700 (the log names the phone, its addresses and file
// names). False when path is not a folder afterwards.
bool makePrivateFolder(const std::string& path);

// A Unix socket's path holds at most this many bytes (sun_path less its terminating zero).
inline constexpr std::size_t kSocketPathMax = 107;

}  // namespace vantry
