#pragma once
// How every tool is run: hidden, with UTF-8 Python streams, in a folder of the application's own,
// killed when its handle is dropped; and how a tool is ended together with everything it started.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/app_handle.h"
#include "platform/process.h"

namespace kx::downloader {

// The most a tool's answer (yt-dlp's JSON, its version) may bring on one stream: far above any
// real answer, and a bound on what a broken or hostile tool can make the application hold.
inline constexpr std::size_t kMaxToolAnswer = std::size_t{64} << 20;
inline constexpr const char* kMaxToolAnswerText = "64 МиБ";

// The tools' working folder in the data folder (a run's private files stand in a folder inside it).
inline constexpr std::string_view kToolWorkdir = "tool-workdir";

// A command for the executable: no console window, PYTHONIOENCODING=utf-8 and PYTHONUTF8=1,
// killed on drop. Callers add arguments and pipes.
platform::Command hidden_command(const std::filesystem::path& program);
// The same, started in `tool_workdir`: yt-dlp reads a yt-dlp.conf from its working folder, so it
// must never inherit the folder the application was started from.
platform::Command hidden_command(const AppHandle& app, const std::filesystem::path& program);
// The folder tools start in: "tool-workdir" in the data folder, created on demand; when that
// cannot be had, the program's own folder.
std::filesystem::path tool_workdir(const AppHandle& app, const std::filesystem::path& program);

// Ends the process and all its descendants, waits for that to finish, and logs the outcome.
void kill_process_tree(uint32_t pid);

// Quitting: a running download stops as a pause (its job stays resumable), and every tool the
// application started (downloads and fetches, with their ffmpeg) is ended and waited for, its
// reaper removing the run's private files before it exits.
void end_children_on_quit(const AppHandle& app);

}  // namespace kx::downloader
