#pragma once
// The page served from the embedded table through the application's own "korvex" scheme.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/context.h"

namespace kx::shell::gtk {

inline constexpr std::string_view kPageOrigin = "korvex://localhost";

// "scheme://host[:port]" of a URI; WebKit hands scheme and host over lower-cased already.
std::string origin_of(std::string_view uri);

// Serves the table of `ctx` (which must outlive `web`) as a secure, CORS-enabled scheme.
void register_page_scheme(WebKitWebContext* web, const AppContext* ctx);

}  // namespace kx::shell::gtk
