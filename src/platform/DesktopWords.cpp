/*
 * Asks GIO for the desktop's default folder opener and builds the user-visible phrases from its
 * name. The first fileManager() call fills a process-wide record under its lock and later calls
 * reuse it, so a change of the desktop's default goes unnoticed while the program runs.
 * setFileManagerForTesting() fills the same record, which also keeps the lookup from running.
 */
#include "platform/DesktopWords.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>

namespace vantry::words {

namespace {

// Longer than any real program's name: a desktop entry's Name past this is not a word to
// put into a sentence.
constexpr size_t kMaxName = 40;

struct Chosen {
    std::mutex lock;
    bool known = false;
    std::string name;
};

Chosen& chosen() {
    static Chosen c;
    return c;
}

bool usable(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    // Unsigned, because as negative signed chars UTF-8 bytes would fall below 0x20 and accented
    // names would be refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::optional<std::string> defaultFileManager() {
    std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(
        g_app_info_get_default_for_type("inode/directory", FALSE), &g_object_unref);
    if (!app) return std::nullopt;
    const char* name = g_app_info_get_name(app.get());
    if (!name || !usable(name)) return std::nullopt;
    return std::string(name);
}

const std::string& fileManager() {
    auto& c = chosen();
    std::lock_guard hold(c.lock);
    // A failed lookup is remembered too, as the fallback name.
    if (!c.known) {
        c.name = defaultFileManager().value_or(std::string(kUnknownFileManager));
        c.known = true;
    }
    return c.name;
}

std::string inFileManager() {
    return "in " + fileManager();
}

std::string showInFileManager() {
    return "Show in " + fileManager();
}

void setFileManagerForTesting(std::optional<std::string> name) {
    auto& c = chosen();
    std::lock_guard hold(c.lock);
    c.name = name.value_or(std::string(kUnknownFileManager));
    c.known = true;
}

}  // namespace vantry::words
