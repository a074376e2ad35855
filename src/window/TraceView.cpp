#include "window/TraceView.h"

#include <array>

#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "window/Icons.h"
#include "window/Look.h"

namespace vantry {

namespace {

using namespace std::chrono_literals;

// Everything the views draw besides Look's four colours.
QColor white(qreal alpha) {
    return QColor::fromRgbF(1, 1, 1, alpha);
}
QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(alpha);
    return c;
}

constexpr int kFrameMs = 33;  // 1/30 s
constexpr double kGridRates[] = {1e6, 10e6, 100e6};
constexpr const char* kGridLabels[] = {"1", "10", "100"};

// The application font at a pixel size, so 1x and 2x screens scale alike.
QFont textFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}
QFont monoFont(int pixels) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixels);
    return f;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

qreal deviceScale(const QPainter& painter) {
    return painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
}

void drawRightAligned(QPainter& painter, qreal right, qreal baseline, const QString& text) {
    painter.drawText(QPointF(right - painter.fontMetrics().horizontalAdvance(text), baseline),
                     text);
}

// One pass of a box blur of the given radius along rows (step 1) or columns (step = the
// row length), over count lines of length pixels each.
void boxPass(uchar* data, int lines, int length, qsizetype lineStep, qsizetype step, int radius,
             std::vector<uchar>& scratch) {
    scratch.resize(static_cast<size_t>(length));
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        uchar* p = data + line * lineStep;
        int sum = 0;
        for (int i = 0; i < radius && i < length; ++i) sum += p[i * step];
        for (int i = 0; i < length; ++i) {
            if (i + radius < length) sum += p[(i + radius) * step];
            scratch[static_cast<size_t>(i)] = static_cast<uchar>(sum / window);
            if (i - radius >= 0) sum -= p[(i - radius) * step];
        }
        for (int i = 0; i < length; ++i) p[i * step] = scratch[static_cast<size_t>(i)];
    }
}

// The line's glow: the path drawn into a mask at one pixel per point, blurred (three box
// passes each way are close to a Gaussian; radius 3 gives about the spread of a blur of 8),
// and coloured. QPainter has no shadows, so this stands in for one with no offset.
QImage glowOf(const QPainterPath& line, const QRectF& area, const QColor& colour) {
    constexpr int kRadius = 3;
    QImage mask(static_cast<int>(std::ceil(area.width())),
                static_cast<int>(std::ceil(area.height())), QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-area.topLeft());
        p.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(line);
    }
    std::vector<uchar> scratch;
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(mask.bits(), mask.height(), mask.width(), mask.bytesPerLine(), 1, kRadius, scratch);
        boxPass(mask.bits(), mask.width(), mask.height(), 1, mask.bytesPerLine(), kRadius, scratch);
    }
    // One premultiplied colour per mask level.
    std::array<QRgb, 256> shade{};
    for (int level = 0; level < 256; ++level) {
        const double alpha = level / 255.0 * colour.alphaF();
        shade[static_cast<size_t>(level)] =
            qRgba(qRound(colour.red() * alpha), qRound(colour.green() * alpha),
                  qRound(colour.blue() * alpha), qRound(255 * alpha));
    }
    QImage glow(mask.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < mask.height(); ++y) {
        const uchar* a = mask.constScanLine(y);
        auto* out = reinterpret_cast<QRgb*>(glow.scanLine(y));
        for (int x = 0; x < mask.width(); ++x) out[x] = shade[a[x]];
    }
    return glow;
}

// Screen readers read the view as one piece of text: its accessible name.
class TraceAccessible : public QAccessibleWidget {
  public:
    explicit TraceAccessible(QWidget* view) : QAccessibleWidget(view, QAccessible::StaticText) {}
    ~TraceAccessible() override = default;
};

QAccessibleInterface* accessibleTrace(const QString& key, QObject* object) {
    if (key != QLatin1String(TraceView::staticMetaObject.className()) || !object ||
        !object->isWidgetType())
        return nullptr;
    // Qt's accessibility cache owns what a factory returns.
    return std::make_unique<TraceAccessible>(static_cast<QWidget*>(object)).release();
}

}  // namespace

TraceView::TraceView(bool compact, QWidget* parent, Flow* flow)
    : QWidget(parent), compact_(compact), flow_(flow ? *flow : Flow::shared()) {
    static const bool factory = (QAccessible::installFactory(accessibleTrace), true);
    (void)factory;
    resize(compact ? kCompactSize : kFullSize);
    setFixedSize(compact ? kCompactSize : kFullSize);
    setAttribute(Qt::WA_OpaquePaintEvent);
    anim_.setInterval(kFrameMs);
    // Animation frames only repaint; they are not input changes, so they bypass redraw().
    connect(&anim_, &QTimer::timeout, this, [this] { QWidget::update(); });
}

void TraceView::setCable(bool cable) {
    if (cable_ != cable) {
        cable_ = cable;
        redraw();
    }
}
void TraceView::setStatus(const QString& status) {
    if (status_ != status) {
        status_ = status;
        redraw();
    }
}
void TraceView::setSlowCable(bool slow) {
    if (slowCable_ != slow) {
        slowCable_ = slow;
        redraw();
    }
}

void TraceView::refresh() {
    redraw();
    Flow::Speed s = Flow::speed(flow_.rate());
    setAccessibleName(QString(cable_ ? "Cable" : "Wi-Fi") + ", " + qs(s.value) + " " + qs(s.unit) +
                      ", " + status_);
    // Animate only while the last 30 seconds saw traffic and someone can see it.
    if (flow_.anyTraffic() && isVisible()) {
        if (!anim_.isActive()) anim_.start();
    } else {
        anim_.stop();
    }
}

bool TraceView::animating() const {
    return anim_.isActive();
}

void TraceView::redraw() {
    ++redraws_;
    QWidget::update();
}

QString TraceView::sizeText(uint64_t bytes) {
    // Decimal units and figures as a file manager shows sizes; zero is a number too.
    if (bytes < 1000) return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    // KB whole, MB with one decimal, larger units with up to two, trailing zeros dropped.
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    if (unit == 0 && value >= 999.5) {
        value /= 1000;
        unit = 1;
        decimals = 1;
    }
    QString figure = QString::number(value, 'f', decimals);
    if (figure.contains('.')) {
        while (figure.endsWith('0')) figure.chop(1);
        if (figure.endsWith('.')) figure.chop(1);
    }
    return figure + " " + kUnits[unit];
}

void TraceView::draw(QPainter& painter, QSizeF size) const {
    const qreal W = size.width(), H = size.height();
    const qreal D = compact_ ? 14 : 20;
    const qreal R = W - D;
    const qreal E = compact_ ? 20 : 26;
    const QColor accent = cable_ ? Look::amber : Look::wifi;
    const QFont text = textFont(compact_ ? 11 : 12);
    const double rate = flow_.rate();
    const bool active = rate > Flow::kActive;
    const bool toPhone = flow_.toPhone() >= flow_.toMac();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(QRectF(0, 0, W, H), Qt::black);

    // Header: the path in use and the direction.
    const int symbolSide = 13;
    painter.drawPixmap(QPointF(D + 0.5, E - 11), symbol(cable_ ? Symbol::cable : Symbol::wifi,
                                                        accent, symbolSide, deviceScale(painter)));
    painter.setFont(text);
    painter.setPen(Look::ink);
    painter.drawText(QPointF(D + 19, E), cable_ ? "Cable" : "Wi-Fi");
    painter.setPen(Look::mute);
    drawRightAligned(painter, R, E,
                     !active   ? QString("Standing by")
                     : toPhone ? QString("Mac \u2192 iPhone")
                               : QString("iPhone \u2192 Mac"));

    // The big number and its unit.
    Flow::Speed speed = Flow::speed(rate);
    const qreal numberBaseline = compact_ ? 56 : 96;
    QFont big = textFont(compact_ ? 30 : 56, QFont::Light);
    painter.setFont(big);
    painter.setPen(Look::ink);
    painter.drawText(QPointF(D - 2, numberBaseline), qs(speed.value));
    const qreal unitX = D - 2 + painter.fontMetrics().horizontalAdvance(qs(speed.value)) + 6;
    painter.setFont(textFont(compact_ ? 11 : 13));
    painter.setPen(Look::mute);
    painter.drawText(QPointF(unitX, numberBaseline), qs(speed.unit));
    const qreal unitEnd = unitX + painter.fontMetrics().horizontalAdvance(qs(speed.unit));

    // The activity line.
    QString activity = !active   ? status_
                       : toPhone ? QString("Copying to iPhone")
                                 : QString("Copying to Mac");
    painter.setFont(text);
    painter.setPen(withAlpha(accent, 0.9));
    if (compact_) {
        // Long status sentences must not run into the number.
        activity = painter.fontMetrics().elidedText(activity, Qt::ElideRight,
                                                    static_cast<int>(R - unitEnd - 12));
        drawRightAligned(painter, R, 56, activity);
    } else {
        activity =
            painter.fontMetrics().elidedText(activity, Qt::ElideRight, static_cast<int>(R - 20));
        painter.drawText(QPointF(20, 118), activity);
    }

    // The slow-cable banner.
    const bool banner = !compact_ && slowCable_;
    if (banner) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Look::amber, 0.10));
        painter.drawRoundedRect(QRectF(20, 130, W - 40, 40), 10, 10);
        painter.setBrush(Qt::NoBrush);
        painter.setFont(textFont(12, QFont::DemiBold));
        painter.setPen(Look::amber);
        painter.drawText(QPointF(32, 146), "USB 2 connection \u00b7 about 40 MB/s");
        painter.setFont(textFont(11));
        painter.setPen(Look::mute);
        painter.drawText(QPointF(32, 162),
                         "iPhone 15 Pro or later: a USB 3 cable is about 7\u00d7 faster");
    }

    // The plot area and the rate scale.
    const qreal T = compact_ ? 70 : banner ? 186 : 136;
    const qreal B = compact_ ? H - 12 : H - 46;
    auto yOf = [&](double v) { return B - (B - T) * Flow::fraction(v); };

    if (!compact_) {
        painter.setFont(monoFont(9));
        for (size_t i = 0; i < std::size(kGridRates); ++i) {
            qreal y = yOf(kGridRates[i]);
            painter.fillRect(QRectF(D, y, R - D, 1), white(0.06));
            painter.setPen(white(0.25));
            drawRightAligned(painter, R, y - 3, kGridLabels[i]);
        }
    }

    const auto& history = flow_.history();
    const size_t n = history.size();
    if (n >= 2) {
        double since =
            std::chrono::duration<double>(Flow::Clock::now() - flow_.sampledAt()).count();
        const double phase = std::clamp(since * 2, 0.0, 1.0);
        const qreal step = (R - D) / 59;
        QPainterPath line;
        for (size_t k = 0; k < n; ++k) {
            QPointF p(R - step * (phase + static_cast<double>(n - 1 - k)), yOf(history[k]));
            if (k == 0)
                line.moveTo(p);
            else
                line.lineTo(p);
        }
        const QPointF head(R, yOf(history.back()));
        line.lineTo(head);

        painter.save();
        const QRectF clip(D, T - 20, R - D + 2, B - T + 40);
        painter.setClipRect(clip);
        QPainterPath area = line;
        area.lineTo(R, B);
        area.lineTo(line.elementAt(0).x, B);
        area.closeSubpath();
        QLinearGradient fade(0, T, 0, B);
        fade.setColorAt(0, withAlpha(accent, 0.22));
        fade.setColorAt(1, withAlpha(accent, 0));
        painter.fillPath(area, fade);

        // The glow is blurred once per sample, not per frame: between samples the line only
        // glides left, so the glow of the line at phase 0, drawn one step wider on both
        // sides and with its flat tail already run on past the right edge, is shifted by
        // the phase and clipped.
        const QRectF wide = clip.adjusted(-step, 0, step, 0);
        const GlowKey key{flow_.sampledAt(), n, QSizeF(W, H), accent.rgba(), T, B};
        if (!(key == glowKey_)) {
            QPainterPath still;
            for (size_t k = 0; k < n; ++k) {
                QPointF p(R - step * static_cast<double>(n - 1 - k), yOf(history[k]));
                if (k == 0)
                    still.moveTo(p);
                else
                    still.lineTo(p);
            }
            still.lineTo(R + step, yOf(history.back()));
            glow_ = glowOf(still, wide, withAlpha(accent, 0.8));
            glowKey_ = key;
        }
        painter.drawImage(wide.translated(-step * phase, 0), glow_);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(line);
        painter.restore();

        QRadialGradient halo(head, 12);
        halo.setColorAt(0, withAlpha(accent, flow_.anyTraffic() ? 0.6 : 0.25));
        halo.setColorAt(1, withAlpha(accent, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(head, 12, 12);
        painter.setBrush(Qt::white);
        painter.drawEllipse(head, 2.5, 2.5);
        painter.setBrush(Qt::NoBrush);
    }

    if (!compact_) {
        const qreal footer = H - 18;
        double peak = n ? *std::max_element(history.begin(), history.end()) : 0;
        Flow::Speed p = Flow::speed(peak);
        painter.setFont(monoFont(11));
        painter.setPen(white(0.35));
        painter.drawText(QPointF(20, footer), "peak " + qs(p.value) + " " + qs(p.unit));
        painter.setFont(text);
        painter.setPen(Look::mute);
        drawRightAligned(painter, R, footer,
                         "Moved since Vantry opened  " + sizeText(flow_.moved()));
    }
    painter.restore();
}

QImage TraceView::image(qreal scale) const {
    QImage image(size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::black);
    QPainter painter(&image);
    draw(painter, size());
    return image;
}

QImage TraceView::barImage(bool cable, const Flow& flow, const QColor& label, qreal scale) {
    QImage image(QSize(44, 16) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The drive, 16 square, centred in its 18 x 16 box.
    painter.drawPixmap(QPointF(1, 0), symbol(Symbol::drive, label, 16, scale));

    const auto& history = flow.history();
    const size_t count = std::min<size_t>(history.size(), 24);
    if (count > 1) {
        QPainterPath spark;
        for (size_t i = 0; i < count; ++i) {
            double v = history[history.size() - count + i];
            QPointF p(21 + 22.0 * static_cast<double>(i) / static_cast<double>(count - 1),
                      14 - 12 * Flow::fraction(v));
            if (i == 0)
                spark.moveTo(p);
            else
                spark.lineTo(p);
        }
        painter.setPen(QPen(cable ? Look::amber : Look::wifi, 1.4, Qt::SolidLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.drawPath(spark);
    }
    return image;
}

void TraceView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter, size());
}

void TraceView::showEvent(QShowEvent*) {
    refresh();
}

void TraceView::hideEvent(QHideEvent*) {
    anim_.stop();
}

}  // namespace vantry
