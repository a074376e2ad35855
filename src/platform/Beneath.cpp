/*
 * Calls openat2 by its number through syscall() and wraps the descriptor in an Fd, trying again
 * when the kernel reports a passing condition.
 */
#include "platform/Beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantry {

Fd openBeneath(int root, const std::string& rel, uint64_t flags, uint64_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // openat2 refuses a non-zero mode with EINVAL unless flags create a file.
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (int tries = 0;; ++tries) {
        long r = ::syscall(SYS_openat2, root, p, &how, sizeof how);
        if (r >= 0) return Fd(static_cast<int>(r));
        // An interrupted call is always repeated, while EAGAIN is handed to the caller once tries
        // reaches kBeneathRetries.
        if (errno == EINTR || (errno == EAGAIN && tries < kBeneathRetries)) continue;
        return Fd();
    }
}

}  // namespace vantry
