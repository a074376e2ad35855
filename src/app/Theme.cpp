/*
 * Settles on a light or dark scheme and dresses the Qt application to match. The choice falls
 * through the app's own environment variable, then GTK_THEME, then the GNOME setting, and ends at
 * light. Applying it replaces style and palette together, and only for dark.
 */
#include "app/Theme.h"

#include <gio/gio.h>

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <cstdlib>
#include <optional>
#include <string>

namespace vantry {

namespace {

std::optional<Scheme> gnomePreference() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    // GSettings aborts the process on an unknown schema or key, so both are looked up before the
    // settings object is made.
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return std::nullopt;
    std::optional<Scheme> out;
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        gchar* value = g_settings_get_string(settings, "color-scheme");
        // Only the exact value "prefer-dark" gives dark; "default" counts as light.
        out = std::string(value) == "prefer-dark" ? Scheme::dark : Scheme::light;
        g_free(value);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return out;
}

}  // namespace

Scheme desktopScheme() {
    // Any non-empty value decides here: "dark" gives dark, while "Dark" or "1" gives light.
    if (const char* v = std::getenv("VANTRY_COLOR_SCHEME"); v && *v)
        return std::string(v) == "dark" ? Scheme::dark : Scheme::light;
    // This variable can only vote for dark: "Adwaita:dark" and "Yaru-dark" match, while plain
    // "Adwaita" goes on to the GNOME setting. The size tests keep size() - 5 from wrapping on
    // short names.
    if (const char* gtk = std::getenv("GTK_THEME"); gtk && *gtk) {
        std::string theme = gtk;
        if (theme.find(":dark") != std::string::npos ||
            (theme.size() >= 5 && theme.compare(theme.size() - 5, 5, "-dark") == 0) ||
            (theme.size() >= 5 && theme.compare(theme.size() - 5, 5, "-Dark") == 0))
            return Scheme::dark;
    }
    return gnomePreference().value_or(Scheme::light);
}

void applyScheme(Scheme scheme) {
    if (scheme == Scheme::light) return;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(0x2b, 0x2d, 0x31), base(0x1e, 0x1f, 0x22), text(0xf2, 0xf3, 0xf5);
    const QColor muted(0x80, 0x84, 0x8c), accent(0x3d, 0x8b, 0xfd);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, muted);
    // The calls above without a group set every group, so the disabled colours must come after
    // them or be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    p.setColor(QPalette::Disabled, QPalette::Light, window);
    QApplication::setPalette(p);
}

}  // namespace vantry
