#include "window/TraceView.h"

#include <QPainter>

namespace vantry {

TraceView::TraceView(bool compact, QWidget* parent, Flow* flow)
    : QWidget(parent), compact_(compact), flow_(flow ? *flow : Flow::shared()) {
    resize(compact ? kCompactSize : kFullSize);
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
}
bool TraceView::animating() const {
    return anim_.isActive();
}
void TraceView::redraw() {
    ++redraws_;
    QWidget::update();
}
void TraceView::draw(QPainter& painter, QSizeF size) const {
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::black);
}
QImage TraceView::image(qreal scale) const {
    QImage image(size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    draw(painter, size());
    return image;
}
QImage TraceView::barImage(bool, const Flow&, const QColor&, qreal scale) {
    QImage image(QSize(44, 16) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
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
