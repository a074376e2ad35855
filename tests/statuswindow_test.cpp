// The status window brought in line with the controller's states: marks, spinner, the status
// sentence, which of checklist, trace, link and Try Again show, and what reaches the trace
// and the drop zone.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QTextDocument>

#include "platform/DesktopWords.h"
#include "window/DropZone.h"
#include "window/Spinner.h"
#include "window/StatusWindow.h"

namespace vantry {
namespace {

using Mark = StatusWindow::Mark;
// One letter each, so that a row's five marks read like the checklist itself, first step on the
// left.
constexpr Mark D = Mark::done, S = Mark::spinning, P = Mark::problem, W = Mark::waiting;

// Gives each pairing of stage and problem flag its own status text, so a window still showing the
// previous state's sentence fails the comparison.
Helper::Snapshot state(Stage stage, bool problem = false,
                       std::optional<std::string> ejected = std::nullopt) {
    Helper::Snapshot s;
    s.stage = stage;
    s.problem = problem;
    s.ejectedSerial = std::move(ejected);
    s.status = "status " + std::to_string(int(stage)) + (problem ? " problem" : "");
    // Writable by default: a ready state without it gets " · read-only" added to the trace's
    // status, and the tests that compare that status with s.status would fail.
    s.docsWrites = true;
    return s;
}

TEST(StatusWindow, EachStateShowsItsChecklist) {
    // What goes into the snapshot, then what the window must show for it. marks is indexed by
    // step, like mark(k) and label(k).
    struct Row {
        const char* name;
        Stage stage;
        bool problem;
        std::optional<std::string> ejected;
        std::array<Mark, 5> marks;
        bool getApp, retry, ready;
    };
    // Steps before the current one are done, the current one spins or shows a problem, later ones
    // wait: openApp with a problem gives D, D, P, W, W. An ejected serial swaps the link for Try
    // Again at plugIn and brings up Try Again at opening, but changes nothing once ready.
    const Row rows[] = {
        {"plug in", Stage::plugIn, false, {}, {S, W, W, W, W}, true, false, false},
        {"plug in after eject", Stage::plugIn, false, "SER1", {S, W, W, W, W}, false, true, false},
        {"trust", Stage::trust, false, {}, {D, S, W, W, W}, false, false, false},
        {"open app with a problem", Stage::openApp, true, {}, {D, D, P, W, W}, false, false, false},
        {"allow with a problem", Stage::allow, true, {}, {D, D, D, P, W}, false, false, false},
        {"opening after eject", Stage::opening, false, "SER1", {D, D, D, D, S}, false, true, false},
        {"ready", Stage::ready, false, {}, {D, D, D, D, D}, false, false, true},
        {"ready with an ejected serial",
         Stage::ready,
         false,
         "SER1",
         {D, D, D, D, D},
         false,
         false,
         true},
    };
    // One window through the rows forwards and back, so no row leans on a fresh window.
    StatusWindow w;
    // Eight rows give sixteen updates. The last row comes twice running at the turn, so repeating
    // a state must leave the same picture too.
    std::vector<const Row*> order;
    for (const Row& row : rows) order.push_back(&row);
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) order.push_back(&*it);
    for (const Row* row : order) {
        SCOPED_TRACE(row->name);
        const auto s = state(row->stage, row->problem, row->ejected);
        w.update(s);
        // The stage's number serves as the index of the step under way, so the stages have to be
        // numbered in checklist order from zero. At trust, steps 0 and 1 take the full label
        // colour and steps 2 to 4 the secondary one.
        const int current = int(row->stage);
        for (int k = 0; k < StatusWindow::kSteps; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(w.mark(k), row->marks[k]);
            EXPECT_EQ(w.spinning(k), row->marks[k] == S);
            // This window is not shown, so isVisible() would be false for every child.
            // isVisibleTo(&w) tells whether the child would appear if the window did.
            EXPECT_EQ(w.spinner(k)->isVisibleTo(&w), row->marks[k] == S);
            // Being ready hides the labels although their marks stay done; the trace takes their
            // place.
            EXPECT_EQ(w.label(k)->isVisibleTo(&w), !row->ready);
            EXPECT_EQ(w.label(k)->palette().color(QPalette::WindowText),
                      k > current ? Tone::secondary : Tone::label);
        }
        EXPECT_EQ(w.line->text().toStdString(), s.status);
        EXPECT_EQ(w.line->palette().color(QPalette::WindowText),
                  row->problem ? Tone::orange : Tone::label);
        EXPECT_EQ(w.getApp->isVisibleTo(&w), row->getApp);
        EXPECT_EQ(w.retry->isVisibleTo(&w), row->retry);
        EXPECT_EQ(w.trace->isVisibleTo(&w), row->ready);
        EXPECT_EQ(w.line->isVisibleTo(&w), !row->ready);
        EXPECT_EQ(w.checklistShown(), !row->ready);
        EXPECT_TRUE(w.drop->isVisibleTo(&w));
        EXPECT_EQ(w.drop->ready(), row->ready);
    }
}

TEST(StatusWindow, TraceAndDropZoneInputs) {
    struct Row {
        const char* name;
        Stage stage;
        bool docsWrites, slowCable, onWifi;
        const char* traceStatus;
        bool cable, slow, readOnly;
    };
    // The cable is drawn unless the link is Wi-Fi, and a slow cable counts only when there is a
    // cable: slowCable with onWifi gives neither. Read-only needs a ready disk as well as
    // docsWrites being false, so the opening row keeps a plain "Open" and a drop zone that is not
    // read-only.
    const Row rows[] = {
        {"ready, writable", Stage::ready, true, false, false, "Open", true, false, false},
        {"ready, read-only", Stage::ready, false, false, false, "Open · read-only", true, false,
         true},
        {"ready, read-only, Wi-Fi", Stage::ready, false, true, true, "Open · read-only", false,
         false, true},
        {"ready, slow cable", Stage::ready, true, true, false, "Open", true, true, false},
        {"opening, read-only", Stage::opening, false, true, false, "Open", true, true, false},
    };
    StatusWindow w;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Helper::Snapshot s;
        s.stage = row.stage;
        // The same bare status for every row, so any suffix in the trace's status was added by the
        // window.
        s.status = "Open";
        s.docsWrites = row.docsWrites;
        s.slowCable = row.slowCable;
        s.onWifi = row.onWifi;
        w.update(s);
        EXPECT_EQ(w.trace->status(), QString::fromUtf8(row.traceStatus));
        EXPECT_EQ(w.trace->cable(), row.cable);
        EXPECT_EQ(w.trace->slowCable(), row.slow);
        EXPECT_EQ(w.drop->readOnly(), row.readOnly);
        // Checked in both directions: the sentence has to be there when read-only and gone again
        // in the next writable row.
        EXPECT_EQ(w.drop->detail->text().startsWith("Read-only for now."), row.readOnly);
    }
}

// Files written to the disk show in the trace's activity line while on their way, on the
// open disk only, and leave it when the last is there.
TEST(StatusWindow, FilesOnTheirWay) {
    struct Row {
        const char* name;
        Stage stage;
        disk::Outgoing outgoing;
        const char* sending;  // what the trace shows; "" for nothing
    };
    // The order matters, as one window goes through all rows: files waiting at openApp show
    // nothing, and the same two files reappear at ready. Sizes are in decimal megabytes with one
    // place, so 12'400'000 bytes read "12.4 MB"; the row with 200'000 bytes left names no amount.
    const Row rows[] = {
        {"none", Stage::ready, {0, 0}, ""},
        {"three", Stage::ready, {3, 12'400'000}, "Sending 3 files to the iPhone… 12.4 MB left"},
        {"one left", Stage::ready, {1, 200'000}, "Sending 1 file to the iPhone…"},
        {"all there", Stage::ready, {0, 0}, ""},
        {"paused with files waiting", Stage::openApp, {2, 3'000'000}, ""},
        {"open again, still waiting", Stage::ready, {2, 3'000'000},
         "Sending 2 files to the iPhone… 3.0 MB left"},
        {"sent", Stage::ready, {0, 0}, ""},
    };
    // The band of the trace the activity line is drawn in.
    auto activityBand = [](const TraceView& t) { return t.image().copy(20, 100, 400, 24); };
    StatusWindow w;
    // The band with nothing being sent, taken from the first ready row. That row must therefore
    // have an empty sending text, or the later comparisons would turn round.
    QImage idle;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = state(row.stage);
        s.outgoing = row.outgoing;
        // Taken anew for each row, so that a redraw asked for by an earlier row can't satisfy the
        // check below.
        const int drawn = w.trace->redrawRequests();
        w.update(s);
        EXPECT_EQ(w.trace->sending(), QString::fromUtf8(row.sending));
        EXPECT_EQ(w.trace->status().toStdString(), s.status) << "the status stays the trace's";
        EXPECT_GT(w.trace->redrawRequests(), drawn) << "every row changes what is drawn";
        // True when the text is not empty: the first character of "" is the terminating zero.
        if (*row.sending) {
            EXPECT_TRUE(w.trace->accessibleName().endsWith(", " + w.trace->sending()))
                << w.trace->accessibleName().toStdString();
        }
        // The idle picture belongs to the ready state, so a paused row has nothing to be compared
        // with.
        if (row.stage != Stage::ready) continue;
        if (idle.isNull()) idle = activityBand(*w.trace);
        // Must equal the idle picture when nothing is sent and differ from it otherwise. The ready
        // rows share one status text, so the status can't account for a difference.
        EXPECT_EQ(activityBand(*w.trace) == idle, !*row.sending) << "drawn as set";
    }
    // With VANTRY_SHOTS set, the window with files on their way over demonstration traffic,
    // for a person to look at.
    if (const char* dir = std::getenv("VANTRY_SHOTS")) {
        words::setFileManagerForTesting("Files");  // as the other pictures have it
        Flow::shared().sample();
        auto s = state(Stage::ready);
        s.status = "iPhone is open in Files";
        s.outgoing = {3, 12'400'000};
        w.update(s);
        w.trace->refresh();
        // grab() renders the widget into a pixmap without the window having to be on screen.
        w.grab().save(QString("%1/window-sending.png").arg(dir));
    }
}

TEST(StatusWindow, SameStateTwiceAsksNoRedraw) {
    StatusWindow w;
    auto s = state(Stage::ready);
    w.update(s);
    // Counted after the first update, which may itself ask for a redraw. The equal state must then
    // add none, while a change of the status alone must add at least one.
    const int drawn = w.trace->redrawRequests();
    w.update(s);
    EXPECT_EQ(w.trace->redrawRequests(), drawn);
    s.status = "Open in Files";
    w.update(s);
    EXPECT_GT(w.trace->redrawRequests(), drawn);
}

TEST(StatusWindow, CopyProgressAndResultSurviveUpdates) {
    StatusWindow w;
    w.update(state(Stage::ready));
    w.drop->progress("Copying 2 files", "a.mov", 0.5);
    // The connection drops to a problem in the middle of a copy; the drop zone has to keep the
    // copy's title rather than take up the new state.
    w.update(state(Stage::allow, true));
    EXPECT_TRUE(w.drop->busy());
    EXPECT_EQ(w.drop->title->text(), "Copying 2 files");

    w.drop->finished("Copied 2 files", "All there");
    // The result must outlast both a usable disk and an unplugged phone; it stays until idle() is
    // called.
    for (const auto& s : {state(Stage::ready), state(Stage::plugIn)}) {
        w.update(s);
        EXPECT_EQ(w.drop->title->text(), "Copied 2 files");
        EXPECT_EQ(w.drop->detail->text(), "All there");
    }
    // Without a copy the zone follows the connection.
    w.drop->idle();
    w.update(state(Stage::ready));
    EXPECT_TRUE(w.drop->detail->text().startsWith("Drop files or folders here."));
}

// A step can be spinning without its timer running: spinning(k) follows the state, while
// animating() also needs the window to be shown.
TEST(StatusWindow, SpinnerRunsATimerOnlyWhileShown) {
    StatusWindow w;
    w.update(state(Stage::plugIn));
    EXPECT_TRUE(w.spinning(0));
    EXPECT_FALSE(w.spinner(0)->animating());  // the window is not shown

    // Showing the window is enough to start the timer, with no further update. The timer then
    // moves with the current step from spinner 0 to spinner 1.
    w.show();
    EXPECT_TRUE(w.spinner(0)->animating());
    w.update(state(Stage::trust));
    EXPECT_FALSE(w.spinner(0)->animating());
    EXPECT_TRUE(w.spinner(1)->animating());

    // A problem replaces the current step's spinner with a mark, so no timer is left running.
    w.update(state(Stage::allow, true));
    for (int k = 0; k < StatusWindow::kSteps; ++k) EXPECT_FALSE(w.spinner(k)->animating()) << k;

    w.update(state(Stage::opening));
    EXPECT_TRUE(w.spinner(4)->animating());
    // Closing only hides the window, and a hidden spinner keeps no timer.
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(w.isHidden());
    EXPECT_FALSE(w.spinner(4)->animating());
    // The state was kept while hidden, so the spinner resumes without another update.
    w.show();
    EXPECT_TRUE(w.spinner(4)->animating());
}

TEST(StatusWindow, ButtonsAndUpdatePill) {
    StatusWindow w;
    std::vector<std::string> calls;
    w.onRetry = [&] { calls.push_back("retry"); };
    w.onGetApp = [&] { calls.push_back("getApp"); };
    w.onUpdate = [&] { calls.push_back("update"); };
    w.update(state(Stage::plugIn));
    EXPECT_FALSE(w.updatePill->isVisibleTo(&w));
    w.update(state(Stage::plugIn), std::string("2.1"));
    EXPECT_TRUE(w.updatePill->isVisibleTo(&w));
    w.getApp->click();
    // At this state Try Again is hidden. click() still works, since it depends on the button being
    // enabled, not visible, so the callback can be tested without an ejected serial.
    w.retry->click();
    w.updatePill->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"getApp", "retry", "update"}));
    // No version is passed here, and the pill shown for the earlier "2.1" must not linger.
    w.update(state(Stage::ready));
    EXPECT_FALSE(w.updatePill->isVisibleTo(&w));
}

// The steps name this desktop's file manager when it has one, and fit their rows either way.
TEST(StatusWindow, StepsNameTheFileManager) {
    struct Row {
        std::optional<std::string> manager;
        const char* opening;
    };
    const Row rows[] = {{"Files", "Opening the disk in Files"},
                        {std::nullopt, "Opening the disk in the file manager"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opening);
        words::setFileManagerForTesting(row.manager);
        // Created after the name is set and read without any update, so the step texts have to be
        // right from construction.
        StatusWindow w;
        EXPECT_EQ(w.label(1)->text(), "iPhone trusts this computer");
        EXPECT_EQ(w.label(4)->text(), row.opening);
        // Each text is measured in its own label's font, so a wider system font or a longer
        // wording fails here instead of being cut off in the window.
        for (int k = 0; k < StatusWindow::kSteps; ++k)
            EXPECT_LE(QFontMetrics(w.label(k)->font()).horizontalAdvance(w.label(k)->text()),
                      w.label(k)->width())
                << k;
    }
    // The name outlives the windows, and the last row leaves it unset; tests run later in this
    // process would otherwise get the general wording.
    words::setFileManagerForTesting("Files");
}

// What comes from outside (the status names folders, the version comes from the update feed)
// is shown as written: markup in it is never drawn as such.
TEST(StatusWindow, OutsideTextsShowAsWritten) {
    StatusWindow w;
    auto s = state(Stage::allow, true);
    s.status = "Can't open <b>x</b> & <i>y</i>";
    w.update(s, std::string("<b>2.1</b>"));
    EXPECT_EQ(w.line->text(), "Can't open <b>x</b> & <i>y</i>");
    // Makes sure the sample is text Qt would take for markup if left to detect the format; without
    // that, the plain-text check would prove little.
    ASSERT_TRUE(Qt::mightBeRichText(w.line->text()));
    EXPECT_EQ(w.line->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.updatePill->text(), "Update Available");
    // The version appears in the description and not on the button, whose text stays fixed.
    EXPECT_EQ(w.updatePill->accessibleDescription(), "Vantry <b>2.1</b>");
}

// Pins the layout in Qt's coordinates, measured from the top left. The trace covers the area of
// the checklist, and the link and Try Again overlap, so each pair relies on one being hidden while
// the other shows.
TEST(StatusWindow, FramesFlipToQt) {
    StatusWindow w;
    EXPECT_EQ(w.size(), QSize(440, 470));
    EXPECT_EQ(w.windowTitle(), "Vantry");
    EXPECT_FALSE(w.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(w.drop->geometry(), QRect(20, 316, 400, 118));
    EXPECT_EQ(w.trace->geometry(), QRect(0, 0, 440, 306));
    EXPECT_EQ(w.line->geometry(), QRect(100, 52, 320, 40));
    EXPECT_EQ(w.label(0)->geometry(), QRect(126, 110, 300, 18));
    // Four rows below label 0 at 28 pixels each: 110 + 4 * 28 = 222.
    EXPECT_EQ(w.label(4)->geometry(), QRect(126, 222, 300, 18));
    EXPECT_EQ(w.spinner(4)->geometry(), QRect(101, 225, 16, 16));
    // The link may take a second line in a wide font, below its first.
    EXPECT_EQ(w.getApp->geometry().topLeft(), QPoint(100, 258));
    EXPECT_EQ(w.getApp->width(), 320);
    EXPECT_EQ(w.retry->geometry(), QRect(96, 252, 110, 28));
    // Ends at 284 + 136 = 420, the same right edge as the status line and the drop zone.
    EXPECT_EQ(w.updatePill->geometry(), QRect(284, 10, 136, 22));
}

}  // namespace
}  // namespace vantry
