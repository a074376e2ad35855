#include "app/App.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QUrl>
#include <QWindow>
#include <thread>

#include "afc/MobileDevice.h"
#include "app/FileChooser.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "browser/PhoneFolders.h"
#include "controller/Mount.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "firstrun/FirstRun.h"
#include "platform/DesktopWords.h"
#include "qt/Text.h"
#include "updates/AppUpdater.h"
#include "window/Icons.h"
#include "window/Look.h"

namespace vantry {

namespace {

// How long quitting waits for a cycle under way (a pairing request waits up to 600 s).
constexpr Seconds kQuitWait{5};
constexpr int kBlinkMs = 500;
constexpr int kSampleMs = 500;
constexpr int kTickMs = 1000;
constexpr int kAutoHideMs = 1500;
constexpr qreal kDimmed = 0.35;

// The tray icon's symbol colour: the desktop's text colour, so it reads on a light panel as
// on a dark one.
QColor trayInk() {
    return QApplication::palette().color(QPalette::WindowText);
}

// A menu entry's title that shows an outside text as written: "&" would mark a shortcut.
QString literalTitle(const QString& text) {
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon faded(const QIcon& icon, qreal opacity) {
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap source = icon.pixmap(size, size);
        QPixmap pixmap(source.size());
        pixmap.setDevicePixelRatio(source.devicePixelRatio());
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, source);
        painter.end();
        out.addPixmap(pixmap);
    }
    return out;
}

}  // namespace

App::App(AppOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      helper_(std::make_shared<Helper>(options_.route, options_.helper)) {
    connectHelper();
    makeFront();
    makeWindow();
    makeMenu();
    makeTimers();
}

// The one place the controller crosses into the GUI thread: its callbacks run on its
// notifier thread and are queued here, so every view is touched on the GUI thread only.
// App outlives the controller's callbacks: the destructor removes them first.
void App::connectHelper() {
    helper_->setOnChange([this] {
        QMetaObject::invokeMethod(
            this, [this] { refresh(); }, Qt::QueuedConnection);
    });
    helper_->setOpenFolder([this](const std::string& folder) {
        QMetaObject::invokeMethod(
            this,
            [folder] {
                QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
            },
            Qt::QueuedConnection);
    });
}

// The fast copy's front end, reporting into the status window's drop zone.
void App::makeFront() {
    CopyFrontHooks hooks;
    hooks.post = [this](std::function<void()> work) {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    };
    hooks.progress = [this](const std::string& title, const std::string& detail, double fraction) {
        window_->drop->progress(QString::fromStdString(title), QString::fromStdString(detail),
                                fraction);
    };
    hooks.result = [this](const std::string& title, const std::string& detail) {
        window_->drop->finished(QString::fromStdString(title), QString::fromStdString(detail));
    };
    hooks.started = [this] { showStatus(); };
    front_ = std::make_unique<CopyFront>(*helper_, hooks);
}

// The status window, its buttons and its drop zone wired to the actions.
void App::makeWindow() {
    window_ = std::make_unique<StatusWindow>(&Flow::shared());
    window_->setWindowIcon(symbolIcon(Symbol::app, Qt::white));
    window_->onRetry = [this] { retry(); };
    window_->onGetApp = [this] { getIPhoneApp(); };
    window_->drop->onDrop = [this](const std::vector<std::filesystem::path>& files) {
        front_->copy(files);
    };
    window_->drop->onStop = [this] { front_->stop(); };
    window_->drop->onChooseFolder = [this] { chooseDestination(); };
    window_->onUpdate = [] { AppUpdater::shared().check(); };
    window_->drop->onDestination = [this](const std::vector<std::string>& folder) {
        front_->setDestination(folder);
    };
    window_->drop->setDestination(front_->destination());
}

// The tray's menu, its entries in the order of Entry.
void App::makeMenu() {
    menu_ = std::make_unique<QMenu>();
    auto add = [this](Entry entry, const QString& title, std::function<void()> act = {}) {
        QAction* action = menu_->addAction(title);
        if (act) connect(action, &QAction::triggered, this, std::move(act));
        actions_[entry] = action;
        return action;
    };
    add(Entry::update, QString(), [] {
        AppUpdater::shared().check();
    })->setIcon(symbolIcon(Symbol::update, QColor(124, 92, 255)));
    addMenuTrace();
    add(Entry::statusLine, QString::fromStdString(std::string(kFirstStatus)));
    menu_->addSeparator();
    add(Entry::show, QString::fromStdString(words::showInFileManager()), [this] { show(); });
    add(Entry::copy, QStringLiteral("Copy to iPhone at Full Speed…"), [this] { pickAndCopy(); });
    add(Entry::showStatus, QStringLiteral("Show Status Window"), [this] { showStatus(); });
    add(Entry::eject, QStringLiteral("Eject iPhone"), [this] {
        eject();
    })->setShortcut(QKeySequence(QStringLiteral("Ctrl+E")));
    add(Entry::forget, QStringLiteral("Forget This iPhone"), [this] { forget(); });
    menu_->addSeparator();
    add(Entry::login, QStringLiteral("Open at Login"), [] {
        FirstRun::setAtLogin(!FirstRun::atLogin());
    })->setCheckable(true);
    add(Entry::getApp, QStringLiteral("Get Vantry for iPhone…"), [this] { getIPhoneApp(); });
    add(Entry::check, QStringLiteral("Check for Updates…"), [] { AppUpdater::shared().check(); });
    add(Entry::quit, QStringLiteral("Quit ") + qs(words::kProduct), [this] {
        quit();
    })->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    actions_[Entry::update]->setVisible(false);
    actions_[Entry::trace]->setVisible(false);
    // The menu shows the status current when it opens.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { refresh(); });
}

// The menu's live trace: it keeps its size; a black band behind it spans a menu wider than it.
void App::addMenuTrace() {
    auto* traceAction = new QWidgetAction(menu_.get());
    auto* band = new QWidget;
    band->setAutoFillBackground(true);
    QPalette black = band->palette();
    black.setColor(QPalette::Window, Qt::black);
    band->setPalette(black);
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(0, 0, 0, 0);
    menuTrace_ = new TraceView(true, band, &Flow::shared());
    row->addWidget(menuTrace_);
    row->addStretch();
    traceAction->setDefaultWidget(band);
    menu_->addAction(traceAction);
    actions_[Entry::trace] = traceAction;
}

// The blink, the meter's samples and the fast copy's second ticks; launch() starts them.
void App::makeTimers() {
    blink_.setInterval(kBlinkMs);
    connect(&blink_, &QTimer::timeout, this, [this] { blinkStep(); });
    sampler_.setInterval(kSampleMs);
    connect(&sampler_, &QTimer::timeout, this, [] { Flow::shared().tick(); });
    ticker_.setInterval(kTickMs);
    connect(&ticker_, &QTimer::timeout, this, [this] { front_->tick(); });
    Flow::shared().onChange = [this] { flowChanged(); };
}

App::~App() {
    // Joined, not detached: a detached thread could still log while the process winds down
    // its statics (the log's path among them).
    if (permission_.joinable()) permission_.join();
    Flow::shared().onChange = nullptr;
    AppUpdater::shared().onChange = nullptr;
    helper_->setOnChange(nullptr);
    helper_->setOpenFolder(nullptr);
    front_.reset();
    helper_->stop();
}

void App::launch() {
    if (launched_) return;
    launched_ = true;
    FirstRun::defaultAtLogin();

    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_.get());
    setIcon();
    // A left click opens the menu too, as the menu-bar icon does.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->show();
    } else {
        // The window alone serves: its context menu is the tray's menu, and closing it quits.
        window_->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(window_.get(), &QWidget::customContextMenuRequested, this,
                [this](const QPoint& at) { menu_->popup(window_->mapToGlobal(at)); });
        window_->installEventFilter(this);
        noTray_ = true;
        log("tray: none on this desktop; the status window serves alone");
        notify(std::string(words::kProduct) + " has no tray icon here",
               "This desktop shows no tray, so Vantry keeps its window open. Right-click it for "
               "Eject, Forget and Quit; closing it quits Vantry.");
    }

    Devices::start();
    // The service may take a second to answer; the start must not wait for it.
    permission_ = std::thread([] {
        log(std::string("notifications allowed: ") + (notificationsAvailable() ? "true" : "false"));
    });
    log("started " + std::string(VANTRY_VERSION) + " on " + macName() + ", " + osName());

    sampler_.start();
    AppUpdater::shared().onChange = [this] { refresh(); };
    AppUpdater::shared().start();
    refresh();
    if (options_.startController) helper_->run();
    ticker_.start();
    if (options_.showAtLaunch) showStatus();
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (noTray_ && watched == window_.get() && event->type() == QEvent::Close) {
        quit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void App::refresh() {
    const Helper::Snapshot s = helper_->snapshot();
    const QString status = QString::fromStdString(s.status);
    actions_[Entry::statusLine]->setText(literalTitle(status));
    setToolTip(s);
    actions_[Entry::trace]->setVisible(s.stage == Stage::ready);
    const std::optional<std::string> update = AppUpdater::shared().available();
    if (update)
        actions_[Entry::update]->setText(updateTitle(*update));
    actions_[Entry::update]->setVisible(update.has_value());
    menuTrace_->setCable(!s.onWifi);
    menuTrace_->setStatus(status);
    menuTrace_->refresh();
    window_->update(s, update);
    front_->statusChanged();
    validate();

    const Stage stage = s.stage;
    if (lastStage_ == Stage::plugIn && stage != Stage::plugIn && !s.problem &&
        !window_->isVisible()) {
        // A phone started connecting: the checklist pops up by itself.
        showStatus();
        autoShown_ = true;
    }
    if (stage == Stage::ready && lastStage_ != Stage::ready && autoShown_) {
        autoShown_ = false;
        QTimer::singleShot(kAutoHideMs, this, [this] {
            if (helper_->snapshot().stage == Stage::ready && !front_->copying()) window_->hide();
        });
    }
    lastStage_ = stage;

    const bool connecting = stage != Stage::plugIn && stage != Stage::ready && !s.problem;
    if (connecting) {
        if (!blink_.isActive()) blink_.start();
    } else if (blink_.isActive() || opacity_ != 1.0) {
        blink_.stop();
        opacity_ = 1.0;
        setIcon();
    }
}

void App::blinkStep() {
    opacity_ = opacity_ < 1.0 ? 1.0 : kDimmed;
    setIcon();
}

void App::setIcon() {
    if (!tray_) return;
    QIcon icon = rateText_.isEmpty() ? symbolIcon(Symbol::drive, trayInk()) : rateIcon_;
    tray_->setIcon(opacity_ < 1.0 ? faded(icon, opacity_) : icon);
}

void App::flowChanged() {
    const Helper::Snapshot s = helper_->snapshot();
    const bool cable = !s.onWifi;
    window_->trace->setCable(cable);
    window_->trace->refresh();
    menuTrace_->setCable(cable);
    menuTrace_->setStatus(QString::fromStdString(s.status));
    menuTrace_->refresh();

    const Flow& flow = Flow::shared();
    const double rate = flow.rate();
    if (rate > Flow::kActive && s.stage == Stage::ready) {
        const Flow::Speed speed = Flow::speed(rate);
        rateText_ =
            QStringLiteral(" — %1 %2")
                .arg(QString::fromStdString(speed.value), QString::fromStdString(speed.unit));
        // A tray icon is square: the meter image's sparkline under a smaller drive.
        rateIcon_ = QIcon(QPixmap::fromImage(squareMeter(cable)));
        setIcon();
        setToolTip(s);
    } else if (!rateText_.isEmpty()) {
        rateText_.clear();
        setIcon();
        setToolTip(s);
    }
}

void App::setToolTip(const Helper::Snapshot& s) {
    if (!tray_) return;
    QString tip = QStringLiteral("Vantry: ") + QString::fromStdString(s.status) + rateText_;
    // As the status window shows it: on the open disk only. While the disk closes, the
    // status itself is this line.
    if (s.stage == Stage::ready && s.outgoing.files > 0) {
        const std::string sending = texts::sendingLine(s.outgoing);
        if (sending != s.status) tip += QLatin1Char('\n') + QString::fromStdString(sending);
    }
    if (tray_->toolTip() != tip) tray_->setToolTip(tip);
}

QImage App::squareMeter(bool cable) const {
    // The meter image is 44 x 16 points; the tray's icon is square, so it is drawn at the
    // icon's full width with the drive above.
    constexpr int kSide = 32;
    QImage image(kSide * 2, kSide * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(QRect(7, 0, 18, 18), symbol(Symbol::drive, trayInk(), 18, 2));
    const auto& history = Flow::shared().history();
    const size_t n = std::min<size_t>(history.size(), 24);
    if (n > 1) {
        QPainterPath path;
        for (size_t i = 0; i < n; ++i) {
            const double x = 2 + 28.0 * i / (n - 1);
            const double y = 30 - 10 * Flow::fraction(history[history.size() - n + i]);
            i == 0 ? path.moveTo(x, y) : path.lineTo(x, y);
        }
        QPen pen(cable ? Look::amber : Look::wifi, 2.0);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawPath(path);
    }
    return image;
}

void App::validate() {
    const Helper::Snapshot s = helper_->snapshot();
    const bool ready = s.stage == Stage::ready;
    for (Entry e : {Entry::show, Entry::eject, Entry::copy}) actions_[e]->setEnabled(ready);
    actions_[Entry::forget]->setEnabled(s.stage != Stage::plugIn || s.problem);
    // The check mark follows the autostart entry as it is now.
    actions_[Entry::login]->setChecked(FirstRun::atLogin());
    actions_[Entry::statusLine]->setEnabled(false);
}

void App::retry() {
    helper_->requestRetry();
}
void App::eject() {
    helper_->requestEject();
}
void App::forget() {
    helper_->requestForget();
}

void App::show() {
    if (auto path = helper_->snapshot().mountPath)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*path)));
}

void App::showStatus() {
    window_->update(helper_->snapshot(), AppUpdater::shared().available());
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void App::pickAndCopy() {
    showStatus();
    if (helper_->snapshot().stage != Stage::ready || front_->copying()) return;
    auto* chooser = new FileChooser(
        window_.get(), QDir::homePath(),
        [this](const std::vector<std::filesystem::path>& items) { front_->copy(items); });
    chooser->open();
}

void App::chooseDestination() {
    if (helper_->snapshot().stage != Stage::ready || picker_) return;
    auto folders = std::make_shared<PhoneFolders>(helper_->route);
    picker_ = new FolderPicker(FolderAccess::of(folders), front_->destination(), window_.get());
    picker_->setAttribute(Qt::WA_DeleteOnClose);
    // Runs on the picker's worker; the answer to the drop zone goes back to this thread.
    std::weak_ptr<Helper> helper = helper_;
    picker_->makeTop =
        [this, helper](const std::vector<std::string>& path) -> std::optional<std::string> {
        auto h = helper.lock();
        if (!h) return std::string("Not ready.");
        if (auto error = h->makeRoot(path)) return error;
        notify("New top folder on the iPhone",
               path.empty() ? "Your " + std::string(words::kComputer) + " sees all of Vantry again."
                            : "Your " + std::string(words::kComputer) + " now sees “" +
                                  path.back() + "” as the whole disk, and fast copies land there.");
        QMetaObject::invokeMethod(
            this,
            [this] {
                front_->setDestination({});
                window_->drop->setDestination({});
            },
            Qt::QueuedConnection);
        return std::nullopt;
    };
    picker_->done = [this](std::optional<std::vector<std::string>> path) {
        if (!path) return;
        front_->setDestination(*path);
        window_->drop->setDestination(*path);
    };
    picker_->open();
    picker_->load();
}

void App::getIPhoneApp() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(FirstRun::appStore())));
}

void App::quit() {
    if (quitting_) return;
    quitting_ = true;
    if (tray_) tray_->hide();
    window_->hide();
    // A copy under way is left as it is: its journal carries it on at the next start.
    helper_->quit(kQuitWait);
    QApplication::exit(0);
}

QString App::updateTitle(const std::string& version) {
    return literalTitle(QStringLiteral("Update Available: ") + qs(words::kProduct) +
                        QLatin1Char(' ') + QString::fromStdString(version) + QStringLiteral("…"));
}

bool App::enabled(Entry entry) const {
    return actions_.at(entry)->isEnabled();
}
bool App::visible(Entry entry) const {
    return actions_.at(entry)->isVisible();
}
QAction* App::action(Entry entry) const {
    return actions_.at(entry);
}

}  // namespace vantry
