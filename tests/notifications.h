/*
 * Answers desktop notification calls in-process and keeps what they carried, so that a suite can
 * compare it afterwards. The constructor registers the object and asks for the bus name on the
 * caller's thread, then starts a thread that dispatches incoming calls from a private main
 * context. The recorded titles, bodies and senders are shared between that thread and the test's,
 * under one mutex. Destruction stops the loop and joins the thread before it releases the
 * connection.
 */
#pragma once
// A stand-in notification daemon for suites that run inside a private session bus
// (dbus-run-session, tests/scripts/with-keyring).

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantry::testing {

// Owns org.freedesktop.Notifications on the session bus and records each Notify call's title
// and body (and the application name it came with), answering as a notification daemon does; its own main loop runs on a thread.
class NotificationService {
  public:
    NotificationService() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // GDBus delivers an object's calls to the context that was thread-default when it was
        // registered. Pushing context_ first is what brings them to thread_; otherwise they would
        // wait on a context this class doesn't run.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
            static const GDBusInterfaceVTable vtable{
                &NotificationService::call, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                        node->interfaces[0], &vtable, this, nullptr,
                                                        nullptr);
            g_dbus_node_info_unref(node);
            // The name is requested after the object is registered, so a client that sees the name
            // owned also finds the object behind it.
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        // Both calls above may use the same error: the second runs only when the first succeeded
        // and left it null. Clearing a null error does nothing.
        g_clear_error(&error);
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~NotificationService() {
        g_main_loop_quit(loop_);
        // After the join nothing dispatches context_, so no call() is still using this object
        // while it is taken apart.
        thread_.join();
        if (bus_) {
            g_dbus_connection_unregister_object(bus_, object_);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // The registration and the thread both hold this object's address, so it must stay where it
    // was built.
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // A copy taken under the lock, in order of arrival and with repeats kept.
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard hold(lock_);
        return shown_;
    }
    // The application names the notifications came with, each once.
    std::vector<std::string> senders() {
        std::lock_guard hold(lock_);
        return senders_;
    }

  private:
    // GDBus checks a call against this description before handing it over, which is why call()
    // reads its arguments without checking their number or types.
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";

    static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* args, GDBusMethodInvocation* invocation, void* self) {
        auto* me = static_cast<NotificationService*>(self);
        std::string name = method;
        if (name == "Notify") {
            const char* sender = nullptr;
            const char* summary = nullptr;
            const char* body = nullptr;
            // "&s" borrows the string from args, so nothing is freed here; the vectors below make
            // their own copies.
            g_variant_get_child(args, 0, "&s", &sender);
            g_variant_get_child(args, 3, "&s", &summary);
            g_variant_get_child(args, 4, "&s", &body);
            std::lock_guard hold(me->lock_);
            me->shown_.emplace_back(summary, body);
            if (std::find(me->senders_.begin(), me->senders_.end(), sender) == me->senders_.end())
                me->senders_.emplace_back(sender);
            // The id is the count after adding, so the first notification gets 1 and the second 2.
            // Recording comes before answering: a client that has its reply can rely on shown()
            // holding the entry.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u)", static_cast<guint32>(me->shown_.size())));
        } else if (name == "GetCapabilities") {
            const char* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
        } else {
            // Of the declared methods only CloseNotification is left for this branch, and it has
            // no output, so the reply is empty.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint object_ = 0;
    std::thread thread_;
    // Guards shown_ and senders_, which thread_ writes and the test reads.
    std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> shown_;
    std::vector<std::string> senders_;
};

}  // namespace vantry::testing
