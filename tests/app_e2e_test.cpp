// The desktop application end to end, on a private desktop (tests/scripts/with-desktop: Xvfb,
// a tray host, a notification daemon and a keyring in a private session bus) against the
// simulated iPhone, with its disk mounted for real. Root only (FUSE).
//
// With VANTRY_SHOTS set to a folder, the main scenario saves screenshots there.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "controller/Mount.h"
#include "controller/Texts.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

std::string shell(const std::string& command) {
    return run({"/bin/sh", "-c", command}).second;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// One window of `xwininfo -root -tree`: its id, name, class, depth and place on the screen.
struct Window {
    std::string id;
    std::string line;
    int depth = 0;
    Geometry at;
};

std::vector<Window> windows() {
    std::vector<Window> out;
    std::istringstream in(shell("xwininfo -root -tree"));
    static const std::regex shape(
        R"(^(\s*)(0x[0-9a-f]+) .* (\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, shape)) continue;
        Window w;
        w.depth = static_cast<int>(m[1].length());
        w.id = m[2];
        w.line = line;
        w.at = {std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])};
        out.push_back(w);
    }
    return out;
}

bool viewable(const std::string& id) {
    return shell("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos;
}

// Our icon inside the tray host's panel.
std::optional<Window> trayIcon() {
    auto all = windows();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].line.find("(\"panel\" \"trayer\")") == std::string::npos) continue;
        for (size_t j = i + 1; j < all.size() && all[j].depth > all[i].depth; ++j)
            if (all[j].line.find("(\"vantry\"") != std::string::npos) return all[j];
    }
    return std::nullopt;
}

// 440 x 470 points at any scale.
bool isStatusShape(const Geometry& g) {
    return g.width >= 440 && g.width * 470 == g.height * 440;
}

// The tray host's panel, for pictures.
std::optional<Window> trayPanel() {
    for (const auto& w : windows())
        if (w.line.find("(\"panel\" \"trayer\")") != std::string::npos) return w;
    return std::nullopt;
}

// The status window when it is on the screen.
std::optional<Window> statusWindow() {
    for (const auto& w : windows())
        if (w.line.find("\"Vantry\": (\"vantry\"") != std::string::npos &&
            isStatusShape(w.at) && viewable(w.id))
            return w;
    return std::nullopt;
}

constexpr const char* kPickerTitle = "Choose a folder on the iPhone";

// A shown top-level window of ours other than the status window and the picker: a menu.
std::optional<Window> popupMenu() {
    for (const auto& w : windows())
        if (w.line.find("(\"vantry\"") != std::string::npos && w.at.width > 100 &&
            !isStatusShape(w.at) && w.line.find(kPickerTitle) == std::string::npos &&
            viewable(w.id))
            return w;
    return std::nullopt;
}

// The Notify calls seen on the session bus so far.
class NotifyMonitor {
  public:
    NotifyMonitor()
        : process_({"/usr/bin/dbus-monitor", "--session",
                    "interface='org.freedesktop.Notifications',member='Notify'"}) {}
    // Whether a notification whose title holds text has been sent.
    bool saw(const std::string& text, Seconds limit = 20s) {
        auto until = Clock::now() + limit;
        while (seen_.find(text) == std::string::npos && Clock::now() < until)
            if (auto l = process_.line(std::chrono::milliseconds(200))) seen_ += *l + "\n";
        return seen_.find(text) != std::string::npos;
    }

  private:
    Process process_;
    std::string seen_;
};

// `vantry` in a HOME of its own, standard error in a file.
class Vantry {
  public:
    Vantry(const SimProcess& sim, const std::string& home,
           std::map<std::string, std::string> env = {})
        : home_(home) {
        fs::create_directories(home);
        err_ = home + "/../" + fs::path(home).filename().string() + ".err";
        for (const auto& [name, value] : homeEnv(home)) env[name] = value;
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.muxPath;
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"",
                                     buildDir() + "/src/main/vantry", err_},
            env);
    }
    pid_t pid() const { return process_->pid(); }
    int exit(int sig, Seconds limit = 30s) {
        return process_->stop(sig, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    std::string log() const { return slurp(logIn(home_)); }
    std::string errors() const { return slurp(err_); }
    bool logged(const std::string& text, Seconds limit = 60s) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }
    std::string mountDir() const { return mountIn(home_); }
    // The phone's app folder on the disk, named as the simulator's lockdownd names the phone.
    std::string filesDir() const { return mountDir() + "/Simulated iPhone/Files"; }
    std::string stateDir() const { return stateIn(home_); }

  private:
    std::string home_;
    std::string err_;
    std::unique_ptr<Process> process_;
};

// The window titled title on the screen, when it is there.
std::optional<Window> shownTitled(const std::string& title) {
    for (const auto& w : windows())
        if (w.line.find("\"" + title + "\": (") != std::string::npos && viewable(w.id)) return w;
    return std::nullopt;
}

// How many windows with that title are shown: a picker's question sheet has its title too.
size_t shownCount(const std::string& title) {
    size_t n = 0;
    for (const auto& w : windows())
        if (w.line.find("\"" + title + "\": (") != std::string::npos && viewable(w.id)) ++n;
    return n;
}

// A click at (x, y) points inside window w, at its scale (its width over width points).
void clickIn(const Window& w, int width, int x, int y) {
    const double scale = w.at.width / static_cast<double>(width);
    shell("xdotool mousemove " + std::to_string(w.at.x + static_cast<int>(x * scale)) + " " +
          std::to_string(w.at.y + static_cast<int>(y * scale)) + " click 1");
}

// A window found by find, once it has stopped moving: Qt may map a window at the screen's
// corner and only then move it into place, so a place read once may be stale for a click.
std::optional<Window> settled(const std::function<std::optional<Window>()>& find) {
    std::optional<Window> last;
    for (int reads = 0; reads < 20; ++reads) {
        auto w = find();
        if (!w) return std::nullopt;
        if (last && last->at.x == w->at.x && last->at.y == w->at.y) return w;
        last = w;
        std::this_thread::sleep_for(150ms);
    }
    return last;
}

// The picker's 460 x 420 points at any scale: its question has its title too, but not this
// shape.
bool isPickerShape(const Geometry& g) {
    return g.width >= 460 && g.width * 420 == g.height * 460;
}

// The picker on the screen, where it has settled.
std::optional<Window> shownPicker() {
    return settled([] {
        for (const auto& w : windows())
            if (w.line.find("\"" + std::string(kPickerTitle) + "\": (") != std::string::npos &&
                isPickerShape(w.at) && viewable(w.id))
                return std::optional<Window>(w);
        return std::optional<Window>();
    });
}

// The picker's question when it is on the screen.
std::optional<Window> shownQuestion() {
    for (const auto& w : windows())
        if (w.line.find("\"" + std::string(kPickerTitle) + "\": (") != std::string::npos &&
            !isPickerShape(w.at) && viewable(w.id))
            return w;
    return std::nullopt;
}

// Whether keys typed now go to w: it holds the display's input focus.
bool takesKeys(const Window& w) {
    try {
        return std::stoul(shell("xdotool getwindowfocus")) == std::stoul(w.id, nullptr, 16);
    } catch (const std::exception&) {
        return false;
    }
}

// Waits until the picker's question is shown and what is typed goes to it.
bool questionTakesKeys() {
    return eventually(
        [] {
            auto question = shownQuestion();
            return question && takesKeys(*question);
        },
        10s);
}

// A click at (x, y) points inside the picker, where it is now; false when it is not shown.
bool clickInPicker(int x, int y) {
    auto picker = shownPicker();
    if (!picker) return false;
    // Nothing shown later (a tooltip, the status window) may take the click.
    shell("xdotool windowraise " + picker->id);
    clickIn(*picker, 460, x, y);
    return true;
}

// Opens a picker's question with its button at (x, y) points, clicking again while the
// picker is still busy (a loaded machine lists late); true once the question is shown.
bool askWith(int x, int y) {
    for (int tries = 0; tries < 6; ++tries) {
        if (!clickInPicker(x, y)) return false;
        if (eventually([] { return shownCount(kPickerTitle) >= 2; }, 3s)) return true;
    }
    return false;
}

// Drags what the drag-source window offers onto the status window's drop zone.
void dragOntoDropZone() {
    std::optional<Window> from;
    ASSERT_TRUE(eventually([&] { return shownTitled("drag-source").has_value(); }, 20s));
    from = settled([] { return shownTitled("drag-source"); });
    ASSERT_TRUE(from);
    const std::optional<Window> to = settled(statusWindow);
    ASSERT_TRUE(to);
    const double scale = to->at.width / 440.0;
    // The drop zone's middle: 400 x 118 points at 20 points from the left, 36 from the bottom.
    const int x1 = from->at.x + from->at.width / 2, y1 = from->at.y + from->at.height / 2;
    const int x2 = to->at.x + static_cast<int>(220 * scale);
    const int y2 = to->at.y + static_cast<int>((470 - 36 - 59) * scale);
    std::string drag = "xdotool mousemove " + std::to_string(x1) + " " + std::to_string(y1) +
                       " mousedown 1 sleep 0.3";
    for (int i = 1; i <= 12; ++i)
        drag += " mousemove " + std::to_string(x1 + (x2 - x1) * i / 12) + " " +
                std::to_string(y1 + (y2 - y1) * i / 12) + " sleep 0.05";
    drag += " sleep 0.3 mouseup 1";
    shell(drag);
}

// Opens the folder picker from the drop zone's destination menu (its last entry). A loaded
// machine may show the menu late, so the keys wait for it, and a menu left open would take
// the next click meant for the picker.
bool openPicker() {
    for (int tries = 0; tries < 3; ++tries) {
        auto window = settled(statusWindow);
        if (!window) return false;
        // The menu: 12 points into the zone, 8 from its bottom, 26 high.
        if (!popupMenu()) clickIn(*window, 440, 220, 470 - 36 - 8 - 13);
        if (!eventually([] { return popupMenu().has_value(); }, 10s)) continue;
        shell("xdotool key End Return");
        if (!eventually([] { return shownPicker().has_value(); }, 20s)) continue;
        if (!eventually([] { return !popupMenu(); }, 2s)) shell("xdotool key Escape");
        return true;
    }
    return false;
}

class DesktopApp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || !std::getenv("DISPLAY"))
            return;
        ::chmod("/dev/fuse", 0666);
        sim_ = std::make_unique<SimProcess>("app-sim");
    }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        if (!sim_) GTEST_SKIP() << "needs root and a desktop (tests/scripts/with-desktop)";
        sim_->admin("plug");
        sim_->admin("wifi on");
        sim_->admin("pairing allow");
        sim_->admin("rate 0");
    }

    void TearDown() override {
        if (!sim_) return;
        expectNothingLeft(tmp_.path());
    }

    // Whether this run takes pictures (VANTRY_SHOTS): only then does a scenario pause for one.
    static bool pictures() { return std::getenv("VANTRY_SHOTS") != nullptr; }
    void shot(const std::string& name, const std::optional<Window>& w) {
        const char* dir = std::getenv("VANTRY_SHOTS");
        if (!dir || !w) return;
        fs::create_directories(dir);
        const Geometry& g = w->at;
        shell("import -window root -crop " + std::to_string(g.width) + "x" +
              std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y) +
              " +repage '" + std::string(dir) + "/" + name + ".png'");
    }

    static void expectClosed(Vantry& v, int status) {
        EXPECT_EQ(status, 0) << v.errors();
        EXPECT_NE(v.log().find("quit: disk closed"), std::string::npos) << v.log();
        // The disk was served by the application's own threads: with it gone, the table is
        // what is left to check.
        EXPECT_FALSE(isMounted(v.mountDir()));
    }

    static inline std::unique_ptr<SimProcess> sim_;
    TempDir tmp_{"app"};
};

const std::string kReady = "status: " + texts::open();

// The picker's folders as its log names them, and how often it listed one so far.
const std::string kTop = "iPhone";
const std::string kTrips = kTop + " \u203A Trips-2026";
size_t listings(const Vantry& v, const std::string& folder) {
    const std::string log = v.log(), line = "picker: listed " + folder + "\n";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

}  // namespace

// A person's first run: the tray icon and the window come up, the phone is plugged in and
// pairing allowed, the checklist walks to the open disk, files move, the cable is pulled,
// and Quit in the tray's menu closes everything.
TEST_F(DesktopApp, FromPlugToQuit) {
    NotifyMonitor notes;
    sim_->admin("unplug");
    sim_->admin("pairing wait");
    Vantry v(*sim_, tmp_ / "home");

    ASSERT_TRUE(eventually([] { return trayIcon().has_value(); }, 30s))
        << shell("xwininfo -root -tree");
    ASSERT_TRUE(eventually([] { return statusWindow().has_value(); }, 30s)) << v.errors();
    EXPECT_TRUE(v.logged("notifications allowed: true")) << v.log();
    EXPECT_NE(v.log().find("started "), std::string::npos);
    shot("window-plug-in", statusWindow());
    shot("tray", trayPanel());

    sim_->admin("plug");
    ASSERT_TRUE(v.logged("status: " + std::string(texts::kTapAllow))) << v.log();
    if (pictures()) std::this_thread::sleep_for(600ms);  // one spinner frame
    shot("window-allow", statusWindow());
    sim_->admin("pairing allow");
    ASSERT_TRUE(v.logged(kReady)) << v.log();
    ASSERT_TRUE(isMounted(v.mountDir()));
    // The open phone's app folder goes to the file manager.
    const char* opened = std::getenv("VANTRY_OPENED");
    ASSERT_NE(opened, nullptr);
    std::string url = "file://" + v.filesDir();
    for (size_t at = 0; (at = url.find(' ', at)) != std::string::npos;) url.replace(at, 1, "%20");
    EXPECT_TRUE(eventually([&] { return slurp(opened).find(url) != std::string::npos; }))
        << slurp(opened);

    // A file written through the mount lands on the phone whole.
    std::string body(3 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    spit(v.filesDir() + "/from-desktop.bin", body);
    EXPECT_TRUE(eventually([&] { return slurp(sim_->docs + "/from-desktop.bin") == body; }, 60s));

    // A fast copy (the test switch file) shows in the drop zone and ends with a notice.
    const std::string trip = tmp_ / "trip";
    fs::create_directories(trip);
    for (int i = 0; i < 4; ++i) spit(trip + "/photo-" + std::to_string(i) + ".jpg", body);
    sim_->admin("rate 2000000");
    fs::create_directories(v.stateDir());
    spit(v.stateDir() + "/test-fastcopy", trip + "\n");
    ASSERT_TRUE(eventually([] { return statusWindow().has_value(); }, 20s));
    if (pictures()) std::this_thread::sleep_for(2s);  // the copy under way
    shot("window-copying", statusWindow());
    shot("tray-copying", trayPanel());
    sim_->admin("rate 0");
    EXPECT_TRUE(notes.saw("Copied to the iPhone", 60s)) << v.log();
    EXPECT_TRUE(v.logged("fast copy: 4 files", 5s)) << v.log();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(slurp(sim_->docs + "/trip/photo-" + std::to_string(i) + ".jpg"), body);
    shot("window-copied", statusWindow());

    // The cable pulled with Wi-Fi on: the takeover notice; back on the cable: the disk stays.
    sim_->admin("unplug");
    EXPECT_TRUE(notes.saw(std::string(texts::kTakeoverTitle), 60s)) << v.log();
    sim_->admin("plug");
    EXPECT_TRUE(v.logged(std::string(texts::kBackTitle), 60s)) << v.log();

    // The tray's menu: a click on the icon opens it; Quit is its last entry.
    auto icon = trayIcon();
    ASSERT_TRUE(icon);
    const int cx = icon->at.x + icon->at.width / 2, cy = icon->at.y + icon->at.height / 2;
    shell("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
    ASSERT_TRUE(eventually([] { return popupMenu().has_value(); }, 10s))
        << shell("xwininfo -root -tree");
    shot("menu", popupMenu());
    shell("xdotool key Up Return");
    expectClosed(v, v.exit(0, 30s));
    EXPECT_FALSE(trayIcon().has_value());
}

// One application per user: a second start brings the first one's window and leaves; the
// stop signals quit as the menu does.
TEST_F(DesktopApp, SecondStartAndStopSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Vantry first(*sim_, tmp_ / ("home-" + std::to_string(sig)));
        ASSERT_TRUE(first.logged(kReady)) << first.log();

        Vantry second(*sim_, tmp_ / ("home-" + std::to_string(sig)));
        EXPECT_EQ(second.exit(0, 30s), 0);
        EXPECT_NE(second.errors().find("already running"), std::string::npos) << second.errors();
        EXPECT_TRUE(isMounted(first.mountDir()));
        EXPECT_EQ(::kill(first.pid(), 0), 0);
        EXPECT_TRUE(eventually([] { return statusWindow().has_value(); }, 10s));

        expectClosed(first, first.exit(sig));
    }
}

// Without a display the program says what to use instead; without a tray the window serves
// alone and the user is told.
TEST_F(DesktopApp, NoDisplayNoTray) {
    auto [status, out] =
        run({"/bin/sh", "-c", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \"$0\" 2>&1",
             buildDir() + "/src/main/vantry"},
            homeEnv(tmp_ / "nodisplay"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("vantry-cli run"), std::string::npos) << out;

    NotifyMonitor notes;
    Vantry v(*sim_, tmp_ / "notray", {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_TRUE(v.logged("tray: none")) << v.log();
    EXPECT_TRUE(notes.saw("no tray icon"));
    ASSERT_TRUE(v.logged(kReady)) << v.log();
    expectClosed(v, v.exit(SIGTERM));
}

// A folder dragged from another program onto the drop zone goes to the phone; the cable
// pulled with Wi-Fi off makes the copy wait, and it finishes when the cable is back.
TEST_F(DesktopApp, DroppedFolderWaitsForThePhone) {
    NotifyMonitor notes;
    Vantry v(*sim_, tmp_ / "home");
    ASSERT_TRUE(v.logged(kReady)) << v.log();
    ASSERT_TRUE(eventually([] { return statusWindow().has_value(); }, 30s));

    const std::string holiday = tmp_ / "Holiday";
    fs::create_directories(holiday);
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(std::string(3 << 20, static_cast<char>('a' + i)));
        spit(holiday + "/clip-" + std::to_string(i) + ".mov", bodies.back());
    }
    sim_->admin("rate 1000000");

    Process source({buildDir() + "/tests/drag-source", holiday});
    dragOntoDropZone();
    EXPECT_EQ(source.line(10s).value_or("(no answer)"), "copy");

    // The folder is made first; the files take 12 s at this rate.
    ASSERT_TRUE(eventually([&] { return fs::is_directory(sim_->docs + "/Holiday"); }, 30s))
        << shell("find '" + sim_->docs + "'") << v.log();
    sim_->admin("wifi off");
    sim_->admin("unplug");
    EXPECT_TRUE(notes.saw("Fast copy is waiting", 60s)) << v.log();
    if (pictures()) std::this_thread::sleep_for(500ms);  // the window caught up
    shot("window-waiting", statusWindow());
    sim_->admin("rate 0");
    sim_->admin("wifi on");
    sim_->admin("plug");
    EXPECT_TRUE(notes.saw("Copied to the iPhone", 120s)) << v.log();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(slurp(sim_->docs + "/Holiday/clip-" + std::to_string(i) + ".mov") == bodies[i])
            << i;
    expectClosed(v, v.exit(SIGTERM));
}

// The folder picker from the drop zone: it makes a folder and opens it, Copy Here makes it
// the destination of the next drop, and Make Disk's Top remounts the disk on that folder.
TEST_F(DesktopApp, PickerChoosesTheDestinationAndTheTop) {
    Vantry v(*sim_, tmp_ / "home");
    ASSERT_TRUE(v.logged(kReady)) << v.log();
    ASSERT_TRUE(eventually([] { return statusWindow().has_value(); }, 30s));

    ASSERT_TRUE(openPicker()) << shell("xwininfo -root -tree");
    ASSERT_TRUE(eventually([&] { return listings(v, kTop) >= 1; }, 30s))
        << "the phone's top was never listed\n" << v.log();
    shot("picker", shownPicker());
    // "New Folder…": 12, 12, 112 x 32 points from the bottom left of 460 x 420.
    // The typing goes to the question's field only once it is there.
    ASSERT_TRUE(askWith(68, 420 - 12 - 16)) << shell("xwininfo -root -tree") << v.log();
    ASSERT_TRUE(questionTakesKeys()) << "the question never took the keys\n"
                                     << shell("xwininfo -root -tree");
    shell("xdotool type --delay 20 ' Trips/2026 '");
    shell("xdotool key Return");
    ASSERT_TRUE(eventually([&] { return fs::is_directory(sim_->docs + "/Trips-2026"); }, 20s))
        << shell("find '" + sim_->docs + "'") << v.log();
    // The picker opens the folder it made: Copy Here chooses it once it is listed.
    ASSERT_TRUE(eventually([&] { return listings(v, kTrips) >= 1; }, 30s))
        << "the new folder was never listed\n" << v.log();
    // "Copy Here": 340, 12, 108 x 32.
    ASSERT_TRUE(clickInPicker(394, 420 - 12 - 16));
    ASSERT_TRUE(eventually([] { return !shownTitled(kPickerTitle); }, 10s));

    const std::string report = tmp_ / "report.txt";
    spit(report, "quarterly\n");
    Process source({buildDir() + "/tests/drag-source", report});
    dragOntoDropZone();
    EXPECT_EQ(source.line(10s).value_or("(no answer)"), "copy");
    ASSERT_TRUE(eventually([&] { return fs::exists(sim_->docs + "/Trips-2026/report.txt"); }, 30s))
        << shell("find '" + sim_->docs + "'") << v.log();

    // The picker opens on the destination; its top becomes the disk's.
    const size_t tripsListed = listings(v, kTrips);
    ASSERT_TRUE(openPicker()) << shell("xwininfo -root -tree");
    ASSERT_TRUE(eventually([&] { return listings(v, kTrips) > tripsListed; }, 30s))
        << "the picker did not open on the destination\n" << v.log();
    // "Make Disk's Top": 124, 12, 124 x 32; its question's first button is the default.
    // Return goes to the question only once it is there.
    ASSERT_TRUE(askWith(186, 420 - 12 - 16)) << shell("xwininfo -root -tree") << v.log();
    ASSERT_TRUE(questionTakesKeys()) << "the question never took the keys\n"
                                     << shell("xwininfo -root -tree");
    shell("xdotool key Return");
    EXPECT_TRUE(eventually([&] { return fs::exists(v.filesDir() + "/report.txt"); }, 60s))
        << shell("ls -la '" + v.filesDir() + "'") << v.log();
    EXPECT_FALSE(fs::exists(v.filesDir() + "/hello.txt"));
    expectClosed(v, v.exit(SIGTERM));
}
