// A child process for the process tests that behaves the same on every system. Its arguments are
// steps run in order:
//   out TEXT | err TEXT   write TEXT to standard output / error
//   env NAME              write the variable's value (or "<unset>") and a line feed
//   sleep MS              sleep
//   touch FILE            create FILE
//   wait_file FILE        wait until FILE exists (ten minutes at most)
//   quiet                 let go of the inherited output streams (a detached start's reader waits for them)
//   grandchild            start "sleep 60000" as a child of its own and print its pid
//   bound                 start "sleep 600000" as the application starts its tools (kill on drop)
//   bound_tree FILE DIR   start a bound "kin" tool whose own child sleeps 600000, the tree holding a
//                         lock on FILE (let go here) and the file DIR/f as its private file, and print
//                         the tool's and its child's pids
//   kin                   start "sleep 600000" in its own process group, as yt-dlp starts ffmpeg, and
//                         print its pid (Linux)
//   fds FILE              write the numbers of its open descriptors, one a line, to FILE (Linux)
//   write_handle N        write "leak" to the handle with value N, if it has one (Windows)
//   args ...              print every remaining argument as "[arg]" lines
//   exit N                exit with code N
//   every MS TEXT         write TEXT and a line feed every MS milliseconds, without end
// Standing in for a tool that the application starts with its own arguments, it takes its steps
// from $KX_TEST_STEPS instead, separated by "|", when that is set.
//   --version             write $KX_TEST_VERSION and a line feed (stands in for a tool's version)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/process.h"

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif
#include <algorithm>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// The arguments as UTF-8 (the C runtime on Windows would pass them in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = arguments(argc, argv);
  if (const char* steps = std::getenv("KX_TEST_STEPS"); steps && *steps) {
    args.resize(1);
    std::string all(steps);
    for (std::size_t at = 0;;) {
      auto bar = all.find('|', at);
      args.push_back(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
  }
#ifdef _WIN32
  // Bytes as written, no "\r\n" for "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& step = args[i];
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (step == "out") put(stdout, next());
    else if (step == "err") put(stderr, next());
    else if (step == "env") {
      const char* v = std::getenv(next().c_str());
      put(stdout, std::string(v ? v : "<unset>") + "\n");
    } else if (step == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
    else if (step == "touch") std::ofstream(next()).put('x');
    else if (step == "wait_file") {
      auto file = std::filesystem::path(next());
      for (int i = 0; i < 60000 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    else if (step == "quiet") {
#ifdef _WIN32
      const char* null_device = "NUL";
#else
      const char* null_device = "/dev/null";
#endif
      (void)std::freopen(null_device, "w", stdout);
      (void)std::freopen(null_device, "w", stderr);
    }
    else if (step == "grandchild" || step == "bound") {
      kx::platform::Command cmd;
      cmd.program = *kx::platform::executable_dir() / kx::platform::tool_file_name("kx-test-child");
      // The bound one outlasts every wait on it: only its application's death ends it in time.
      cmd.args = {"sleep", step == "bound" ? "600000" : "60000"};
      cmd.kill_on_drop = step == "bound";
      auto child = kx::platform::Child::spawn(cmd);
      if (!child) return 70;
      put(stdout, std::to_string((*child)->pid()) + "\n");
      (void)child.value().release();  // left running on purpose
    } else if (step == "bound_tree") {
      auto lock = kx::platform::FileLock::try_take(std::filesystem::path(next()));
      if (!lock || !*lock) return 72;
      kx::platform::Command cmd;
      cmd.program = *kx::platform::executable_dir() / kx::platform::tool_file_name("kx-test-child");
#ifdef _WIN32
      cmd.args = {"grandchild", "sleep", "600000"};
#else
      cmd.args = {"kin", "sleep", "600000"};
#endif
      cmd.pipe_stdout = true;
      cmd.held_by_tree = lock->get();
      cmd.private_dir = std::filesystem::path(next());
      cmd.private_files = {"f"};
      auto child = kx::platform::Child::spawn(cmd);
      if (!child) return 70;
      lock->reset();  // from here on only the tree holds it
      std::string first;
      while (first.find('\n') == std::string::npos && !(*child)->output_closed())
        for (auto& c : (*child)->read(std::chrono::milliseconds(1000))) first += c.data;
      put(stdout, std::to_string((*child)->pid()) + "\n" + first);
      (void)child.value().release();  // left running on purpose
    } else if (step == "kin") {
#ifndef _WIN32
      std::string self = (*kx::platform::executable_dir() / "kx-test-child").string();
      pid_t kin = ::fork();
      if (kin == 0) {
        ::execl(self.c_str(), self.c_str(), "sleep", "600000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (kin < 0) return 73;
      put(stdout, std::to_string(kin) + "\n");
#endif
    } else if (step == "fds") {
      auto file = std::filesystem::path(next());
      std::string list;
#ifndef _WIN32
      // The descriptor that reads the folder is open while it is read; it is left out.
      DIR* d = ::opendir("/proc/self/fd");
      if (!d) return 71;
      std::vector<int> fds;
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.push_back(std::atoi(e->d_name));
      ::closedir(d);
      std::sort(fds.begin(), fds.end());
      for (int fd : fds) list += std::to_string(fd) + "\n";
#endif
      // Whole or not at all for a reader that waits for the file.
      auto part = file;
      part += ".part";
      std::ofstream(part) << list;
      std::filesystem::rename(part, file);
    } else if (step == "write_handle") {
      auto value = next();
#ifdef _WIN32
      DWORD wrote = 0;
      WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value))), "leak", 4, &wrote, nullptr);
#endif
    } else if (step == "args") {
      while (i + 1 < args.size()) put(stdout, "[" + args[++i] + "]\n");
    } else if (step == "--version") {
      const char* v = std::getenv("KX_TEST_VERSION");
      put(stdout, std::string(v ? v : "") + "\n");
    } else if (step == "every") {
      auto ms = std::stoi(next());
      auto text = next() + "\n";
      for (;;) {
        put(stdout, text);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    } else if (step == "exit") return std::stoi(next());
    else {
      put(stderr, "unknown step " + step + "\n");
      return 64;
    }
  }
  return 0;
}
