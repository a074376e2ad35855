#include "firstrun/FirstRun.h"

#include <errno.h>
#include <gio/gio.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "AutostartTemplate.h"
#include "base/Log.h"
#include "controller/Settings.h"
#include "platform/DesktopWords.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace vantry::FirstRun {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // The base-directory rules ignore a relative value.
    return v && v[0] == '/' ? std::string(v) : fallback;
}

std::string configHome() {
    return envOr("XDG_CONFIG_HOME", homeDir() + "/.config");
}

std::string autostartPath() {
    return configHome() + "/autostart/vantry.desktop";
}

std::string applicationsDir() {
    return homeDir() + "/Applications";
}

// The XDG download folder from user-dirs.dirs, when it names one.
std::optional<std::string> xdgDownloadDir() {
    std::ifstream in(configHome() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        if (!startsWith(line, key) || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (startsWith(value, "$HOME/")) return homeDir() + value.substr(5);
        if (startsWith(value, "/")) return value;
    }
    return std::nullopt;
}

// Exec= for one program path, as the Desktop Entry format reads it: the argument in double
// quotes with " ` $ \ escaped, then the string escapes of the value itself, and %% for a
// literal percent sign (field codes).
std::string execValue(std::string_view path) {
    std::string arg = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        arg += c;
    }
    arg += '"';
    std::string out;
    for (char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The packaged template with its Exec line pointing at this bundle.
std::string autostartEntry(const std::string& bundle) {
    std::istringstream in{std::string(kAutostartTemplate)};
    std::string out, line;
    while (std::getline(in, line)) {
        if (startsWith(line, "Exec=")) line = "Exec=" + execValue(bundle);
        out += line + "\n";
    }
    return out;
}

std::string currentBundle() {
    auto& h = hooks();
    return h.bundle ? h.bundle() : bundlePath();
}

bool currentAppImage() {
    auto& h = hooks();
    if (h.appImage) return h.appImage();
    const char* v = std::getenv("APPIMAGE");
    return v && *v;
}

// The alerts' look: the application's icon when it has one, the title in bold above the text.
void dress(QMessageBox& box, QMessageBox::Icon fallback, const std::string& title,
           const std::string& text) {
    box.setWindowTitle(QString::fromUtf8(words::kProduct.data(), words::kProduct.size()));
    if (QIcon icon = QApplication::windowIcon(); !icon.isNull())
        box.setIconPixmap(icon.pixmap(64, 64));
    else
        box.setIcon(fallback);
    box.setText(QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(text));
    box.setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label { font-weight: bold; }"
                       "QLabel#qt_msgbox_informativelabel { min-width: 300px; }"));
}

bool realAsk(const std::string& title, const std::string& text, const std::string& yes,
             const std::string& no) {
    QMessageBox box;
    dress(box, QMessageBox::Question, title, text);
    QPushButton* move = box.addButton(QString::fromStdString(yes), QMessageBox::AcceptRole);
    box.addButton(QString::fromStdString(no), QMessageBox::RejectRole);
    box.setDefaultButton(move);
    // A tray program has no window yet: bring the question to the front once it shows.
    QTimer::singleShot(0, &box, [&box] {
        box.raise();
        box.activateWindow();
    });
    box.exec();
    return box.clickedButton() == move;
}

void realTell(const std::string& title, const std::string& text) {
    QMessageBox box;
    dress(box, QMessageBox::Warning, title, text);
    box.addButton(QMessageBox::Ok);
    box.exec();
}

bool realRelaunch(const std::string& path) {
    return QProcess::startDetached(QString::fromStdString(path), {});
}

// Moves whatever is at path to the freedesktop Trash; the reason when it could not.
std::optional<std::string> trash(const std::string& path) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                           g_object_unref);
    GError* raw = nullptr;
    if (g_file_trash(file.get(), nullptr, &raw)) return std::nullopt;
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw, g_error_free);
    return std::string(error ? error->message : "could not move it to the Trash");
}

// Puts a copy of the bundle at target: copied under a hidden name beside it first, then
// whatever is at target goes to the Trash, then the copy takes its name. A failed copy thus
// leaves the older one where it was, and a half-written copy never has the target's name.
// The reason when it could not.
std::optional<std::string> copyTo(const std::string& bundle, const std::string& target) {
    const fs::path to(target);
    const fs::path part = to.parent_path() / ("." + to.filename().string() + ".part");
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return ec.message();
    fs::copy_file(bundle, part, fs::copy_options::overwrite_existing, ec);
    // The copy keeps the bundle's permissions; it must start for its owner in any case.
    if (!ec) fs::permissions(part, fs::perms::owner_all, fs::perm_options::add, ec);
    std::optional<std::string> failure;
    if (ec) failure = ec.message();
    if (!failure && fs::symlink_status(to, ec).type() != fs::file_type::not_found)
        failure = trash(target);
    if (!failure) {
        fs::rename(part, to, ec);
        if (ec) failure = ec.message();
    }
    if (failure) fs::remove(part, ec);
    return failure;
}

}  // namespace

Hooks& hooks() {
    static Hooks h;
    return h;
}

void resetHooks() {
    hooks() = Hooks{};
}

std::string bundlePath() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string appStore() {
    return VANTRY_APP_STORE_URL;
}

bool installed(std::string_view path) {
    const std::string apps = applicationsDir() + "/";
    return startsWith(path, apps) || startsWith(path, "/usr/bin/") ||
           startsWith(path, "/usr/local/bin/") || startsWith(path, "/opt/");
}

bool offers(std::string_view path, bool appImage) {
    if (startsWith(path, applicationsDir() + "/") || startsWith(path, "/usr/") ||
        startsWith(path, "/opt/"))
        return false;
    if (appImage) return true;
    if (startsWith(path, homeDir() + "/Downloads/")) return true;
    auto downloads = xdgDownloadDir();
    return downloads && startsWith(path, *downloads + "/");
}

bool offerMove() {
    const std::string bundle = currentBundle();
    if (bundle.empty() || !offers(bundle, currentAppImage())) return false;

    auto& h = hooks();
    auto ask = h.ask ? h.ask : realAsk;
    auto tell = h.tell ? h.tell : realTell;
    auto relaunch = h.relaunch ? h.relaunch : realRelaunch;

    if (!ask(std::string(kMoveTitle), std::string(kMoveText), std::string(kMoveButton),
             std::string(kNotNowButton)))
        return false;

    const std::string target = applicationsDir() + "/" + fs::path(bundle).filename().string();
    std::optional<std::string> failure = copyTo(bundle, target);
    if (failure) {
        log("first run: couldn't move to " + target + ": " + *failure);
        tell(std::string(kFailTitle), std::string(kFailText) + "\n\n" + *failure);
        return false;
    }

    log("moved to " + target + "; relaunching from there");
    // As on the original platform, this copy quits whatever the new one does: the copy in
    // ~/Applications is in place either way.
    if (!relaunch(target)) log("first run: could not start " + target);
    return true;
}

void setAtLogin(bool on) {
    const std::string path = autostartPath();
    const std::string why = on ? "open at login true: " : "open at login false: ";
    std::error_code ec;
    if (on) {
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (ec) return log(why + ec.message());
        if (!replaceFile(path, autostartEntry(currentBundle()))) log(why + std::strerror(errno));
        return;
    }
    if (fs::remove(path, ec) || !ec) return;
    // A file that cannot go can still be switched off in place.
    std::string hidden = std::string(kAutostartTemplate) + "Hidden=true\n";
    if (!replaceFile(path, hidden)) log(why + ec.message());
}

bool atLogin() {
    std::ifstream in(autostartPath());
    if (!in) return false;
    std::string line;
    bool entryGroup = false;
    while (std::getline(in, line)) {
        if (startsWith(line, "[")) entryGroup = line == "[Desktop Entry]";
        if (entryGroup && startsWith(line, "Hidden=")) {
            std::string value = line.substr(7);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
                value.pop_back();
            if (value == "true") return false;
        }
    }
    return true;
}

void defaultAtLogin() {
    Settings& settings = Settings::shared();
    if (settings.flag(kLoginItemSet).value_or(false)) return;
    if (!installed(currentBundle())) return;
    settings.setFlag(kLoginItemSet, true);
    setAtLogin(true);
}

}  // namespace vantry::FirstRun
