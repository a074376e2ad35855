#pragma once
// The throughput trace: the big live number, the path in use, the activity line and a
// scrolling 30-second plot, in a compact look (the tray menu's, 300 x 150) or a full one
// (the status window's, 440 x 306, with grid, slow-cable banner and footer). Always dark.
//
// Threads: GUI thread only. Reads the Flow it is given; owners call refresh() after every
// sample and after changing an input.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "window/Flow.h"

namespace vantry {

class TraceView : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kFullSize{440, 306};
    static constexpr QSize kCompactSize{300, 150};

    explicit TraceView(bool compact, QWidget* parent = nullptr, Flow* flow = nullptr);

    // Each setter requests a redraw only when the value changes.
    void setCable(bool cable);
    void setStatus(const QString& status);
    void setSlowCable(bool slow);
    // Files written to the disk on their way to the phone, as a sentence; empty when none.
    // The full look shows it in place of the activity line, which it says more exactly.
    void setSending(const QString& sending);
    bool cable() const { return cable_; }
    const QString& status() const { return status_; }
    bool slowCable() const { return slowCable_; }
    const QString& sending() const { return sending_; }
    bool compact() const { return compact_; }

    // Redraw, the accessible name ("Cable, 2.5 MB/s, <status>[, <sending>]"), and the 30
    // frames a second animation while the history holds traffic and the view is shown.
    void refresh();
    bool animating() const;
    // Redraws asked for so far (an unchanged input must not ask).
    int redrawRequests() const { return redraws_; }

    // Draws the whole view into painter over a rectangle of the given size (in points).
    void draw(QPainter& painter, QSizeF size) const;
    // The view drawn into an image at scale pixels per point.
    QImage image(qreal scale = 1.0) const;

    // The 44 x 16 point tray image: the drive symbol and a sparkline of the newest 24
    // history entries in the cable's or Wi-Fi's colour. label: the symbol's colour.
    static QImage barImage(bool cable, const Flow& flow, const QColor& label, qreal scale = 1.0);
    // Bytes as the footer shows them: "0 bytes", "999 KB", "6.4 GB" (decimal units).
    static QString sizeText(uint64_t bytes);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    // Where one drawing puts things, in points: worked out once, shared by its steps.
    struct Layout {
        qreal width = 0, height = 0;
        qreal left = 0, right = 0;  // the margins' inner edges
        qreal header = 0;           // the header's baseline
        bool banner = false;        // the slow-cable banner shows
        qreal top = 0, bottom = 0;  // the plot's
        QColor accent;
        QFont text;
        // The height a rate is plotted at.
        qreal yOf(double rate) const;
    };
    Layout layout(QSizeF size) const;
    // The steps of draw(), in the order they paint.
    void drawHeader(QPainter& painter, const Layout& l, bool active, bool toPhone) const;
    // Returns where the unit's text ends.
    qreal drawNumber(QPainter& painter, const Layout& l, const Flow::Speed& speed) const;
    void drawActivity(QPainter& painter, const Layout& l, qreal unitEnd, bool active,
                      bool toPhone) const;
    void drawSlowBanner(QPainter& painter, const Layout& l) const;
    void drawGrid(QPainter& painter, const Layout& l) const;
    void drawSeries(QPainter& painter, const Layout& l) const;
    void drawGlow(QPainter& painter, const Layout& l, const QRectF& clip, qreal step,
                  double phase) const;
    void drawHead(QPainter& painter, const Layout& l, QPointF head) const;
    void drawFooter(QPainter& painter, const Layout& l) const;
    void redraw();

    const bool compact_;
    Flow& flow_;
    bool cable_ = true;
    QString status_;
    bool slowCable_ = false;
    QString sending_;
    QTimer anim_;
    int redraws_ = 0;

    // The line's glow, made again only when a sample or the layout changes.
    struct GlowKey {
        Flow::Clock::time_point sampledAt{};
        size_t entries = 0;
        QSizeF size;
        QRgb accent = 0;
        qreal top = 0;
        qreal bottom = 0;
        bool operator==(const GlowKey&) const = default;
    };
    mutable GlowKey glowKey_;
    mutable QImage glow_;
};

}  // namespace vantry
