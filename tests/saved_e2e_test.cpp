// The saved disk passwords against a real Secret Service (GNOME Keyring in a private session
// bus, tests/scripts/with-keyring), and the in-memory fallback of a process whose session
// bus is not there.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <memory>

#include "controller/Saved.h"
#include "support.h"

namespace vantry {
namespace {

namespace fs = std::filesystem;
using testing::LogWatch;
using testing::slurp;

// Files under folder whose bytes contain needle.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& needle) {
    // Returns paths and not a flag, so a failed comparison with an empty list prints the files
    // that hold the password.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && slurp(e.path()).find(needle) != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

// The labels of the keyring's items for serial, as any Secret Service client sees them.
std::vector<std::string> itemsFor(const std::string& serial) {
    // Zeroing the schema also ends its attribute list, since libsecret stops at the first
    // attribute without a name.
    SecretSchema schema{};
    schema.name = "test.Password";
    // Matches on the attributes alone, so items are found whatever schema name they were stored
    // under.
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GHashTable* attrs = secret_attributes_build(&schema, "service", "Vantry", "account",
                                                serial.c_str(), nullptr);
    GError* err = nullptr;
    // SECRET_SEARCH_ALL asks for every match; the default is a single one, which would hide
    // duplicates. No unlock flag is given, so the search doesn't try to open locked items.
    GList* items =
        secret_service_search_sync(nullptr, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &err);
    g_hash_table_unref(attrs);
    // The failure is recorded before the empty list is returned, so a caller that expects no items
    // can't pass on a failed search.
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        return {};
    }
    std::vector<std::string> labels;
    for (GList* i = items; i; i = i->next) {
        // The label is a fresh copy to be freed here, and a null one becomes an empty string to
        // keep one entry per item.
        gchar* label = secret_item_get_label(SECRET_ITEM(i->data));
        labels.emplace_back(label ? label : "");
        g_free(label);
    }
    // The list owns a reference to each item, so both the nodes and the items are released.
    g_list_free_full(items, g_object_unref);
    return labels;
}

// Owns one reference to a GObject of whatever class. unique_ptr doesn't call the deleter on null,
// which g_object_unref would not accept.
struct GObjectFree {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using GObjectPtr = std::unique_ptr<void, GObjectFree>;

// Looks at the address variable only and makes no call on the bus.
bool keyringThere() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// Skipping in SetUp keeps the test body from running, so these tests never touch Saved without a
// session bus address.
struct SavedKeyring : ::testing::Test {
    void SetUp() override {
        testing::testHome();
        if (!keyringThere()) GTEST_SKIP() << "run under tests/scripts/with-keyring";
    }
};

// Goes through store, replace and forget with two serials, checking after each step that the other
// serial is unaffected.
TEST_F(SavedKeyring, StoresLoadsAndForgetsEachSerialApart) {
    LogWatch watch;
    const std::string first = "pw-ONE-7f3a", second = "pw-TWO-c41d", third = "pässwörd-三";
    // Clears what an earlier run may have left in the keyring, so the first lookup starts from
    // nothing.
    Saved::forget("SERIAL-A");
    Saved::forget("SERIAL-B");
    EXPECT_EQ(Saved::password("SERIAL-A"), std::nullopt);

    Saved::set("SERIAL-A", first);
    EXPECT_EQ(Saved::password("SERIAL-A"), first);
    EXPECT_EQ(Saved::password("SERIAL-B"), std::nullopt);

    // The third password has non-ASCII characters, so this also covers UTF-8 on the way in and
    // out.
    Saved::set("SERIAL-B", third);
    Saved::set("SERIAL-A", second);
    EXPECT_EQ(Saved::password("SERIAL-A"), second);
    EXPECT_EQ(Saved::password("SERIAL-B"), third);
    // SERIAL-A was set twice, so a single label here shows that the second set replaced the item
    // and did not add another.
    EXPECT_EQ(itemsFor("SERIAL-A"), std::vector<std::string>{"Vantry"});
    EXPECT_EQ(itemsFor("SERIAL-B"), std::vector<std::string>{"Vantry"});

    Saved::forget("SERIAL-A");
    EXPECT_EQ(Saved::password("SERIAL-A"), std::nullopt);
    // Asks the service directly, because Saved's own answer would not reveal an item left behind.
    EXPECT_TRUE(itemsFor("SERIAL-A").empty());
    EXPECT_EQ(Saved::password("SERIAL-B"), third);

    // The fallback logs a "keychain:" line, as the child cases show. Its absence means these
    // passwords went through the keyring and not through memory.
    EXPECT_FALSE(watch.has("keychain:")) << watch.text();
    // The replaced and the forgotten password are searched for as well, not just the one still
    // stored.
    for (const auto& pw : {first, second, third})
        EXPECT_EQ(filesHolding(testing::testHome().path(), pw), std::vector<std::string>{});
}

// The default collection, or null after a failure the test has reported.
GObjectPtr defaultCollection() {
    GError* err = nullptr;
    // This reference is dropped on return; the collection has its own and may outlive it.
    GObjectPtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err));
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        return nullptr;
    }
    GObjectPtr collection(secret_collection_for_alias_sync(SECRET_SERVICE(service.get()),
                                                           SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &err));
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        return nullptr;
    }
    return collection;
}

// The child cases run in processes of their own: libsecret keeps its bus connection for the
// life of a process, "once per process" needs a fresh one, and a locked keyring cannot be
// unlocked again without a prompt.
bool inChild(const char* name) {
    // The variable names the one case meant to run. In an ordinary run of the whole program it is
    // unset, and the SavedChild tests skip.
    const char* which = std::getenv("VANTRY_SAVED_CHILD");
    return which && std::string(which) == name;
}

// Runs SavedChild.<name> in a new process (behind the wrapper command when given).
void runChild(const std::string& name, std::map<std::string, std::string> env,
              std::vector<std::string> wrapper = {}) {
    // The wrapper comes first, for example dbus-run-session, --, this program,
    // --gtest_filter=SavedChild.Hung.
    std::vector<std::string> argv = std::move(wrapper);
    // The link is resolved here, in the parent; passed on as it is, it would mean whichever
    // process opens it, such as the wrapper.
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=SavedChild." + name);
    env["VANTRY_SAVED_CHILD"] = name;
    auto [status, out] = testing::run(argv, env);
    EXPECT_EQ(status, 0) << out;
    // Exit status 0 is not enough: a skipped test or a filter that matches nothing also exits with
    // 0. The summary line proves that one test ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// With no bus to reach, set, password and forget must still work within the process, each serial
// apart.
TEST(SavedChild, Fallback) {
    if (!inChild("Fallback")) GTEST_SKIP() << "runs in a child process only";
    testing::testHome();
    LogWatch watch;
    const std::string secret = "pw-MEMORY-91be", other = "pw-OTHER-0d2e";

    EXPECT_EQ(Saved::password("SERIAL-A"), std::nullopt);
    Saved::set("SERIAL-A", secret);
    Saved::set("SERIAL-B", other);
    EXPECT_EQ(Saved::password("SERIAL-A"), secret);
    EXPECT_EQ(Saved::password("SERIAL-B"), other);
    Saved::forget("SERIAL-A");
    EXPECT_EQ(Saved::password("SERIAL-A"), std::nullopt);
    EXPECT_EQ(Saved::password("SERIAL-B"), other);

    // Eight calls are made above and the first already finds no bus, yet the reason is logged
    // once. The next check rules out any other "keychain:" line.
    EXPECT_EQ(watch.count("keychain: unavailable (Could not connect"), 1u) << watch.text();
    EXPECT_EQ(watch.count("keychain:"), 1u) << watch.text();
    for (const auto& pw : {secret, other})
        EXPECT_EQ(filesHolding(testing::testHome().path(), pw), std::vector<std::string>{});
}

TEST(SavedChild, Locked) {
    if (!inChild("Locked")) GTEST_SKIP() << "runs in a child process only";
    testing::testHome();
    LogWatch watch;
    Saved::set("SERIAL-L", "pw-BEFORE-5e6f");
    // Proves that the password was readable before the lock, so the later nullopt is due to the
    // lock and not to a failed store.
    ASSERT_EQ(Saved::password("SERIAL-L"), "pw-BEFORE-5e6f");
    GObjectPtr collection = defaultCollection();
    // Also catches a default alias with no collection behind it, which libsecret returns as null
    // without an error.
    ASSERT_TRUE(collection);
    // The list borrows the pointer without taking a reference, so g_list_free below frees the node
    // alone and collection stays the owner.
    GList* one = g_list_append(nullptr, collection.get());
    GError* err = nullptr;
    secret_service_lock_sync(nullptr, one, nullptr, nullptr, &err);
    g_list_free(one);
    ASSERT_EQ(err, nullptr) << err->message;

    // Locked items are not found, and a new one cannot be stored without a prompt.
    EXPECT_EQ(Saved::password("SERIAL-L"), std::nullopt);
    Saved::set("SERIAL-L", "pw-LOCKED-8a9b");
    // The keyring is still locked, so this answer can only come from memory.
    EXPECT_EQ(Saved::password("SERIAL-L"), "pw-LOCKED-8a9b");
    Saved::set("SERIAL-M", "pw-LOCKED-2");
    EXPECT_EQ(Saved::password("SERIAL-M"), "pw-LOCKED-2");
    // The second serial meets the same lock, but the line must not be logged again.
    EXPECT_EQ(watch.count("keychain: unavailable (collection locked)"), 1u) << watch.text();
    EXPECT_EQ(watch.count("keychain:"), 1u) << watch.text();
    // The common start "pw-LOCKED" covers both passwords set after the lock.
    EXPECT_EQ(filesHolding(testing::testHome().path(), "pw-LOCKED"), std::vector<std::string>{});
}

// A Secret Service that takes every call and never answers.
TEST(SavedChild, Hung) {
    if (!inChild("Hung")) GTEST_SKIP() << "runs in a child process only";
    testing::testHome();
    GError* err = nullptr;
    // A private connection, separate from the one libsecret opens, so this process can be both the
    // silent service and its client. The flags make GDBus authenticate and register with the bus
    // daemon.
    GObjectPtr bus(g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err));
    ASSERT_EQ(err, nullptr) << err->message;
    // Owning this name makes the bus deliver Secret Service calls here. It must be done before the
    // filter is added, as the filter would swallow the reply to this very call.
    GVariant* owned = g_dbus_connection_call_sync(
        G_DBUS_CONNECTION(bus.get()), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    ASSERT_EQ(err, nullptr) << err->message;
    g_variant_unref(owned);
    // Every message to us is swallowed unanswered.
    g_dbus_connection_add_filter(
        G_DBUS_CONNECTION(bus.get()),
        [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
            // The filter owns the message it is given: it passes outgoing ones on and must release
            // an incoming one before returning null to drop it. GDBus runs filters on its worker
            // thread, so this works while the test thread is blocked below.
            if (!incoming) return m;
            g_object_unref(m);
            return nullptr;
        },
        nullptr, nullptr);
    LogWatch watch;

    auto start = Clock::now();
    EXPECT_EQ(Saved::password("SERIAL-H"), std::nullopt);
    // The log line below names a 10 s deadline; 60 s leaves room for a slow machine and still
    // catches a call that never ends.
    EXPECT_LT(testing::secondsSince(start), 60.0) << "the deadline did not end the call";
    EXPECT_EQ(watch.count("keychain: unavailable (no answer in 10 s)"), 1u) << watch.text();
}

TEST(Saved, AHungSecretServiceCannotHoldACallPastItsDeadline) {
    testing::TempDir home("hung");
    // dbus-run-session gives the child a bus of its own, so the name it claims there can't
    // displace a real service.
    runChild("Hung", testing::homeEnv(home.path()), {"/usr/bin/dbus-run-session", "--"});
}

TEST(Saved, KeepsPasswordsInMemoryWhenNoSessionBusAnswers) {
    testing::TempDir scratch("nobus");
    // The address points to a socket that doesn't exist in a fresh directory, so connecting fails
    // at once.
    runChild("Fallback", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus")}});
}

TEST_F(SavedKeyring, KeepsPasswordsInMemoryWhileTheCollectionIsLocked) {
    const char* wrapper = std::getenv("VANTRY_WITH_KEYRING");
    ASSERT_TRUE(wrapper) << "with-keyring names itself for a keyring of the child's own";
    // The child gets a second keyring because the lock can't be undone without a prompt, and the
    // other tests still need this one open.
    runChild("Locked", {}, {wrapper});
}

}  // namespace
}  // namespace vantry
