#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) end the event loop as the
// window's close button does, so the same quit path follows: downloads pause and stay resumable,
// every tool ends, private files go.
namespace kx::shell {

// Main thread, before the loop runs. The signals are heard by the loop, never handled inside the
// signal handler itself.
void quit_loop_on_signals();

}  // namespace kx::shell
