#pragma once
// UTF-8 <-> UTF-16 for the wide Windows calls.
#include <string>
#include <string_view>

namespace kx::platform::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace kx::platform::win
