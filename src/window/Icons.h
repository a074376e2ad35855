#pragma once
// Our own symbols (small SVGs compiled into the program), drawn in one colour at any size.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace vantry {

enum class Symbol {
    drive,        // the tray icon: a drive on a cable
    check,        // a filled circle with a check mark
    exclamation,  // a filled circle with an exclamation mark
    circle,       // an empty circle
    cable,        // a cable connector
    wifi,         // Wi-Fi waves
    update,       // a filled circle with an arrow down
    app,          // the application's icon, in its own colours (colour ignored)
};

// The symbol at size x size device-independent pixels, for a screen of the given scale.
QPixmap symbol(Symbol which, const QColor& colour, int size, qreal scale = 1.0);
// The same as an icon with the usual sizes (the tray's).
QIcon symbolIcon(Symbol which, const QColor& colour);

}  // namespace vantry
