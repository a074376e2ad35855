#pragma once
// The operating-system side of the disk's mount (our file system itself is disk/Disk.h):
// asking the kernel's mount table, a listing with a deadline, unmounting with fusermount3,
// the folder of the disk's local copies, and the user's notifications. Free functions
// without state of their own; any thread may call any of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Fail.h"

namespace vantry {

// The folder the disk is mounted on, unless the settings choose another.
inline constexpr const char* kDefaultMountFolder = "~/Vantry";

// The mount folder for a mountFolder setting (absent: the default): an absolute path, or one
// starting "~/" for the home folder; no trailing slash. A setting of another form is logged
// and the default used.
std::string mountFolderFor(const std::optional<std::string>& setting, const std::string& home);
// The same for settings.json's mountFolder and this user's home, read afresh.
std::string chosenMountFolder();
// path as the user knows it: "~/..." below home, else as it is.
std::string shownFolder(const std::string& path, const std::string& home);

// What a listing of the mount folder found. A missing folder is empty; a dead mount
// ("Transport endpoint is not connected") counts as empty too, since it is forced away.
enum class FolderContents { empty, holdsFiles, unknown };
// Lists path (hidden entries count) within timeout in a child process, as readable().
FolderContents folderContents(const std::string& path, Seconds timeout);

// The folder of the disk's local copies for a phone: under root, or the state folder's
// "Unsent" when root is empty; one folder per serial.
std::string copiesFolder(const std::string& root, const std::string& serial);
// Removes that folder with what it holds: the user forgot the phone.
void forgetCopies(const std::string& root, const std::string& serial);

// Whether some mount point in the table (kernel escapes \040 \011 \012 \134 undone) is
// exactly path, byte for byte: no trailing-slash tolerance. False when the table cannot be
// read.
bool isMounted(const std::string& path, const std::string& mountinfo = "/proc/self/mountinfo");

// Whether a listing of the folder succeeds within timeout. A child process lists it: our
// own disk is served by this process, and a thread of ours waiting on it when the process
// ends would keep it from ever ending. A hung mount costs the caller timeout at most; the
// child is killed and reaped whenever the file system lets it go.
bool readable(const std::string& path, Seconds timeout);

// fusermount3 -u path, or -uz when forced (lazy: detaches at once even with files open).
// Blocks until the tool exits; logs "unmount [force ]<path>: <status>" (-1: not startable).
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
