/*
 * Builds the service settings for a test run: it starts from the defaults and lets environment
 * variables replace single fields.
 */
#include "tools/service_env.h"

#include <cstdlib>

namespace kx::test {
namespace {

void override_from_env(std::string& target, const char* name) {
  // An empty variable counts as unset, so the default stays.
  if (const char* v = std::getenv(name); v && *v) target = v;
}

}  // namespace

ServiceSettings services_from_env() {
  ServiceSettings s;
  override_from_env(s.github_api, "KX_GITHUB_API");
  override_from_env(s.release_endpoint, "KX_RELEASE_ENDPOINT");
  override_from_env(s.updater_pubkey, "KX_UPDATER_PUBKEY");
  override_from_env(s.ca_bundle, "KX_CA_BUNDLE");
  if (const char* v = std::getenv("KX_FETCH_TIMEOUT_MS"); v && *v)
    s.fetch_timeout = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  return s;
}

}  // namespace kx::test
