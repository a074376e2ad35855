#include "updates/AppUpdater.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/DesktopWords.h"

namespace vantry {

namespace {

const std::string kProduct(words::kProduct);

std::string sentence(std::string why) {
    if (!why.empty() && why[0] >= 'a' && why[0] <= 'z') why[0] = static_cast<char>(why[0] - 32);
    return why + ".";
}

}  // namespace

AppUpdater& AppUpdater::shared() {
    static AppUpdater updater{std::string(builtInFeed()), std::string(runningVersion())};
    return updater;
}

AppUpdater::AppUpdater(std::string builtInFeed, std::string running)
    : builtInFeed_(std::move(builtInFeed)), running_(std::move(running)) {
    timer_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateInterval));
    connect(&timer_, &QTimer::timeout, this, [this] { launch(false); });
    // The shared updater outlives QApplication: its worker and dialog go while Qt still runs.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            timer_.stop();
            stopWorker();
            box_.reset();
        });
}

AppUpdater::~AppUpdater() {
    stopWorker();
}

void AppUpdater::stopWorker() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    busy_ = false;
}

std::optional<std::string> AppUpdater::feedAddress() const {
    std::ifstream in(stateDir() + "/test-feed", std::ios::binary);
    if (in) {
        std::string text{std::istreambuf_iterator<char>(in), {}};
        std::string_view address = trimmed(text);
        if (!address.empty()) return std::string(address);
    }
    if (!builtInFeed_.empty()) return builtInFeed_;
    return std::nullopt;
}

bool AppUpdater::enabled() const {
    return feedAddress().has_value();
}

void AppUpdater::start() {
    if (!enabled()) {
        log("update check: off (no feed address)");
        return;
    }
    launch(false);
    timer_.start();
}

void AppUpdater::check() {
    launch(true);
}

void AppUpdater::launch(bool manual) {
    if (busy_) {
        // One check at a time; a manual one takes over the running one's result.
        showResult_ = showResult_ || manual;
        return;
    }
    auto url = feedAddress();
    if (!url) {
        log("update check: no feed address");
        if (manual)
            tell({Notice::Kind::failed,
                  kProduct + " can't check for updates",
                  "This copy of " + kProduct + " has no update address.",
                  {}});
        return;
    }
    if (!isHttpsAddress(*url)) {
        // Refused before any connection; the address is kept for the user to fix.
        log("update check: refused " + *url + " (" + std::string(kFeedNotHttps) + ")");
        if (manual)
            tell({Notice::Kind::failed, kProduct + " couldn't check for updates",
                  sentence(std::string(kFeedNotHttps)), {}});
        return;
    }
    if (worker_.joinable()) worker_.join();
    busy_ = true;
    showResult_ = manual;
    stop_ = false;
    worker_ = std::thread([this, url = std::move(*url), running = running_] {
        Result result;
        try {
            FeedVerdict v = judgeFeed(fetchFeed(url, stop_), running);
            result = {std::move(v.offer), v.upToDate, std::move(v.why)};
        } catch (const std::exception& e) {
            result.why = e.what();
        }
        // available_ and the callbacks belong to the GUI thread. The destructor joins this
        // thread first, so this is alive here; Qt drops the call if it goes before it runs.
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { finish(result); }, Qt::QueuedConnection);
    });
}

void AppUpdater::finish(const Result& result) {
    if (worker_.joinable()) worker_.join();  // it has only its return left
    busy_ = false;
    bool manual = std::exchange(showResult_, false);
    auto before = available_;
    if (result.offer) {
        log("update check: " + result.offer->shown + " is available");
        available_ = result.offer->shown;
        downloadPage_ = result.offer->link;
    } else if (result.upToDate) {
        log("update check: up to date (" + running_ + ")");
        available_.reset();
        downloadPage_.reset();
    } else {
        // Quiet in the background: the log says why, the offer known so far stands.
        log("update check: " + result.why);
    }
    if (available_ != before && onChange) onChange();
    if (!manual) return;
    if (result.offer)
        tell({Notice::Kind::available,
              kProduct + " " + result.offer->shown + " is available",
              "You have " + running_ + ". Download… opens its download page in your browser.",
              result.offer->link});
    else if (result.upToDate)
        tell({Notice::Kind::upToDate,
              "You're up to date",
              kProduct + " " + running_ + " is the newest version.",
              {}});
    else if (result.why != "stopped")
        tell({Notice::Kind::failed,
              kProduct + " couldn't check for updates",
              sentence(result.why),
              {}});
}

void AppUpdater::tell(const Notice& notice) {
    if (show)
        show(notice);
    else
        dialog(notice);
}

void AppUpdater::dialog(const Notice& notice) {
    // Not modal: the tray and the status window keep working while it is open. A newer
    // notice replaces one still showing.
    box_ = std::make_unique<QMessageBox>();
    QMessageBox& box = *box_;
    box.setWindowTitle(notice.kind == Notice::Kind::available ? QStringLiteral("Software Update")
                                                              : QString::fromStdString(kProduct));
    // The feed's words (versions, reasons) are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(notice.title));
    box.setInformativeText(QString::fromStdString(notice.text));
    if (auto* below = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        below->setTextFormat(Qt::PlainText);
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        box.setIconPixmap(icon.pixmap(64, 64));
    else
        box.setIcon(notice.kind == Notice::Kind::failed ? QMessageBox::Warning
                                                        : QMessageBox::Information);
    if (notice.kind == Notice::Kind::available) {
        QPushButton* download = box.addButton("Download…", QMessageBox::AcceptRole);
        QPushButton* later = box.addButton("Not Now", QMessageBox::RejectRole);
        box.setDefaultButton(download);
        box.setEscapeButton(later);
        QUrl page(QString::fromStdString(notice.link));
        connect(download, &QPushButton::clicked, this, [page] { QDesktopServices::openUrl(page); });
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // Wide enough that a reason or a path is not wrapped into a column.
    box.setStyleSheet(
        "QLabel#qt_msgbox_label { font-weight: bold; }"
        "QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel "
        "{ min-width: 320px; }");
    box.setWindowModality(Qt::NonModal);
    box.show();
    box.raise();
    box.activateWindow();
}

}  // namespace vantry
