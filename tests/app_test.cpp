// The tray application's reactions to the controller's state, on the offscreen platform with
// a controller that never runs: the test sets the status the way the controller would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <QAbstractItemView>
#include <QFileSystemModel>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include "app/App.h"
#include "app/FileChooser.h"
#include "controller/Texts.h"
#include "firstrun/FirstRun.h"
#include "platform/DesktopWords.h"
#include "route/MacMeter.h"
#include "route/Route.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

const auto& home = testHome();

AppOptions quiet() {
    AppOptions options;
    options.route = Route::make(nullptr);
    options.startController = false;
    options.showAtLaunch = false;
    return options;
}

// Lets queued calls (the controller's onChange crossing over) run.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void setStage(App& app, Stage stage, std::string_view text, bool problem = false) {
    app.helper().set(stage, text, problem);
    QTest::qWait(50);  // the notifier thread queues refresh() onto this thread
    settle();
}

}  // namespace

TEST(App, MenuFollowsTheStage) {
    words::setFileManagerForTesting("Files");
    App app(quiet());
    app.launch();
    using E = App::Entry;
    struct Case {
        Stage stage;
        bool problem;
        bool ready;  // Show in Files, Eject
        bool forget;
        bool trace;
    };
    const std::vector<Case> cases = {
        {Stage::plugIn, false, false, false, false}, {Stage::plugIn, true, false, true, false},
        {Stage::trust, false, false, true, false},   {Stage::allow, true, false, true, false},
        {Stage::opening, false, false, true, false}, {Stage::ready, false, true, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.stage));
        const std::string text = "status " + std::to_string(n++);
        setStage(app, c.stage, text, c.problem);
        emit app.menu()->aboutToShow();
        EXPECT_EQ(app.action(E::statusLine)->text().toStdString(), text);
        EXPECT_FALSE(app.enabled(E::statusLine));
        EXPECT_EQ(app.enabled(E::show), c.ready);
        EXPECT_EQ(app.enabled(E::eject), c.ready);
        EXPECT_EQ(app.enabled(E::forget), c.forget);
        EXPECT_EQ(app.visible(E::trace), c.trace);
        EXPECT_TRUE(app.enabled(E::showStatus));
        EXPECT_TRUE(app.enabled(E::quit));
        EXPECT_FALSE(app.visible(E::update));
        EXPECT_EQ(app.enabled(E::copy), c.ready);
        for (E always : {E::check, E::login, E::getApp}) EXPECT_TRUE(app.enabled(always));
    }
    // The order of the menu, separators as empty titles.
    QStringList titles;
    for (QAction* a : app.menu()->actions())
        if (!a->isSeparator() && a != app.action(E::trace) && a != app.action(E::update) &&
            a != app.action(E::statusLine))
            titles << a->text();
    EXPECT_EQ(titles,
              (QStringList{"Show in Files", "Copy to iPhone at Full Speed…", "Show Status Window",
                           "Eject iPhone", "Forget This iPhone", "Open at Login",
                           "Get Vantry for iPhone…", "Check for Updates…", "Quit Vantry"}));
}

// "Show in …" names this desktop's file manager when it has one.
TEST(App, ShowEntryNamesTheFileManager) {
    struct Row {
        std::optional<std::string> manager;
        const char* title;
    };
    for (const Row& row : {Row{"Files", "Show in Files"},
                           Row{std::nullopt, "Show in the file manager"}}) {
        SCOPED_TRACE(row.title);
        words::setFileManagerForTesting(row.manager);
        App app(quiet());
        EXPECT_EQ(app.action(App::Entry::show)->text(), row.title);
    }
    words::setFileManagerForTesting("Files");
}

// Texts from outside reach the menu as written: markup is no markup there, and an "&" is a
// character, not the mark of a shortcut.
TEST(App, MenuShowsOutsideTextsAsWritten) {
    App app(quiet());
    app.launch();
    setStage(app, Stage::allow, "Can't open <b>Tom</b> & Jerry", true);
    emit app.menu()->aboutToShow();
    EXPECT_EQ(app.action(App::Entry::statusLine)->text(), "Can't open <b>Tom</b> && Jerry");
    EXPECT_EQ(app.action(App::Entry::statusLine)->iconText(), "Can't open <b>Tom</b> & Jerry");
    EXPECT_EQ(App::updateTitle("<b>2.1</b> & beta"), "Update Available: Vantry <b>2.1</b> && beta…");
}

// The icon blinks while a connection is made, and stops on a problem or when done.
TEST(App, BlinksOnlyWhileConnecting) {
    App app(quiet());
    app.launch();
    EXPECT_FALSE(app.blinking());
    setStage(app, Stage::allow, texts::kTapAllow);
    EXPECT_TRUE(app.blinking());
    QTest::qWait(1100);
    EXPECT_TRUE(app.iconOpacity() == 1.0 || app.iconOpacity() == 0.35);
    setStage(app, Stage::allow, "Pairing was refused", true);
    EXPECT_FALSE(app.blinking());
    EXPECT_EQ(app.iconOpacity(), 1.0);
    setStage(app, Stage::opening, texts::opening());
    EXPECT_TRUE(app.blinking());
    setStage(app, Stage::ready, texts::open());
    EXPECT_FALSE(app.blinking());
    EXPECT_EQ(app.iconOpacity(), 1.0);
}

// A phone that starts connecting brings the window up; it goes again 1.5 s after the disk
// is ready. A window the user opened stays.
TEST(App, WindowPopsUpWhileConnecting) {
    App app(quiet());
    app.launch();
    StatusWindow& window = *app.statusWindow();
    EXPECT_FALSE(window.isVisible());
    setStage(app, Stage::trust, "Tap Trust on your iPhone");
    EXPECT_TRUE(window.isVisible());
    setStage(app, Stage::ready, texts::open());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));

    setStage(app, Stage::plugIn, texts::kPlugIn);
    app.showStatus();
    setStage(app, Stage::ready, texts::open());
    QTest::qWait(2000);
    EXPECT_TRUE(window.isVisible()) << "the user opened it";

    // A problem right away does not pop it up.
    window.hide();
    setStage(app, Stage::plugIn, texts::kPlugIn);
    setStage(app, Stage::allow, "Pairing was refused", true);
    EXPECT_FALSE(window.isVisible());
}

// The tray shows the rate only above 200,000 bytes a second on an open disk.
TEST(App, TrayShowsTheRateDuringTransfers) {
    App app(quiet());
    app.launch();
    setStage(app, Stage::ready, texts::open());
    Flow& flow = Flow::shared();
    auto run = [&](uint64_t perTick, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            MacMeter::addToPhone(perTick);
            flow.tick();
        }
        settle();
    };
    run(150000 / 2, 40);  // three quarters of the threshold
    EXPECT_FALSE(app.showingRate());
    run(300000 / 2, 40);  // one and a half times
    EXPECT_TRUE(app.showingRate());
    EXPECT_NE(app.tray()->toolTip().indexOf("KB/s"), -1) << app.tray()->toolTip().toStdString();
    run(0, 20);
    EXPECT_FALSE(app.showingRate());
}

// Files on their way join the tray's tooltip on the open disk, and leave it when all are
// there. While the disk closes the status is that line already: it is not said twice.
TEST(App, TooltipTellsOfFilesOnTheirWay) {
    App app(quiet());
    app.launch();
    const std::string sending = "Sending 3 files to the iPhone… 12.4 MB left";
    auto outgoing = [&](int files, int64_t bytes) {
        app.helper().setOutgoing({files, bytes});
        // Turning between none and some always reaches the views.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return (app.tray()->toolTip().indexOf("Sending") != -1) == (files > 0); },
            5000));
    };
    setStage(app, Stage::ready, texts::open());
    outgoing(3, 12'400'000);
    EXPECT_EQ(app.tray()->toolTip().toStdString(),
              "Vantry: " + texts::open() + "\n" + sending);
    setStage(app, Stage::ready, sending);
    EXPECT_EQ(app.tray()->toolTip().toStdString(), "Vantry: " + sending);
    setStage(app, Stage::ready, texts::open());
    outgoing(0, 0);
    EXPECT_EQ(app.tray()->toolTip().toStdString(), "Vantry: " + texts::open());
    // Waiting while the phone has paused the disk is not sending.
    outgoing(2, 3'000'000);
    setStage(app, Stage::openApp, texts::kPaused, true);
    EXPECT_EQ(app.tray()->toolTip().toStdString(), "Vantry: " + std::string(texts::kPaused));
}

// Quitting closes the disk and says so; Show in Files without a disk does nothing.
TEST(App, QuitLogsTheClosedDisk) {
    App app(quiet());
    app.launch();
    app.show();
    LogWatch log;
    QTimer::singleShot(0, &app, [&] { app.quit(); });
    QApplication::exec();
    EXPECT_NE(log.text().find("quit: disk closed"), std::string::npos) << log.text();
}

// The chooser takes files and folders together, several at once, and nothing on Cancel.
TEST(App, ChooserTakesFilesAndFolders) {
    TempDir dir("chooser");
    spit(dir / "report.pdf", "pdf");
    std::filesystem::create_directories(dir.path() / "Trip");
    spit(dir / "Trip/photo.jpg", "jpg");

    std::vector<std::filesystem::path> got;
    QWidget parent;
    auto* chooser = new FileChooser(&parent, QString::fromStdString(dir.str()),
                                    [&](const auto& items) { got = items; });
    QPointer<FileChooser> alive(chooser);
    chooser->show();
    QAbstractItemView* view = nullptr;
    for (auto* v : chooser->findChildren<QAbstractItemView*>())
        if (v->isVisible() && qobject_cast<QFileSystemModel*>(v->model())) view = v;
    ASSERT_NE(view, nullptr);
    auto* model = qobject_cast<QFileSystemModel*>(view->model());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount(view->rootIndex()) == 2; }, 5000));
    for (const char* name : {"report.pdf", "Trip"})
        view->selectionModel()->select(
            model->index(QString::fromStdString((dir.path() / name).string())),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    chooser->confirm();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::filesystem::path>{dir.path() / "Trip", dir.path() / "report.pdf"}));
    QTest::qWait(10);
    EXPECT_TRUE(alive.isNull()) << "closes itself";

    got.clear();
    auto* cancelled = new FileChooser(&parent, QString::fromStdString(dir.str()),
                                      [&](const auto& items) { got = items; });
    cancelled->show();
    cancelled->reject();
    EXPECT_TRUE(got.empty());
}

// A drop on the ready disk's drop zone starts a fast copy of what was dropped.
TEST(App, DropStartsACopy) {
    App app(quiet());
    app.launch();
    setStage(app, Stage::ready, texts::open());
    TempDir dir("drop");
    spit(dir / "a.txt", "a");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir.path() / "a.txt").string()))});
    EXPECT_TRUE(app.statusWindow()->drop->dropped(&data));
    EXPECT_TRUE(app.statusWindow()->drop->busy());
    app.front().waitIdle();
}

// "Open at Login" writes and removes the autostart entry; its check mark follows it.
TEST(App, OpenAtLoginToggles) {
    App app(quiet());
    app.launch();
    QAction* login = app.action(App::Entry::login);
    const bool before = FirstRun::atLogin();
    login->trigger();
    emit app.menu()->aboutToShow();
    EXPECT_EQ(FirstRun::atLogin(), !before);
    EXPECT_EQ(login->isChecked(), !before);
    login->trigger();
    emit app.menu()->aboutToShow();
    EXPECT_EQ(FirstRun::atLogin(), before);
    EXPECT_EQ(login->isChecked(), before);
}
