#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bound_children.h"
#include "platform/fs.h"
#include "platform/windows/system_programs.h"
#include "platform/windows/utf16.h"

namespace kx::platform {

struct Child::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE out = nullptr;  // read ends of the pipes; null once at end of file
  HANDLE err = nullptr;
  bool reaped = false;
  bool kill_on_drop = true;
  ExitStatus status;
};

namespace {

void close_handle(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// One argument by the rules CommandLineToArgvW and the C runtime parse with: quotes around
// anything with blanks or quotes, and backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::wstring& prog, const std::vector<std::wstring>& args) {
  std::wstring line;
  // The program name is read up to the next quote, without backslash rules.
  line = prog.find_first_of(L" \t") == std::wstring::npos && !prog.empty() ? prog : L"\"" + prog + L"\"";
  for (auto& a : args) append_quoted(line, a);
  return line;
}

std::vector<std::wstring> wide_args(const std::vector<std::string>& args) {
  std::vector<std::wstring> out;
  for (auto& a : args) out.push_back(win::widen(a));
  return out;
}

bool same_name(std::wstring_view entry, const std::wstring& name) {
  return entry.size() > name.size() && entry[name.size()] == L'=' &&
         CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                              TRUE) == CSTR_EQUAL;
}

// Our environment with the command's variables set; names compare without case, as Windows does.
std::wstring environment_block(const Command& cmd) {
  std::vector<std::wstring> entries;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) entries.emplace_back(e);
  FreeEnvironmentStringsW(env);
  for (auto& [k, v] : cmd.env) {
    auto name = win::widen(k);
    std::erase_if(entries, [&](const std::wstring& e) { return same_name(e, name); });
    entries.push_back(name + L"=" + win::widen(v));
  }
  // Windows expects the block sorted by name without case ("=C:" entries first).
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (auto& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The job object that ends every bound child (with everything it started) when the application
// dies, however it dies: the system closes the job's last handle, which is never closed here. Made
// at the first bound start, under the registry's lock.
HANDLE death_job() {
  static HANDLE job = nullptr;
  if (!job) {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  return job;
}

// Handles are inherited by every child started while they are inheritable, so the inheritable
// window is kept inside this lock: another child never holds our pipe ends open.
std::mutex spawn_mutex;

struct Spawned {
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  DWORD error = 0;
};

Spawned do_spawn(const Command& cmd, const std::vector<std::wstring>& args, DWORD flags) {
  Spawned r;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_w = nullptr, err_w = nullptr, in = nullptr;
  auto cleanup = [&] {
    close_handle(out_w);
    close_handle(err_w);
    close_handle(in);
  };
  std::lock_guard lock(spawn_mutex);
  if ((cmd.pipe_stdout && !CreatePipe(&r.out, &out_w, &inherit, 0)) ||
      (cmd.pipe_stderr && !CreatePipe(&r.err, &err_w, &inherit, 0))) {
    r.error = GetLastError();
    cleanup();
    close_handle(r.out);
    close_handle(r.err);
    return r;
  }
  if (r.out) SetHandleInformation(r.out, HANDLE_FLAG_INHERIT, 0);
  if (r.err) SetHandleInformation(r.err, HANDLE_FLAG_INHERIT, 0);
  // Standard input gets nothing.
  in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) in = nullptr;

  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out_w ? out_w : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = err_w ? err_w : GetStdHandle(STD_ERROR_HANDLE);
  // The child inherits its standard handles and nothing else of ours.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    DWORD info = 0;
    if (h && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &info) && (info & HANDLE_FLAG_INHERIT) &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end())
      inherited.push_back(h);
  }
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_space(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_space.data());
  bool listed = !inherited.empty() && InitializeProcThreadAttributeList(list, 1, 0, &list_size);
  if (listed && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    six.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  auto line = command_line(cmd.program.wstring(), args);
  std::wstring env;
  if (!cmd.env.empty()) env = environment_block(cmd);
  // A bare name goes through the system's program search; a path is run as it is.
  std::wstring app = cmd.search_path ? std::wstring() : cmd.program.wstring();
  // The child starts in another folder; a relative program path still means one in ours.
  std::error_code abs_ec;
  if (!app.empty() && cmd.cwd && cmd.program.is_relative()) app = std::filesystem::absolute(cmd.program, abs_ec).wstring();
  std::wstring cwd = cmd.cwd ? cmd.cwd->wstring() : std::wstring();
  if (!env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;  // says how the block is encoded
  // Without one inheritable standard handle, nothing at all is inherited.
  BOOL ok = CreateProcessW(app.empty() ? nullptr : app.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                           flags, env.empty() ? nullptr : env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &r.pi);
  if (listed) DeleteProcThreadAttributeList(list);
  if (!ok) {
    r.error = GetLastError();
    close_handle(r.out);
    close_handle(r.err);
  }
  cleanup();
  return r;
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Child>> Child::spawn(const Command& cmd) {
  auto& reg = bound::registry();
  std::unique_lock lock(reg.mutex, std::defer_lock);
  DWORD flags = cmd.hidden ? CREATE_NO_WINDOW : 0;
  if (cmd.kill_on_drop) {
    // Held across the start, so that end_all_children never misses a child being started.
    lock.lock();
    if (reg.closing) return Err(std::string("the application is closing"));
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    flags |= CREATE_SUSPENDED;
  }
  auto r = do_spawn(cmd, wide_args(cmd.args), flags);
  if (r.error) return Err(fs::os_error(static_cast<int>(r.error)));
  if (cmd.kill_on_drop) {
    if (HANDLE job = death_job()) AssignProcessToJobObject(job, r.pi.hProcess);
    ResumeThread(r.pi.hThread);
    reg.live.insert(r.pi.dwProcessId);
  }
  CloseHandle(r.pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = r.pi.hProcess;
  impl->pid = r.pi.dwProcessId;
  impl->out = r.out;
  impl->err = r.err;
  impl->kill_on_drop = cmd.kill_on_drop;
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

namespace {

void forget(DWORD pid) {
  auto& reg = bound::registry();
  std::lock_guard lock(reg.mutex);
  reg.live.erase(pid);
}

}  // namespace

Child::~Child() {
  if (!impl_) return;
  close_handle(impl_->out);
  close_handle(impl_->err);
  if (!impl_->reaped && impl_->kill_on_drop && WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT) {
    // Only this process; its descendants are for kill_tree. Ended before the destructor returns.
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, 5000);
  }
  // The handle keeps the pid from being handed out again, so it is forgotten first.
  forget(impl_->pid);
  CloseHandle(impl_->process);
}

uint32_t Child::pid() const { return impl_->pid; }

bool Child::output_closed() const { return !impl_->out && !impl_->err; }

std::vector<Chunk> Child::read(std::chrono::milliseconds timeout) {
  // Anonymous pipes cannot be waited on, so they are looked at in short steps until the timeout.
  std::vector<Chunk> chunks;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto [h, stream] : {std::pair{&impl_->out, Stream::Stdout}, std::pair{&impl_->err, Stream::Stderr}}) {
      if (!*h) continue;
      DWORD avail = 0;
      if (!PeekNamedPipe(*h, nullptr, 0, nullptr, &avail, nullptr)) {
        close_handle(*h);  // the writer is gone and everything was read
        continue;
      }
      if (avail == 0) continue;
      std::string buf(std::min<DWORD>(avail, 65536), '\0');
      DWORD got = 0;
      if (!ReadFile(*h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        close_handle(*h);
        continue;
      }
      buf.resize(got);
      chunks.push_back({stream, std::move(buf)});
    }
    if (!chunks.empty() || output_closed() || std::chrono::steady_clock::now() >= end) return chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

ExitStatus exit_status(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  ExitStatus s;
  s.code = static_cast<int>(code);
  return s;
}

}  // namespace

std::optional<ExitStatus> Child::try_wait() {
  if (impl_->reaped) return impl_->status;
  if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
  impl_->reaped = true;
  impl_->status = exit_status(impl_->process);
  return impl_->status;
}

Result<ExitStatus> Child::wait() {
  if (impl_->reaped) return impl_->status;
  if (WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0)
    return Err(fs::os_error(static_cast<int>(GetLastError())));
  impl_->reaped = true;
  impl_->status = exit_status(impl_->process);
  return impl_->status;
}

namespace {

// A plain start: no hiding flag, the environment as it is; nobody waits for it.
Result<void> detach(const Command& cmd, const std::vector<std::wstring>& args) {
  auto r = do_spawn(cmd, args, 0);
  if (r.error) return Err(fs::os_error(static_cast<int>(r.error)));
  CloseHandle(r.pi.hThread);
  CloseHandle(r.pi.hProcess);
  return {};
}

}  // namespace

namespace win {

std::filesystem::path system_program(const wchar_t* file, SystemFolder folder) {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    UINT n = folder == SystemFolder::System ? GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()))
                                            : GetWindowsDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    // Without the folder the name stays bare, and CreateProcessW with an application name does
    // not search for it.
    if (n == 0) return file;
    if (n < dir.size()) {
      dir.resize(n);
      break;
    }
    dir.resize(n);
  }
  return std::filesystem::path(dir) / file;
}

Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  Command cmd;
  cmd.program = program;
  return detach(cmd, args);
}

}  // namespace win

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = fs::path_from(program);
  cmd.search_path = program.find_first_of("\\/") == std::string::npos;
  return detach(cmd, wide_args(args));
}

KillReport kill_tree(uint32_t pid) {
  Command cmd;
  // By its full path: a bare name would be searched in the current folder first.
  cmd.program = win::system_program(L"taskkill.exe", win::SystemFolder::System);
  cmd.args = {"/F", "/T", "/PID", std::to_string(pid)};
  cmd.kill_on_drop = false;
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  KillReport rep;
  rep.method = "taskkill /T";
  auto out = run_captured(cmd);
  if (!out) {
    rep.started = false;
    rep.start_error = out.error();
    return rep;
  }
  rep.exit_code = out->status.code.value_or(1);
  rep.stderr_text = out->err;
  return rep;
}

std::vector<std::uint32_t> bound::end_tree_for_quit(std::uint32_t root) {
  (void)kill_tree(root);
  return {root};
}

uint32_t current_process_id() { return GetCurrentProcessId(); }

bool process_alive(uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace kx::platform
