#pragma once
// Our own small updater: reads the update feed (Feed.h) now and every 24 hours, remembers a
// newer version the feed offers, and on "Check for Updates…" tells the user what it found in
// a dialog whose "Download…" opens the download page in the browser. It never downloads or
// installs anything itself.
//
// The feed address is the test switch file "test-feed" in the support folder (trimmed, read
// afresh on every check, never deleted) or else the build's VANTRY_FEED_URL; with neither,
// updates are off. An address that is not https is refused before any connection: logged,
// and said in the manual check's dialog. The dialog shows the feed's words as plain text.
//
// Threads: every call on the GUI thread; onChange and show run there. Each check fetches on
// a worker thread of its own (one at a time) and hands the result back with a queued call.
// The object joins its worker before it goes, and when the application is about to quit.

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "updates/Feed.h"

class QMessageBox;

namespace vantry {

inline constexpr std::chrono::hours kUpdateInterval{24};

class AppUpdater : public QObject {
    Q_OBJECT
  public:
    // The process's updater, with the build's feed address and version; made on first use,
    // which must come after the QApplication (it stops its worker and dialog at aboutToQuit).
    static AppUpdater& shared();

    // For tests: an updater with its own build-time address (empty: none) and version.
    AppUpdater(std::string builtInFeed, std::string running);
    ~AppUpdater() override;

    // At launch: nothing without an address; else a background check now and every 24 h.
    void start();
    // "Check for Updates…" and the pill: a check whose result is shown (see show).
    void check();
    // An address is known (switch file or build setting).
    bool enabled() const;
    // The display version of a newer one, and its download page.
    std::optional<std::string> available() const { return available_; }
    std::optional<std::string> downloadPage() const { return downloadPage_; }

    // Runs after available() changes.
    std::function<void()> onChange;

    // What a manual check tells the user.
    struct Notice {
        enum class Kind { available, upToDate, failed };
        Kind kind;
        std::string title;  // the dialog's main line
        std::string text;   // the line below it
        std::string link;   // the download page (available only)
    };
    // Shows a notice; unset, a dialog (replacing one still open). Tests set it to look.
    std::function<void(const Notice&)> show;

    // The address a check would use now, or nullopt.
    std::optional<std::string> feedAddress() const;

  private:
    struct Result {
        std::optional<FeedItem> offer;
        bool upToDate = false;
        std::string why;  // when there is no offer
    };

    void launch(bool manual);
    void finish(const Result& result);
    void tell(const Notice& notice);
    void dialog(const Notice& notice);
    void stopWorker();

    const std::string builtInFeed_;
    const std::string running_;
    std::optional<std::string> available_;
    std::optional<std::string> downloadPage_;
    QTimer timer_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    bool busy_ = false;                 // a check runs on worker_
    bool showResult_ = false;           // a manual check waits for the running one's result
    std::unique_ptr<QMessageBox> box_;  // the dialog last shown
};

}  // namespace vantry
