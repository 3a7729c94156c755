#pragma once
// The clipboard's text as GTK reads it, without blocking the loop.
#include <memory>

#include "shell/plugins.h"

namespace kx::shell::gtk {

struct ClipboardTransfer;

class ClipboardReader final : public NativeClipboard {
 public:
  ClipboardReader();
  // Readers still waiting then hear nothing: the callbacks GTK and GLib still hold own only their
  // transfer, and see that the reader has gone.
  ~ClipboardReader() override;
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;

  void read_text(std::function<void(std::optional<std::string>)> done) override;

 private:
  std::shared_ptr<bool> alive_;
  std::shared_ptr<ClipboardTransfer> current_;  // the transfer a new reader may still join
};

}  // namespace kx::shell::gtk
