#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/bound_children.h"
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

// The program's path for exec: as given, or found on PATH for a bare name (looked up before the
// fork, where memory may still be allocated).
std::string resolve_program(const Command& cmd, const std::string& given) {
  if (!cmd.search_path || given.find('/') != std::string::npos) return given;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    auto colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + given;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// The child gets only its standard streams: every other descriptor is closed before exec.
// `own_group`: its own process group, so the whole tree (yt-dlp and its ffmpeg) can be ended
// together. `bound`: ended when the application dies (with the thread that started it, at the
// latest with the whole process).
SpawnResult do_spawn(const Command& cmd, bool own_group, bool bound) {
  SpawnResult r;
  std::vector<std::string> argv_s;
  // The child changes folder before it starts the program, so a relative path is made whole here.
  bool relative = cmd.program.is_relative() && !(cmd.search_path && !cmd.program.has_parent_path());
  std::error_code ec;
  argv_s.push_back(cmd.cwd && relative ? std::filesystem::absolute(cmd.program, ec).string() : cmd.program.string());
  for (auto& a : cmd.args) argv_s.push_back(a);
  std::string program = resolve_program(cmd, argv_s[0]);
  if (program.empty()) { r.error = ENOENT; return r; }
  auto env_s = child_environment(cmd);
  auto argv = c_array(argv_s);
  auto envp = c_array(env_s);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report[0], &report[1]}) close_fd(*fd);
  };
  if ((cmd.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) || (cmd.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    r.error = errno;
    close_all();
    return r;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = errno;
    close_all();
    return r;
  }
  if (pid == 0) {
    // The child: from here to exec only async-signal-safe calls. A failure is written to `report`
    // as its errno.
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (own_group && ::setpgid(0, 0) != 0) fail(errno);
    if (bound) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the application is already gone
    }
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(errno);
    if (::dup2(in, 0) < 0) fail(errno);
    if (cmd.pipe_stdout && ::dup2(out_pipe[1], 1) < 0) fail(errno);
    if (cmd.pipe_stderr && ::dup2(err_pipe[1], 2) < 0) fail(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Everything but the standard streams and the report pipe goes; the report pipe closes itself
    // on exec.
    int keep = report[1];
    if (keep != 3) {
      if (::dup3(keep, 3, O_CLOEXEC) < 0) fail(errno);
      keep = 3;
    }
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
      long limit = ::sysconf(_SC_OPEN_MAX);
      for (long fd = 4; fd < (limit > 0 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t got;
  do { got = ::read(report[0], &child_errno, sizeof child_errno); } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    r.error = child_errno ? child_errno : ECHILD;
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
  auto& reg = bound::registry();
  std::unique_lock lock(reg.mutex, std::defer_lock);
  if (cmd.kill_on_drop) {
    // Held across the start, so that end_all_children never misses a child being started.
    lock.lock();
    if (reg.closing) return Err(std::string("the application is closing"));
  }
  auto r = do_spawn(cmd, true, cmd.kill_on_drop);
  if (r.error) return Err(fs::os_error(r.error));
  if (cmd.kill_on_drop) reg.live.insert(static_cast<std::uint32_t>(r.pid));
  auto impl = std::make_unique<Impl>();
  impl->pid = r.pid;
  impl->out_fd = r.out_fd;
  impl->err_fd = r.err_fd;
  impl->kill_on_drop = cmd.kill_on_drop;
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

namespace {

// Reaps the child once it has ended, and drops it from the registry in the same step, so that a
// pid the system hands out again is never taken for it.
bool reap(Child::Impl& c, bool block) {
  if (c.reaped) return true;
  if (block) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  }
  auto& reg = bound::registry();
  std::lock_guard lock(reg.mutex);
  int st;
  pid_t r;
  while ((r = ::waitpid(c.pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
  if (r != c.pid) return false;
  c.reaped = true;
  c.status = decode_status(st);
  reg.live.erase(static_cast<std::uint32_t>(c.pid));
  return true;
}

}  // namespace

Child::~Child() {
  if (!impl_) return;
  close_fd(impl_->out_fd);
  close_fd(impl_->err_fd);
  if (!impl_->reaped) {
    if (impl_->kill_on_drop) {
      ::kill(impl_->pid, SIGKILL);
      reap(*impl_, true);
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
  if (reap(*impl_, false)) return impl_->status;
  return std::nullopt;
}

Result<ExitStatus> Child::wait() {
  if (!reap(*impl_, true)) return Err(fs::os_error(ECHILD));
  return impl_->status;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.search_path = program.find('/') == std::string::npos;
  auto r = do_spawn(cmd, false, false);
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

namespace {

// Stops the process and every descendant (so nothing new starts while they are collected), then
// kills them all, and returns the pids it ended.
std::vector<pid_t> end_tree(pid_t pid) {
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
  return all;
}

}  // namespace

KillReport kill_tree(uint32_t pid_u) {
  KillReport rep;
  pid_t pid = static_cast<pid_t>(pid_u);
  if (pid <= 0 || !process_alive(pid_u)) {
    rep.exit_code = 128;
    rep.stderr_text = "ERROR: the process \"" + std::to_string(pid_u) + "\" not found.\n";
    return rep;
  }
  end_tree(pid);
  return rep;
}

std::vector<std::uint32_t> bound::end_tree_for_quit(std::uint32_t root) {
  std::vector<std::uint32_t> out;
  for (pid_t p : end_tree(static_cast<pid_t>(root))) out.push_back(static_cast<std::uint32_t>(p));
  return out;
}

}  // namespace kx::platform
