#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/bound_children.h"
#include "platform/fs.h"
#include "platform/lock.h"

extern char** environ;

namespace kx::platform {

struct Child::Impl {
  pid_t pid = -1;        // the process waited for: a bound child's watchdog, else the child
  pid_t child_pid = -1;  // the program's own process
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
  pid_t pid = -1;        // the process to wait for: the watchdog of a bound child, else the child
  pid_t child_pid = -1;  // the program's own process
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

// What a starting child tells its parent on the report pipe; each message is written whole.
struct Report {
  enum Kind : int { ChildPid = 1, Errno = 2 } kind;
  int value;
};

void send_report(int fd, Report::Kind kind, int value) {
  Report r{kind, value};
  (void)!::write(fd, &r, sizeof r);
}

[[noreturn]] void fail_start(int report_fd, int e) {
  send_report(report_fd, Report::Errno, e);
  ::_exit(127);
}

// What the forked child needs to become the program, prepared before the fork.
struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: ours
  int out_w = -1, err_w = -1, report_w = -1;
};

// Closes every descriptor but those in `keep` (async-signal-safe).
void close_all_but(int* keep, int n) {
  std::sort(keep, keep + n);
  unsigned from = 0;
  auto close_range_of = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0u) == 0) return;
    long limit = ::sysconf(_SC_OPEN_MAX);
    unsigned top = std::min<unsigned long>(hi, limit > 0 ? static_cast<unsigned long>(limit) : 65536ul);
    for (unsigned fd = lo; fd <= top && fd >= lo; ++fd) ::close(static_cast<int>(fd));
  };
  for (int i = 0; i < n; ++i) {
    if (keep[i] < 0) continue;
    auto k = static_cast<unsigned>(keep[i]);
    if (k > from) close_range_of(from, k - 1);
    from = k + 1;
  }
  close_range_of(from, ~0u);
}

// The forked child: from here to exec only async-signal-safe calls; a failure goes to the report
// pipe as its errno. `parent`: the process that must still be there (bound children die with it).
[[noreturn]] void exec_child(const ExecPlan& p, bool own_group, pid_t parent, bool bound) {
  if (own_group && ::setpgid(0, 0) != 0) fail_start(p.report_w, errno);
  if (bound) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_start(p.report_w, errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) fail_start(p.report_w, errno);
  if (::dup2(in, 0) < 0) fail_start(p.report_w, errno);
  if (p.out_w >= 0 && ::dup2(p.out_w, 1) < 0) fail_start(p.report_w, errno);
  if (p.err_w >= 0 && ::dup2(p.err_w, 2) < 0) fail_start(p.report_w, errno);
  if (p.cwd && ::chdir(p.cwd) != 0) fail_start(p.report_w, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // Everything but the standard streams and the report pipe goes; the report pipe closes itself
  // on exec.
  int keep = p.report_w;
  if (keep != 3) {
    if (::dup3(keep, 3, O_CLOEXEC) < 0) fail_start(keep, errno);
    keep = 3;
  }
  int kept[] = {0, 1, 2, 3};
  close_all_but(kept, 4);
  ::execve(p.program, p.argv, p.envp);
  fail_start(keep, errno);
}

// The application's end as a descriptor: the write end stays open in the application alone, so a
// watchdog's read end reports end of file once the application is gone, however it went.
int death_pipe_read_end() {
  static int fds[2] = {-1, -1};
  static std::once_flag made;
  std::call_once(made, [] {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  });
  return fds[0];
}

// Writes the decimal digits of `n` into `out` (async-signal-safe); the length.
int decimal(char* out, long n) {
  char digits[24];
  int len = 0;
  do { digits[len++] = static_cast<char>('0' + n % 10); n /= 10; } while (n > 0);
  for (int i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
  return len;
}

// Kills every process whose parent is `self`, found in /proc with raw system calls (the watchdog
// may not allocate). The watchdog is a subreaper, so what its child started ends up here.
void kill_children_of(pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      long pid = 0;
      const char* c = e->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c || pid <= 0) continue;
      char path[48] = "/proc/";
      int len = 6 + decimal(path + 6, pid);
      const char tail[] = "/stat";
      for (int i = 0; i < 6; ++i) path[len + i] = tail[i];
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      ssize_t n = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (n <= 0) continue;
      // "pid (comm) state ppid ...": the parent stands after the last ')'.
      ssize_t close = n - 1;
      while (close >= 0 && stat[close] != ')') --close;
      if (close < 0 || close + 4 >= n) continue;
      long ppid = 0;
      ssize_t i = close + 4;
      for (; i < n && stat[i] >= '0' && stat[i] <= '9'; ++i) ppid = ppid * 10 + (stat[i] - '0');
      if (ppid == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

// The watchdog of a bound child: a forked copy of the application that starts the program, stays
// its parent and the reaper of everything it starts, and ends the whole tree once the program
// ended, the application is gone (even by SIGKILL) or the application asks it with SIGTERM. It
// lets go of the tree's lock and exits, the way the program exited, only when none of the tree is
// left. Async-signal-safe calls only.
[[noreturn]] void run_watchdog(const ExecPlan& p, int death_fd, int lock_fd) {
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &act, nullptr);
  act.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &act, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  ::pthread_sigmask(SIG_SETMASK, &watched, nullptr);
  // Its own group, out of reach of the terminal's signals, which it could not survive to clean up.
  if (::setpgid(0, 0) != 0) fail_start(p.report_w, errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_start(p.report_w, errno);
  ::prctl(PR_SET_NAME, "kx-watchdog");
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) fail_start(p.report_w, errno);
  const pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child < 0) fail_start(p.report_w, errno);
  if (child == 0) exec_child(p, true, self, true);
  send_report(p.report_w, Report::ChildPid, child);
  int keep[] = {death_fd, signals, lock_fd};
  close_all_but(keep, 3);

  int status = 0;
  bool child_done = false, ending = false;
  for (;;) {
    for (;;) {
      int st;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == child) {
          status = st;
          child_done = ending = true;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) {
        if (!child_done) ::_exit(127);
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        // Ended by a signal: the watchdog ends by the same one, without a core file.
        int sig = WTERMSIG(status);
        struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        act.sa_handler = SIG_DFL;
        ::sigaction(sig, &act, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(self, sig);
        ::_exit(128 + sig);
      }
      break;
    }
    if (ending) {
      ::kill(-child, SIGKILL);
      if (!child_done) ::kill(child, SIGKILL);
      kill_children_of(self);
    }
    pollfd fds[2] = {{death_fd, POLLIN, 0}, {signals, POLLIN, 0}};
    // While ending, look again now and then: an orphan whose parent was not ours reaches us
    // without a signal.
    int rc = ::poll(fds, 2, ending ? 20 : -1);
    if (rc < 0) continue;
    if (fds[0].revents) {
      ending = true;
      ::close(death_fd);
      death_fd = -1;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
        ending = true;
    }
  }
}

// The child gets only its standard streams: every other descriptor is closed before exec.
// `own_group`: its own process group, so the whole tree (yt-dlp and its ffmpeg) can be ended
// together. `bound`: started through a watchdog (run_watchdog) that ends the tree with the
// application; `lock_fd` is then held by the tree too.
SpawnResult do_spawn(const Command& cmd, bool own_group, bool bound, int lock_fd) {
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
  int death_fd = bound ? death_pipe_read_end() : -1;
  if (bound && death_fd < 0) { r.error = EMFILE; return r; }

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
  ExecPlan plan{program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                out_pipe[1], err_pipe[1], report[1]};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = errno;
    close_all();
    return r;
  }
  if (pid == 0) {
    if (bound) run_watchdog(plan, death_fd, lock_fd);
    exec_child(plan, own_group, parent, false);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);
  // Until end of file: the watchdog's word on the child, then the child's exec closes the pipe.
  int start_errno = 0;
  pid_t child_pid = bound ? -1 : pid;
  for (;;) {
    Report msg{};
    ssize_t got;
    do { got = ::read(report[0], &msg, sizeof msg); } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof msg)) break;
    if (msg.kind == Report::ChildPid) child_pid = msg.value;
    else if (!start_errno) start_errno = msg.value ? msg.value : ECHILD;
  }
  close_fd(report[0]);
  if (start_errno || child_pid <= 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    r.error = start_errno ? start_errno : ECHILD;
    return r;
  }
  r.pid = pid;
  r.child_pid = child_pid;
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
  int lock_fd = cmd.kill_on_drop && cmd.held_by_tree ? cmd.held_by_tree->descriptor() : -1;
  auto r = do_spawn(cmd, true, cmd.kill_on_drop, lock_fd);
  if (r.error) return Err(fs::os_error(r.error));
  // A bound child is known by its watchdog, which stays ours until reaped.
  if (cmd.kill_on_drop) reg.live.insert(static_cast<std::uint32_t>(r.pid));
  auto impl = std::make_unique<Impl>();
  impl->pid = r.pid;
  impl->child_pid = r.child_pid;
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
      // The watchdog ends the program with everything it started, then exits.
      ::kill(impl_->pid, SIGTERM);
      reap(*impl_, true);
    } else {
      // Not ours to end: reap it in the background so it leaves no zombie.
      pid_t pid = impl_->pid;
      std::thread([pid] { int st; while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
    }
  }
}

uint32_t Child::pid() const { return static_cast<uint32_t>(impl_->child_pid); }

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
  auto r = do_spawn(cmd, false, false, -1);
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
