#include "window/Icons.h"

namespace vantry {

QPixmap symbol(Symbol, const QColor& colour, int size, qreal scale) {
    QPixmap pixmap(QSize(size, size) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(colour);
    return pixmap;
}

QIcon symbolIcon(Symbol which, const QColor& colour) {
    return QIcon(symbol(which, colour, 22));
}

}  // namespace vantry
