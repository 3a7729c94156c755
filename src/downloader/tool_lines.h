#pragma once
// A tool's output stream cut into lines, each of a bounded length: a tool that prints without end
// and without a line feed costs the application no more than the bound.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kx::downloader {

// The most one line of a tool's output keeps (its line feed aside). Real lines hold a progress
// object or a path, a few kilobytes at most. The info fetch's answer is one line of several
// megabytes and has its own bound (kMaxToolAnswer).
inline constexpr std::size_t kMaxToolLine = std::size_t{1} << 20;

class ToolLines {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  // `stream` names the stream in the log ("yt-dlp stderr").
  ToolLines(std::string stream, std::size_t max_line = kMaxToolLine);

  // Hands every line that `bytes` ends to `on_line`, with its line feed. Of a line longer than the
  // bound only its first `max_line` bytes are kept; the rest is dropped, and the cut is logged
  // once for that line.
  void feed(std::string_view bytes, const OnLine& on_line);
  // The stream ended: a last line without a line feed is still a line.
  void finish(const OnLine& on_line);

 private:
  void keep(std::string_view part);

  std::string stream_;
  std::size_t max_line_;
  std::string pending_;  // the line begun, up to the bound
  bool cut_ = false;     // the line begun lost its rest
};

// The text with every line held to the bound, the way ToolLines reads a stream.
std::string bounded_lines(std::string_view text, const std::string& stream, std::size_t max_line = kMaxToolLine);

}  // namespace kx::downloader
