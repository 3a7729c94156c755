// kx-reaper: runs one tool for the application and answers for everything the tool starts (yt-dlp
// and its ffmpeg). It becomes the subreaper of the tree, starts the tool in a process group of its
// own, and ends the whole tree when the tool ends, when the application asks, when the application is
// gone (even by SIGKILL: its end of the socket closes) or when the reaper itself is told to end.
// The run's lock and private files are let go only once nothing of the tree is left.
// The protocol: platform/linux/reaper_protocol.h. Kept small: no iostreams, one thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/proc_stat.h"
#include "platform/linux/reaper_protocol.h"

namespace {

using kx::platform::reaper::Report;
namespace proto = kx::platform::reaper;

struct Plan {
  std::string program;
  std::string cwd;
  bool lock = false;
  std::string private_dir;
  std::vector<std::string> private_names;
  std::vector<std::string> args;
};

bool read_all(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void send_report(Report::Kind kind, int value) {
  Report r{kind, value};
  // The application may be gone: no SIGPIPE, and nothing to do about a failure.
  (void)::send(proto::kSocket, &r, sizeof r, MSG_NOSIGNAL);
}

std::optional<Plan> read_plan() {
  std::uint32_t size = 0;
  if (!read_all(proto::kSocket, &size, sizeof size) || size > proto::kMaxPlan) return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(proto::kSocket, body.data(), size)) return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < body.size();) {
    auto end = body.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    fields.emplace_back(body, at, end - at);
    at = end + 1;
  }
  std::size_t i = 0;
  auto next = [&]() -> std::optional<std::string> {
    if (i >= fields.size()) return std::nullopt;
    return fields[i++];
  };
  auto count = [&]() -> std::optional<std::size_t> {
    auto f = next();
    if (!f || f->empty() || f->size() > 9 || f->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::strtoul(f->c_str(), nullptr, 10));
  };
  Plan plan;
  auto version = next();
  if (!version || *version != proto::kVersion) return std::nullopt;
  auto program = next(), cwd = next(), lock = next(), dir = next();
  if (!program || !cwd || !lock || !dir) return std::nullopt;
  plan.program = *program;
  plan.cwd = *cwd;
  plan.lock = *lock == "1";
  plan.private_dir = *dir;
  auto names = count();
  if (!names) return std::nullopt;
  for (std::size_t k = 0; k < *names; ++k) {
    auto name = next();
    // A bare name inside the private folder, nothing else.
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
      return std::nullopt;
    plan.private_names.push_back(*name);
  }
  auto args = count();
  if (!args || *args == 0 || i + *args != fields.size()) return std::nullopt;
  plan.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end());
  if (plan.program.empty()) return std::nullopt;
  return plan;
}

// The run's own files, then their folder; anything else found there is not ours to remove, and the
// folder then stays.
void remove_private_files(const Plan& plan) {
  if (plan.private_dir.empty()) return;
  for (const auto& name : plan.private_names) ::unlink((plan.private_dir + "/" + name).c_str());
  ::rmdir(plan.private_dir.c_str());
}

// The tool, in a process group of its own, dying with the reaper. Only async-signal-safe calls after
// the fork; an exec that fails writes its errno to `report` (closed on exec).
[[noreturn]] void become_tool(const Plan& plan, char* const* argv, pid_t reaper, int report) {
  auto fail = [&](int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != reaper) ::_exit(127);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(plan.program.c_str(), argv);
  fail(errno);
  ::_exit(127);
}

// Every process below the reaper, found in /proc (a subreaper's orphans included).
std::vector<pid_t> descendants(pid_t self) {
  const auto all = kx::platform::proc::all_stats();
  std::vector<pid_t> found{self};
  for (std::size_t k = 0; k < found.size(); ++k)
    for (const auto& p : all)
      if (p.ppid == found[k]) found.push_back(p.pid);
  found.erase(found.begin());
  return found;
}

// Kills the tool's group while the tool is not yet reaped (its pid names the group only then), and
// every process below the reaper.
void end_tree(pid_t tool, bool tool_reaped, pid_t self) {
  if (!tool_reaped) ::kill(-tool, SIGKILL);
  for (pid_t p : descendants(self)) ::kill(p, SIGKILL);
}

}  // namespace

int main() {
  // Nothing the application may have leaked stays open here.
  if (::syscall(SYS_close_range, proto::kLock + 1, ~0u, 0u) != 0) {
    for (int fd = proto::kLock + 1; fd < 1024; ++fd) ::close(fd);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, sig);
  ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  auto plan = read_plan();
  if (!plan) {
    send_report(Report::StartFailed, EINVAL);
    return 2;
  }
  if (!plan->lock) ::close(proto::kLock);
  // Neither the socket nor the lock reaches the tool.
  ::fcntl(proto::kSocket, F_SETFD, FD_CLOEXEC);
  if (plan->lock) ::fcntl(proto::kLock, F_SETFD, FD_CLOEXEC);
  int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    int e = errno;
    remove_private_files(*plan);
    send_report(Report::StartFailed, e);
    return 2;
  }

  std::vector<char*> argv;
  for (auto& a : plan->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    int e = errno;
    remove_private_files(*plan);
    send_report(Report::StartFailed, e);
    return 2;
  }
  const pid_t self = ::getpid();
  const pid_t tool = ::fork();
  if (tool == 0) become_tool(*plan, argv.data(), self, exec_report[1]);
  ::close(exec_report[1]);
  int start_errno = tool < 0 ? errno : 0;
  if (tool > 0) {
    ::setpgid(tool, tool);  // also here, so that the group exists before anything is asked of it
    int e = 0;
    if (read_all(exec_report[0], &e, sizeof e)) start_errno = e ? e : ECHILD;
  }
  ::close(exec_report[0]);
  if (start_errno) {
    if (tool > 0)
      while (::waitpid(tool, nullptr, 0) < 0 && errno == EINTR) {}
    remove_private_files(*plan);
    send_report(Report::StartFailed, start_errno);
    return 2;
  }
  send_report(Report::Started, tool);
  // The tool's output reaches its end with the tree, not with the reaper.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }

  std::optional<int> tool_status;
  bool ending = false;
  int socket = proto::kSocket;
  for (;;) {
    for (;;) {
      int st;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == tool) {
          tool_status = st;
          ending = true;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    // Nothing of the tree is left once the tool is reaped and no child remains.
    if (tool_status && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
    if (ending) end_tree(tool, tool_status.has_value(), self);
    pollfd fds[2] = {{socket, POLLIN, 0}, {signals, POLLIN, 0}};
    // While ending, look again now and then: an orphan reaches the reaper without a signal.
    int rc = ::poll(fds, 2, ending ? 20 : -1);
    if (rc < 0) continue;
    if (fds[0].revents) {
      char buf[64];
      ssize_t got = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || got == 0 || (errno != EINTR && errno != EAGAIN)) ending = true;
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) socket = -1;  // gone: not polled again
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo != SIGCHLD)
        ending = true;
    }
  }
  remove_private_files(*plan);
  if (WIFEXITED(*tool_status)) send_report(Report::Exited, WEXITSTATUS(*tool_status));
  else send_report(Report::Signaled, WIFSIGNALED(*tool_status) ? WTERMSIG(*tool_status) : SIGKILL);
  // The lock goes with the process.
  return 0;
}
