#pragma once
// What the application and its reaper (kx-reaper, beside the executable) say to each other. The
// reaper starts one tool, stays the reaper of everything the tool starts, and ends the whole tree
// when the tool ends, when the application asks or is gone; it holds the run's lock and removes the
// run's private files once nothing of the tree is left.
//
// Descriptors of the reaper: 0 /dev/null, 1 and 2 the tool's output (or the application's own),
// kSocket the socket to the application, kLock the run's lock when the plan says so.
//
// Application -> reaper, once at the start: a 32-bit length, then that many bytes of NUL-ended
// fields: kVersion, the program's path, the working folder ("": the reaper's), whether kLock is the
// run's lock ("1"/"0"), the private folder ("": none), the number of private file names in decimal,
// those names (removed from the private folder, which is then removed), the number of arguments in
// decimal and the arguments, the program's name first. Afterwards any byte asks for the tree's end,
// and so does the end of the stream (the application closed its end or is gone).
//
// Reaper -> application: Report records: Started or StartFailed once, then Exited or Signaled for
// the tool once nothing of the tree is left and the private files are gone. A reaper that ends with
// no last record died by a signal: its tree may still run.
#include <cstdint>

namespace kx::platform::reaper {

inline constexpr const char* kProgram = "kx-reaper";
inline constexpr const char* kVersion = "kx-reaper/1";
inline constexpr int kSocket = 3;
inline constexpr int kLock = 4;
// A plan larger than this is refused (arguments and paths are far smaller).
inline constexpr std::uint32_t kMaxPlan = 16u << 20;

struct Report {
  enum Kind : std::int32_t { Started = 1, StartFailed = 2, Exited = 3, Signaled = 4 };
  std::int32_t kind;
  std::int32_t value;  // the tool's pid, the start's errno, the exit code or the signal
};

}  // namespace kx::platform::reaper
