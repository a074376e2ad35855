#pragma once
// The soak's mount mode (soak_mount.cpp): programs doing real system calls on the disk of
// `vantry-cli run` while the cable is pulled, every successful operation then checked on the
// phone's own folder. soak.cpp's main hands over to it when "--mount" is among the words.

namespace vantry::testing {

// argv as soak's main got it. Returns the exit status: 0 when nothing was silently lost,
// 1 when something was or the run broke down, 2 on a usage error, 77 without root or
// /dev/fuse (a test's skip). Runs on the calling thread, which must have no others yet.
int soakMount(int argc, char** argv);

}  // namespace vantry::testing
