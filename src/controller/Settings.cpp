/*
 * Keeps settings as one JSON object on disk with nothing cached: getters go through read() and
 * setters through change(), and both take the single process-wide lock and then load() the file.
 * load() turns a missing, unreadable or damaged file into a usable object, so even a getter may
 * rename or rewrite the file. change() hands the object to a callback and saves it when that
 * returns true. The lock is not recursive, so a callback must not call a Settings member.
 */
#include "controller/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/Fd.h"
#include "platform/Files.h"

namespace vantry {

namespace {

using nlohmann::json;

// One lock for every Settings object: two objects on the same file must not interleave
// their read-modify-write either.
std::mutex& settingsLock() {
    static std::mutex lock;
    return lock;
}

// An empty array passes. Null does not, which addText() relies on for a key that is new.
bool isTextList(const json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

// The type each known key must hold.
struct KeyType {
    std::string_view key;
    bool (*ok)(const json&);
};
// Keys outside this table stay in the file whatever they hold; for those, the type check in each
// getter is what turns a wrong value into an absent one.
constexpr KeyType kKnownKeys[] = {
    {kFastCopyFolder, isTextList},
    {kLastWireless, isTextList},
    {kSlowCableTold, isTextList},
    {kLoginItemSet, [](const json& v) { return v.is_boolean(); }},
};

// The known keys of obj that hold the wrong type.
std::vector<std::string> wrongTypes(const json& obj) {
    std::vector<std::string> bad;
    for (const auto& [key, ok] : kKnownKeys) {
        auto it = obj.find(std::string(key));
        if (it != obj.end() && !ok(*it)) bad.emplace_back(key);
    }
    return bad;
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole file; nullopt when it does not exist or cannot be read.
std::optional<std::string> readAll(const std::string& path, bool& missing) {
    missing = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a file that doesn't exist counts as missing, which load() treats as a normal first
        // run and doesn't log. errno is read at once, before another call can change it.
        missing = errno == ENOENT;
        return std::nullopt;
    }
    // Qualified because the two-argument readAll here hides the one that takes a descriptor.
    return vantry::readAll(fd.get());
}

// Temporary file in the same folder, synced, renamed over path, folder synced. Logs a failure.
bool writeAtomically(const std::string& path, const json& obj) {
    std::string folder = folderOf(path);
    // The settings name the user's phones and Wi-Fi addresses: the folder is the user's alone.
    if (folder != ".") makePrivateFolder(folder);
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default
    // handler would throw out of the setter.
    std::string bytes = obj.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!replaceFile(path, bytes)) {
        log("settings: cannot write " + baseName(path) + " (" + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

std::string asideName(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + ".damaged-" + stamp;
    std::string name = base;
    // rename() silently replaces an existing target, so a taken name gets a number: a second
    // damaged file within the same second ends in "-2", a third in "-3".
    for (int n = 2; ::access(name.c_str(), F_OK) == 0; ++n) name = base + "-" + std::to_string(n);
    return name;
}

void moveAside(const std::string& path, const std::string& why) {
    std::string aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) == 0)
        log("settings: damaged (" + why + "), kept as " + baseName(aside));
    else
        log("settings: damaged (" + why + "), cannot move it aside (" + std::strerror(errno) + ")");
}

// The settings as an object; caller holds settingsLock(). Repairs a damaged file on the way.
json load(const std::string& path) {
    bool missing = false;
    auto bytes = readAll(path, missing);
    if (!bytes) {
        // An unreadable file is left alone: a later write replaces it.
        if (!missing)
            log("settings: cannot read " + baseName(path) + " (" + std::strerror(errno) + ")");
        return json::object();
    }
    // With exceptions off, a parse failure comes back as a discarded value. An empty file ends up
    // here too.
    json obj = json::parse(*bytes, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) {
        moveAside(path, obj.is_discarded() ? "not JSON" : "not an object");
        return json::object();
    }
    if (auto bad = wrongTypes(obj); !bad.empty()) {
        std::string names;
        for (const auto& key : bad) {
            obj.erase(key);
            names += (names.empty() ? "" : ", ") + key;
        }
        // Moving comes before writing: the other way round, the cleaned object would replace the
        // file that is to be kept.
        moveAside(path, "wrong type: " + names);
        writeAtomically(path, obj);
    }
    return obj;
}

// f edits the object under the lock and returns whether to save it; on false the file isn't
// rewritten.
template <typename Change>
void change(const std::string& path, Change f) {
    std::lock_guard lock(settingsLock());
    json obj = load(path);
    if (f(obj)) writeAtomically(path, obj);
}

// f returns an optional, and decltype gives read() that same type, so a missing key and a value f
// rejects both come out as nullopt.
template <typename Read>
auto read(const std::string& path, std::string_view key, Read f) -> decltype(f(json())) {
    std::lock_guard lock(settingsLock());
    json obj = load(path);
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    return f(*it);
}

}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {}

Settings& Settings::shared() {
    static Settings settings(configDir() + "/settings.json");
    return settings;
}

std::optional<std::string> Settings::text(std::string_view key) const {
    return read(path_, key, [](const json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    });
}

std::optional<bool> Settings::flag(std::string_view key) const {
    return read(path_, key, [](const json& v) -> std::optional<bool> {
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    });
}

std::optional<std::vector<std::string>> Settings::texts(std::string_view key) const {
    return read(path_, key, [](const json& v) -> std::optional<std::vector<std::string>> {
        if (!isTextList(v)) return std::nullopt;
        return v.get<std::vector<std::string>>();
    });
}

// Replaces a value of whatever type, and saves even when nothing differs; callers that repeat
// themselves should compare first.
void Settings::setText(std::string_view key, const std::string& value) {
    change(path_, [&](json& obj) {
        obj[std::string(key)] = value;
        return true;
    });
}

void Settings::setFlag(std::string_view key, bool value) {
    change(path_, [&](json& obj) {
        obj[std::string(key)] = value;
        return true;
    });
}

void Settings::setTexts(std::string_view key, const std::vector<std::string>& value) {
    change(path_, [&](json& obj) {
        obj[std::string(key)] = value;
        return true;
    });
}

void Settings::remove(std::string_view key) {
    // erase() returns how many keys went, so removing an absent key causes no write.
    change(path_, [&](json& obj) { return obj.erase(std::string(key)) > 0; });
}

bool Settings::addText(std::string_view key, const std::string& value) {
    bool added = false;
    change(path_, [&](json& obj) {
        // Indexing inserts null for a missing key, and the next line makes that, or a value of
        // another type, an empty list. With ["A"], adding "B" saves ["A","B"]; adding "B" again
        // returns false before any write.
        json& list = obj[std::string(key)];
        if (!isTextList(list)) list = json::array();
        for (const auto& e : list)
            if (e.get<std::string>() == value) return false;
        list.push_back(value);
        added = true;
        return true;
    });
    return added;
}

}  // namespace vantry
