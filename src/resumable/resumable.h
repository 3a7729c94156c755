#pragma once
// The store of started downloads that can be resumed (resumable.json).
#include <string>

#include "app/app_handle.h"
#include "common/json.h"

namespace kx::resumable {

// Commands.
json::Json list_resumable(const AppHandle& app);
void clear_resumable(const AppHandle& app, const std::string& id);

}  // namespace kx::resumable
