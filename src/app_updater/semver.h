#pragma once
// Semantic Versioning 2.0.0: parsing and precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kx::app_updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

Result<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by precedence (build metadata does not count).
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kx::app_updater
