// The updater the application asks: where the feed address comes from, what a background check
// changes (quietly), and what a manual check tells the user, against loopback feeds.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "feed_server.h"
#include "support.h"
#include "updates/AppUpdater.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const bool homeMade = [] {
    testHome();
    return true;
}();

using Kind = AppUpdater::Notice::Kind;

std::string feedFile() {
    return stateDir() + "/test-feed";
}

void pointAt(const std::string& content) {
    fs::create_directories(stateDir());
    spit(feedFile(), content);
}

// shown is XML text: markup in it is escaped as a feed would carry it.
std::string appcast(const std::string& version, const std::string& link,
                    const std::string& shown = {}) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
           "<title>Vantry " + (shown.empty() ? version : shown) + "</title>"
           "<sparkle:version>" +
           version + "</sparkle:version><sparkle:shortVersionString>" +
           (shown.empty() ? version : shown) + "</sparkle:shortVersionString><link>" + link +
           "</link></item></channel></rss>";
}

// Runs the GUI thread's events until pred holds (the worker's result arrives queued).
template <typename Pred>
bool settle(Pred pred) {
    return eventually([&] {
        QCoreApplication::processEvents();
        return pred();
    });
}

// An updater on version 1.0 without a built-in address, counting what it tells.
struct Watched {
    AppUpdater updater{"", "1.0"};
    int changes = 0;
    std::vector<AppUpdater::Notice> shown;
    Watched() {
        updater.onChange = [this] { ++changes; };
        updater.show = [this](const AppUpdater::Notice& n) { shown.push_back(n); };
    }
};

class Updater : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove(feedFile()); }
    void TearDown() override { fs::remove(feedFile()); }
};

}  // namespace

TEST_F(Updater, TheSwitchFileWinsOverTheBuildSettingAndIsReadAfresh) {
    AppUpdater none{"", "1.0"};
    AppUpdater built{"https://updates.example.com/appcast.xml", "1.0"};
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(built.feedAddress(), "https://updates.example.com/appcast.xml");

    pointAt("  http://127.0.0.1:9/appcast.xml\r\n\n");
    EXPECT_TRUE(none.enabled());
    EXPECT_EQ(none.feedAddress(), "http://127.0.0.1:9/appcast.xml");
    EXPECT_EQ(built.feedAddress(), "http://127.0.0.1:9/appcast.xml");

    pointAt(" \n");  // nothing in it: as if absent
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(built.feedAddress(), "https://updates.example.com/appcast.xml");
    EXPECT_TRUE(fs::exists(feedFile()));
}

// The background check at start offers a newer version without a word; a later feed with the
// running version takes the offer back, and the manual check says so.
TEST_F(Updater, ANewerVersionIsOfferedAndTakenBackWhenTheFeedNoLongerHasIt) {
    Watched w;
    FeedServer newer({httpAnswer(200, appcast("1.2", "https://example.com/1.2"))});
    pointAt(newer.url() + "\n");
    w.updater.start();
    ASSERT_TRUE(settle([&] { return w.changes == 1; }));
    EXPECT_EQ(w.updater.available(), "1.2");
    EXPECT_EQ(w.updater.downloadPage(), "https://example.com/1.2");
    EXPECT_TRUE(w.shown.empty());
    ASSERT_EQ(newer.heads().size(), 1u);
    EXPECT_TRUE(newer.heads()[0].starts_with("GET /appcast.xml HTTP/1.1\r\n"));

    FeedServer same({httpAnswer(200, appcast("1.0.0", "https://example.com/1.0"))});
    pointAt(same.url());
    w.updater.check();
    ASSERT_TRUE(settle([&] { return !w.shown.empty(); }));
    EXPECT_EQ(w.changes, 2);
    EXPECT_EQ(w.updater.available(), std::nullopt);
    EXPECT_EQ(w.updater.downloadPage(), std::nullopt);
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::upToDate);
    EXPECT_EQ(w.shown[0].title, "You're up to date");
    EXPECT_EQ(w.shown[0].text, "Vantry 1.0 is the newest version.");

    FeedServer again({httpAnswer(200, appcast("1.3", "https://example.com/1.3"))});
    pointAt(again.url());
    w.updater.check();
    ASSERT_TRUE(settle([&] { return w.shown.size() == 2; }));
    EXPECT_EQ(w.shown[1].kind, Kind::available);
    EXPECT_EQ(w.shown[1].title, "Vantry 1.3 is available");
    EXPECT_EQ(w.shown[1].link, "https://example.com/1.3");
    EXPECT_EQ(w.updater.available(), "1.3");
    EXPECT_EQ(w.changes, 3);
}

TEST_F(Updater, WithoutAnAddressTheManualCheckSaysSoAndNothingElse) {
    Watched w;
    LogWatch log;
    w.updater.start();
    w.updater.check();
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::failed);
    EXPECT_EQ(w.shown[0].text, "This copy of Vantry has no update address.");
    QCoreApplication::processEvents();
    EXPECT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.changes, 0);
    EXPECT_EQ(w.updater.available(), std::nullopt);
    EXPECT_TRUE(log.has("update check: off (no feed address)"));
}

// A feed that cannot be reached changes nothing in the background (the log says why); the
// manual check explains it.
TEST_F(Updater, AnUnreachableFeedIsQuietInTheBackgroundAndExplainedWhenAsked) {
    Watched w;
    FeedServer newer({httpAnswer(200, appcast("1.2", "https://example.com/1.2"))});
    pointAt(newer.url());
    w.updater.check();
    ASSERT_TRUE(settle([&] { return w.shown.size() == 1; }));

    std::string closed;
    {
        auto listener = Listener::tcp();
        closed = "https://127.0.0.1:" + std::to_string(listener->port()) + "/appcast.xml";
    }
    pointAt(closed);
    LogWatch log;
    w.updater.start();
    ASSERT_TRUE(
        settle([&] { return log.has("update check: the update server is not reachable"); }));
    EXPECT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.updater.available(), "1.2");
    EXPECT_EQ(w.changes, 1);

    w.updater.check();
    ASSERT_TRUE(settle([&] { return w.shown.size() == 2; }));
    EXPECT_EQ(w.shown[1].kind, Kind::failed);
    EXPECT_EQ(w.shown[1].title, "Vantry couldn't check for updates");
    EXPECT_TRUE(w.shown[1].text.starts_with("The update server is not reachable ("))
        << w.shown[1].text;
    EXPECT_EQ(w.updater.available(), "1.2");
}

// A manual check while a background one runs shows that one's result, once.
TEST_F(Updater, AManualCheckDuringABackgroundOneShowsItsResultOnce) {
    Watched w;
    FeedServer feed({httpAnswer(200, appcast("1.2", "https://example.com/1.2"))});
    pointAt(feed.url());
    w.updater.start();
    w.updater.check();
    ASSERT_TRUE(settle([&] { return !w.shown.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::available);
    EXPECT_EQ(feed.heads().size(), 1u);
}

// A plain http feed could come from anyone on the way: it is never asked, and the manual check
// says what to change.
TEST_F(Updater, AnAddressThatIsNotHttpsIsRefusedBeforeAnyConnection) {
    Watched w;
    FeedServer plain({httpAnswer(200, appcast("1.2", "https://example.com/1.2"))},
                     FeedServer::Scheme::http);
    pointAt(plain.url());
    LogWatch log;
    w.updater.start();
    EXPECT_TRUE(log.has("update check: refused " + plain.url() +
                        " (the update address must use https)"));
    w.updater.check();
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::failed);
    EXPECT_EQ(w.shown[0].title, "Vantry couldn't check for updates");
    EXPECT_EQ(w.shown[0].text, "The update address must use https.");
    QCoreApplication::processEvents();
    EXPECT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.updater.available(), std::nullopt);
    EXPECT_TRUE(plain.heads().empty());

    // Nor through a redirect from an https feed.
    FeedServer toPlain({httpAnswer(302, "", "Location: " + plain.url() + "\r\n")});
    pointAt(toPlain.url());
    w.updater.check();
    ASSERT_TRUE(settle([&] { return w.shown.size() == 2; }));
    EXPECT_EQ(w.shown[1].kind, Kind::failed);
    EXPECT_TRUE(w.shown[1].text.starts_with("The update address must use https ("))
        << w.shown[1].text;
    EXPECT_EQ(w.updater.available(), std::nullopt);
    EXPECT_TRUE(plain.heads().empty());
}

// Without a show hook the notice is a dialog that leaves the rest of the application working.
// The feed's words in it are plain text: markup a feed carries is shown, never followed.
TEST_F(Updater, TheDialogOffersDownloadAndNotNow) {
    AppUpdater updater{"", "1.0"};
    const std::string shown = "1.2 <a href=\"https://evil.example/\">Get it</a><img src=\"x\">";
    const std::string escaped =
        "1.2 &lt;a href=\"https://evil.example/\"&gt;Get it&lt;/a&gt;&lt;img src=\"x\"&gt;";
    FeedServer feed({httpAnswer(200, appcast("1.2", "https://example.com/1.2", escaped))});
    pointAt(feed.url());
    updater.check();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(settle([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        return box != nullptr;
    }));
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->text().toStdString(), "Vantry " + shown + " is available");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        SCOPED_TRACE(name);
        auto* label = box->findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    QStringList buttons;
    for (auto* b : box->buttons()) buttons << b->text();
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Download…", "Not Now"}));
}
