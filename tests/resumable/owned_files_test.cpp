// The names of a job's files: what carries its tag is the job's to delete or continue, and its whole
// files take the first free final name.
#include "resumable/owned_files.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_app.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kTag = "kx-0a1b2c3d";

// The folder listed, planned and changed in one go, as a run's end or «Забыть» does it.
Renames settle(const stdfs::path& folder, std::string_view tag, const std::vector<std::string>& held,
               const RunFiles& run = {}) {
  JobFolder jf(folder, tag);
  std::vector<std::string> taken;
  for (auto& h : held)
    if (auto name = name_in_folder(folder, h); name && name->find('/') == std::string::npos) taken.push_back(*name);
  return as_paths(folder, jf.apply(plan_files(jf.listing(), tag, folder, run, true, taken)));
}

// Whether the job left files for a new run of it to continue.
bool has_unfinished(const stdfs::path& folder, std::string_view tag, const RunFiles& run) {
  JobFolder jf(folder, tag);
  return plan_files(jf.listing(), tag, folder, run, false).unfinished_left;
}

RunFiles stored_run_files(const stdfs::path& folder, std::string_view tag, bool one_video) {
  JobFolder jf(folder, tag);
  return resumable::stored_run_files(jf.listing(), tag, folder, one_video, false);
}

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

// What a job lets go of, from what its run knew: unfinished files go, whole ones take their final
// names, and nothing without the job's tag is touched.
TEST(OwnedFiles, SettleDeletesOnlyWhatIsUnfinished) {
  struct Case {
    const char* what;
    std::vector<std::string> own;
    std::vector<std::string> finished;   // what the run saw in its place
    std::string unfinished;              // a file of the entry under way, or ""
    std::vector<std::string> kept;       // the job's files after, under their final names
    bool only_entry_unfinished = false;  // a link of one video that never reached its place
  };
  const std::vector<Case> cases = {
      {"cancelled in a playlist's second video: the first stays",
       {"Список.kx-0a1b2c3d/001 - a.mp4", "Список.kx-0a1b2c3d/002 - b.f1.mp4", "Список.kx-0a1b2c3d/002 - b.f2.m4a.part",
        "Список.kx-0a1b2c3d/002 - b.jpg", "Список.kx-0a1b2c3d/002 - b.ru.vtt"},
       {},
       "Список.kx-0a1b2c3d/002 - b.f2.m4a",
       {"Список/", "Список/001 - a.mp4"}},
      {"cancelled in the only video: nothing of it stays",
       {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.f2.m4a.part-Frag3.part", "Клип.kx-0a1b2c3d.f2.m4a.ytdl",
        "Клип.kx-0a1b2c3d.jpg", "Клип.kx-0a1b2c3d.ru.vtt"},
       {},
       "Клип.kx-0a1b2c3d.f2.m4a",
       {}},
      {"cancelled while the audio was being extracted: the half-written mp3 goes with its source",
       {"Песня.kx-0a1b2c3d.m4a", "Песня.kx-0a1b2c3d.mp3"},
       {},
       "Песня.kx-0a1b2c3d.mp3",
       {}},
      {"a cover that could not be embedded is left of the step, the file is whole",
       {"Клип.kx-0a1b2c3d.webm", "Клип.kx-0a1b2c3d.jpg", "Клип.kx-0a1b2c3d.temp.webm"},
       {"Клип.kx-0a1b2c3d.webm"},
       "",
       {"Клип.webm"}},
      {"the entry under way had reached its place",
       {"Клип.kx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3d.ru.srt"},
       {"Клип.kx-0a1b2c3d.mp4"},
       "Клип.kx-0a1b2c3d.mp4",
       {"Клип (2).mp4", "Клип (2).ru.srt"}},
      {"the one video of a link, cancelled while its streams found on disk were merged",
       {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.faud.mp4", "Клип.kx-0a1b2c3d.mp4"},
       {},
       "",
       {},
       true},
      {"a link of two videos, the first finished by an earlier run",
       {"Два (1).kx-0a1b2c3d.mp4", "Два (2).kx-0a1b2c3d.mp4.part"},
       {},
       "",
       {"Два (1).mp4"},
       true},
      {"a playlist's finished entry is never taken for the one video",
       {"Список.kx-0a1b2c3d/001 - a.mp4", "Список.kx-0a1b2c3d/002 - b.mp4.part"},
       {},
       "",
       {"Список/", "Список/001 - a.mp4"},
       true},
      {"a stale file of a finished entry names no unfinished one",
       {"Список.kx-0a1b2c3d/001 - a.mp4", "Список.kx-0a1b2c3d/001 - a.ru.srt"},
       {"Список.kx-0a1b2c3d/001 - a.mp4"},
       "Список.kx-0a1b2c3d/001 - a.temp.mp4",
       {"Список/", "Список/001 - a.mp4", "Список/001 - a.ru.srt"}},
      {"forgotten without a run: partial and cover files go, whole ones stay",
       {"Список.kx-0a1b2c3d/001 - a.mp4", "Список.kx-0a1b2c3d/002 - b.mp4.part", "Список.kx-0a1b2c3d/002 - b.webp"},
       {},
       "",
       {"Список/", "Список/001 - a.mp4"}},
  };
  const std::vector<std::string> others = {"Клип.mp4", "Клип.jpg", "Клип.kx-99999999.mp4.part", "Клипkx-0a1b2c3d.mp4",
                                           "Клип.kx-0a1b2c3dd.mp4", "Список (1)/001 - a.mp4.part",
                                           "Список.kx-99999999/001 - a.mp4.part"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    for (auto& n : c.own) test::write_file(d / n, n);
    for (auto& n : others) test::write_file(d / n, "x");
    RunFiles run;
    for (auto& f : c.finished) run.finished.push_back((d / f).string());
    if (!c.unfinished.empty()) run.unfinished_entry = (d / c.unfinished).string();
    run.one_video = c.only_entry_unfinished;
    settle(d.path(), kTag, {}, run);
    auto want = c.kept;
    for (auto& n : others) want.push_back(n);
    want.insert(want.end(), {"Список (1)/", "Список.kx-99999999/"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(d.path()), want);
  }
}

// A stored job let go of without a run («Отменить» on a paused job, «Забыть»): what its files show.
TEST(OwnedFiles, AStoredVideosFilesShowWhatIsWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> own;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"paused in its audio stream: the whole video stream goes too",
       {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.f2.m4a.part", "Клип.kx-0a1b2c3d.ru.vtt"},
       {}},
      {"killed while the streams were merged",
       {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.f2.m4a", "Клип.kx-0a1b2c3d.temp.mp4"},
       {}},
      {"killed after the merge, before the streams went: the merged file stays",
       {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.f2.m4a", "Клип.kx-0a1b2c3d.mp4"},
       {"Клип.mp4"}},
      {"killed while its cover was embedded",
       {"Клип.kx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3d.temp.mp4", "Клип.kx-0a1b2c3d.jpg"},
       {"Клип.mp4"}},
      {"killed while the audio was extracted: the half-written mp3 goes with its source",
       {"Песня.kx-0a1b2c3d.m4a", "Песня.kx-0a1b2c3d.mp3"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    for (auto& n : c.own) test::write_file(d / n, n);
    settle(d.path(), kTag, {}, stored_run_files(d.path(), kTag, true));
    EXPECT_EQ(tree(d.path()), c.kept);
  }
}

// Whether a run left anything for the same link to continue.
TEST(OwnedFiles, UnfinishedFilesAreWhatANewRunContinues) {
  struct Case {
    const char* what;
    std::vector<std::string> own;
    std::string unfinished;
    bool continues;
  };
  const std::vector<Case> cases = {
      {"a partial file", {"Клип.kx-0a1b2c3d.mp4.part", "Клип.kx-0a1b2c3d.jpg"}, "", true},
      {"fragments in the playlist's folder", {"Список.kx-0a1b2c3d/002 - b.mp4.part-Frag1"}, "", true},
      {"a merge's finished streams", {"Клип.kx-0a1b2c3d.f1.mp4", "Клип.kx-0a1b2c3d.f2.m4a"}, "Клип.kx-0a1b2c3d.f2.m4a", true},
      {"only a cover", {"Клип.kx-0a1b2c3d.jpg"}, "Клип.kx-0a1b2c3d.mp4", false},
      {"whole files of finished entries", {"Список.kx-0a1b2c3d/001 - a.mp4"}, "Список.kx-0a1b2c3d/002 - b.mp4", false},
      {"someone else's partial file", {"Клип.kx-99999999.mp4.part", "Клип.mp4.part"}, "", false},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    for (auto& n : c.own) test::write_file(d / n, n);
    RunFiles run;
    if (!c.unfinished.empty()) run.unfinished_entry = (d / c.unfinished).string();
    EXPECT_EQ(has_unfinished(d.path(), kTag, run), c.continues) << c.what;
  }
}

// Each case: the folder before, the names held by jobs stored without a tag, the folder after, and
// where the run's main file went.
TEST(OwnedFiles, SettlePicksTheFirstFreeNameForTheWholeSet) {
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
    auto renames = settle(d.path(), kTag, held);
    EXPECT_EQ(tree(d.path()), c.after);
    EXPECT_EQ(renamed_path((d / c.main_from).string(), renames), (d / c.main_to).string());
    // Each file that was kept holds what it held before.
    EXPECT_EQ(test::read_file(d / c.main_to), c.main_from);
  }
}

}  // namespace
}  // namespace kx::resumable

namespace kx::resumable {
namespace {

// The folder the user chose may itself be a link (a download folder on another disk): the job's
// files in it are let go of as anywhere else. Links inside it are another matter (see resumable_test).
TEST(OwnedFiles, AChosenFolderThatIsALinkIsTheJobsFolder) {
  test::TempDir d;
  auto real = d / "disk" / "Загрузки";
  stdfs::create_directories(real);
  stdfs::create_directory_symlink(real, d / "Загрузки");
  for (auto n : {"Клип.kx-0a1b2c3d.mp4", "Клип.kx-0a1b2c3d.jpg"}) test::write_file(real / n, n);
  RunFiles run;
  run.finished = {(d / "Загрузки" / "Клип.kx-0a1b2c3d.mp4").string()};
  auto renames = settle(d / "Загрузки", kTag, {}, run);
  EXPECT_EQ(tree(real), std::vector<std::string>{"Клип.mp4"});
  EXPECT_EQ(renamed_path(run.finished[0], renames), (d / "Загрузки" / "Клип.mp4").string());
}

}  // namespace
}  // namespace kx::resumable
