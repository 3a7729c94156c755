#pragma once
// A folder opened once and worked on through that handle: listing, deleting and renaming stay in the
// folder that was opened, whoever renames it or puts a link in its place afterwards. No call here
// follows a link inside it, and a folder inside it is opened only when it is no link.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kx::platform {

enum class EntryKind { file, folder, link, other };

struct DirEntry {
  std::string name;  // UTF-8
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // a regular file's size; 0 for anything else
};

class Dir {
 public:
  // The folder at `path`, resolved once (the folder the user chose may itself be a link: that is
  // their choice, and yt-dlp writes through it); null with `ec` set when it is not there or no folder.
  static std::unique_ptr<Dir> open(const std::filesystem::path& path, std::error_code& ec);
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // A folder directly inside this one; a link at its name is refused, never followed.
  std::unique_ptr<Dir> open_sub(const std::string& name, std::error_code& ec) const;
  // Every entry but "." and "..", each looked at without following a link.
  bool list(std::vector<DirEntry>& out, std::error_code& ec) const;
  // The entry at `name`, its link not followed; false when nothing stands there.
  bool look(const std::string& name, DirEntry& out, std::error_code& ec) const;
  // Deletes the regular file at `name`; anything else there (a link, a folder) is refused and left.
  bool remove_file(const std::string& name, std::error_code& ec) const;
  // Deletes the empty folder at `name` (never a link, never a folder with anything in it).
  bool remove_empty_folder(const std::string& name, std::error_code& ec) const;
  // Renames an entry of this folder to a name of it that nothing holds: when something stands at
  // `to`, nothing changes and `taken` is set (with `ec` left clear).
  bool rename_free(const std::string& from, const std::string& to, bool& taken, std::error_code& ec) const {
    return move_free(from, *this, to, taken, ec);
  }

  // Creates a folder in this one, with the system's default rights (as yt-dlp makes its folders).
  bool make_folder(const std::string& name, std::error_code& ec) const;
  // Moves an entry of this folder into `to` under `to_name`, replacing nothing: `taken` is set when
  // something stands there.
  bool move_free(const std::string& from, const Dir& to, const std::string& to_name, bool& taken,
                 std::error_code& ec) const;

  struct Impl;

 private:
  explicit Dir(std::unique_ptr<Impl> impl);
#ifndef _WIN32
  static std::unique_ptr<Dir> held(int fd, std::error_code& ec);
#endif
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::platform
