/*
 * Drives the page's calls through a real PluginHost whose native side is replaced by fakes. The
 * fixture hands the host pointers to those fakes together with four plugins; a test sets a fake's
 * answer, sends a command through call(), then checks both the reply and what the fake recorded.
 * The fakes answer before they return, so no event loop is needed. The Bridge tests at the end
 * need no host: they check the text form of calls, replies and events between the page and the
 * application.
 */
#include <gtest/gtest.h>

#include <optional>

#include "common/text.h"
#include "shell/bridge.h"
#include "shell/plugins.h"
#include "support/test_app.h"

namespace kx::shell {
namespace {

using json::Json;

// Records the operations in the order they arrive, so a test can tell a refused command from one
// that reached the window.
struct FakeWindow final : NativeWindow {
  std::vector<std::string> calls;
  bool button_held = true;
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  void close() override { calls.push_back("close"); }
  // The call is recorded even when it fails, as it did reach the window.
  Result<void> start_dragging() override {
    calls.push_back("start_dragging");
    if (!button_held) return Err("no button");
    return {};
  }
  // Fixed values that the query test expects back: maximized, 1024 by 720.
  WindowState state() const override {
    WindowState s;
    s.maximized = true;
    s.width = 1024;
    s.height = 720;
    s.title = "t";
    return s;
  }
};

// Calls each callback at once, inside the request, with the answer set beforehand. What was asked
// for stays in last and shown.
struct FakeDialogs final : NativeDialogs {
  FileDialog last;
  // The separator tells which kind was used: "title: text" for a message, "title? text" for a
  // question.
  std::string shown;
  // No value stands for a picker closed without a choice.
  std::optional<std::string> pick_answer;
  bool ask_answer = false;
  // Set by a test to pretend that a dialog is already open; the fake itself never changes it.
  bool asking = false;
  bool busy() const override { return asking; }
  void pick(const FileDialog& d, std::function<void(std::optional<std::string>)> done) override {
    last = d;
    done(pick_answer);
  }
  void message(const std::string& title, const std::string& text, std::function<void()> closed) override {
    shown = title + ": " + text;
    closed();
  }
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) override {
    shown = title + "? " + text;
    done(ask_answer);
  }
};

// Title and body are joined with "|", which the test splits again at the first one, so a title
// there must not contain it.
struct FakeNotifier final : NativeNotifier {
  std::vector<std::string> shown;
  Result<void> notify(const std::string& title, const std::string& body) override {
    shown.push_back(title + "|" + body);
    return {};
  }
};

// No value stands for a clipboard without text.
struct FakeClipboard final : NativeClipboard {
  std::optional<std::string> text;
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(text); }
};

class PluginsTest : public ::testing::Test {
 protected:
  // Natives holds bare pointers to the members below, so they must be filled in before the host is
  // made and must outlive it.
  PluginsTest() : ctx(*build_app_context(Assets(empty))) {
    natives = Natives{&ctx, &t.app, &window, &dialogs, &notifier, &clipboard};
    host = std::make_unique<PluginHost>(
        natives,
        std::vector<PluginFactory>{opener_plugin(), dialog_plugin(), notification_plugin(), clipboard_plugin()});
  }

  // Expects the reply before host->call returns, since the callback writes to a local. A missing
  // reply fails the test and yields an error instead of reading an empty optional. Passing false
  // for local plays a page that is not the application's own.
  Result<Json> call(const std::string& cmd, Json args = Json::object(), bool local = true) {
    std::optional<Result<Json>> got;
    host->call("main", local, cmd, args, [&](Result<Json> r) { got = std::move(r); });
    EXPECT_TRUE(got) << cmd << " did not reply";
    return got ? *got : Result<Json>(Err("no reply"));
  }

  // Static, so it exists before any fixture member and can be used to build ctx.
  static inline const AssetTable empty{};
  test::TestApp t;
  AppContext ctx;
  FakeWindow window;
  FakeDialogs dialogs;
  FakeNotifier notifier;
  FakeClipboard clipboard;
  Natives natives;
  // Declared last, so it is destroyed first, while everything that natives points to is still
  // there.
  std::unique_ptr<PluginHost> host;
};

// None of the four plugins given to the host is for windows, yet these commands are answered. The
// ones that are not granted must fail with the exact command in the error.
TEST_F(PluginsTest, WindowOperationsReachTheWindowOnlyWhenGranted) {
  for (const char* op : {"minimize", "toggle_maximize", "close", "start_dragging"}) {
    auto r = call(std::string("plugin:window|") + op);
    ASSERT_TRUE(r) << op << ": " << r.error();
    EXPECT_EQ(*r, Json(nullptr));
  }
  EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "toggle_maximize", "close", "start_dragging"}));
  // Emptied so that the last check covers the refused calls alone.
  window.calls.clear();
  for (const char* cmd : {"plugin:window|set_size", "plugin:window|hide", "plugin:window|maximize"})
    EXPECT_EQ(call(cmd).error(), std::string(cmd) + " not allowed by the window's capability");
  // A page that is not the application's own gets nothing, not even the granted ones.
  EXPECT_FALSE(call("plugin:window|close", Json::object(), false));
  EXPECT_TRUE(window.calls.empty());
}

// A failure from the window itself comes back as the reply's error, word for word.
TEST_F(PluginsTest, WindowQueriesAndDragWithoutButton) {
  EXPECT_EQ(*call("plugin:window|is_maximized"), Json(true));
  EXPECT_EQ(*call("plugin:window|inner_size"), (Json{{"width", 1024}, {"height", 720}}));
  window.button_held = false;
  EXPECT_EQ(call("plugin:window|start_dragging").error(), "no button");
}

// The https and mailto addresses pass; a file address and a text with no scheme are refused with
// the address in the error. A url that is not a string fails too.
TEST_F(PluginsTest, OpenerKeepsToItsScope) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.org/x"}}));
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:a@example.org"}}));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
            "url not allowed on the configured scope: file:///etc/passwd");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "--help"}}).error(),
            "url not allowed on the configured scope: --help");
  EXPECT_FALSE(call("plugin:opener|open_url", {{"url", 5}}));
  // Exactly the two accepted addresses got as far as the opener.
  EXPECT_EQ(t.opener->calls(), (std::vector<std::string>{"url https://example.org/x", "url mailto:a@example.org"}));
}

// Options must reach the dialog unchanged, and a picker closed without a choice answers null,
// which is not an error. Filters of the wrong type and a missing message are errors.
TEST_F(PluginsTest, DialogsPassTheirOptionsAndAnswers) {
  dialogs.pick_answer = "/home/u/cookies.txt";
  Json args{{"title", "Файл cookies"}, {"directory", false},
            {"filters", Json::array({Json{{"name", "Cookies"}, {"extensions", Json::array({"txt"})}}})}};
  EXPECT_EQ(*call("plugin:dialog|open", args), Json("/home/u/cookies.txt"));
  EXPECT_EQ(dialogs.last.title, "Файл cookies");
  ASSERT_EQ(dialogs.last.filters.size(), 1u);
  EXPECT_EQ(dialogs.last.filters[0].extensions, std::vector<std::string>{"txt"});
  dialogs.pick_answer.reset();
  EXPECT_EQ(*call("plugin:dialog|open", {{"title", "Папка"}, {"directory", true}}), Json(nullptr));
  EXPECT_TRUE(dialogs.last.directory);
  EXPECT_FALSE(call("plugin:dialog|open", {{"filters", "txt"}}));

  EXPECT_EQ(*call("plugin:dialog|message", {{"message", "Готово"}}), Json(nullptr));
  // No title was given, so the default one appears; the question below brings its own.
  EXPECT_EQ(dialogs.shown, "Лумок - качает видео: Готово");
  dialogs.ask_answer = true;
  EXPECT_EQ(*call("plugin:dialog|ask", {{"message", "Очистить историю?"}}), Json(true));
  dialogs.ask_answer = false;
  EXPECT_EQ(*call("plugin:dialog|ask", {{"message", "Очистить?"}, {"title", "Вопрос"}}), Json(false));
  EXPECT_EQ(dialogs.shown, "Вопрос? Очистить?");
  // rfind with position 0 compares the beginning only, leaving the rest of the error text open.
  EXPECT_EQ(call("plugin:dialog|ask").error().rfind("invalid args `message` for command `plugin:dialog|ask`", 0), 0u);
}

// While a dialog is open, the four commands that wait for an answer fail at once and name
// themselves in the error.
TEST_F(PluginsTest, OneDialogThatAnswersAtATime) {
  dialogs.asking = true;
  dialogs.pick_answer = "/tmp/x";
  for (std::string op : {"open", "save", "ask", "confirm"}) {
    auto r = call("plugin:dialog|" + op, {{"message", "?"}, {"title", "t"}});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error(), "plugin:dialog|" + op + ": another dialog is open");
  }
  // The refused commands left no trace in the fake: neither a question nor a picker was started.
  EXPECT_EQ(dialogs.shown, "");
  EXPECT_EQ(dialogs.last.title, "");
  // A message box may stand above an open picker.
  EXPECT_EQ(*call("plugin:dialog|message", {{"message", "Готово"}}), Json(nullptr));
  EXPECT_EQ(dialogs.shown, "Лумок - качает видео: Готово");
}

// The limit is inclusive and counts bytes: kClipboardMaxBytes of them come back whole, while one
// more gives null, not a shortened text.
TEST_F(PluginsTest, ClipboardTextUpToTheLimit) {
  const std::string most(kClipboardMaxBytes, 'x');
  struct Case {
    std::optional<std::string> held;
    Json answer;
  } cases[] = {{std::nullopt, nullptr}, {"", ""}, {"https://vimeo.com/1 «клип»", "https://vimeo.com/1 «клип»"},
               {most, most}, {most + "x", nullptr}};
  for (const auto& c : cases) {
    clipboard.text = c.held;
    EXPECT_EQ(*call("plugin:clipboard|read_text"), c.answer) << (c.held ? c.held->size() : 0);
  }
}

TEST_F(PluginsTest, Notifications) {
  EXPECT_EQ(*call("plugin:notification|is_permission_granted"), Json(true));
  EXPECT_EQ(*call("plugin:notification|request_permission"), Json("granted"));
  EXPECT_TRUE(call("plugin:notification|notify", {{"title", "Загрузка завершена"}, {"body", "файл.mp4"}}));
  EXPECT_EQ(notifier.shown, std::vector<std::string>{"Загрузка завершена|файл.mp4"});
  // A title or an error of any length reaches the notification server cut, between characters.
  const std::string huge(1 << 20, 'x');
  // The "ё" and the "Видео · " in front let the checks below see that the beginning survives the
  // cut and only the end is lost.
  EXPECT_TRUE(call("plugin:notification|notify", {{"title", "ё" + huge}, {"body", "Видео · " + huge}}));
  ASSERT_EQ(notifier.shown.size(), 2u);
  auto bar = notifier.shown[1].find('|');
  std::string title = notifier.shown[1].substr(0, bar), body = notifier.shown[1].substr(bar + 1);
  for (auto* shown : {&title, &body}) {
    // The limit covers the ellipsis too, which takes three bytes in UTF-8.
    EXPECT_LE(shown->size(), text::kMaxErrorText);
    EXPECT_TRUE(shown->ends_with("xxx…"));
  }
  EXPECT_EQ(title.rfind("ёxxx", 0), 0u);
  EXPECT_EQ(body.rfind("Видео · xxx", 0), 0u);
}

// A call without args gets an empty object, so commands need not tell the two apart. Refused are
// text that is not JSON, a missing or non-string cmd, args that are not an object, anything after
// the first value, and a leading byte order mark.
TEST(Bridge, ParsesCalls) {
  auto ok = parse_call(R"({"cmd":"tail_log","args":{"maxLines":5}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "tail_log");
  EXPECT_EQ(ok->args, (Json{{"maxLines", 5}}));
  auto no_args = parse_call(R"({"cmd":"list_resumable"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());
  for (const char* bad : {"", "nope", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})",
                          R"({"cmd":"x"} {})", "\xEF\xBB\xBF{\"cmd\":\"x\"}"})
    EXPECT_FALSE(parse_call(bad)) << bad;
  // A key twice, at any depth, is refused rather than read as its last value.
  for (const char* twice : {R"({"cmd":"tail_log","cmd":"open_file","args":{}})",
                            R"({"cmd":"open_file","args":{"path":"/a","path":"/b"}})",
                            R"({"cmd":"x","args":{"o":{"k":1,"k":2}}})"})
    EXPECT_FALSE(parse_call(twice)) << twice;
}

// A reply carries either "ok" or "err". A byte that is not valid UTF-8 becomes U+FFFD, the bytes
// EF BF BD, instead of making the reply fail.
TEST(Bridge, RepliesAndEventsAreSafeText) {
  EXPECT_EQ(reply_text(Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(reply_text(Err("Запрос отменён")), R"({"err":"Запрос отменён"})");
  EXPECT_EQ(reply_text(Json(std::string("bad \xff byte"))), "{\"ok\":\"bad \xEF\xBF\xBD byte\"}");
  const std::string script = event_script("download-progress", Json{{"title", "</script>\u2028й"}});
  EXPECT_EQ(script,
            R"(window.__kxEvent && window.__kxEvent("download-progress", {"title":"</script>\u2028\u0439"});)");
}

}  // namespace
}  // namespace kx::shell
