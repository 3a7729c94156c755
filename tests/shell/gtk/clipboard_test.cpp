// The clipboard reader on the virtual display's real clipboard, which nobody owns here: GTK answers
// each transfer with no text.
#include "shell/gtk/clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx::shell {
namespace {

struct Answers {
  std::vector<std::optional<std::string>> got;
  auto recorder() {
    return [this](std::optional<std::string> text) { got.push_back(std::move(text)); };
  }
};

// Runs the loop until `done` holds; false when it never does.
template <class F>
bool spin_until(F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);  // the readers' own deadlines wake it at the latest
  }
  return true;
}

class ClipboardReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under xvfb-run)"; }
};

TEST_F(ClipboardReader, EveryReaderIsAnsweredOnceAndAGoneReaderNever) {
  Answers first, second, third;
  auto gone = std::make_unique<gtk::ClipboardReader>();
  gtk::ClipboardReader kept;
  // Two readers of one transfer, then the reader goes before GTK has answered.
  gone->read_text(first.recorder());
  gone->read_text(first.recorder());
  gone.reset();
  // What GTK and the gone reader's deadlines still bring answers nobody, while another reader's
  // transfer is answered as usual.
  kept.read_text(second.recorder());
  ASSERT_TRUE(spin_until([&] { return !second.got.empty(); }));
  EXPECT_EQ(second.got, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(first.got.empty());
  // The same reader reads again once its transfer has ended; each waiter's deadline goes with the answer.
  kept.read_text(third.recorder());
  kept.read_text(third.recorder());
  ASSERT_TRUE(spin_until([&] { return third.got.size() == 2; }));
  EXPECT_EQ(third.got, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(second.got.size(), 1u);
}

}  // namespace
}  // namespace kx::shell
