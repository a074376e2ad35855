#pragma once
// The desktop application: the tray icon and its menu, the status window, and the wiring
// between the connection controller and the views. It starts the controller thread, the
// device watcher and the throughput meter; keeps the menu in step with the controller's
// status; blinks the icon while a connection is being made; shows the live rate in the tray
// during transfers; pops the status window up when a phone starts connecting; and runs the
// fast-copy front end.
//
// Threads: everything here runs on the GUI thread. The controller's callbacks arrive on its
// notifier thread and cross over in one place (connectHelper), queued.

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidgetAction>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "browser/FolderPicker.h"
#include "controller/Helper.h"
#include "front/CopyFront.h"
#include "window/Flow.h"
#include "window/StatusWindow.h"
#include "window/TraceView.h"

namespace vantry {

struct AppOptions {
    std::shared_ptr<Route> route;  // nullptr: a new one
    HelperOptions helper;
    bool startController = true;  // tests drive the controller's state themselves
    bool showAtLaunch = true;
};

class App : public QObject {
    Q_OBJECT
  public:
    // The menu's entries in their order; separators have no entry.
    enum class Entry {
        update,
        trace,
        statusLine,
        show,
        copy,
        showStatus,
        eject,
        forget,
        login,
        getApp,
        check,
        quit
    };

    explicit App(AppOptions options = {}, QObject* parent = nullptr);
    ~App() override;

    // What launching does: tray icon and menu, status window, meter, controller thread,
    // the 1 s test-switch timer; shows the status window.
    void launch();

    // Status to views, after every status change and when the menu opens.
    void refresh();
    // Throughput to the tray, after each sample.
    void flowChanged();

    // The actions.
    void retry();
    void eject();
    void forget();
    void show();
    void showStatus();
    // "Copy to iPhone at Full Speed…": the file chooser over the status window.
    void pickAndCopy();
    // "Get Vantry for iPhone…" and the status window's link: the app's store page.
    void getIPhoneApp();
    // The drop zone's "Choose a folder on the iPhone…": the folder picker over the window.
    void chooseDestination();
    FolderPicker* picker() const { return picker_; }
    // Closes the disk with force, logs "quit: disk closed" and leaves the event loop.
    void quit();

    // The menu's update entry for a version the feed offers: "Update Available: Vantry
    // <version>…", the version shown as written.
    static QString updateTitle(const std::string& version);

    // Whether the menu's entry is enabled and visible in the current state.
    bool enabled(Entry entry) const;
    bool visible(Entry entry) const;
    QAction* action(Entry entry) const;

    Helper& helper() { return *helper_; }
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* tray() const { return tray_; }
    StatusWindow* statusWindow() const { return window_.get(); }
    CopyFront& front() { return *front_; }
    bool blinking() const { return blink_.isActive(); }
    qreal iconOpacity() const { return opacity_; }
    bool showingRate() const { return !rateText_.isEmpty(); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The constructor's steps.
    void connectHelper();
    void makeFront();
    void makeWindow();
    void makeMenu();
    void addMenuTrace();
    void makeTimers();
    void setIcon();
    // The tray's tooltip: the status, the rate during transfers, and the files on their way.
    void setToolTip(const Helper::Snapshot& s);
    QImage squareMeter(bool cable) const;
    void blinkStep();
    void validate();

    const AppOptions options_;
    std::shared_ptr<Helper> helper_;
    std::unique_ptr<CopyFront> front_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<StatusWindow> window_;
    QSystemTrayIcon* tray_ = nullptr;
    TraceView* menuTrace_ = nullptr;
    std::map<Entry, QAction*> actions_;
    Stage lastStage_ = Stage::plugIn;
    bool autoShown_ = false;
    QTimer blink_;
    QTimer sampler_;
    QTimer ticker_;
    qreal opacity_ = 1.0;
    QString rateText_;  // " — 12 MB/s" while a transfer shows in the tray
    QIcon rateIcon_;
    QPointer<FolderPicker> picker_;
    std::thread permission_;  // asks whether a notification service answers
    bool launched_ = false;
    bool noTray_ = false;
    bool quitting_ = false;
};

// Normal mode: one application per user (a second start shows the first one's status
// window and exits 0), a clear message and status 1 without a display, SIGTERM and SIGINT
// quitting as the menu's Quit does.
int runApp(int argc, char** argv);

}  // namespace vantry
