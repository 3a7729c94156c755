#include "resumable/resumable.h"

namespace kx::resumable {

json::Json list_resumable(const AppHandle&) { return json::Json::array(); }
void clear_resumable(const AppHandle&, const std::string&) {}

}  // namespace kx::resumable
