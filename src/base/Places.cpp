/*
 * Works out the config, state and runtime folders from the environment and the home folder, and
 * makes such folders on request. placesFrom() chooses from what it is handed, apart from one look
 * at the runtime folder on disk, while places() feeds it the real environment and keeps the first
 * result for the life of the process.
 */
#include "base/Places.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/Fd.h"
#include "base/Lasting.h"

namespace vantry {
namespace {

constexpr const char* kName = "vantry";
constexpr mode_t kPrivateFolder = 0700;

// The variable's value when it is an absolute path, else nothing.
std::string absoluteOrEmpty(const char* value) {
    if (!value || value[0] != '/') return {};
    // "/a//" becomes "/a"; the size test keeps a lone "/".
    std::string path = value;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A runtime folder is only trusted when it is really the user's own folder.
bool usableRuntime(const std::string& dir) {
    struct stat st = {};
    // stat follows links, so a link to a folder owned by this user passes.
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

}  // namespace

std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

Places placesFrom(const std::function<const char*(const char*)>& env, const std::string& home) {
    std::string config = absoluteOrEmpty(env("XDG_CONFIG_HOME"));
    if (config.empty()) config = home + "/.config";
    std::string state = absoluteOrEmpty(env("XDG_STATE_HOME"));
    if (state.empty()) state = home + "/.local/state";
    Places out;
    out.config = config + "/" + kName;
    out.state = state + "/" + kName;
    const std::string runtime = absoluteOrEmpty(env("XDG_RUNTIME_DIR"));
    out.runtime = usableRuntime(runtime) ? runtime + "/" + kName : out.state + "/run";
    return out;
}

const Places& places() {
    static const Lasting<Places> p(
        placesFrom([](const char* name) { return std::getenv(name); }, homeDir()));
    return *p;
}

bool makePrivateFolder(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Missing parents are made one by one so that each gets 0700 (~/.local/state included).
    fs::path made;
    // For "/a/b" the steps are "/", "/a" and "/a/b". A parent that exists already keeps its mode.
    // EEXIST also covers a plain file, which the O_DIRECTORY open below turns down.
    for (const auto& part : fs::path(path)) {
        made /= part;
        if (::mkdir(made.c_str(), kPrivateFolder) != 0 && errno != EEXIST) return false;
    }
    const Fd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat st = {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return false;
    // fchmod works on the folder just opened and checked, even if the path is renamed meanwhile.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(dir.get(), kPrivateFolder);
    return true;
}

}  // namespace vantry
