#pragma once
// Programs of the system itself, started by their full paths: CreateProcessW searches the
// current folder before System32 for a bare name.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace kx::platform::win {

enum class SystemFolder { System, Windows };

// <System32 or the Windows folder>\<file>.
std::filesystem::path system_program(const wchar_t* file, SystemFolder folder);
// Starts `program` plainly with these arguments and forgets it.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::wstring>& args);

}  // namespace kx::platform::win
