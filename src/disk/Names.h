#pragma once
// The names the disk takes and refuses. The phone's Files app hides and refuses names
// beginning with a dot, so such names are refused when made, except programs' own hidden
// files, which are kept on this computer and never reach the phone under a hidden name: the
// temporary of a save by rename (it reaches the phone under the real name it is renamed to)
// and the lock or swap file an editor keeps beside the file it edits (it goes when the
// program removes it, or with the disk).

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vantry::disk {

inline constexpr size_t kNameMax = 255;

// What a hidden name is to this computer.
enum class Hidden {
    none,       // not hidden, or a name a person chose: the phone's to take or refuse
    temporary,  // a save by rename's temporary, kept here until it takes its real name
    lock,       // an editor's lock or swap file, kept here
    link,       // Emacs' lock, a symbolic link, kept here
};

// GIO's ".goutputstream-XXXXXX" made by any program; rsync's ".name.XXXXXX" (mkstemp's six
// letters and digits) only when the process making it is rsync: ".notes.backup" is a name a
// person chose. pid 0: the maker is unknown, and rsync's pattern is not taken.
bool temporaryName(std::string_view name, pid_t maker);

// What is being made under the name: a file (also a file renamed there) or a symbolic link.
enum class Making { file, link };

// A file: a temporary as temporaryName() says; else, made by an editor, LibreOffice's
// ".~lock.NAME#", Vim's ".NAME.swp" counting down to ".NAME.swa" and its ".NAME.swx" (made
// and removed at once to test the file system), Kate's ".NAME.kate-swp". A link: Emacs'
// ".#NAME", made by Emacs. NAME is not required to exist: Vim makes the swap file of a new
// file before the file. The editor is told by the making thread's name or its program's file
// (Vim and its kin, soffice, kate, kwrite, emacs): the same names copied by cp or rsync are a
// person's files, refused as before rather than kept here and lost when the disk closes.
Hidden hiddenKind(std::string_view name, pid_t maker, Making making = Making::file);

// 0 when name may be looked up or removed; ENAMETOOLONG.
int nameRefusal(std::string_view name);

// EACCES, logged: a hidden name made where this computer does not keep it.
int hiddenRefusal(std::string_view name);

}  // namespace vantry::disk
