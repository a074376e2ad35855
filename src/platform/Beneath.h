#pragma once
// Opening a path so that the kernel keeps it inside a folder: openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS. No "..", absolute path or symbolic link that leads out (or through
// /proc's magic links) reaches anything outside; links that stay inside are followed as usual
// (O_NOFOLLOW in flags still refuses a link as the last component).
//
// Safe on any thread; the result is the caller's to own.

#include <cstdint>
#include <string>

#include "base/Fd.h"

namespace vantry {

// A renamed folder during the walk makes openat2 refuse with EAGAIN; a few retries settle it.
inline constexpr int kBeneathRetries = 8;

// Opens rel (relative; "" is the folder itself) beneath the folder root with flags (O_CLOEXEC
// is added) and mode (for O_CREAT). An empty Fd on any failure, errno telling why.
Fd openBeneath(int root, const std::string& rel, uint64_t flags, uint64_t mode = 0);

}  // namespace vantry
