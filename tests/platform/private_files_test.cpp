// The data folder and what the application writes into it are the user's alone, a link planted at
// a temporary file's name is never followed, and no store is read from what another user planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "config/runtime_config.h"
#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "platform/fs.h"
#include "platform/process.h"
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

// Runs `read` on a thread while a FIFO stands at `fifo`; a reader that blocks on the FIFO is let go
// by opening its other end, and then fails the test.
template <typename F>
auto read_beside_a_fifo(const stdfs::path& fifo, F read) {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO at " << fifo;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return result.get();
}

TEST(PlantedStores, AFifoInPlaceOfAStoreIsRefusedAtOnce) {
  struct Case {
    std::string file;
    std::function<bool(const AppHandle&)> defaults;  // the reader gave the empty or default answer
    std::string warning;
  } cases[] = {
      {"config.json", [](const AppHandle& app) { return config::get_runtime_config(app) == config::to_json({}); },
       "config load read: это не обычный файл"},
      {"resumable.json", [](const AppHandle& app) { return resumable::list_resumable(app).empty(); },
       "resumable.json не прочитан (это не обычный файл)"},
  };
  for (auto& c : cases) {
    test::TestApp t;
    stdfs::create_directories(t.data_dir());
    auto fifo = t.data_dir() / c.file;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::LogRecorder logs;
    EXPECT_TRUE(read_beside_a_fifo(fifo, [&] { return c.defaults(t.app); })) << c.file;
    EXPECT_EQ(logs.matching(c.warning).size(), 1u) << c.file;
  }
  // The log viewer too: the log's name holding a FIFO is an error, not a wait.
  test::TestApp t;
  stdfs::create_directories(t.data_dir() / "logs");
  auto fifo = t.data_dir() / "logs" / "korvex.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto tail = read_beside_a_fifo(fifo, [&] { return downloader::tail_log(t.app, 10); });
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error(), "Не удалось прочитать " + fifo.string() + ": это не обычный файл");
}

// Changing a file's owner needs root, as the tests run here; elsewhere these cases are skipped.
constexpr uid_t kStranger = 54321;

TEST(PlantedStores, ADataFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  test::TestApp t;
  auto yt = test::write_file(t.dir / "planted-yt-dlp", "#!/bin/sh\n");
  stdfs::permissions(yt, stdfs::perms::owner_all);
  test::write_file(t.data_dir() / "config.json", R"({"custom_yt_dlp_path": ")" + yt.string() + R"("})");
  ASSERT_EQ(::chown(t.data_dir().c_str(), kStranger, kStranger), 0);
  ::chmod(t.data_dir().c_str(), 0777);
  const std::string refused =
      "Папка данных " + t.data_dir().string() + " не используется: принадлежит другому пользователю";

  auto saved = config::set_runtime_config(t.app, {});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), refused);
  EXPECT_EQ(resumable::save(t.app, {}).error(), refused);
  EXPECT_EQ(downloader::bin_dir(t.app).error(), refused);
  // Its config.json does not choose the yt-dlp that runs.
  test::LogRecorder logs;
  EXPECT_EQ(config::get_runtime_config(t.app), config::to_json({}));
  EXPECT_EQ(logs.matching("config load: " + refused).size(), 1u);
  EXPECT_EQ(downloader::check_dependencies(t.app)["yt_dlp"], false);
  EXPECT_FALSE(stdfs::exists(t.data_dir() / "resumable.json"));
}

TEST(PlantedStores, AStoreOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  test::TestApp t;
  auto yt = test::write_file(t.dir / "planted-yt-dlp", "#!/bin/sh\n");
  stdfs::permissions(yt, stdfs::perms::owner_all);
  auto cfg = test::write_file(t.data_dir() / "config.json", R"({"custom_yt_dlp_path": ")" + yt.string() + R"("})");
  auto jobs = test::write_file(t.data_dir() / "resumable.json",
                               R"([{"id": "1", "url": "u", "format_id": "f", "output_dir": ")" + t.dir.path().string() +
                                   R"(", "is_audio_only": false, "download_playlist": false, "subtitles_langs": "",
                                   "created_at": 1}])");
  ASSERT_EQ(resumable::load(t.app).size(), 1u);  // the same file of the user's own is read
  for (auto& p : {cfg, jobs}) ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
  test::LogRecorder logs;
  EXPECT_EQ(config::get_runtime_config(t.app), config::to_json({}));
  EXPECT_EQ(logs.matching("config load read: принадлежит другому пользователю").size(), 1u);
  EXPECT_EQ(downloader::check_dependencies(t.app)["yt_dlp"], false);
  EXPECT_TRUE(resumable::load(t.app).empty());
  EXPECT_EQ(logs.matching("resumable.json не прочитан (принадлежит другому пользователю)").size(), 1u);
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
