/*
 * Gives the file helpers' refusals an error category of their own, so they travel in the same
 * std::error_code as system errors and can still be told apart.
 */
#include "platform/files.h"

namespace kx::platform {
namespace {

class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kx-file-refusal"; }
  std::string message(int code) const override {
    switch (static_cast<Refusal>(code)) {
      case Refusal::not_regular: return "это не обычный файл";
      case Refusal::not_owned: return "принадлежит другому пользователю";
    }
    return "отказано";
  }
};

}  // namespace

const std::error_category& refusal_category() {
  // Categories compare by address, so every refusal must share this one object.
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(Refusal r) { return {static_cast<int>(r), refusal_category()}; }

}  // namespace kx::platform
