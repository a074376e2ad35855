#pragma once
// The throughput trace: the big live number, the path in use, the activity line and a
// scrolling 30-second plot, in a compact look (the tray menu's, 300 x 150) or a full one
// (the status window's, 440 x 306, with grid, slow-cable banner and footer). Always dark.
//
// Threads: GUI thread only. Reads the Flow it is given; owners call refresh() after every
// sample and after changing an input.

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
    bool cable() const { return cable_; }
    const QString& status() const { return status_; }
    bool slowCable() const { return slowCable_; }
    bool compact() const { return compact_; }

    // Redraw, the accessible name ("Cable, 2.5 MB/s, <status>"), and the 30 frames a second
    // animation while the history holds traffic and the view is shown.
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
    void redraw();

    const bool compact_;
    Flow& flow_;
    bool cable_ = true;
    QString status_;
    bool slowCable_ = false;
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
