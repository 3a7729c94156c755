#include "downloader/process_helpers.h"

#include "app/logger.h"
#include "app/managed_states.h"
#include "common/text.h"
#include "platform/fs.h"

namespace kx::downloader {

platform::Command hidden_command(const std::filesystem::path& program) {
  platform::Command cmd;
  cmd.program = program;
  cmd.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  cmd.hidden = true;
  cmd.kill_on_drop = true;
  return cmd;
}

std::filesystem::path tool_workdir(const AppHandle& app, const std::filesystem::path& program) {
  if (auto dir = app.own_data_dir(kToolWorkdir)) return *dir;
  std::error_code ec;
  auto own = std::filesystem::absolute(program, ec).parent_path();
  return own.empty() ? program.root_path() : own;
}

platform::Command hidden_command(const AppHandle& app, const std::filesystem::path& program) {
  auto cmd = hidden_command(program);
  cmd.cwd = tool_workdir(app, program);
  return cmd;
}

void kill_process_tree(uint32_t pid) {
  // The log names what ended the tree on this system ("taskkill /T" on Windows).
  auto rep = platform::kill_tree(pid);
  if (!rep.started) {
    log::warn(log::kDownloader, "Не удалось запустить taskkill: {}", rep.start_error);
  } else if (rep.exit_code == 0) {
    log::info(log::kDownloader, "{} pid={} OK", rep.method, pid);
  } else {
    log::warn(log::kDownloader, "{} pid={} failed: {}", rep.method, pid, text::utf8_lossy(rep.stderr_text));
  }
}

void end_children_on_quit(const AppHandle& app) {
  constexpr std::chrono::milliseconds kBound{5000};
  // A running download ends as a pause, so that its job stays resumable for the next start.
  app.download_state().pause_flag->store(true);
  if (platform::end_all_children(kBound)) log::info(log::kDownloader, "Выход: дочерние процессы завершены");
  else log::warn(log::kDownloader, "Выход: не все дочерние процессы завершились за {} мс", kBound.count());
}

}  // namespace kx::downloader
