#pragma once
// The names the disk takes and refuses. The phone's Files app hides and refuses names
// beginning with a dot, so such names are refused when made, with one exception: the hidden
// temporary of a save by rename, made by a known program, which is kept on this computer and
// reaches the phone only under the real name it is renamed to.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vantry::disk {

inline constexpr size_t kNameMax = 255;

// GIO's ".goutputstream-XXXXXX" made by any program; rsync's ".name.XXXXXX" (mkstemp's six
// letters and digits) only when the process making it is rsync: ".notes.backup" is a name a
// person chose. pid 0: the maker is unknown, and rsync's pattern is not taken.
bool temporaryName(std::string_view name, pid_t maker);

// 0 when name may be used; ENAMETOOLONG; or EACCES (logged) for a hidden name being made
// that is not a temporary allowed by temporaryOk.
int nameRefusal(std::string_view name, bool made, bool temporaryOk, pid_t maker);

}  // namespace vantry::disk
