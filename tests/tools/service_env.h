#pragma once
// The test entry points (kx-invoke and the window's korvex-test) point the application's services
// at the tests' own servers on 127.0.0.1 through the environment. The shipped program takes them
// from the build only.
//
//   KX_GITHUB_API, KX_RELEASE_ENDPOINT, KX_UPDATER_PUBKEY   replace the build's values
//   KX_CA_BUNDLE                                            a CA file the HTTP client trusts too
//   KX_FETCH_TIMEOUT_MS                                     the metadata fetch's time limit
#include "app/app_handle.h"

namespace kx::test {

ServiceSettings services_from_env();

}  // namespace kx::test
