#include "window/Icons.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <array>

// The symbols live in a static library: nothing else refers to the compiled resource, so the
// linker would drop it without this explicit registration. Must sit outside any namespace.
static void registerSymbols() {
    Q_INIT_RESOURCE(icons);
}

namespace vantry {

namespace {

// The colour in the SVG text that is replaced by the colour asked for.
constexpr char kPlaceholder[] = "currentColor";

const char* fileName(Symbol which) {
    switch (which) {
        case Symbol::drive:
            return ":/symbols/drive.svg";
        case Symbol::check:
            return ":/symbols/check.svg";
        case Symbol::exclamation:
            return ":/symbols/exclamation.svg";
        case Symbol::circle:
            return ":/symbols/circle.svg";
        case Symbol::cable:
            return ":/symbols/cable.svg";
        case Symbol::wifi:
            return ":/symbols/wifi.svg";
        case Symbol::update:
            return ":/symbols/update.svg";
        case Symbol::app:
            return ":/symbols/app.svg";
    }
    return ":/symbols/circle.svg";
}

QByteArray svgText(Symbol which) {
    static const bool registered = (registerSymbols(), true);
    (void)registered;
    QFile file(QString::fromLatin1(fileName(which)));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

}  // namespace

QPixmap symbol(Symbol which, const QColor& colour, int size, qreal scale) {
    QByteArray text = svgText(which);
    qreal opacity = 1.0;
    if (which != Symbol::app) {
        // SVG has no #AARRGGBB: the colour goes in opaque and its alpha as painter opacity.
        text.replace(kPlaceholder, colour.name(QColor::HexRgb).toLatin1());
        opacity = colour.alphaF();
    }
    const int pixels = qMax(1, qRound(size * scale));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(text);
    if (renderer.isValid()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QIcon symbolIcon(Symbol which, const QColor& colour) {
    // Each size rendered from the vector, so the tray and the window never scale a bitmap.
    static constexpr std::array kSizes{16, 18, 22, 24, 32, 48, 64, 128, 256};
    QIcon icon;
    for (int size : kSizes)
        for (qreal scale : {1.0, 2.0}) {
            if (size * scale > 256) continue;
            icon.addPixmap(symbol(which, colour, size, scale));
        }
    return icon;
}

}  // namespace vantry
