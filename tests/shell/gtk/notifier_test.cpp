// Notifications against a recording notification server on the private session bus the test runs
// in (dbus-run-session): the body is plain text, escaped for a server that reads it as markup and
// sent as it is to one that does not.
#include "shell/gtk/notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kx::shell::gtk {
namespace {

// GDBus parses this when run() starts and checks incoming calls against it, so on_call may rely on
// the declared argument order: in Notify the summary is argument 3 and the body argument 4,
// counted from 0.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/>
    </method>
  </interface>
</node>)";

// org.freedesktop.Notifications on its own connection and thread: records each notification's
// summary and body, and tells the capabilities it is given.
class RecordingServer {
 public:
  // Returns once the name request has been settled either way. By then run() has also set context_
  // and loop_, which the destructor needs.
  RecordingServer() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Starting; });
  }
  // The quit is handed to the loop's own context, and the join then waits for run() to finish its
  // cleanup. The join must come before the members go, since run() uses them to its last line and
  // a std::thread may not be destroyed while joinable.
  ~RecordingServer() {
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  // Takes effect at the next GetCapabilities answer; a notification already recorded stays as it
  // was.
  void set_markup(bool markup) { markup_ = markup; }
  // Returns a copy made under the lock, so the test can look through it while the server thread
  // goes on appending.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Starting is left once, for Owned or Failed, and never entered again.
  enum class State { Starting, Owned, Failed };

  // The first outcome wins: a name lost after it was owned does not turn Owned into Failed. Called
  // on the server thread, it wakes the constructor.
  void settle(State s) {
    std::lock_guard lock(mutex_);
    if (state_ == State::Starting) state_ = s;
    changed_.notify_all();
  }

  // Runs on the server thread. Every branch returns exactly one reply, with a tuple of the type
  // declared in kInterface.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<RecordingServer*>(self_ptr);
    std::string name(method);
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      // The one difference between the two kinds of server: with this entry the notifier must
      // escape the body, without it the body must arrive untouched.
      if (self->markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
      const char *summary = nullptr, *body = nullptr;
      // "&s" borrows the text from params instead of copying it; emplace_back below makes the
      // copies that outlive the call.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        // Recorded before the reply goes out, so a caller that has its answer finds the
        // notification in shown().
        std::lock_guard lock(self->mutex_);
        self->shown_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "recorder", "kx", "1", "1.2"));
    } else {
      // CloseNotification is the one declared method left for this branch. It has no out
      // arguments, so a null value stands for the empty tuple.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  // The whole life of the server thread: connect, export the object, ask for the name, serve until
  // the destructor quits the loop, then undo it all in reverse.
  void run() {
    context_ = g_main_context_new();
    // Must come before the connection, the object and the name are set up: GDBus delivers their
    // callbacks to the context that is the thread's default at that moment, and loop_ runs this
    // one.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // A connection of its own, not the process's shared one, so the server is a separate peer on
    // the bus. Opened by address, it needs both flags: one to authenticate as a client, the other
    // to register with the bus.
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &err)
                                   : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    guint owner = 0;
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {&RecordingServer::on_call, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so whoever sees the name owned can
      // already call it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // Neither callback runs before the loop below does, so settle() comes from inside
      // g_main_loop_run on this path.
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const char*, gpointer s) { static_cast<RecordingServer*>(s)->settle(State::Owned); },
          [](GDBusConnection*, const char*, gpointer s) { static_cast<RecordingServer*>(s)->settle(State::Failed); },
          this, nullptr);
    } else {
      // No name callback will come without a connection or a parsed interface, so the waiting
      // constructor has to be released here. The loop still runs afterwards, until the destructor
      // ends it.
      settle(State::Failed);
    }
    g_clear_error(&err);
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Guards state_ and shown_. The flag markup_ is atomic instead, being set by the test and read
  // by the server thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::atomic<bool> markup_{false};
  std::vector<std::pair<std::string, std::string>> shown_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Declared last so that every member above is constructed before run() starts using it.
  std::thread thread_;
};

// One server and one notifier serve both cases, so the notifier has to follow the capabilities as
// they change between two notifications.
TEST(Notifier, TheBodyIsPlainTextWhateverTheServerReads) {
  ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  RecordingServer server;
  ASSERT_TRUE(server.ready()) << "the name org.freedesktop.Notifications could not be owned";
  Notifier notifier("kx-test");
  const std::string title = "Ошибка <i>скачивания</i>";
  const std::string body = "<b>Клип</b> & «ещё» > 1 · yt-dlp ошибка: <a href=\"x\">тут</a>";
  struct Case {
    bool markup;
    std::string body;
  } cases[] = {
      {true, "&lt;b&gt;Клип&lt;/b&gt; &amp; «ещё» &gt; 1 · yt-dlp ошибка: &lt;a href=\"x\"&gt;тут&lt;/a&gt;"},
      {false, body},
  };
  for (auto& c : cases) {
    server.set_markup(c.markup);
    auto shown = notifier.notify(title, body);
    ASSERT_TRUE(shown.ok()) << shown.error();
    auto all = server.shown();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().first, title);  // the summary is never read as markup
    EXPECT_EQ(all.back().second, c.body) << "markup " << c.markup;
  }
  // One Notify for each notify(): two cases, two records.
  EXPECT_EQ(server.shown().size(), 2u);
}

// Only &, < and > change, while quotes and non-ASCII letters stay. Text that already looks escaped
// is escaped again, so "&amp;" becomes "&amp;amp;" and a markup server shows it as it was written.
TEST(Notifier, PlainTextAsBodyMarkup) {
  EXPECT_EQ(plain_body_as_markup("a&b <c> 'd' \"e\" ё"), "a&amp;b &lt;c&gt; 'd' \"e\" ё");
  EXPECT_EQ(plain_body_as_markup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace kx::shell::gtk
