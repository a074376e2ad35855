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

#include "platform/DesktopWords.h"
#include "qt/Text.h"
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

void TraceView::setSending(const QString& sending) {
    if (sending_ != sending) {
        sending_ = sending;
        redraw();
    }
}

void TraceView::refresh() {
    redraw();
    Flow::Speed s = Flow::speed(flow_.rate());
    setAccessibleName(QString(cable_ ? "Cable" : "Wi-Fi") + ", " + qs(s.value) + " " + qs(s.unit) +
                      ", " + status_ + (sending_.isEmpty() ? QString() : ", " + sending_));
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

TraceView::Layout TraceView::layout(QSizeF size) const {
    Layout l;
    l.width = size.width();
    l.height = size.height();
    l.left = compact_ ? 14 : 20;
    l.right = l.width - l.left;
    l.header = compact_ ? 20 : 26;
    l.banner = !compact_ && slowCable_;
    l.top = compact_ ? 70 : l.banner ? 186 : 136;
    l.bottom = compact_ ? l.height - 12 : l.height - 46;
    l.accent = cable_ ? Look::amber : Look::wifi;
    l.text = textFont(compact_ ? 11 : 12);
    return l;
}

qreal TraceView::Layout::yOf(double rate) const {
    return bottom - (bottom - top) * Flow::fraction(rate);
}

void TraceView::draw(QPainter& painter, QSizeF size) const {
    const Layout l = layout(size);
    const double rate = flow_.rate();
    const bool active = rate > Flow::kActive;
    const bool toPhone = flow_.toPhone() >= flow_.toMac();

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(QRectF(0, 0, l.width, l.height), Qt::black);

    drawHeader(painter, l, active, toPhone);
    const qreal unitEnd = drawNumber(painter, l, Flow::speed(rate));
    drawActivity(painter, l, unitEnd, active, toPhone);
    if (l.banner) drawSlowBanner(painter, l);
    if (!compact_) drawGrid(painter, l);
    drawSeries(painter, l);
    if (!compact_) drawFooter(painter, l);
    painter.restore();
}

// The path in use and the direction.
void TraceView::drawHeader(QPainter& painter, const Layout& l, bool active, bool toPhone) const {
    const int symbolSide = 13;
    painter.drawPixmap(QPointF(l.left + 0.5, l.header - 11),
                       symbol(cable_ ? Symbol::cable : Symbol::wifi, l.accent, symbolSide,
                              deviceScale(painter)));
    painter.setFont(l.text);
    painter.setPen(Look::ink);
    painter.drawText(QPointF(l.left + 19, l.header), cable_ ? "Cable" : "Wi-Fi");
    painter.setPen(Look::mute);
    const QString computer = qs(words::kComputerTitle);
    drawRightAligned(painter, l.right, l.header,
                     !active   ? QString("Standing by")
                     : toPhone ? computer + QStringLiteral(" \u2192 iPhone")
                               : QStringLiteral("iPhone \u2192 ") + computer);
}

// The big number and its unit.
qreal TraceView::drawNumber(QPainter& painter, const Layout& l, const Flow::Speed& speed) const {
    const qreal baseline = compact_ ? 56 : 96;
    painter.setFont(textFont(compact_ ? 30 : 56, QFont::Light));
    painter.setPen(Look::ink);
    painter.drawText(QPointF(l.left - 2, baseline), qs(speed.value));
    const qreal unitX = l.left - 2 + painter.fontMetrics().horizontalAdvance(qs(speed.value)) + 6;
    painter.setFont(textFont(compact_ ? 11 : 13));
    painter.setPen(Look::mute);
    painter.drawText(QPointF(unitX, baseline), qs(speed.unit));
    return unitX + painter.fontMetrics().horizontalAdvance(qs(speed.unit));
}

// Files on their way say more than the status or the direction: the disk is open (the view
// shows only then) and the header already names the direction.
void TraceView::drawActivity(QPainter& painter, const Layout& l, qreal unitEnd, bool active,
                             bool toPhone) const {
    QString activity = !sending_.isEmpty() && !compact_ ? sending_
                       : !active                        ? status_
                       : toPhone ? QString("Copying to iPhone")
                                 : QStringLiteral("Copying to the ") + qs(words::kComputer);
    painter.setFont(l.text);
    painter.setPen(withAlpha(l.accent, 0.9));
    if (compact_) {
        // Long status sentences must not run into the number.
        activity = painter.fontMetrics().elidedText(activity, Qt::ElideRight,
                                                    static_cast<int>(l.right - unitEnd - 12));
        drawRightAligned(painter, l.right, 56, activity);
    } else {
        activity = painter.fontMetrics().elidedText(activity, Qt::ElideRight,
                                                    static_cast<int>(l.right - 20));
        painter.drawText(QPointF(20, 118), activity);
    }
}

void TraceView::drawSlowBanner(QPainter& painter, const Layout& l) const {
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(Look::amber, 0.10));
    painter.drawRoundedRect(QRectF(20, 130, l.width - 40, 40), 10, 10);
    painter.setBrush(Qt::NoBrush);
    painter.setFont(textFont(12, QFont::DemiBold));
    painter.setPen(Look::amber);
    painter.drawText(QPointF(32, 146), "USB 2 connection \u00b7 about 40 MB/s");
    painter.setFont(textFont(11));
    painter.setPen(Look::mute);
    painter.drawText(QPointF(32, 162), "iPhone 15 Pro or later: a USB 3 cable is about 7\u00d7 faster");
}

// The rate scale's lines and figures.
void TraceView::drawGrid(QPainter& painter, const Layout& l) const {
    painter.setFont(monoFont(9));
    for (size_t i = 0; i < std::size(kGridRates); ++i) {
        qreal y = l.yOf(kGridRates[i]);
        painter.fillRect(QRectF(l.left, y, l.right - l.left, 1), white(0.06));
        painter.setPen(white(0.25));
        drawRightAligned(painter, l.right, y - 3, kGridLabels[i]);
    }
}

// The history as a line gliding left between samples, the area under it faded, its glow and
// the bright head at the newest rate.
void TraceView::drawSeries(QPainter& painter, const Layout& l) const {
    const auto& history = flow_.history();
    const size_t n = history.size();
    if (n < 2) return;
    const double since =
        std::chrono::duration<double>(Flow::Clock::now() - flow_.sampledAt()).count();
    const double phase = std::clamp(since * 2, 0.0, 1.0);
    const qreal step = (l.right - l.left) / 59;
    QPainterPath line;
    for (size_t k = 0; k < n; ++k) {
        QPointF p(l.right - step * (phase + static_cast<double>(n - 1 - k)), l.yOf(history[k]));
        if (k == 0)
            line.moveTo(p);
        else
            line.lineTo(p);
    }
    const QPointF head(l.right, l.yOf(history.back()));
    line.lineTo(head);

    painter.save();
    const QRectF clip(l.left, l.top - 20, l.right - l.left + 2, l.bottom - l.top + 40);
    painter.setClipRect(clip);
    QPainterPath area = line;
    area.lineTo(l.right, l.bottom);
    area.lineTo(line.elementAt(0).x, l.bottom);
    area.closeSubpath();
    QLinearGradient fade(0, l.top, 0, l.bottom);
    fade.setColorAt(0, withAlpha(l.accent, 0.22));
    fade.setColorAt(1, withAlpha(l.accent, 0));
    painter.fillPath(area, fade);
    drawGlow(painter, l, clip, step, phase);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(l.accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(line);
    painter.restore();

    drawHead(painter, l, head);
}

// The glow is blurred once per sample, not per frame: between samples the line only glides
// left, so the glow of the line at phase 0, drawn one step wider on both sides and with its
// flat tail already run on past the right edge, is shifted by the phase and clipped.
void TraceView::drawGlow(QPainter& painter, const Layout& l, const QRectF& clip, qreal step,
                         double phase) const {
    const auto& history = flow_.history();
    const size_t n = history.size();
    const QRectF wide = clip.adjusted(-step, 0, step, 0);
    const GlowKey key{flow_.sampledAt(), n,     QSizeF(l.width, l.height), l.accent.rgba(),
                      l.top,             l.bottom};
    if (!(key == glowKey_)) {
        QPainterPath still;
        for (size_t k = 0; k < n; ++k) {
            QPointF p(l.right - step * static_cast<double>(n - 1 - k), l.yOf(history[k]));
            if (k == 0)
                still.moveTo(p);
            else
                still.lineTo(p);
        }
        still.lineTo(l.right + step, l.yOf(history.back()));
        glow_ = glowOf(still, wide, withAlpha(l.accent, 0.8));
        glowKey_ = key;
    }
    painter.drawImage(wide.translated(-step * phase, 0), glow_);
}

void TraceView::drawHead(QPainter& painter, const Layout& l, QPointF head) const {
    QRadialGradient halo(head, 12);
    halo.setColorAt(0, withAlpha(l.accent, flow_.anyTraffic() ? 0.6 : 0.25));
    halo.setColorAt(1, withAlpha(l.accent, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(head, 12, 12);
    painter.setBrush(Qt::white);
    painter.drawEllipse(head, 2.5, 2.5);
    painter.setBrush(Qt::NoBrush);
}

// The peak of the last 30 seconds and what moved since the start.
void TraceView::drawFooter(QPainter& painter, const Layout& l) const {
    const auto& history = flow_.history();
    const qreal footer = l.height - 18;
    const double peak = history.empty() ? 0 : *std::max_element(history.begin(), history.end());
    const Flow::Speed p = Flow::speed(peak);
    painter.setFont(monoFont(11));
    painter.setPen(white(0.35));
    painter.drawText(QPointF(20, footer), "peak " + qs(p.value) + " " + qs(p.unit));
    painter.setFont(l.text);
    painter.setPen(Look::mute);
    drawRightAligned(painter, l.right, footer,
                     "Moved since Vantry opened  " + sizeText(flow_.moved()));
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
