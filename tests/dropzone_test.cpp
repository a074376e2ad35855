// The drop zone: idle texts, progress and result, drags of files only, the destination menu.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QTextDocument>
#include <QMimeData>
#include <QUrl>
#include <memory>
#include <optional>

#include "platform/DesktopWords.h"
#include "window/DropZone.h"

namespace vantry {
namespace {

// The idle texts, with the file manager known by the given name.
QString notReady(const QString& in) {
    // The caller passes the preposition along with the name, so "in Files" gives "Works once the
    // iPhone is open in Files."
    return "Works once the iPhone is open " + in + ".";
}
QString readyText(const QString& in) {
    return "Drop files or folders here. They go straight to the iPhone at full cable speed, "
           "faster than copying " +
           in + ".";
}
// The quoted words are the phone app's own switch.
const QString kReadOnly =
    "Read-only for now. To copy files onto the iPhone, switch on “Allow your Mac to change "
    "files” in Vantry there.";

// The desktop's file manager is "Files" unless a test names another.
class DropZoneTest : public ::testing::Test {
  protected:
    // The name is set through a free function and outlives a fixture object. Setting it before and
    // after each test keeps a test that picks another name, or none, from changing the texts the
    // next one expects.
    void SetUp() override { words::setFileManagerForTesting("Files"); }
    void TearDown() override { words::setFileManagerForTesting("Files"); }
};

// A label shows text as written: text Qt would take for markup is kept as plain text.
void showsLiterally(const QLabel* label, const QString& text) {
    // Without markup in the text, the checks below would show nothing about escaping. A failed
    // ASSERT returns from this helper only, so the calling test goes on with its next check.
    ASSERT_TRUE(Qt::mightBeRichText(text)) << "no markup to keep: " << text.toStdString();
    EXPECT_EQ(label->text(), text);
    // QLabel::text() gives back the string as set, however it is drawn, so only the format proves
    // that the markup is not rendered.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << text.toStdString();
}

// Lists the menu's entries in order. Qt marks a combo box separator by its accessible description,
// and "---" stands in for it here so that its position is compared too.
std::vector<QString> items(const QComboBox* combo) {
    std::vector<QString> out;
    for (int i = 0; i < combo->count(); ++i)
        out.push_back(combo->itemData(i, Qt::AccessibleDescriptionRole) == "separator"
                          ? QStringLiteral("---")
                          : combo->itemText(i));
    return out;
}

// What a user choosing the menu's item with this text does.
void choose(DropZone& zone, const QString& text) {
    // findText matches the whole text, case included, and gives -1 when nothing fits, so a changed
    // label stops here before an invalid index is used.
    const int index = zone.dest->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    zone.dest->setCurrentIndex(index);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so the helper emits it
    // by hand to reach the zone's handler.
    emit zone.dest->activated(index);
}

TEST_F(DropZoneTest, IdleTextFollowsReadyAndReadOnly) {
    struct Manager {
        std::optional<std::string> name;
        QString in;
    };
    // With no known name the texts must fall back to the general wording, hence a row with
    // nullopt.
    for (const Manager& manager : {Manager{"Files", "in Files"},
                                   Manager{std::nullopt, "in the file manager"}}) {
        SCOPED_TRACE(manager.in.toStdString());
        words::setFileManagerForTesting(manager.name);
        const QString waiting = notReady(manager.in), open = readyText(manager.in);
        // One zone through every state in turn: each setter must bring the text along.
        struct Row {
            bool ready, readOnly;
            const QString& detail;
        };
        // Not ready outranks read-only: {false, true} still expects the waiting text. The order
        // also turns each flag on and off again, so a text left over from an earlier state shows
        // up as a mismatch.
        const Row rows[] = {{false, false, waiting}, {true, false, open},
                            {true, true, kReadOnly}, {false, true, waiting},
                            {true, true, kReadOnly}, {true, false, open}};
        DropZone zone;
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message()
                         << "ready " << row.ready << " readOnly " << row.readOnly);
            zone.setReady(row.ready);
            zone.setReadOnly(row.readOnly);
            EXPECT_EQ(zone.title->text(), "Fast copy to the iPhone");
            EXPECT_EQ(zone.detail->text(), row.detail);
            // The zone is never shown here, so isVisible() would be false for every child.
            // isHidden() tells whether the child itself was hidden.
            EXPECT_EQ(zone.dest->isHidden(), !row.ready);
            EXPECT_TRUE(zone.bar->isHidden());
            EXPECT_TRUE(zone.stop->isHidden());
        }
    }
}

// File names reach the zone's texts as they are; markup in them is never drawn as such.
TEST_F(DropZoneTest, FileNamesShowAsWritten) {
    DropZone zone;
    zone.setReady(true);
    // The entity matters as much as the tags: drawn as rich text, "&amp;" would come out as a bare
    // "&".
    zone.progress("Copying <b>x</b>", "<i>a</i> &amp; b.mov", 0.5);
    showsLiterally(zone.title, "Copying <b>x</b>");
    showsLiterally(zone.detail, "<i>a</i> &amp; b.mov");
    zone.finished("Copied <b>x</b>", "<img src=\"a.png\">");
    showsLiterally(zone.title, "Copied <b>x</b>");
    showsLiterally(zone.detail, "<img src=\"a.png\">");
}

TEST_F(DropZoneTest, ProgressThenResultThenIdle) {
    DropZone zone;
    zone.setReady(true);
    zone.progress("Copying 3 files", "a.mov", 0.4);
    zone.progress("Waiting for the iPhone", "Plug it in again", -1);
    // A fraction of -1 changes the texts but leaves the bar where the 0.4 before it put it. The
    // expected value follows the bar's own range: with a maximum of 1000 it would be 400.
    EXPECT_EQ(zone.bar->value(), zone.bar->maximum() * 4 / 10);
    EXPECT_TRUE(zone.busy());
    EXPECT_FALSE(zone.bar->isHidden());
    EXPECT_FALSE(zone.stop->isHidden());
    EXPECT_TRUE(zone.dest->isHidden());
    EXPECT_EQ(zone.title->text(), "Waiting for the iPhone");

    int stops = 0;
    zone.onStop = [&] { ++stops; };
    zone.stop->click();
    EXPECT_EQ(stops, 1);

    zone.finished("Copied 3 files", "1.2 GB at 280 MB/s");
    EXPECT_FALSE(zone.busy());
    EXPECT_TRUE(zone.showingResult());
    EXPECT_TRUE(zone.bar->isHidden());
    EXPECT_TRUE(zone.stop->isHidden());
    // The menu comes back with the result, because the zone is still ready and can take another
    // drop.
    EXPECT_FALSE(zone.dest->isHidden());
    // A change of the connection leaves the result on show.
    zone.setReadOnly(true);
    zone.setReady(false);
    EXPECT_EQ(zone.title->text(), "Copied 3 files");
    EXPECT_EQ(zone.detail->text(), "1.2 GB at 280 MB/s");

    // Changes made while the result was showing were kept, not lost: idle() now gives the waiting
    // text, since the zone was last set to not ready.
    zone.idle();
    EXPECT_FALSE(zone.showingResult());
    EXPECT_EQ(zone.detail->text(), notReady("in Files"));
}

TEST_F(DropZoneTest, DragsCarryFilesOnly) {
    enum class State { notReady, ready, busy, result };
    struct Row {
        const char* name;
        State state;
        QList<QUrl> urls;
        QString text;
        std::vector<std::filesystem::path> dropped;  // empty: refused
    };
    const QUrl a = QUrl::fromLocalFile("/home/me/a.mov");
    // The space checks that a path arrives decoded, as "Trip photos" and not "Trip%20photos".
    const QUrl b = QUrl::fromLocalFile("/home/me/Trip photos");
    const QUrl web("https://example.com/a.mov");
    const std::vector<std::filesystem::path> both{"/home/me/a.mov", "/home/me/Trip photos"};
    // A path given as plain text is no file, and web links are dropped from a mixed list: {web, a}
    // hands over just a.mov.
    const Row rows[] = {
        {"files when ready", State::ready, {a, b}, {}, both},
        {"files while a result shows", State::result, {a, b}, {}, both},
        {"mixed drop keeps the files", State::ready, {web, a}, {}, {"/home/me/a.mov"}},
        {"not ready", State::notReady, {a}, {}, {}},
        {"busy", State::busy, {a}, {}, {}},
        {"text only", State::ready, {}, "/home/me/a.mov", {}},
        {"web link only", State::ready, {web}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DropZone zone;
        std::vector<std::filesystem::path> got;
        int calls = 0;
        zone.onDrop = [&](const std::vector<std::filesystem::path>& files) {
            got = files;
            ++calls;
        };
        zone.setReady(row.state != State::notReady);
        if (row.state == State::busy) zone.progress("Copying", "", 0.1);
        if (row.state == State::result) zone.finished("Copied", "");
        QMimeData data;
        // Each format is set only when the row has it, so the text-only row carries no URL list at
        // all, not even an empty one.
        if (!row.urls.isEmpty()) data.setUrls(row.urls);
        if (!row.text.isEmpty()) data.setText(row.text);
        const bool accept = !row.dropped.empty();

        QDragEnterEvent enter(QPoint(200, 60), Qt::CopyAction | Qt::MoveAction, &data,
                              Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&zone, &enter);
        EXPECT_EQ(enter.isAccepted(), accept);
        EXPECT_EQ(zone.hover(), accept);
        if (accept) {
            // The source offers copy and move. The zone must settle on copy, as a source may
            // delete its files after a move.
            EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        }

        QDropEvent drop(QPointF(200, 60), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(&zone, &drop);
        EXPECT_EQ(drop.isAccepted(), accept);
        EXPECT_FALSE(zone.hover());
        EXPECT_EQ(calls, accept ? 1 : 0);
        EXPECT_EQ(got, row.dropped);
        // Qt holds back a drop whose enter was refused; the zone refuses it by itself too.
        EXPECT_EQ(zone.dropped(&data), accept);
        // The direct call above runs onDrop again: one call from the event plus one from dropped()
        // makes 2, and a refused row stays at 0.
        EXPECT_EQ(calls, accept ? 2 : 0);
    }
}

TEST_F(DropZoneTest, HoverHighlightsAndLeavingClearsIt) {
    DropZone zone;
    zone.setReady(true);
    // Inside the border, clear of every child.
    const QPoint inside(6, 59);
    // grab() renders the widget without a window on screen, so the colours can be compared before,
    // during and after the drag.
    const QColor plain = zone.grab().toImage().pixelColor(inside);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/home/me/a.mov")});
    ASSERT_TRUE(zone.dragEntered(&data));
    const QColor lit = zone.grab().toImage().pixelColor(inside);
    EXPECT_GT(lit.blue(), plain.blue());
    // Comparing with red as well rules out a highlight that merely brightens every channel.
    EXPECT_GT(lit.blue(), lit.red());

    zone.dragLeft();
    EXPECT_FALSE(zone.hover());
    EXPECT_EQ(zone.grab().toImage().pixelColor(inside), plain);
}

TEST_F(DropZoneTest, DestinationMenuKeepsTheRecentFolder) {
    DropZone zone;
    zone.setReady(true);
    std::vector<std::vector<std::string>> stored;
    int chooser = 0;
    zone.onDestination = [&](const std::vector<std::string>& d) { stored.push_back(d); };
    zone.onChooseFolder = [&] { ++chooser; };
    EXPECT_EQ(items(zone.dest), (std::vector<QString>{"Copy to: top of the iPhone's disk", "---",
                                                      "Choose a folder on the iPhone…"}));

    zone.setDestination({"Movies"});
    // The second folder takes the place of the first: the menu holds one recent folder, so
    // "Movies" alone is gone from the list below.
    zone.setDestination({"Movies", "Trip"});
    const std::vector<QString> full{"Copy to: top of the iPhone's disk", "Copy to: Movies › Trip",
                                    "---", "Choose a folder on the iPhone…"};
    EXPECT_EQ(items(zone.dest), full);
    EXPECT_EQ(zone.dest->currentText(), "Copy to: Movies › Trip");

    choose(zone, "Copy to: top of the iPhone's disk");
    EXPECT_TRUE(zone.destination().empty());
    // Going back to the top empties the destination but not the recent folder, which therefore
    // stays in the menu to be chosen again.
    EXPECT_EQ(zone.recent(), (std::vector<std::string>{"Movies", "Trip"}));
    EXPECT_EQ(items(zone.dest), full);
    EXPECT_EQ(zone.dest->currentText(), "Copy to: top of the iPhone's disk");

    choose(zone, "Copy to: Movies › Trip");
    EXPECT_EQ(zone.destination(), (std::vector<std::string>{"Movies", "Trip"}));
    EXPECT_EQ(zone.dest->currentText(), "Copy to: Movies › Trip");
    // Only the two menu choices were reported, the top as an empty list. The setDestination calls
    // above did not reach onDestination.
    EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{{}, {"Movies", "Trip"}}));

    // Choosing a folder snaps back to the current destination; the picker sets a new one.
    choose(zone, "Choose a folder on the iPhone…");
    EXPECT_EQ(chooser, 1);
    EXPECT_EQ(zone.dest->currentText(), "Copy to: Movies › Trip");
    EXPECT_EQ(zone.destination(), (std::vector<std::string>{"Movies", "Trip"}));
    EXPECT_EQ(stored.size(), 2u);
}

TEST_F(DropZoneTest, FramesFlipToQt) {
    DropZone zone;
    EXPECT_EQ(zone.size(), QSize(400, 118));
    // Geometry counts from the top left. The menu leaves 12 on either side (12 + 376 = 388 of 400)
    // and ends at 84 + 26 = 110, level with the Stop button's 82 + 28. Menu and bar overlap, so
    // they must not show together.
    EXPECT_EQ(zone.dest->geometry(), QRect(12, 84, 376, 26));
    EXPECT_EQ(zone.title->geometry(), QRect(16, 16, 368, 20));
    EXPECT_EQ(zone.detail->geometry(), QRect(16, 38, 368, 42));
    EXPECT_EQ(zone.bar->geometry(), QRect(16, 88, 290, 16));
    // The bar ends at 16 + 290 = 306, which leaves a gap of 6 before the button. The button ends
    // at 312 + 72 = 384, in line with the right edge of the texts.
    EXPECT_EQ(zone.stop->geometry(), QRect(312, 82, 72, 28));
    EXPECT_EQ(zone.accessibleName(), "Drop files here to copy them to the iPhone");
    EXPECT_EQ(zone.dest->accessibleName(), "Copy to");
}

}  // namespace
}  // namespace vantry
