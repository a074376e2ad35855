#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "base/Log.h"
#include "controller/Mount.h"
#include "platform/DesktopWords.h"

namespace vantry {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
// How long the bus may take to say whether a service is there.
constexpr int kAskMillis = 1000;

// Asks the bus whether the notification service runs, without starting one: an activatable
// service that cannot come up (no display) would hold libnotify's call for 25 s.
bool serviceRuns() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kAskMillis, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool initialised() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = notify_init(std::string(words::kProduct).c_str()); });
    return ok;
}

}  // namespace

bool notificationsAvailable() {
    return initialised() && serviceRuns();
}

void notify(const std::string& title, const std::string& body) {
    if (notificationsAvailable()) {
        NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(note, &error)) g_clear_error(&error);
        g_object_unref(note);
    }
    log("notification: " + title + " | " + body);
}

}  // namespace vantry
