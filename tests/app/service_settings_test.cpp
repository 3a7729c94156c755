#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_app.h"
#include "tools/service_env.h"

namespace kx {
namespace {

// The release endpoint, its key, the CA file and the API base are the build's in the program,
// whatever its environment says; the tests' entry points read them from the environment.
TEST(ServiceSettings, TheProgramTakesThemFromTheBuildOnly) {
  const std::pair<const char*, const char*> env[] = {{"KX_GITHUB_API", "https://127.0.0.1:1/api"},
                                                    {"KX_RELEASE_ENDPOINT", "https://127.0.0.1:1/latest.json"},
                                                    {"KX_UPDATER_PUBKEY", "dGVzdA=="},
                                                    {"KX_CA_BUNDLE", "/tmp/test-ca.pem"}};
  for (const auto& [name, value] : env) ::setenv(name, value, 1);
  test::TestApp t;
  auto from_env = test::services_from_env();
  for (const auto& [name, value] : env) ::unsetenv(name);

  const ServiceSettings& s = t.app.services();
  EXPECT_EQ(s.github_api, KX_GITHUB_API);
  EXPECT_EQ(s.release_endpoint, KX_RELEASE_ENDPOINT);
  EXPECT_EQ(s.updater_pubkey, KX_UPDATER_PUBKEY);
  EXPECT_EQ(s.ca_bundle, "");

  EXPECT_EQ(from_env.github_api, "https://127.0.0.1:1/api");
  EXPECT_EQ(from_env.release_endpoint, "https://127.0.0.1:1/latest.json");
  EXPECT_EQ(from_env.updater_pubkey, "dGVzdA==");
  EXPECT_EQ(from_env.ca_bundle, "/tmp/test-ca.pem");
}

}  // namespace
}  // namespace kx
