// config.json under faults: a process killed at any point of a save, and saves that overlap,
// always leave one whole record on disk.
#include <signal.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "config/runtime_config.h"
#include "support/invoke.h"
#include "support/test_app.h"

namespace kx {
namespace {

config::RuntimeConfig record(int n) {
  // Long paths make a save take long enough for kills to land inside it.
  return {std::string(4000, static_cast<char>('a' + n % 26)), "ffmpeg-" + std::to_string(n), n % 2 == 0};
}

TEST(ConfigCrashConsistency, KilledSavesLeaveTheOldOrTheNewRecord) {
  test::TempDir home;
  auto file = home / "com.korvex.app" / "config.json";
  std::mt19937 rng(12345);
  std::optional<config::RuntimeConfig> before;  // what the file held before the trial
  int changed = 0;
  for (int trial = 0; trial < 200; ++trial) {
    {
      test::InvokeSession s(home.path());
      for (int i = 0; i < 20; ++i) s.send("set_runtime_config", {{"config", config::to_json(record(trial * 20 + i))}});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    }  // SIGKILL wherever the saves are
    if (!std::filesystem::exists(file)) {
      ASSERT_FALSE(before.has_value()) << "trial " << trial << ": a stored record vanished";
      continue;
    }
    auto c = config::parse(test::read_file(file));
    ASSERT_TRUE(c.ok()) << "trial " << trial << ": " << c.error();
    bool known = before && *c == *before;
    for (int i = 0; i < 20 && !known; ++i) known = *c == record(trial * 20 + i);
    ASSERT_TRUE(known) << "trial " << trial << ": a record that was never sent";
    if (!before || !(*c == *before)) ++changed;
    before = *c;
  }
  // The kills must have let some saves through, or the test showed nothing.
  EXPECT_GT(changed, 0);
}

TEST(ConfigCrashConsistency, OverlappingSavesNeverMixTwoRecords) {
  test::TestApp t;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int n = 0; n < 32; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 10; ++i)
        if (!config::set_runtime_config(t.app, record(n * 10 + i)).ok()) ++failures;
    });
  // Readers run alongside: every read sees a whole record (never the defaults of a torn file).
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = test::read_file(t.data_dir() / "config.json");
      if (!text.empty() && !config::parse(text).ok()) ++torn;
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  auto c = config::parse(test::read_file(t.data_dir() / "config.json"));
  ASSERT_TRUE(c.ok());
  bool known = false;
  for (int n = 0; n < 320 && !known; ++n) known = *c == record(n);
  EXPECT_TRUE(known);
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "config.json.tmp"));
}

}  // namespace
}  // namespace kx
