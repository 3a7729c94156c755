// The data folder and what the application writes into it are the user's alone, and a link
// planted at a temporary file's name is never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/runtime_config.h"
#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "platform/fs.h"
#include "resumable/resumable.h"
#include "support/test_app.h"

namespace kx {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFiles, EveryFolderAndFileTheApplicationMakesIsTheUsersAlone) {
  // The process's umask would otherwise leave them readable by everyone.
  test::TestApp t;
  ASSERT_TRUE(config::set_runtime_config(t.app, {"", "", true}).ok());
  ASSERT_TRUE(resumable::save(t.app, {}).ok());
  ASSERT_TRUE(downloader::bin_dir(t.app).ok());
  ASSERT_TRUE(downloader::open_logs_folder(t.app).ok());
  for (auto* folder : {"", "bin", "logs"}) EXPECT_EQ(mode_of(t.data_dir() / folder), 0700u) << folder;
  for (auto* file : {"config.json", "resumable.json"}) EXPECT_EQ(mode_of(t.data_dir() / file), 0600u) << file;
}

TEST(PrivateFiles, MissingParentsAreMadeToo) {
  test::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_dirs(deep).ok());
  for (auto p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_TRUE(fs::create_dirs(deep).ok());  // an existing folder is no error
  auto file = test::write_file(dir / "file", "x");
  auto blocked = fs::create_dirs(file / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

TEST(PrivateFiles, AFolderLeftOpenByAnEarlierVersionIsClosed) {
  test::TempDir dir;
  auto data = dir / "com.korvex.app";
  stdfs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(fs::create_private_dir(data).ok());
  EXPECT_EQ(mode_of(data), 0700u);
  // A link is not a folder of ours: its target keeps its mode.
  auto other = dir / "other";
  stdfs::create_directories(other);
  ::chmod(other.c_str(), 0755);
  stdfs::create_directory_symlink(other, dir / "link");
  ASSERT_TRUE(fs::create_private_dir(dir / "link").ok());
  EXPECT_EQ(mode_of(other), 0755u);
}

TEST(PrivateFiles, APlantedLinkAtATemporaryNameIsReplacedNotFollowed) {
  test::TestApp t;
  stdfs::create_directories(t.data_dir());
  auto victim = test::write_file(t.dir / "victim.txt", "untouched");
  struct Case {
    std::string tmp;
    std::function<Result<void>()> save;
    std::string target;
  } cases[] = {
      {"config.json.tmp", [&] { return config::set_runtime_config(t.app, {"", "", true}); }, "config.json"},
      {"resumable.json.tmp", [&] { return resumable::save(t.app, {}); }, "resumable.json"},
  };
  for (auto& c : cases) {
    stdfs::create_symlink(victim, t.data_dir() / c.tmp);
    auto saved = c.save();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(test::read_file(victim), "untouched") << c.tmp;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.data_dir() / c.tmp))) << c.tmp;
    EXPECT_FALSE(stdfs::is_symlink(t.data_dir() / c.target)) << c.target;
    EXPECT_EQ(mode_of(t.data_dir() / c.target), 0600u) << c.target;
  }
  // The primitive itself: a link pointing nowhere is not followed into a new file either.
  auto dangling = t.dir / "dangling";
  stdfs::create_symlink(t.dir / "created-through-the-link", dangling);
  ASSERT_TRUE(fs::write_file(dangling, "new").ok());
  EXPECT_FALSE(stdfs::exists(t.dir / "created-through-the-link"));
  EXPECT_EQ(test::read_file(dangling), "new");
}

TEST(PathsFromText, ATextWithANulNamesNoPath) {
  test::TestApp t;
  auto exe = test::write_file(t.dir / "exe", "#!/bin/sh\n");
  EXPECT_TRUE(fs::path_from(exe.string() + std::string(1, '\0') + "junk").empty());
  EXPECT_EQ(fs::path_from(exe.string()), exe);
  // A chosen tool whose text goes on after a NUL is not the file before it.
  ASSERT_TRUE(config::set_runtime_config(t.app, {exe.string() + std::string(1, '\0') + "junk",
                                                 exe.string() + std::string(1, '\0'), false})
                  .ok());
  test::LogRecorder logs;
  auto status = downloader::check_dependencies(t.app);
  EXPECT_EQ(status["yt_dlp"], false);
  EXPECT_EQ(status["ffmpeg"], false);
  EXPECT_EQ(logs.matching("задан, но файла нет").size(), 2u);
}

TEST(OpenLogsFolder, TheFileManagerGetsTheRealPathOfAFolderWhoseNameIsNotUtf8) {
  test::TempDir dir;
  auto root = dir / "data \xFF\xFE";
  AppHandle::Options o;
  o.local_data_root = root;
  auto opener = std::make_shared<test::RecordingOpener>();
  o.opener = opener;
  auto app = AppHandle::create(std::move(o));
  auto reply = downloader::open_logs_folder(app);
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto logs = root / "com.korvex.app" / "logs";
  EXPECT_TRUE(stdfs::is_directory(logs));
  ASSERT_EQ(opener->file_manager_paths(), std::vector<stdfs::path>{logs});
  // The reply is the path as text, the bytes that are not UTF-8 shown as U+FFFD.
  EXPECT_EQ(*reply, (dir.path() / "data \uFFFD\uFFFD" / "com.korvex.app" / "logs").string());
}

}  // namespace
}  // namespace kx
