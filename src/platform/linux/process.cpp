#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/bound_children.h"
#include "platform/fs.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/reaper_protocol.h"
#include "platform/lock.h"
#include "platform/paths.h"

extern char** environ;

namespace kx::platform {

struct Child::Impl {
  pid_t pid = -1;        // the process waited for: a bound child's reaper, else the child
  pid_t child_pid = -1;  // the program's own process; a bound one's process group too
  int out_fd = -1;
  int err_fd = -1;
  int reaper = -1;  // a bound child: the socket to its reaper
  bool reaped = false;
  bool kill_on_drop = true;
  bool group_killed = false;  // the reaper died before its tree: the group was killed from here
  std::optional<std::filesystem::path> private_dir;
  std::vector<std::string> private_files;
  ExitStatus status;
};

namespace {

namespace rp = reaper;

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

// The program's path for exec: as given, or found on PATH for a bare name.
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

// A copy of a descriptor at 10 or above (closed on exec), so that placing a child's descriptors 0
// to 4 never overwrites one that is still to be placed.
class HighFd {
 public:
  explicit HighFd(int from) : fd_(from < 0 ? -1 : ::fcntl(from, F_DUPFD_CLOEXEC, 10)), failed_(from >= 0 && fd_ < 0) {}
  ~HighFd() { close_fd(fd_); }
  HighFd(const HighFd&) = delete;
  HighFd& operator=(const HighFd&) = delete;
  int fd() const { return fd_; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_;
};

// What a child gets from posix_spawn: standard input from /dev/null, the descriptors placed (source,
// target), nothing else from `close_from` on, default signal handling and an empty signal mask.
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  bool own_group = false;
  std::vector<std::pair<int, int>> place;
  int close_from = 3;
};

// The pid, or the errno of a start that failed (exec included).
int spawn_with(const SpawnPlan& p, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&fa)) return e;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  int e = ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (auto [from, to] : p.place)
    if (!e) e = ::posix_spawn_file_actions_adddup2(&fa, from, to);
  if (!e && p.cwd) e = ::posix_spawn_file_actions_addchdir_np(&fa, p.cwd);
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&fa, p.close_from);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (p.own_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (!e) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (!e && p.own_group) e = ::posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = ::posix_spawnattr_setflags(&attr, flags);
  if (!e) e = ::posix_spawn(&pid, p.program, &fa, &attr, p.argv, p.envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return e;
}

bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::optional<rp::Report> receive_report(int fd, bool wait) {
  rp::Report r{};
  auto* p = reinterpret_cast<char*>(&r);
  std::size_t have = 0;
  while (have < sizeof r) {
    ssize_t got = ::recv(fd, p + have, sizeof r - have, wait || have > 0 ? 0 : MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return r;
}

// Asks the reaper to end its tree; a reaper that is gone or already asked needs nothing more.
void ask_to_end(int socket) {
  char end = 'E';
  (void)::send(socket, &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The plan the reaper reads first (reaper_protocol.h).
std::string reaper_plan(const Command& cmd, const std::string& program, const std::vector<std::string>& argv,
                        const std::string& cwd, bool lock) {
  std::string body;
  auto field = [&](std::string_view f) {
    body.append(f);
    body.push_back('\0');
  };
  field(rp::kVersion);
  field(program);
  field(cwd);
  field(lock ? "1" : "0");
  field(cmd.private_dir ? cmd.private_dir->string() : std::string());
  field(std::to_string(cmd.private_dir ? cmd.private_files.size() : 0));
  if (cmd.private_dir)
    for (const auto& name : cmd.private_files) field(name);
  field(std::to_string(argv.size()));
  for (const auto& a : argv) field(a);
  auto size = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&size), sizeof size) + body;
}

// The reapers of the bound children by the reaper's pid: the socket that asks for the end and the
// tool's pid. Guarded by the registry's mutex; never destroyed.
struct Reaper {
  pid_t tool;
  int socket;
};
std::map<pid_t, Reaper>& reapers() {
  static auto* m = new std::map<pid_t, Reaper>;
  return *m;
}

struct Started {
  pid_t pid = -1;        // the process to wait for: the reaper of a bound child, else the child
  pid_t child_pid = -1;  // the program's own process
  int out_fd = -1;
  int err_fd = -1;
  int reaper = -1;
};

// Starts the command: directly, or for a bound child through a reaper of its own that starts the
// program (in its own process group) and holds `lock_fd` with the tree. `own_group`: the child's own
// process group, so that the whole tree can be ended together.
Result<Started> start(const Command& cmd, bool own_group, bool bound, int lock_fd) {
  std::vector<std::string> argv_s;
  // The child changes folder before it starts the program, so a relative path is made whole here.
  bool relative = cmd.program.is_relative() && !(cmd.search_path && !cmd.program.has_parent_path());
  std::error_code ec;
  argv_s.push_back(cmd.cwd && relative ? std::filesystem::absolute(cmd.program, ec).string() : cmd.program.string());
  for (auto& a : cmd.args) argv_s.push_back(a);
  std::string program = resolve_program(cmd, argv_s[0]);
  if (program.empty()) return Err(fs::os_error(ENOENT));
  auto env_s = child_environment(cmd);
  auto envp = c_array(env_s);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, sock[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &sock[0], &sock[1]}) close_fd(*fd);
  };
  if ((cmd.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) || (cmd.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (bound && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0)) {
    int e = errno;
    close_all();
    return Err(fs::os_error(e));
  }
  HighFd out_w(out_pipe[1]), err_w(err_pipe[1]), reaper_end(sock[1]), lock(bound ? lock_fd : -1);
  if (out_w.failed() || err_w.failed() || reaper_end.failed() || lock.failed()) {
    int e = errno;
    close_all();
    return Err(fs::os_error(e));
  }
  SpawnPlan plan;
  if (out_w.fd() >= 0) plan.place.emplace_back(out_w.fd(), 1);
  if (err_w.fd() >= 0) plan.place.emplace_back(err_w.fd(), 2);
  plan.envp = envp.data();
  std::string reaper_path;
  std::vector<std::string> reaper_argv;
  std::vector<char*> argv;
  if (bound) {
    auto dir = executable_dir();
    reaper_path = ((dir ? *dir : std::filesystem::path("/nonexistent")) / rp::kProgram).string();
    reaper_argv = {reaper_path};
    argv = c_array(reaper_argv);
    plan.program = reaper_path.c_str();
    plan.own_group = true;  // out of reach of the terminal's signals, which it could not survive to clean up
    plan.place.emplace_back(reaper_end.fd(), rp::kSocket);
    if (lock.fd() >= 0) plan.place.emplace_back(lock.fd(), rp::kLock);
    plan.close_from = rp::kLock + 1;
  } else {
    argv = c_array(argv_s);
    plan.program = program.c_str();
    plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
    plan.own_group = own_group;
  }
  plan.argv = argv.data();
  pid_t pid = -1;
  int e = spawn_with(plan, pid);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(sock[1]);
  if (e) {
    close_all();
    if (bound) return Err("cannot start " + reaper_path + ": " + fs::os_error(e));
    return Err(fs::os_error(e));
  }
  Started r;
  r.pid = pid;
  r.child_pid = pid;
  r.out_fd = out_pipe[0];
  r.err_fd = err_pipe[0];
  if (bound) {
    // The reaper answers once it started the program, or could not.
    auto message = reaper_plan(cmd, program, argv_s, cwd, lock.fd() >= 0);
    std::optional<rp::Report> answer;
    if (send_all(sock[0], message.data(), message.size())) answer = receive_report(sock[0], true);
    if (!answer || answer->kind != rp::Report::Started || answer->value <= 0) {
      close_all();
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
      int why = answer && answer->kind == rp::Report::StartFailed && answer->value > 0 ? answer->value : ECHILD;
      return Err(fs::os_error(why));
    }
    r.child_pid = answer->value;
    r.reaper = sock[0];
  }
  return r;
}

// The live members of a process group (a zombie waiting for its reaper writes nothing more).
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : proc::all_stats())
    if (p.pgrp == pgid && p.state != 'Z') out.push_back(p.pid);
  return out;
}

// What is left of a tree whose reaper died: its process group is killed until none of it lives.
void end_group(pid_t pgid) {
  for (;;) {
    ::kill(-pgid, SIGKILL);
    if (group_members(pgid).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void remove_private_files(const Child::Impl& c) {
  if (!c.private_dir) return;
  std::error_code ec;
  for (const auto& name : c.private_files) std::filesystem::remove(*c.private_dir / name, ec);
  std::filesystem::remove(*c.private_dir, ec);  // only when empty
}

// The last word of a reaper that has ended: the tool's status, or none when it died first.
std::optional<ExitStatus> last_word(int socket) {
  std::optional<ExitStatus> out;
  while (auto r = receive_report(socket, false)) {
    if (r->kind == rp::Report::Exited) out = ExitStatus{r->value, 0};
    else if (r->kind == rp::Report::Signaled) out = ExitStatus{std::nullopt, r->value};
  }
  return out;
}

// A reaper that died before its tree (killed by a signal): the tree's process group is killed from
// here at once, so that its output ends and no tool runs on. reap() waits for the group's end.
void notice_lost_reaper(Child::Impl& c) {
  if (c.reaper < 0 || c.reaped || c.group_killed) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != c.pid) return;
  rp::Report r;
  if (::recv(c.reaper, &r, sizeof r, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r)) return;  // ended in order
  c.group_killed = true;
  ::kill(-c.child_pid, SIGKILL);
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
  auto r = start(cmd, true, cmd.kill_on_drop, lock_fd);
  if (!r) return Err(r.error());
  // A bound child is known by its reaper, which stays ours until reaped.
  if (cmd.kill_on_drop) {
    reg.live.insert(static_cast<std::uint32_t>(r->pid));
    reapers()[r->pid] = Reaper{r->child_pid, r->reaper};
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = r->pid;
  impl->child_pid = r->child_pid;
  impl->out_fd = r->out_fd;
  impl->err_fd = r->err_fd;
  impl->reaper = r->reaper;
  impl->kill_on_drop = cmd.kill_on_drop;
  if (cmd.kill_on_drop) {
    impl->private_dir = cmd.private_dir;
    impl->private_files = cmd.private_files;
  }
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

namespace {

// Reaps the child once it has ended, and drops it from the registry in the same step, so that a
// pid the system hands out again is never taken for it. A bound child's status is its reaper's last
// word; a reaper without one died first, and its tree's group is ended here before the call returns,
// so that whoever holds the run's lock keeps it until none of the tree is left.
bool reap(Child::Impl& c, bool block) {
  if (c.reaped) return true;
  if (block) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  }
  bool lost = false;
  {
    auto& reg = bound::registry();
    std::lock_guard lock(reg.mutex);
    int st;
    pid_t r;
    while ((r = ::waitpid(c.pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
    if (r != c.pid) return false;
    c.reaped = true;
    if (c.reaper >= 0) {
      auto word = last_word(c.reaper);
      lost = !word;
      c.status = word ? *word : ExitStatus{std::nullopt, WIFSIGNALED(st) ? WTERMSIG(st) : SIGKILL};
      reapers().erase(c.pid);
    } else {
      c.status = decode_status(st);
    }
    reg.live.erase(static_cast<std::uint32_t>(c.pid));
  }
  if (lost) {
    end_group(c.child_pid);
    remove_private_files(c);
  }
  return true;
}

}  // namespace

Child::~Child() {
  if (!impl_) return;
  close_fd(impl_->out_fd);
  close_fd(impl_->err_fd);
  if (!impl_->reaped) {
    if (impl_->kill_on_drop) {
      // The reaper ends the program with everything it started, then exits.
      ask_to_end(impl_->reaper);
      reap(*impl_, true);
    } else {
      // Not ours to end: reap it in the background so it leaves no zombie.
      pid_t pid = impl_->pid;
      std::thread([pid] { int st; while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
    }
  }
  close_fd(impl_->reaper);
}

uint32_t Child::pid() const { return static_cast<uint32_t>(impl_->child_pid); }

bool Child::output_closed() const { return impl_->out_fd < 0 && impl_->err_fd < 0; }

std::vector<Chunk> Child::read(std::chrono::milliseconds timeout) {
  notice_lost_reaper(*impl_);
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
  auto r = start(cmd, false, false, -1);
  if (!r) return Err(r.error());
  // Nobody waits for it; a thread reaps it so it leaves no zombie behind.
  pid_t pid = r->pid;
  std::thread([pid] { int st; while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {} }).detach();
  return {};
}

bool process_alive(uint32_t pid) {
  auto stat = proc::read_stat(static_cast<pid_t>(pid));
  return stat && stat->state != 'Z';
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

namespace {

// Stops the process and every descendant (so nothing new starts while they are collected), then
// kills them all, and returns the pids it ended.
std::vector<pid_t> end_tree(pid_t pid) {
  auto children_by_parent = [] {
    std::multimap<pid_t, pid_t> out;
    for (const auto& p : proc::all_stats()) out.emplace(p.ppid, p.pid);
    return out;
  };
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
  const auto pid = static_cast<pid_t>(pid_u);
  {
    // A bound child's reaper ends its tree: the tool's group and every process the reaper inherited.
    auto& reg = bound::registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [reaper, r] : reapers())
      if (r.tool == pid) {
        rep.method = "kx-reaper kill tree";
        ask_to_end(r.socket);
        return rep;
      }
  }
  rep.method = "SIGKILL tree";
  if (pid <= 0 || !process_alive(pid_u)) {
    rep.exit_code = 1;
    rep.stderr_text = "no such process\n";
    return rep;
  }
  end_tree(pid);
  return rep;
}

std::vector<std::uint32_t> bound::end_tree_for_quit(std::uint32_t root) {
  auto& reg = bound::registry();
  std::lock_guard lock(reg.mutex);
  auto it = reapers().find(static_cast<pid_t>(root));
  if (it == reapers().end()) return {};
  // The reaper ends the tree and removes the run's private files before it exits.
  ask_to_end(it->second.socket);
  return {root};
}

}  // namespace kx::platform
