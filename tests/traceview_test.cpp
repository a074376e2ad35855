// The trace view and the tray's meter image, checked on the pixels they draw: size, the
// black ground, the trace's colour at the height the newest rate maps to, the slow-cable
// banner, no trace from a single sample; and the view's redraw and animation rules.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <cmath>
#include <functional>
#include <optional>

#include "window/Flow.h"
#include "window/Look.h"
#include "window/TraceView.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

// A meter on counters the test moves; samples are dated long ago, so the trace's glide
// (the part of the current half-second gone) is always complete and images are repeatable.
struct Meter {
    MacMeter::Counts counts;
    Flow flow{[this] { return counts; }};
    Flow::Clock::time_point past = Flow::Clock::now() - 60s;

    // One sample with rate bytes a second towards the phone (or the Mac) since the last.
    void tick(double rate, bool toMac = false) {
        uint64_t bytes = static_cast<uint64_t>(rate / 2);
        (toMac ? counts.toMac : counts.toPhone) += bytes;
        flow.tick(past);
    }
    // Enough samples at one rate for the smoothing to settle on it.
    void steady(double rate, int samples = 40) {
        for (int i = 0; i < samples; ++i) tick(rate);
    }
};

bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The rows (in points) of one column whose pixels are the accent colour.
std::optional<double> accentRow(const QImage& image, double x, QColor accent, qreal scale) {
    int px = static_cast<int>(x * scale);
    double sum = 0;
    int count = 0;
    for (int py = 0; py < image.height(); ++py)
        if (near(image.pixelColor(px, py), accent, 40)) {
            sum += py;
            ++count;
        }
    if (!count) return std::nullopt;
    return sum / count / scale;
}

// Pixels in a rectangle (in points) that are clearly coloured, not grey or black.
int colouredPixels(const QImage& image, QRectF points, qreal scale) {
    QRect r = QRect((points.topLeft() * scale).toPoint(), (points.bottomRight() * scale).toPoint())
                  .intersected(image.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (std::max({c.red(), c.green(), c.blue()}) -
                    std::min({c.red(), c.green(), c.blue()}) >
                40)
                ++n;
        }
    return n;
}

// The plot's top and bottom, as the layout places them.
struct Plot {
    double top, bottom;
};
Plot plotOf(bool compact, bool banner, QSize size) {
    if (compact) return {70, size.height() - 12.0};
    return {banner ? 186.0 : 136.0, size.height() - 46.0};
}

}  // namespace

TEST(TraceViewDrawing, TraceIsInTheAccentColourAtTheNewestRate) {
    struct Case {
        const char* name;
        bool compact;
        bool cable;
        bool slow;
        double rate;
    };
    const Case cases[] = {
        {"full cable busy", false, true, false, 272e6},
        {"full wifi busy", false, false, false, 272e6},
        {"full cable slow", false, true, true, 30e6},
        {"full wifi modest", false, false, false, 3e6},
        {"compact cable", true, true, false, 40e6},
        {"compact wifi slow", true, false, true, 120e6},
    };
    for (const Case& c : cases)
        for (qreal scale : {1.0, 2.0}) {
            SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(scale));
            Meter m;
            m.steady(c.rate);
            TraceView view(c.compact, nullptr, &m.flow);
            view.setCable(c.cable);
            view.setSlowCable(c.slow);
            QImage image = view.image(scale);

            QSize points = c.compact ? TraceView::kCompactSize : TraceView::kFullSize;
            ASSERT_EQ(image.size(), points * scale);
            EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::black));
            EXPECT_EQ(image.pixelColor(image.width() - 2, image.height() - 2), QColor(Qt::black));

            Plot plot = plotOf(c.compact, c.slow, points);
            double newest = m.flow.history().back();
            double want = plot.bottom - (plot.bottom - plot.top) * Flow::fraction(newest);
            double right = points.width() - (c.compact ? 14 : 20);
            QColor accent = c.cable ? Look::amber : Look::wifi;
            std::optional<double> row = accentRow(image, right - 8, accent, scale);
            ASSERT_TRUE(row.has_value());
            EXPECT_NEAR(*row, want, 3);
            // The other path's colour is nowhere near the trace.
            EXPECT_FALSE(accentRow(image, right - 8, c.cable ? Look::wifi : Look::amber, scale));
        }
}

TEST(TraceViewDrawing, SlowBannerOnlyInTheFullSlowLook) {
    Meter m;
    m.steady(35e6);
    auto draw = [&](bool compact, bool slow) {
        TraceView view(compact, nullptr, &m.flow);
        view.setSlowCable(slow);
        return view.image(2);
    };
    // Inside the banner's left padding, clear of its text, and above the plain look's trace
    // and grid: amber at 10 % over black.
    QColor tint = draw(false, true).pixelColor(QPoint(25, 140) * 2);
    EXPECT_GT(tint.red(), 15);
    EXPECT_GT(tint.red(), tint.blue() + 10);
    EXPECT_EQ(draw(false, false).pixelColor(QPoint(25, 140) * 2), QColor(Qt::black));
    EXPECT_NE(draw(false, true), draw(false, false));
    EXPECT_EQ(draw(true, true), draw(true, false));
}

TEST(TraceViewDrawing, OneSampleDrawsNoTrace) {
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        Meter one;
        one.tick(50e6);
        Meter two;
        two.tick(50e6);
        two.tick(50e6);
        QSize points = compact ? TraceView::kCompactSize : TraceView::kFullSize;
        Plot plot = plotOf(compact, false, points);
        double side = compact ? 14 : 20;
        // The plot and the head's glow around it, below the activity line's descenders.
        QRectF area(side, plot.top, points.width() - side, plot.bottom - plot.top + 8);

        TraceView a(compact, nullptr, &one.flow);
        EXPECT_EQ(colouredPixels(a.image(1), area, 1), 0);
        TraceView b(compact, nullptr, &two.flow);
        EXPECT_GT(colouredPixels(b.image(1), area, 1), 20);
    }
}

TEST(TraceViewState, UnchangedInputsRequestNoRedraw) {
    Meter m;
    TraceView view(false, nullptr, &m.flow);
    struct Step {
        std::function<void()> act;
        int redraws;
    };
    const Step steps[] = {
        {[&] { view.setCable(true); }, 0},      {[&] { view.setCable(false); }, 1},
        {[&] { view.setCable(false); }, 0},     {[&] { view.setStatus(""); }, 0},
        {[&] { view.setStatus("Open"); }, 1},   {[&] { view.setStatus("Open"); }, 0},
        {[&] { view.setSlowCable(false); }, 0}, {[&] { view.setSlowCable(true); }, 1},
        {[&] { view.setSlowCable(true); }, 0},  {[&] { view.refresh(); }, 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        int before = view.redrawRequests();
        steps[i].act();
        EXPECT_EQ(view.redrawRequests() - before, steps[i].redraws);
    }
}

TEST(TraceViewState, AccessibleNameSaysPathRateAndStatus) {
    Meter m;
    m.steady(2.5e6, 60);
    TraceView view(true, nullptr, &m.flow);
    view.setStatus("Open in Finder");
    view.refresh();
    EXPECT_EQ(view.accessibleName(), "Cable, 2.5 MB/s, Open in Finder");
    view.setCable(false);
    view.setStatus("");
    view.refresh();
    EXPECT_EQ(view.accessibleName(), "Wi-Fi, 2.5 MB/s, ");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::StaticText);
    EXPECT_EQ(a->text(QAccessible::Name), "Wi-Fi, 2.5 MB/s, ");
}

TEST(TraceViewState, AnimatesOnlyWithTrafficWhileShown) {
    Meter m;
    TraceView view(true, nullptr, &m.flow);
    m.tick(0);
    view.show();
    EXPECT_FALSE(view.animating());  // shown, but nothing moved

    m.tick(5e6);
    view.refresh();
    EXPECT_TRUE(view.animating());
    view.hide();
    EXPECT_FALSE(view.animating());
    view.refresh();
    EXPECT_FALSE(view.animating());  // traffic, but nobody sees it
    view.show();
    EXPECT_TRUE(view.animating());  // showing refreshes

    // Still animating while the decaying rate and then its zeros scroll through the
    // 30-second history; stops with the first refresh after the last traffic left it.
    int quiet = 0;
    for (; m.flow.anyTraffic() && quiet < 200; ++quiet) {
        view.refresh();
        EXPECT_TRUE(view.animating());
        m.tick(0);
    }
    EXPECT_GE(quiet, 60);
    view.refresh();
    EXPECT_FALSE(view.animating());
}

TEST(TraceViewBar, SparklineOnlyWithMoreThanOneSample) {
    auto sparkPixels = [](const QImage& image, QColor accent, qreal scale) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = static_cast<int>(20 * scale); x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 0) {
                    EXPECT_TRUE(near(image.pixelColor(x, y), accent, 60))
                        << x << "," << y << " " << image.pixelColor(x, y).name().toStdString();
                    ++n;
                }
        return n;
    };
    for (qreal scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        Meter m;
        m.tick(10e6);
        QImage one = TraceView::barImage(true, m.flow, Qt::white, scale);
        ASSERT_EQ(one.size(), QSize(44, 16) * scale);
        EXPECT_EQ(sparkPixels(one, Look::amber, scale), 0);
        // The drive symbol is there, in the label colour.
        int symbol = 0;
        for (int y = 0; y < one.height(); ++y)
            for (int x = 0; x < static_cast<int>(18 * scale); ++x)
                if (near(one.pixelColor(x, y), Qt::white, 10) && one.pixelColor(x, y).alpha() > 200)
                    ++symbol;
        EXPECT_GT(symbol, 10 * scale * scale);

        m.steady(10e6, 30);
        for (bool cable : {true, false}) {
            QImage many = TraceView::barImage(cable, m.flow, Qt::white, scale);
            EXPECT_GT(sparkPixels(many, cable ? Look::amber : Look::wifi, scale), 10 * scale);
            // A steady 10 MB/s sits at 14 - 12 f(v) across the whole line.
            std::optional<double> row =
                accentRow(many, 32, cable ? Look::amber : Look::wifi, scale);
            ASSERT_TRUE(row.has_value());
            EXPECT_NEAR(*row, 14 - 12 * Flow::fraction(10e6), 1.5);
        }
    }
}

TEST(TraceViewText, MovedBytesAsAFileSize) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {999'400, "999 KB"},
        {999'600, "1 MB"},
        {133'500'000, "133.5 MB"},
        {6'400'000'000, "6.4 GB"},
        {12'345'678'901, "12.35 GB"},
        {2'000'000'000'000, "2 TB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(TraceView::sizeText(c.bytes).toStdString(), c.text);
    }
}
