/*
 * Each timer tick advances a phase and requests a repaint, which derives the spokes' brightness
 * from it. The wish to spin is stored apart from the timer, so hiding only pauses the animation.
 */
#include "window/Spinner.h"

#include <QPainter>
#include <cmath>

namespace vantry {

Spinner::Spinner(QWidget* parent, QColor colour) : QWidget(parent), colour_(colour) {
    timer_.setInterval(kFrameMs);
    connect(&timer_, &QTimer::timeout, this, &Spinner::step);
    setAccessibleName(QStringLiteral("In progress"));
    hide();
}

void Spinner::start() {
    running_ = true;
    show();
    // isVisible: a spinner in a hidden window shows later; showEvent starts the timer then.
    if (isVisible()) timer_.start();
}

void Spinner::stop() {
    running_ = false;
    timer_.stop();
    hide();
}

void Spinner::step() {
    // Staying within 0 to kSpokes - 1 keeps the age computed in paintEvent from going negative.
    phase_ = (phase_ + 1) % kSpokes;
    update();
}

void Spinner::showEvent(QShowEvent*) {
    if (running_) timer_.start();
}

void Spinner::hideEvent(QHideEvent*) {
    // running_ is left alone, so the next showEvent can restart the timer.
    timer_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(colour_, side * 0.1, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The newest spoke is brightest; the ones behind it fade out.
        const int age = (phase_ - i + kSpokes) % kSpokes;
        QColor c = colour_;
        // At phase 2, spoke 2 has age 0 and alpha 1.0; spoke 3 has age 11 and alpha 0.2, still
        // faintly visible.
        c.setAlphaF(float(1.0 - 0.8 * age / (kSpokes - 1)));
        pen.setColor(c);
        painter.setPen(pen);
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.45));
        painter.rotate(360.0 / kSpokes);
    }
}

}  // namespace vantry
