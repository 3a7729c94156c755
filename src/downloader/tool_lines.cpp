#include "downloader/tool_lines.h"

#include <utility>

#include "app/logger.h"

namespace kx::downloader {

ToolLines::ToolLines(std::string stream, std::size_t max_line) : stream_(std::move(stream)), max_line_(max_line) {}

void ToolLines::keep(std::string_view part) {
  if (cut_) return;
  if (part.size() <= max_line_ - pending_.size()) {
    pending_ += part;
    return;
  }
  // Cut between characters, so that the head ends in whole text (and a masked secret in it is
  // found).
  std::size_t room = max_line_ - pending_.size();
  for (int k = 0; k < 3 && room > 0 && (static_cast<unsigned char>(part[room]) & 0xC0) == 0x80; ++k) --room;
  pending_ += part.substr(0, room);
  cut_ = true;
  log::warn(log::kDownloader, "{}: строка длиннее {} байт, её остаток отброшен", stream_, max_line_);
}

void ToolLines::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      keep(bytes);
      return;
    }
    auto body = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (pending_.empty() && !cut_ && body.size() <= max_line_) {
      on_line(std::string_view(body.data(), nl + 1));  // whole within this piece: no copy
      continue;
    }
    keep(body);
    pending_ += '\n';
    on_line(pending_);
    pending_.clear();
    cut_ = false;
  }
}

void ToolLines::finish(const OnLine& on_line) {
  if (!pending_.empty()) on_line(pending_);
  pending_.clear();
  cut_ = false;
}

std::string bounded_lines(std::string_view text, const std::string& stream, std::size_t max_line) {
  std::string out;
  ToolLines lines(stream, max_line);
  auto add = [&out](std::string_view line) { out += line; };
  lines.feed(text, add);
  lines.finish(add);
  return out;
}

}  // namespace kx::downloader
