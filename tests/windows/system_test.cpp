// Tool discovery beside the executable, the version command with a real .exe, and the openers
// through stand-ins registered in the test's own registry hive (no window is ever opened).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/runtime_config.h"
#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "platform/fs.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_app.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

stdfs::path bin_path(const std::string& name) { return *platform::executable_dir() / name; }

// Files or folders placed beside the test program for one test, removed afterwards.
struct BesideExecutable {
  std::vector<stdfs::path> made;
  stdfs::path file(const std::string& name) { return made.emplace_back(test::write_file(bin_path(name), "exe")); }
  stdfs::path folder(const std::string& name) {
    stdfs::create_directories(bin_path(name));
    return made.emplace_back(bin_path(name));
  }
  ~BesideExecutable() {
    for (auto& p : made) stdfs::remove_all(p);
  }
};

TEST(WindowsTools, ShippedCopiesBesideTheExecutableAreFound) {
  test::TestApp t;
  BesideExecutable beside;
  auto yt = beside.file("yt-dlp.exe");
  auto ff = beside.file("ffmpeg.exe");
  EXPECT_EQ(*downloader::resolve_yt_dlp_path(t.app), yt);
  EXPECT_EQ(downloader::resolve_ffmpeg_path(t.app), ff);
  auto status = downloader::check_dependencies(t.app);
  EXPECT_EQ(status["yt_dlp_path"], fs::path_text(yt));
  EXPECT_EQ(status["ffmpeg_path"], fs::path_text(ff));
  EXPECT_EQ(status["yt_dlp_name"], "yt-dlp.exe");
  EXPECT_EQ(status["ffmpeg_name"], "ffmpeg.exe");
  EXPECT_NE(fs::path_text(yt).find(":\\"), std::string::npos);  // a Windows path, backslashes

  // A private copy wins over the shipped one; a folder named ffmpeg.exe is no ffmpeg.
  auto priv = test::write_file(t.data_dir() / "bin" / "yt-dlp.exe", "exe");
  test::write_file(t.data_dir() / "bin" / "version.txt", "2025.01.15\r\n");
  EXPECT_EQ(*downloader::resolve_yt_dlp_path(t.app), priv);
  stdfs::remove(ff);
  beside.folder("ffmpeg.exe");
  EXPECT_EQ(downloader::resolve_ffmpeg_path(t.app), std::nullopt);
}

TEST(WindowsTools, VersionComesFromTheToolsStandardOutput) {
  test::TestApp t;
  // A program in a folder with blanks, run as yt-dlp with "--version".
  auto yt = t.dir / "my tools" / "yt-dlp.exe";
  stdfs::create_directories(yt.parent_path());
  stdfs::copy_file(bin_path("kx-test-child.exe"), yt);
  ASSERT_TRUE(config::set_runtime_config(t.app, {fs::path_text(yt), "", false}).ok());
  _putenv_s("KX_TEST_VERSION", " 2023.03.04 ");
  auto v = downloader::yt_dlp_version(t.app);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "2023.03.04");

  // Not a program: the start fails with the system's text.
  auto plain = test::write_file(t.dir / "plain.exe", "data");
  ASSERT_TRUE(config::set_runtime_config(t.app, {fs::path_text(plain), "", false}).ok());
  auto r = downloader::yt_dlp_version(t.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Ошибка запуска yt-dlp: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
}

// Classes keys for the test's file type, URL scheme and folder verbs.
class StandIns : public ::testing::Test {
 protected:
  test::TempDir dir;
  stdfs::path log = dir / "standin.log";

  void SetUp() override {
    _wputenv_s(L"KX_STANDIN_LOG", log.c_str());
    auto standin = L"\"" + bin_path("kx-standin.exe").wstring() + L"\"";
    set(L".kxtest", L"", L"KxTest.File");
    set(L"KxTest.File\\shell\\open\\command", L"", standin + L" open \"%1\"");
    set(L"kxtest", L"URL Protocol", L"");
    set(L"kxtest\\shell\\open\\command", L"", standin + L" url \"%1\"");
    for (auto cls : {L"Folder", L"Directory"}) {
      set(std::wstring(cls) + L"\\shell\\explore\\command", L"", standin + L" explore \"%1\"");
    }
  }
  void TearDown() override {
    for (auto& k : {L".kxtest", L"KxTest.File", L"kxtest"}) remove(k);
    for (auto cls : {L"Folder\\shell\\explore", L"Directory\\shell\\explore"}) remove(cls);
    _wputenv_s(L"KX_STANDIN_LOG", L"");
  }

  // Windows merges the user's HKCU\Software\Classes into the classes root; Wine reads only
  // HKLM's, which under Wine belongs to the test's private prefix.
  static HKEY root() {
    bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  }
  void set(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY k;
    auto full = L"Software\\Classes\\" + key;
    ASSERT_EQ(RegCreateKeyExW(root(), full.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), 0);
    RegSetValueExW(k, name.empty() ? nullptr : name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  void remove(const std::wstring& key) {
    RegDeleteTreeW(root(), (L"Software\\Classes\\" + key).c_str());
  }

  // The program the last recorded start ran ("@path" line of the record).
  std::string program;

  // The stand-in's record of its next start (its arguments as "[arg]" lines), waiting for it.
  std::string next_start() {
    auto end = std::chrono::steady_clock::now() + 120s;  // a bound for a failing run only
    for (;;) {
      auto text = test::read_file(log);
      if (auto done = text.find("--\n"); done != std::string::npos) {
        stdfs::remove(log);
        auto first = text.find('\n');
        program = text.substr(1, first - 1);
        return text.substr(first + 1, done - first - 1);
      }
      if (std::chrono::steady_clock::now() > end) return "(no start) " + text;
      std::this_thread::sleep_for(20ms);
    }
  }
};

std::string windows_folder_program(const char* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  return fs::path_text(stdfs::path(std::wstring(dir, n)) / name);
}

TEST_F(StandIns, FileManagerIsTheSystemsExplorerWithThePathAsItsOneArgument) {
  // Under Wine the stand-in is the system's explorer (make test-windows puts it into the test's
  // private prefix). Another explorer.exe stands beside the test program and in the current
  // folder, where a search for the bare name would find it first.
  ASSERT_TRUE(stdfs::exists(bin_path("explorer.exe")));
  BesideExecutable beside;
  auto planted = stdfs::current_path() / "explorer.exe";
  if (!stdfs::exists(planted)) {
    stdfs::copy_file(bin_path("explorer.exe"), planted);
    beside.made.push_back(planted);
  }
  for (std::string path : {"C:\\some dir\\with blanks", "C:\\trailing\\", "C:\\кавычка \"q\" ё"}) {
    ASSERT_TRUE(platform::start_file_manager(fs::path_from(path)).ok());
    EXPECT_EQ(next_start(), "[" + path + "]\n");
    EXPECT_EQ(program, windows_folder_program("explorer.exe"));
  }
  // The whole command: the logs folder is created and handed to explorer.
  AppHandle::Options o;
  o.local_data_root = dir.path() / "local data";
  auto app = AppHandle::create(std::move(o));
  auto folder = downloader::open_logs_folder(app);
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(*folder, fs::path_text(dir.path() / "local data" / "com.korvex.app" / "logs"));
  EXPECT_TRUE(stdfs::is_directory(fs::path_from(*folder)));
  EXPECT_EQ(next_start(), "[" + *folder + "]\n");
  EXPECT_EQ(program, windows_folder_program("explorer.exe"));
}

TEST_F(StandIns, TaskkillIsTheSystemsEvenWithOneBesideTheProgram) {
  // A taskkill.exe planted beside the program would be found first by a search for the bare name;
  // it records its start and kills nothing.
  BesideExecutable beside;
  beside.made.push_back(bin_path("taskkill.exe"));
  stdfs::copy_file(bin_path("kx-standin.exe"), bin_path("taskkill.exe"));
  platform::Command cmd;
  cmd.program = bin_path("kx-test-child.exe");
  cmd.args = {"sleep", "60000"};
  auto child = platform::Child::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  auto report = platform::kill_tree((*child)->pid());
  EXPECT_TRUE(report.started) << report.start_error;
  EXPECT_EQ(report.exit_code, 0) << report.stderr_text;
  // kill_tree waited for taskkill: had the planted one run, its record would be there now.
  EXPECT_FALSE(stdfs::exists(log)) << test::read_file(log);
  auto ended = (*child)->wait();
  ASSERT_TRUE(ended.ok());
}

TEST_F(StandIns, DefaultAppOpensFilesAndExploresFolders) {
  auto file = test::write_file(dir / "клип ё.kxtest", "x");
  auto opened = platform::open_with_default_app(fs::path_text(file));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(next_start(), "[open]\n[" + fs::path_text(file) + "]\n");

  auto folder = dir / "a folder";
  stdfs::create_directories(folder);
  ASSERT_TRUE(platform::open_with_default_app(fs::path_text(folder)).ok());
  EXPECT_EQ(next_start(), "[explore]\n[" + fs::path_text(folder) + "]\n");

  auto missing = platform::open_with_default_app(fs::path_text(dir / "missing.kxtest"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find(" (os error "), std::string::npos) << missing.error();
}

TEST_F(StandIns, UrlGoesToTheSchemeHandler) {
  ASSERT_TRUE(platform::open_url("kxtest://host/path?q=1&r=2").ok());
  EXPECT_EQ(next_start(), "[url]\n[kxtest://host/path?q=1&r=2]\n");
}

}  // namespace
}  // namespace kx
