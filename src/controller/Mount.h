#pragma once
// The operating-system side of the disk's mount: mounting the relay with rclone's FUSE mount,
// asking the kernel's mount table, a listing with a deadline, unmounting with fusermount3,
// and the user's notifications. Free functions without state of their own; any thread may
// call any of them. The proof path comes from cablePath (control/Proof.h).

#include <cstdint>
#include <string>
#include <vector>

#include "base/Fail.h"

namespace vantry {

// rclone's FUSE mount of "http://127.0.0.1:<port><path>/" on mountDir(), shown as "Vantry".
// The URL travels in rclone's environment, never on its command line, so the proof does not
// show in `ps`. Blocks until rclone has mounted and its foreground process exits. Returns
// that exit status (0: mounted; 0 also when the relay does not answer, which readable tells),
// or -1 when rclone cannot be started (nothing logged). Logs "rclone mount: <status>".
int mount(uint16_t port, const std::string& path);
// The same on another folder (the controller's, which tests choose).
int mount(uint16_t port, const std::string& path, const std::string& dir);

// The argument vector and the URL mount hands rclone; apart so the choice can be checked.
std::vector<std::string> mountArgs(const std::string& dir);
std::string mountUrl(uint16_t port, const std::string& path);

// Whether some mount point in the table (kernel escapes \040 \011 \012 \134 undone) is
// exactly path, byte for byte: no trailing-slash tolerance. False when the table cannot be
// read.
bool isMounted(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

// Whether a listing of the folder succeeds within timeout. The listing runs on a throw-away
// detached thread that owns everything it touches, so a hung FUSE mount costs the caller
// timeout at most; the thread ends whenever the file system answers, unseen.
bool readable(const std::string& path, Seconds timeout);

// How long a forced unmount lets the mount's rclone finish by itself before ending it.
inline constexpr Seconds kMountServerGrace{3};

// fusermount3 -u path, or -uz when forced (lazy: detaches at once even with files open).
// Blocks until the tool exits; logs "unmount [force ]<path>: <status>" (-1: not startable).
// A forced unmount also ends the mount's rclone if it has not gone within kMountServerGrace:
// uploads it still holds are cut, as the forced unmount means.
void unmount(const std::string& path, bool force);

// Shows a notification through the session's freedesktop notification service (libnotify)
// and logs "notification: <title> | <body>". Without a service the line is still written
// and the call returns after about a second at most.
void notify(const std::string& title, const std::string& body);

// Whether a notification service answers on the session bus (the "permission" asked at
// launch).
bool notificationsAvailable();

// A short quoted phrase for notification texts: “a”, “a” and “b”, “a”, “b” and N more.
std::string names(const std::vector<std::string>& list);

}  // namespace vantry
