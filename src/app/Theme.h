#pragma once
// Light or dark for the application's own widgets (the tray menu, dialogs), following the
// desktop. The status window and the traces are dark in either.

namespace vantry {

enum class Scheme { light, dark };

// VANTRY_COLOR_SCHEME=light|dark when set; else GTK_THEME naming a dark variant; else
// GNOME's "color-scheme" preference when its settings are installed; else light.
Scheme desktopScheme();

// Fusion with a dark palette for dark; the platform's own look for light. Call once after
// the QApplication exists.
void applyScheme(Scheme scheme);

}  // namespace vantry
