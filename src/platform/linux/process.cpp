#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace kx::platform {

struct Child::Impl {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  bool reaped = false;
  bool kill_on_drop = true;
  ExitStatus status;
};

namespace {

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: ours, with the command's variables set (replacing same-named ones).
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (auto& [k, v] : cmd.env)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') overridden = true;
    if (!overridden) env.emplace_back(kv);
  }
  for (auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnResult {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int error = 0;
};

SpawnResult do_spawn(const Command& cmd, bool own_group) {
  SpawnResult r;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (cmd.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) { r.error = errno; return r; }
  if (cmd.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.error = errno;
    close_fd(out_pipe[0]); close_fd(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (cmd.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    // Its own process group, so the whole tree (yt-dlp and its ffmpeg) can be ended together.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv_s;
  // The child changes folder before it starts the program, so a relative path is made whole here.
  bool relative = cmd.program.is_relative() && !(cmd.search_path && !cmd.program.has_parent_path());
  std::error_code ec;
  argv_s.push_back(cmd.cwd && relative ? std::filesystem::absolute(cmd.program, ec).string() : cmd.program.string());
  for (auto& a : cmd.args) argv_s.push_back(a);
  auto env_s = child_environment(cmd);
  auto argv = c_array(argv_s);
  auto envp = c_array(env_s);
  pid_t pid = -1;
  int rc = cmd.search_path ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
                           : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    r.error = rc;
    return r;
  }
  r.pid = pid;
  r.out_fd = out_pipe[0];
  r.err_fd = err_pipe[0];
  return r;
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Child>> Child::spawn(const Command& cmd) {
  auto r = do_spawn(cmd, true);
  if (r.error) return Err(fs::os_error(r.error));
  auto impl = std::make_unique<Impl>();
  impl->pid = r.pid;
  impl->out_fd = r.out_fd;
  impl->err_fd = r.err_fd;
  impl->kill_on_drop = cmd.kill_on_drop;
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
  if (!impl_) return;
  close_fd(impl_->out_fd);
  close_fd(impl_->err_fd);
  if (!impl_->reaped) {
    if (impl_->kill_on_drop) ::kill(impl_->pid, SIGKILL);
    if (impl_->kill_on_drop) {
      int st;
      while (::waitpid(impl_->pid, &st, 0) < 0 && errno == EINTR) {}
    } else {
      // Not ours to end: reap it in the background so it leaves no zombie.
      pid_t pid = impl_->pid;
      std::thread([pid] { int st; while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
    }
  }
}

uint32_t Child::pid() const { return static_cast<uint32_t>(impl_->pid); }

bool Child::output_closed() const { return impl_->out_fd < 0 && impl_->err_fd < 0; }

std::vector<Chunk> Child::read(std::chrono::milliseconds timeout) {
  std::vector<Chunk> chunks;
  pollfd fds[2];
  int n = 0;
  if (impl_->out_fd >= 0) fds[n++] = {impl_->out_fd, POLLIN, 0};
  if (impl_->err_fd >= 0) fds[n++] = {impl_->err_fd, POLLIN, 0};
  if (n == 0) {
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return chunks;
  }
  int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
  if (rc <= 0) return chunks;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    bool is_out = fds[i].fd == impl_->out_fd;
    ssize_t got;
    do { got = ::read(fds[i].fd, buf, sizeof buf); } while (got < 0 && errno == EINTR);
    if (got > 0) {
      chunks.push_back({is_out ? Stream::Stdout : Stream::Stderr, std::string(buf, static_cast<size_t>(got))});
    } else {
      close_fd(is_out ? impl_->out_fd : impl_->err_fd);
    }
  }
  return chunks;
}

std::optional<ExitStatus> Child::try_wait() {
  if (impl_->reaped) return impl_->status;
  int st;
  pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
  if (r == impl_->pid) {
    impl_->reaped = true;
    impl_->status = decode_status(st);
    return impl_->status;
  }
  return std::nullopt;
}

Result<ExitStatus> Child::wait() {
  if (impl_->reaped) return impl_->status;
  int st;
  pid_t r;
  while ((r = ::waitpid(impl_->pid, &st, 0)) < 0 && errno == EINTR) {}
  if (r < 0) return Err(fs::os_error(errno));
  impl_->reaped = true;
  impl_->status = decode_status(st);
  return impl_->status;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.search_path = program.find('/') == std::string::npos;
  auto r = do_spawn(cmd, false);
  if (r.error) return Err(fs::os_error(r.error));
  // Nobody waits for it; a thread reaps it so it leaves no zombie behind.
  pid_t pid = r.pid;
  std::thread([pid] { int st; while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
  return {};
}

namespace {

// Parent of every live process, from /proc/<pid>/stat.
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    if (rest >> state >> ppid) out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

bool process_alive(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

KillReport kill_tree(uint32_t pid_u) {
  KillReport rep;
  pid_t pid = static_cast<pid_t>(pid_u);
  if (pid <= 0 || !process_alive(pid_u)) {
    rep.exit_code = 128;
    rep.stderr_text = "ERROR: the process \"" + std::to_string(pid_u) + "\" not found.\n";
    return rep;
  }
  // Freeze the tree first so nothing new is started while it is collected, then end it.
  auto tree = children_by_parent();
  std::vector<pid_t> all{pid};
  for (size_t i = 0; i < all.size(); ++i) {
    auto [a, b] = tree.equal_range(all[i]);
    for (auto it = a; it != b; ++it) all.push_back(it->second);
  }
  for (pid_t p : all) ::kill(p, SIGSTOP);
  // Late arrivals: look once more after the tree was stopped.
  tree = children_by_parent();
  for (size_t i = 0; i < all.size(); ++i) {
    auto [a, b] = tree.equal_range(all[i]);
    for (auto it = a; it != b; ++it)
      if (std::find(all.begin(), all.end(), it->second) == all.end()) {
        ::kill(it->second, SIGSTOP);
        all.push_back(it->second);
      }
  }
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  for (pid_t p : all) ::kill(p, SIGKILL);
  return rep;
}

}  // namespace kx::platform
