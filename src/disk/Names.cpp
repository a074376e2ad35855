#include "disk/Names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Log.h"

namespace vantry::disk {

namespace {

bool randomTail(std::string_view name) {
    auto tail = name.substr(name.size() - 6);
    return std::all_of(tail.begin(), tail.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// "." NAME ending, NAME not empty.
bool around(std::string_view name, std::string_view ending) {
    return name.size() > ending.size() + 1 && name.ends_with(ending);
}

bool lockName(std::string_view name) {
    if (name.starts_with(".~lock.") && name.size() > 8 && name.ends_with('#')) return true;
    if (around(name, ".kate-swp")) return true;
    // Vim's swap files: ".swp", then ".swo" and down for each further Vim on the file. Past
    // ".swa" it would go on to ".svz": sixteen editors of one file are enough.
    if (name.size() < 6 || name.substr(name.size() - 4, 3) != ".sw") return false;
    const char last = name.back();
    return (last >= 'a' && last <= 'p') || last == 'x';
}

// The editors whose lock and swap files are kept: Vim and its kin, LibreOffice, Kate and
// KWrite, Emacs. By the calling thread's name or its program's file name.
bool editorName(std::string_view n) {
    for (std::string_view exact : {"vi", "ex", "view", "rview", "kate", "kwrite"})
        if (n == exact) return true;
    for (std::string_view prefix : {"vim", "nvim", "gvim", "rvim", "emacs", "soffice"})
        if (n.starts_with(prefix)) return true;
    return false;
}

bool editorMade(pid_t maker) {
    if (maker <= 0) return false;
    if (editorName(commandOf(maker))) return true;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(maker) + "/exe", ec);
    return !ec && editorName(exe.filename().string());
}

}  // namespace

bool temporaryName(std::string_view name, pid_t maker) {
    if (name.size() < 8 || name[0] != '.' || !randomTail(name)) return false;
    constexpr std::string_view gio = ".goutputstream-";
    if (name.size() == gio.size() + 6 && name.starts_with(gio)) return true;
    if (name.size() < 9 || name[name.size() - 7] != '.') return false;
    return maker > 0 && commandOf(maker) == "rsync";
}

Hidden hiddenKind(std::string_view name, pid_t maker, Making making) {
    if (name.size() < 2 || name[0] != '.') return Hidden::none;
    if (making == Making::link)
        return name.starts_with(".#") && name.size() > 2 && editorMade(maker) ? Hidden::link
                                                                             : Hidden::none;
    // rsync's temporary of "#notes#" is ".#notes#.XXXXXX": the temporary comes first.
    if (temporaryName(name, maker)) return Hidden::temporary;
    if (lockName(name) && editorMade(maker)) return Hidden::lock;
    return Hidden::none;
}

int nameRefusal(std::string_view name) {
    return name.size() > kNameMax ? ENAMETOOLONG : 0;
}

int hiddenRefusal(std::string_view name) {
    log("disk: refused the name “" + std::string(name) +
        "”: the iPhone does not take names beginning with a dot");
    return EACCES;
}

}  // namespace vantry::disk
