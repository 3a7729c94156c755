// The native dialogs as GTK builds them, under the plain C locale: Russian buttons, and a tool
// picker that lists the programs of a Linux system.
#include "shell/gtk/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <vector>

#include "support/test_app.h"

namespace kx::shell {
namespace {

class NativeDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setlocale(LC_ALL, "");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)";
  }
  void TearDown() override {
    // Newest first: a dialog goes before the window it belongs to, which would take it along.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) gtk_widget_destroy(*it);
  }
  GtkWidget* keep(GtkWidget* w) { return made_.emplace_back(w); }

  // The labels of the dialog's own buttons, left to right.
  static std::vector<std::string> buttons(GtkWidget* dlg) {
    std::vector<std::string> out;
    // The row of buttons as the user sees it; GTK 3 has no other way to it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dlg));
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* c = children; c; c = c->next)
      if (GTK_IS_BUTTON(c->data))
        if (const char* label = gtk_button_get_label(GTK_BUTTON(c->data))) out.emplace_back(label);
    g_list_free(children);
    return out;
  }

 private:
  std::vector<GtkWidget*> made_;
};

TEST_F(NativeDialogs, ButtonsAreRussianInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C.UTF-8");
  using V = std::vector<std::string>;
  EXPECT_EQ(buttons(keep(gtk::question_dialog(nullptr, "Лумок", "Удалить?"))), (V{"Нет", "Да"}));
  EXPECT_EQ(buttons(keep(gtk::message_dialog(nullptr, "Лумок", "Готово"))), (V{"ОК"}));
  FileDialog open{"Выберите yt-dlp.exe", false, false, {}, ""};
  EXPECT_EQ(buttons(keep(gtk::file_dialog(nullptr, open))), (V{"Отмена", "Открыть"}));
  FileDialog folder{"Папка", true, false, {}, ""};
  EXPECT_EQ(buttons(keep(gtk::file_dialog(nullptr, folder))), (V{"Отмена", "Выбрать"}));
}

TEST_F(NativeDialogs, TheExecutablePickerListsProgramsOnLinux) {
  // The page's tool picker: one filter "Executable" with the extension "exe".
  FileDialog d{"Выберите yt-dlp.exe", false, false, {{"Executable", {"exe"}}}, ""};
  GtkWidget* dlg = keep(gtk::file_dialog(nullptr, d));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dlg));
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Executable");

  test::TempDir dir;
  auto text = test::write_file(dir / "notes.txt", "x");
  auto windows_program = test::write_file(dir / "yt-dlp.exe", "MZ");  // not runnable here
  auto script = test::write_file(dir / "my-yt-dlp", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string path;
    bool listed;
  } cases[] = {{"/usr/bin/yt-dlp", true}, {"/usr/bin/ffmpeg", true}, {script.string(), true},
               {text.string(), false}, {windows_program.string(), false}};
  for (auto& c : cases) {
    GtkFileFilterInfo info{};
    info.contains = gtk_file_filter_get_needed(filter);
    info.filename = c.path.c_str();
    info.display_name = c.path.c_str();
    EXPECT_EQ(gtk_file_filter_filter(filter, &info), c.listed) << c.path;
  }

  // Other filters keep their extensions.
  FileDialog cookies{"cookies", false, false, {{"Text", {"txt"}}}, ""};
  GSList* f2 = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(keep(gtk::file_dialog(nullptr, cookies))));
  GtkFileFilterInfo info{};
  info.contains = gtk_file_filter_get_needed(GTK_FILE_FILTER(f2->data));
  info.filename = text.c_str();
  info.display_name = "notes.txt";
  EXPECT_TRUE(gtk_file_filter_filter(GTK_FILE_FILTER(f2->data), &info));
  info.filename = script.c_str();
  info.display_name = "my-yt-dlp";
  EXPECT_FALSE(gtk_file_filter_filter(GTK_FILE_FILTER(f2->data), &info));
  g_slist_free(f2);
}

TEST_F(NativeDialogs, EveryDialogIsModalAndBelongsToTheWindow) {
  GtkWidget* window = keep(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* parent = GTK_WINDOW(window);
  struct Case {
    const char* kind;
    GtkWidget* dlg;
  } cases[] = {
      {"question", gtk::question_dialog(parent, "Лумок", "Удалить?")},
      {"message", gtk::message_dialog(parent, "Лумок", "Готово")},
      {"picker", gtk::file_dialog(parent, FileDialog{"Папка", true, false, {}, ""})},
      {"save", gtk::file_dialog(parent, FileDialog{"Сохранить", false, true, {}, ""})},
  };
  for (const auto& c : cases) {
    auto* dlg = GTK_WINDOW(keep(c.dlg));
    EXPECT_TRUE(gtk_window_get_modal(dlg)) << c.kind;
    EXPECT_EQ(gtk_window_get_transient_for(dlg), parent) << c.kind;
    EXPECT_TRUE(gtk_window_get_destroy_with_parent(dlg)) << c.kind;
  }
}

}  // namespace
}  // namespace kx::shell
