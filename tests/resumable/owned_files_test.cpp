// The names of a job's files: what carries its tag is the job's to delete, and a finished run's files
// take the first free final name.
#include "resumable/owned_files.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_app.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kTag = "kx-0a1b2c3d";

// Relative path of every file and folder below `root` (folders end with "/").
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(root))
    out.push_back(stdfs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OwnedFiles, TagsAreTheirOwnShape) {
  EXPECT_TRUE(is_file_tag(kTag));
  for (auto bad : {"", "kx-", "kx-0A1B2C3D", "kx-0a1b2c3", "kx-0a1b2c3d4", "xx-0a1b2c3d", "kx-0a1b2c3g", "kx-../..x"})
    EXPECT_FALSE(is_file_tag(bad)) << bad;
  auto a = new_file_tag();
  EXPECT_TRUE(is_file_tag(a)) << a;
}

TEST(OwnedFiles, RemoveTaggedTakesOnlyTheJobsOwn) {
  test::TempDir d;
  auto own = {"Клип.kx-0a1b2c3d.mp4.part", "Клип.kx-0a1b2c3d.jpg", "Клип.kx-0a1b2c3d.ru.vtt", "Клип.kx-0a1b2c3d.temp.mp4",
              "Клип.kx-0a1b2c3d.mp4", "Список.kx-0a1b2c3d/001 - a.mp4.part", "Список.kx-0a1b2c3d/002 - b.mp4"};
  auto others = {"Клип.mp4", "Клип.jpg", "Клип.kx-99999999.mp4.part", "Клипkx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3dd.mp4",
                 "Список/001 - a.mp4", "Список.kx-99999999/001 - a.mp4.part"};
  for (auto n : own) test::write_file(d / n, "x");
  for (auto n : others) test::write_file(d / n, "x");
  auto before = tree(d.path());
  remove_tagged(d.path(), "kx-99999999.mp4");  // not a tag: nothing
  EXPECT_EQ(tree(d.path()), before);
  remove_tagged(d.path(), kTag);
  EXPECT_EQ(tree(d.path()), (std::vector<std::string>{"Клип.jpg", "Клип.kx-0a1b2c3dd.mp4", "Клип.kx-99999999.mp4.part",
                                                      "Клип.mp4", "Клипkx-0a1b2c3d.mp4", "Список.kx-99999999/",
                                                      "Список.kx-99999999/001 - a.mp4.part", "Список/",
                                                      "Список/001 - a.mp4"}));
}

// Each case: the folder before, the names held by jobs stored without a tag, the folder after, and
// where the run's main file went.
TEST(OwnedFiles, UntagPicksTheFirstFreeNameForTheWholeSet) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> held;
    std::vector<std::string> after;
    std::string main_from, main_to;
  };
  const std::vector<Case> cases = {
      {"nothing collides: the tag goes, leftovers too",
       {"Клип.kx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3d.ru.srt", "Клип.kx-0a1b2c3d.f1.mp4.part", "Клип.kx-0a1b2c3d.temp.mp4",
        "Клип.kx-0a1b2c3d.mp4.ytdl"},
       {},
       {"Клип.mp4", "Клип.ru.srt"},
       "Клип.kx-0a1b2c3d.mp4",
       "Клип.mp4"},
      {"another extension is no collision",
       {"Клип.mp4", "Клип.kx-0a1b2c3d.mp3"},
       {},
       {"Клип.mp3", "Клип.mp4"},
       "Клип.kx-0a1b2c3d.mp3",
       "Клип.mp3"},
      {"the name is held: (2)",
       {"Клип.mp4", "Клип.kx-0a1b2c3d.mp4"},
       {},
       {"Клип (2).mp4", "Клип.mp4"},
       "Клип.kx-0a1b2c3d.mp4",
       "Клип (2).mp4"},
      {"a companion is held: the set moves on together",
       {"Клип.ru.srt", "Клип (2).mp4", "Клип.kx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3d.ru.srt"},
       {},
       {"Клип (2).mp4", "Клип (3).mp4", "Клип (3).ru.srt", "Клип.ru.srt"},
       "Клип.kx-0a1b2c3d.mp4",
       "Клип (3).mp4"},
      {"a job stored without a tag will write the plain name",
       {"Клип.kx-0a1b2c3d.mp4"},
       {"Клип.mp4"},
       {"Клип (2).mp4"},
       "Клип.kx-0a1b2c3d.mp4",
       "Клип (2).mp4"},
      {"a playlist folder keeps its entries, loses its leftovers",
       {"Список/001 - a.mp4", "Список.kx-0a1b2c3d/001 - a.mp4", "Список.kx-0a1b2c3d/002 - b.mp4.part"},
       {},
       {"Список (2)/", "Список (2)/001 - a.mp4", "Список/", "Список/001 - a.mp4"},
       "Список.kx-0a1b2c3d/001 - a.mp4",
       "Список (2)/001 - a.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    for (auto& n : c.before) test::write_file(d / n, n);
    std::vector<std::string> held;
    for (auto& h : c.held) held.push_back((d / h).string());
    auto renames = untag(d.path(), kTag, held);
    EXPECT_EQ(tree(d.path()), c.after);
    EXPECT_EQ(renamed_path((d / c.main_from).string(), renames), (d / c.main_to).string());
    // Each file that was kept holds what it held before.
    EXPECT_EQ(test::read_file(d / c.main_to), c.main_from);
  }
}

}  // namespace
}  // namespace kx::resumable
