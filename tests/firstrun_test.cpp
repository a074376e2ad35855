// The move offer (which places get it, its answers, the Trash and the copy, the failures), the
// default login item and the autostart switch, each in private HOME, XDG and Trash folders.

// Qt's "signals" keyword (the suites' precompiled header brings Qt first) would rewrite a
// field of GLib's of that name.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <optional>

#include "controller/Settings.h"
#include "firstrun/FirstRun.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// GLib reads XDG_DATA_HOME once per process: the Trash is set up before anything asks.
const fs::path& dataHome() {
    // Built once and kept for the whole process, so tests share one Trash and SetUp empties it
    // instead of choosing a new folder. The folder is created before the variable points to it.
    static const fs::path dir = [] {
        fs::path d = testHome().path() / "data";
        fs::create_directories(d);
        ::setenv("XDG_DATA_HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

// Home, data folder, settings and hooks are shared by the process, so SetUp clears what earlier
// tests left there, while config is a new folder for each test. The tests replace the hooks to
// choose where the program seems to live and to catch dialogs and relaunches.
class FirstRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called for its side effect: XDG_DATA_HOME must be set before GLib first looks for the
        // Trash.
        dataHome();
        ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
        FirstRun::resetHooks();
        // This key remembers that the login default was already applied. Left over from another
        // test, it would keep defaultAtLogin from doing anything.
        Settings::shared().remove(kLoginItemSet);
        // remove_all accepts a missing path and also removes a plain file, which matters because
        // some tests put a file where Applications or the Trash belongs.
        fs::remove_all(home() / "Applications");
        fs::remove_all(home() / "Downloads");
        fs::remove_all(dataHome() / "Trash");
    }
    // Hooks set by record() hold a pointer to this fixture, so they must be gone before it is
    // destroyed.
    void TearDown() override { FirstRun::resetHooks(); }

    static fs::path home() { return testHome().path(); }

    // A bundle file at path with contents, executable as a download is.
    static void makeBundle(const fs::path& path, const std::string& contents) {
        // The parent is made first because spit() creates no folders, and its stream would fail
        // silently.
        fs::create_directories(path.parent_path());
        spit(path, contents);
        fs::permissions(path, fs::perms(0755));
    }

    // Hooks that record the dialogs and the relaunch and answer the question with answer.
    void record(const fs::path& bundle, bool answer) {
        // The path is captured by value, so the hook outlives the caller's variable. Calling
        // record() again replaces the hooks but keeps the lists, so a test that reuses them clears
        // them itself.
        auto& h = FirstRun::hooks();
        h.bundle = [bundle] { return bundle.string(); };
        h.appImage = [] { return false; };
        h.ask = [this, answer](const std::string& title, const std::string& text,
                               const std::string& yes, const std::string& no) {
            asked.push_back(title + "|" + text + "|" + yes + "|" + no);
            return answer;
        };
        h.tell = [this](const std::string& title, const std::string& text) {
            told.push_back({title, text});
        };
        // Returning true plays a relaunch that worked, without starting a process.
        h.relaunch = [this](const std::string& path) {
            relaunched.push_back(path);
            return true;
        };
    }

    TempDir config{"xdg-config"};
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> told;
    std::vector<std::string> relaunched;
};

// Joined in the same order and with the same separator as the ask hook in record(), so one
// comparison covers title, text and both buttons.
const std::string kQuestion = std::string(FirstRun::kMoveTitle) + "|" +
                              std::string(FirstRun::kMoveText) + "|Move to Applications|Not Now";

}  // namespace

TEST_F(FirstRunTest, WhichPlacesGetTheOfferAndWhichAreInstalled) {
    const std::string h = home().string();
    // A localized desktop names its download folder here. The value needs $HOME expanded to match
    // the Téléchargements row, and the plain Downloads rows show that the usual name still counts
    // beside it.
    spit(config / "user-dirs.dirs",
         "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    // Offer and installed are not opposites: a build tree under home is neither, so it gets no
    // question and does not count as installed.
    struct Case {
        std::string path;
        bool appImage;
        bool offer;
        bool installed;
    };
    // Folders must match as whole path components: DownloadsOld begins with Downloads as text but
    // is another folder. Depth does not matter, as vantry-1.0/bin/vantry shows, and a Downloads
    // folder outside home gets no offer.
    const Case cases[] = {
        {h + "/Downloads/Vantry.AppImage", true, true, false},
        {h + "/Downloads/vantry", false, true, false},
        {h + "/Downloads/vantry-1.0/bin/vantry", false, true, false},
        {h + "/Téléchargements/vantry", false, true, false},
        {h + "/Desktop/Vantry.AppImage", true, true, false},
        {h + "/Applications/Vantry.AppImage", true, false, true},
        {h + "/Applications/vantry", false, false, true},
        {"/usr/bin/vantry", false, false, true},
        {"/usr/local/bin/vantry", false, false, true},
        {"/opt/vantry/vantry", false, false, true},
        {"/opt/Vantry.AppImage", true, false, true},
        {h + "/src/vantry/build/src/main/vantry", false, false, false},
        {h + "/DownloadsOld/vantry", false, false, false},
        {h + "/ApplicationsOld/vantry", false, false, false},
        {"/tmp/Downloads/vantry", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FirstRun::offers(c.path, c.appImage), c.offer);
        EXPECT_EQ(FirstRun::installed(c.path), c.installed);
    }
}

TEST_F(FirstRunTest, NotNowLeavesEverythingAndLaunchGoesOn) {
    fs::path bundle = home() / "Downloads/vantry";
    makeBundle(bundle, "new");
    record(bundle, false);

    // False means that this process goes on launching; true means that a relaunched copy takes
    // over.
    EXPECT_FALSE(FirstRun::offerMove());
    EXPECT_EQ(asked, std::vector<std::string>{kQuestion});
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(relaunched.empty());
    EXPECT_FALSE(fs::exists(home() / "Applications"));
    EXPECT_EQ(slurp(bundle), "new");

    // No question at all where it already lives.
    asked.clear();
    makeBundle(home() / "Applications/vantry", "new");
    // The answer is yes this time, so a question asked by mistake would show up in asked and also
    // set off a move.
    record(home() / "Applications/vantry", true);
    EXPECT_FALSE(FirstRun::offerMove());
    EXPECT_TRUE(asked.empty());
}

TEST_F(FirstRunTest, MoveTrashesTheOlderCopyCopiesAndRelaunches) {
    fs::path bundle = home() / "Downloads/Vantry.AppImage";
    makeBundle(bundle, "new build");
    fs::path target = home() / "Applications/Vantry.AppImage";
    // An older copy under the same name forces the replacing path: it has to reach the Trash
    // before the new one takes its place.
    makeBundle(target, "older build");
    record(bundle, true);
    LogWatch log;

    EXPECT_TRUE(FirstRun::offerMove());
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(relaunched, std::vector<std::string>{target.string()});
    EXPECT_EQ(slurp(target), "new build");
    // The copy must keep the executable bit that makeBundle set, or the relaunch could not start
    // it.
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The Trash keeps the file under files and its origin under info; both are needed for a
    // desktop to restore it.
    EXPECT_EQ(slurp(dataHome() / "Trash/files/Vantry.AppImage"), "older build");
    EXPECT_TRUE(fs::exists(dataHome() / "Trash/info/Vantry.AppImage.trashinfo"));
    EXPECT_EQ(slurp(bundle), "new build") << "the running copy stays where it is";
    EXPECT_TRUE(log.has("moved to " + target.string() + "; relaunching from there"));
    // Nothing half-written left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

TEST_F(FirstRunTest, MoveIntoAMissingApplicationsFolderMakesIt) {
    fs::path bundle = home() / "Downloads/vantry";
    makeBundle(bundle, "build");
    record(bundle, true);

    EXPECT_TRUE(FirstRun::offerMove());
    EXPECT_EQ(slurp(home() / "Applications/vantry"), "build");
    // There was no older copy, so nothing may have been put in the Trash.
    EXPECT_FALSE(fs::exists(dataHome() / "Trash/files/vantry"));
}

TEST_F(FirstRunTest, AFailedTrashOrCopyIsToldWithTheReason) {
    struct Case {
        const char* name;
        // Runs after the download is in place and before the offer, so the move itself meets the
        // obstacle.
        std::function<void()> breakIt;
    };
    const Case cases[] = {
        // The Trash cannot be made: its place is taken by a file.
        {"trash refuses",
         [] {
             // An older copy is needed here, because without one the Trash would not be used and
             // the case would pass through to a normal move.
             makeBundle(home() / "Applications/vantry", "older build");
             spit(dataHome() / "Trash", "not a folder");
         }},
        {"copy fails", [] { spit(home() / "Applications", "not a folder"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run in one fixture, so the folders and hooks are reset by hand; the lists are
        // not part of SetUp and are cleared below.
        SetUp();
        told.clear();
        relaunched.clear();
        fs::path bundle = home() / "Downloads/vantry";
        makeBundle(bundle, "new build");
        c.breakIt();
        record(bundle, true);
        LogWatch log;

        EXPECT_FALSE(FirstRun::offerMove());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, "Couldn't move it");
        // The notice is the fixed text, a blank line, then the reason. The strict size check
        // proves that a reason follows and also keeps the substr within the text.
        const std::string lead = std::string(FirstRun::kFailText) + "\n\n";
        ASSERT_GT(told[0].second.size(), lead.size()) << "the reason is missing";
        EXPECT_EQ(told[0].second.substr(0, lead.size()), lead);
        EXPECT_TRUE(relaunched.empty());
        EXPECT_FALSE(log.has("relaunching from there"));
        EXPECT_EQ(slurp(bundle), "new build");
        // True just for the Trash case, where the old copy must survive untouched. In the copy
        // case Applications is a plain file, so there is nothing to list.
        if (fs::is_directory(home() / "Applications")) {
            EXPECT_EQ(slurp(home() / "Applications/vantry"), "older build");
            EXPECT_EQ(std::distance(fs::directory_iterator(home() / "Applications"), {}), 1)
                << "the new copy is left half-made beside the old one";
        }
        fs::remove_all(dataHome() / "Trash");
    }
}

// The real alerts run their own loops: each one is answered from inside, as a person would,
// with the next of buttons in turn. seen gets "text|informative text|default button".
struct Person {
    // The timer fires inside the alert's own event loop, which is how code runs while offerMove()
    // is blocked. Give one button per expected alert: with the list used up, look() leaves a
    // further alert open. In the body, buttons means the moved-from parameter, not the member.
    explicit Person(std::vector<std::string> buttons) : buttons(std::move(buttons)) {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { look(); });
        timer.start();
    }
    void look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box can be active before it is drawn; waiting for a later tick keeps the answer and
        // the screenshot to a visible alert.
        if (!box || !box->isVisible() || buttons.empty()) return;
        auto* def = box->defaultButton();
        seen.push_back(box->text().toStdString() + "|" + box->informativeText().toStdString() +
                       "|" + (def ? def->text().toStdString() : "<none>"));
        // Pictures are saved just when the variable is set. The count already includes this alert,
        // so the first file is alert-1.png.
        if (const char* shots = std::getenv("VANTRY_SHOTS_DIR"))
            box->grab().save(QString::fromUtf8(shots) + "/alert-" + QString::number(seen.size()) +
                             ".png");
        // Taken off the list before the click, because the click ends this alert and the next tick
        // may already see the following one, which needs the next button.
        std::string button = buttons.front();
        buttons.erase(buttons.begin());
        for (auto* b : box->buttons())
            if (b->text().toStdString() == button) return b->click();
        ADD_FAILURE() << "no button " << button;
        // Closes the alert anyway, so a wrong button text fails the test instead of leaving
        // offerMove() waiting.
        box->reject();
    }
    QTimer timer;
    std::vector<std::string> buttons;
    std::vector<std::string> seen;
};

TEST_F(FirstRunTest, TheRealAlertsShowTheTextsWithMoveAsDefault) {
    fs::path bundle = home() / "Downloads/vantry";
    makeBundle(bundle, "new");
    // Ask and tell keep the defaults that SetUp restored, so the real message boxes appear; just
    // the place and the relaunch are replaced.
    auto& h = FirstRun::hooks();
    h.bundle = [bundle] { return bundle.string(); };
    h.relaunch = [](const std::string&) { return true; };
    const std::string question = std::string(FirstRun::kMoveTitle) + "|" +
                                 std::string(FirstRun::kMoveText) + "|Move to Applications";
    {
        // Must exist before offerMove() blocks, and ends with the block so that its timer cannot
        // answer the next Person's alerts.
        Person person({"Not Now"});
        EXPECT_FALSE(FirstRun::offerMove());
        EXPECT_EQ(person.seen, std::vector<std::string>{question});
        EXPECT_FALSE(fs::exists(home() / "Applications/vantry"));
    }
    {
        // A failed copy: the question, then the notice with the reason.
        spit(home() / "Applications", "not a folder");
        Person person({"Move to Applications", "OK"});
        EXPECT_FALSE(FirstRun::offerMove());
        ASSERT_EQ(person.seen.size(), 2u);
        EXPECT_EQ(person.seen[0], question);
        // rfind from position 0 tests for a beginning. What follows it, the reason and the default
        // button, is left open.
        EXPECT_EQ(person.seen[1].rfind(
                      "Couldn't move it|" + std::string(FirstRun::kFailText) + "\n\n", 0),
                  0u)
            << person.seen[1];
    }
}

TEST_F(FirstRunTest, AtLoginOnWritesAnEntryThatStartsThisBundleAndOffRemovesIt) {
    // Every character the Exec quoting has to get right.
    const std::string bundle = home().string() + "/My Apps/it's \"$HOME\" `x` 100% \\ v.AppImage";
    FirstRun::hooks().bundle = [bundle] { return bundle; };
    fs::path entry = config.path() / "autostart/vantry.desktop";

    EXPECT_FALSE(FirstRun::atLogin());
    FirstRun::setAtLogin(true);
    EXPECT_TRUE(FirstRun::atLogin());

    // Reading through GLib removes the key file's own escaping, the first of three layers on Exec;
    // the percent signs and the shell quotes are undone further down.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    ASSERT_TRUE(g_key_file_load_from_file(file.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr));
    auto value = [&](const char* key) {
        std::unique_ptr<char, decltype(&g_free)> v(
            g_key_file_get_string(file.get(), "Desktop Entry", key, nullptr), g_free);
        // A missing key gets a visible marker, so it differs from an empty value; the Hidden check
        // depends on that.
        return v ? std::string(v.get()) : std::string("<absent>");
    };
    EXPECT_EQ(value("Type"), "Application");
    EXPECT_EQ(value("Name"), "Vantry");
    EXPECT_EQ(value("Comment"), "Your iPhone's Vantry folder as a disk");
    EXPECT_EQ(value("Icon"), "vantry");
    EXPECT_EQ(value("X-GNOME-Autostart-enabled"), "true");
    EXPECT_EQ(value("Hidden"), "<absent>");
    // The validator is optional: where it is not installed, the checks around it still run.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        auto [status, out] = run({"/usr/bin/desktop-file-validate", entry.string()});
        EXPECT_EQ(status, 0) << out;
    }
    // What a session manager runs: %% is a percent sign (any other % is a field code), then
    // the quoted argument.
    std::string exec;
    // Takes one character per round. For 100%% the digits are copied, then the first percent sign
    // is dropped and the second kept, giving 100%. A percent sign followed by something else stops
    // the test, since a session manager would replace it.
    for (std::string raw = value("Exec"); !raw.empty();) {
        if (raw[0] == '%') {
            ASSERT_TRUE(raw.size() > 1 && raw[1] == '%') << "a lone % in " << value("Exec");
            raw.erase(0, 1);
        }
        exec += raw[0];
        raw.erase(0, 1);
    }
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) << exec;
    // Takes ownership after the parse succeeded; argv stays usable as a plain view until the test
    // ends.
    std::unique_ptr<gchar*, decltype(&g_strfreev)> args(argv, g_strfreev);
    ASSERT_NE(argv[0], nullptr);
    EXPECT_EQ(argv[0], bundle);
    // The whole path, with its spaces and quotes, must come back as one argument with nothing
    // after it.
    EXPECT_EQ(argv[1], nullptr);

    FirstRun::setAtLogin(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(FirstRun::atLogin());
    FirstRun::setAtLogin(false);  // already off: nothing to do, nothing logged
    EXPECT_FALSE(fs::exists(entry));

    // Switched off by hand or by a desktop's settings.
    spit(entry, "[Desktop Entry]\nType=Application\nExec=vantry\nHidden=true\n");
    // The entry exists, so atLogin() has to read it: Hidden=true counts as off, not just a missing
    // file.
    EXPECT_FALSE(FirstRun::atLogin());
}

TEST_F(FirstRunTest, DefaultAtLoginOnceAndOnlyFromTheInstalledPlace) {
    fs::path entry = config.path() / "autostart/vantry.desktop";

    FirstRun::hooks().bundle = [] { return (home() / "Downloads/vantry").string(); };
    FirstRun::defaultAtLogin();
    EXPECT_FALSE(fs::exists(entry));
    // The flag must stay unset too. Had it been stored here, the later launch from Applications
    // would find the default already used up.
    EXPECT_FALSE(Settings::shared().flag(kLoginItemSet).has_value());

    FirstRun::hooks().bundle = [] { return (home() / "Applications/vantry").string(); };
    FirstRun::defaultAtLogin();
    EXPECT_TRUE(FirstRun::atLogin());
    EXPECT_EQ(Settings::shared().flag(kLoginItemSet), true);

    // The user unticks it; the next launches leave that choice alone.
    FirstRun::setAtLogin(false);
    // The stored flag, not the absence of the entry, is what holds the default back. The second
    // call shows that the first did not change that.
    FirstRun::defaultAtLogin();
    FirstRun::defaultAtLogin();
    EXPECT_FALSE(FirstRun::atLogin());
}

TEST_F(FirstRunTest, AnUnwritableAutostartFolderIsLoggedAndNothingGoesElsewhere) {
    FirstRun::hooks().bundle = [] { return std::string("/usr/bin/vantry"); };
    spit(config.path() / "autostart", "a file where the folder should be");
    // Taken after the obstacle is in place, so the comparison below shows that neither that file
    // nor anything beside it was changed.
    auto before = snapshot(config.path());
    // The home is shared with other tests, so .config may already be there; the check is that its
    // presence did not change, not that it is absent.
    bool hadConfig = fs::exists(home() / ".config");
    LogWatch log;

    FirstRun::setAtLogin(true);
    // setAtLogin() reports the failure in the log rather than by a return value, and atLogin()
    // must still tell the real state, which is off.
    EXPECT_TRUE(log.has("open at login true: ")) << log.text();
    EXPECT_FALSE(FirstRun::atLogin());
    EXPECT_EQ(snapshot(config.path()), before);
    EXPECT_EQ(fs::exists(home() / ".config"), hadConfig);
}

TEST(FirstRunStore, TheStorePageIsAWebAddress) {
    // Needs no fixture, since it reads no folder and sets no hook.
    EXPECT_EQ(FirstRun::appStore().rfind("https://", 0), 0u) << FirstRun::appStore();
}
