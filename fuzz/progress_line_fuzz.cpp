// yt-dlp's download output read back: every line, valid or not, folds into the attempt without a
// crash; the events it emits stay within 0..99.5 % and can be written as JSON; the progress-object
// reader accepts exactly what a full JSON reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "downloader/progress.h"

namespace {

using kx::downloader::DownloadProgress;

// The run's marker: lines that begin with it are the application's own.
constexpr std::string_view kMark = "[kx0]";

struct CheckingSink final : kx::downloader::FoldSink {
  void record_destination(const std::string& path) override {
    if (path.empty()) std::abort();
  }
  void emit(const DownloadProgress& p) override {
    if (!(p.percent >= 0.0 && p.percent <= 99.5)) std::abort();
    if (p.status != "downloading" && p.status != "merging") std::abort();
    (void)p.to_json().dump();  // throws on text that is not UTF-8
  }
};

// The nesting bound of the line reader; deeper texts are refused by it on purpose.
bool shallow(std::string_view text) {
  int opened = 0;
  for (char c : text) opened += c == '{' || c == '[';
  return opened <= 100;
}

void compare_with_full_reader(std::string_view body) {
  if (body.empty() || body.front() != '{' || !shallow(body)) return;
  // The full reader stops at a NUL byte and would accept what stands before it; ours refuses it.
  if (body.find('\0') != std::string_view::npos) return;
  auto mine = kx::downloader::parse_progress_object(body);
  bool full = kx::json::Json::accept(body);
  if (mine.has_value() != full) std::abort();
  if (!mine) return;
  auto obj = kx::json::Json::parse(body);
  auto same = [&](const char* key, const std::optional<std::uint64_t>& got) {
    auto it = obj.find(key);
    bool want = it != obj.end() && it->is_number_unsigned();
    if (want != got.has_value() || (want && it->get<std::uint64_t>() != *got)) std::abort();
  };
  same("downloaded_bytes", mine->downloaded_bytes);
  same("total_bytes", mine->total_bytes);
  same("eta", mine->eta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First byte: the download's kind (audio only, and whether the selector joins two formats).
  unsigned char mode = input.empty() ? 0 : static_cast<unsigned char>(input.front());
  if (!input.empty()) input.remove_prefix(1);
  kx::downloader::AttemptFold fold("job", (mode & 1) != 0, (mode & 2) ? "bv+ba" : "best", std::string(kMark));
  CheckingSink sink;
  std::size_t start = 0;
  while (start <= input.size()) {
    auto nl = input.find('\n', start);
    auto raw = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? input.size() + 1 : nl + 1;
    // Lines that begin with "!" stand for standard error.
    bool err = !raw.empty() && raw.front() == '!';
    if (err) raw.remove_prefix(1);
    auto line = kx::downloader::decode_line(raw);
    if (err) {
      fold.on_stderr(line);
      if (fold.error_tail.size() > kx::downloader::AttemptFold::kTailLimit) std::abort();
    } else {
      fold.on_stdout(line, sink);
      // A progress line of ours: the object is the rest of the line after the item.
      std::string_view own = line;
      if (own.starts_with(kMark) && own.substr(kMark.size()).starts_with("[ITEM]")) {
        own.remove_prefix(kMark.size() + 6);
        auto at = own.find('[');
        if (at != std::string_view::npos && own.substr(at).starts_with("[PROGRESS]"))
          compare_with_full_reader(kx::text::trim_view(own.substr(at + 10)));
      }
    }
  }
  if (fold.completed_streams >= fold.expected_streams) std::abort();
  return 0;
}
