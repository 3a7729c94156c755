/*
 * Runs kx-invoke as a child process, writes requests to its standard input as JSON lines and
 * collects what it prints. The waiting methods all get their data through pump, which is the one
 * place that reads the pipe and which files each parsed line in Impl::lines; they then search that
 * list. Lines stay there for good, so a reply that arrives while something else is awaited is
 * still found later. Nothing is locked, so a session belongs to one thread at a time.
 */
#include "support/invoke.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace kx::test {

struct InvokeSession::Impl {
  // -1 once the child has been reaped, which tells the destructor that there is nothing left to
  // kill.
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  // Output after the last newline: the start of a line whose rest has yet to arrive.
  std::string buffer;
  std::vector<json::Json> lines;
  int next_id = 1;
};

InvokeSession::InvokeSession(const std::filesystem::path& data_home, bool setup,
                             std::vector<std::pair<std::string, std::string>> env)
    : impl_(std::make_unique<Impl>()) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 below
  // lose the flag and survive. If the child inherited in[1], it would hold its own input open and
  // never see the end of input that finish relies on.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("XDG_DATA_HOME=" + data_home.string());
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These pointers lead into the strings of `envs`, so that vector must be complete first: growing
  // it afterwards could move the strings.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::string(KX_TEST_BIN_DIR) + "/kx-invoke";
  std::string flag = "--setup";
  std::vector<char*> argv{exe.data()};
  if (setup) argv.push_back(flag.data());
  argv.push_back(nullptr);
  if (posix_spawn(&impl_->pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start kx-invoke");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  impl_->in_fd = in[1];
  impl_->out_fd = out[0];
}

InvokeSession::~InvokeSession() {
  if (impl_->in_fd >= 0) close(impl_->in_fd);
  // The test for a positive pid matters, since kill(-1, ...) would signal every process this user
  // may signal. waitpid then reaps the child so that no zombie stays behind.
  if (impl_->pid > 0) {
    kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, nullptr, 0);
  }
  if (impl_->out_fd >= 0) close(impl_->out_fd);
}

int InvokeSession::send(const std::string& cmd, const json::Json& args) {
  int id = impl_->next_id++;
  json::Json req{{"id", id}, {"cmd", cmd}, {"args", args}};
  std::string line = req.dump() + "\n";
  if (write(impl_->in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write to kx-invoke failed");
  return id;
}

// Does at most one read per call and returns quietly on time-out or end of output, so callers loop
// around it with their own deadline.
void InvokeSession::pump(std::chrono::milliseconds timeout) {
  pollfd p{impl_->out_fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  ssize_t n = read(impl_->out_fd, buf, sizeof buf);
  if (n <= 0) return;
  impl_->buffer.append(buf, static_cast<size_t>(n));
  size_t nl;
  // One read may bring several lines or stop inside one: after `{"id":1}` plus a newline and
  // `{"ev`, the first is stored and `{"ev` waits in the buffer.
  while ((nl = impl_->buffer.find('\n')) != std::string::npos) {
    impl_->lines.push_back(json::Json::parse(impl_->buffer.substr(0, nl)));
    impl_->buffer.erase(0, nl + 1);
  }
}

// The stored lines are searched before the clock is checked, so a reply that is already here is
// returned even with a zero timeout. Waiting goes in slices of 200 ms, so the deadline can be
// overrun by about that much.
json::Json InvokeSession::reply(int id, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& l : impl_->lines)
      if (l.contains("id") && l["id"] == id) return l;
    if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("no reply to request " + std::to_string(id));
    pump(std::chrono::milliseconds(200));
  }
}

int InvokeSession::pid() const { return impl_->pid; }

json::Json InvokeSession::call(const std::string& cmd, const json::Json& args) { return reply(send(cmd, args)); }

// Events received before the call count as well. To wait for a new one, `pred` must be able to
// tell it from its predecessors.
std::optional<json::Json> InvokeSession::wait_event(const std::string& name,
                                                    const std::function<bool(const json::Json&)>& pred,
                                                    std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& l : impl_->lines)
      if (l.contains("event") && l["event"] == name && pred(l["payload"])) return l["payload"];
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(std::chrono::milliseconds(200));
  }
}

std::vector<json::Json> InvokeSession::events() {
  pump(std::chrono::milliseconds(0));
  std::vector<json::Json> out;
  for (auto& l : impl_->lines)
    if (l.contains("event")) out.push_back(l);
  return out;
}

std::optional<int> InvokeSession::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reading while waiting keeps the pipe from filling up; a child blocked on a full pipe could
    // not exit.
    pump(std::chrono::milliseconds(50));
    int st;
    if (waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) {
      impl_->pid = -1;
      // What the child wrote just before it ended may still be in the pipe, so a few more reads
      // fetch it for later searches.
      for (int i = 0; i < 5; ++i) pump(std::chrono::milliseconds(10));
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

// Closing the input is the signal to end, and send can't be used afterwards. Returns -1 if a
// signal ended the child and -2 on time-out; in that case it still runs and is left to the
// destructor.
int InvokeSession::finish(std::chrono::milliseconds timeout) {
  close(impl_->in_fd);
  impl_->in_fd = -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(100));
    int st;
    pid_t r = waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      impl_->pid = -1;
      for (int i = 0; i < 5; ++i) pump(std::chrono::milliseconds(10));
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) return -2;
  }
}

}  // namespace kx::test
