/*
 * Checks the packed asset table, and the request handling built on it, against the source files
 * under KX_FIXTURE_PAGE. The tests wrap the table from fixture_assets() in Assets, then compare
 * unpacked bodies, resolved keys and policies with values read or hashed here from those source
 * files, so the expected results don't come from the table being tested. A test that needs damaged
 * data changes its own copy of the file list, because the fixture table is shared by the other
 * tests.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "shell/assets.h"
#include "shell/context.h"
#include "shell/protocol.h"

namespace kx::shell {
// Declared outside the unnamed namespace below on purpose: in there it would name a different
// function, local to this file, and the link would fail.
const AssetTable& fixture_assets();
}

namespace kx::shell {
namespace {

// A file that can't be opened yields an empty string, not an error, so a missing fixture shows up
// as a body or hash mismatch in the calling test.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KX_FIXTURE_PAGE) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a hash source as a Content-Security-Policy spells it, single quotes included. The 32-byte
// digest becomes 44 base64 characters, and the buffer has one more place for the terminating zero
// at which the std::string conversion stops.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(sizeof d, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(AssetTable, EveryFileUnpacksToItsSourceBytes) {
  Assets assets(fixture_assets());
  std::vector<std::string> keys;
  for (const auto& f : assets.iterate()) {
    keys.emplace_back(f.key);
    auto body = assets.get(f.key);
    ASSERT_TRUE(body) << f.key;
    // Dropping the leading "/" turns the key into a path relative to the fixture directory.
    EXPECT_EQ(*body, read_fixture(std::string(f.key.substr(1)))) << f.key;
  }
  // Compares order as well as content: "/assets/app-1a2b.js" precedes "/assets/app.css" because
  // "-" sorts before ".". Tests below pick files by position, 1 for the script and 3 for
  // "/index.html", so a new fixture that sorts earlier shifts them.
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/app-1a2b.js", "/assets/app.css", "/index.html",
                                            "/sub/index.html", "/two words.txt"}));
  EXPECT_FALSE(assets.get("/nope.js"));
  EXPECT_FALSE(assets.get("index.html"));  // keys carry their leading "/"
}

TEST(AssetTable, PolicyHashesAreTheScriptsThenTheDocumentsInlineOnes) {
  Assets assets(fixture_assets());
  const auto script = sha256_source(read_fixture("assets/app-1a2b.js"));
  // The hash covers the exact text of the inline script, so even a changed space in the fixture
  // page needs the same change here.
  const auto inline_script = sha256_source("window.inline = 1;");
  EXPECT_EQ(assets.policy_hashes("/index.html"), (std::vector<std::string>{script, inline_script}));
  EXPECT_EQ(assets.policy_hashes("/about.html"), std::vector<std::string>{script});
  // A key without an entry of its own still gets the hash of the shared script, not an empty list.
  EXPECT_EQ(assets.policy_hashes("/unknown.html"), std::vector<std::string>{script});
}

TEST(AssetTable, CorruptOrTruncatedStreamsDoNotUnpack) {
  Assets good(fixture_assets());
  const AssetFile& js = fixture_assets().files[1];
  // Guards the fixed index above: if the fixture set changes, the test stops here and doesn't go
  // on to cut up some other file.
  ASSERT_EQ(js.key, "/assets/app-1a2b.js");
  EXPECT_FALSE(brotli_unpack(js.data, js.size - 1));
  std::vector<unsigned char> garbage{0x1b, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_unpack(garbage.data(), garbage.size()));
  // A complete stream followed by one extra byte must be refused too, so unpacking has to check
  // that the whole input was used up.
  std::vector<unsigned char> trailing(js.data, js.data + js.size);
  trailing.push_back(0);
  EXPECT_FALSE(brotli_unpack(trailing.data(), trailing.size()));
}

TEST(RequestKey, NormalisesThePath) {
  // The less obvious rows: an incomplete escape such as "/%2" stays as it is, "%41" decodes to "A"
  // with its case kept, and a doubled slash is reduced at the start of the path but not further
  // in.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},          {"/about", "/about"},
      {"/sub/", "/sub"},           {"/two%20words.txt", "/two words.txt"}, {"/%2", "/%2"},
      {"//assets//x.js", "/assets//x.js"}, {"/%41bout.html", "/About.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(request_key(path), key) << path;
}

TEST(ServeAsset, FallsBackToTheDocument) {
  Assets assets(fixture_assets());
  const std::string policy = content_security_policy();
  // "/about" and "/sub" show that a page is found without its ".html" or "/index.html". A path
  // that matches nothing gets the main document, even if it looks like an image or climbs with
  // "..".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js"},
      {"/two%20words.txt", "/two words.txt"},
      {"/no/such/file.png", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    auto r = serve_asset(assets, policy, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, key) << path;
    EXPECT_EQ(r->body, read_fixture(key.substr(1))) << path;
  }
}

TEST(ServeAsset, OnlyDocumentsCarryThePolicyWithTheirHashes) {
  Assets assets(fixture_assets());
  const std::string policy = content_security_policy();
  auto doc = serve_asset(assets, policy, "/");
  ASSERT_TRUE(doc && doc->csp);
  EXPECT_EQ(doc->content_type, "text/html; charset=utf-8");
  const auto script = sha256_source(read_fixture("assets/app-1a2b.js"));
  // Compared as one exact string, so the order of the hashes and the single spaces between them
  // count: the shared script first, then the document's inline script.
  EXPECT_EQ(*doc->csp, policy + "; script-src 'self' " + script + " " + sha256_source("window.inline = 1;"));
  auto about = serve_asset(assets, policy, "/about");
  ASSERT_TRUE(about && about->csp);
  EXPECT_EQ(*about->csp, policy + "; script-src 'self' " + script);
  for (const char* path : {"/assets/app-1a2b.js", "/assets/app.css", "/two%20words.txt"}) {
    auto r = serve_asset(assets, policy, path);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->csp) << path;
  }
}

TEST(ServeAsset, UnpackableFilesCountAsMissing) {
  const std::vector<unsigned char> bad{0xde, 0xad};
  const AssetTable& good = fixture_assets();
  // The script corrupt: it is answered with the document; the document corrupt too: no answer.
  std::vector<AssetFile> files(good.files.begin(), good.files.end());
  // Only the copied entry is redirected. It holds a bare pointer, so `bad` has to outlive each use
  // of the table.
  files[1].data = bad.data();
  files[1].size = bad.size();
  AssetTable table{files, good.global_hashes, good.html_hashes};
  auto r = serve_asset(Assets(table), "", "/assets/app-1a2b.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");
  // The table was built before this edit and is used again below, so the check relies on its file
  // list referring to `files`, not copying it.
  files[3].data = bad.data();
  files[3].size = bad.size();
  EXPECT_FALSE(serve_asset(Assets(table), "", "/assets/app-1a2b.js"));
  EXPECT_FALSE(serve_asset(Assets(table), "", "/"));
}

TEST(ContentType, FromNameThenBytes) {
  // The rows with an empty body prove that the name alone decides when its extension is known. The
  // last three have no telling extension, so the leading bytes decide, with
  // application/octet-stream when these say nothing either. The types here lack the ";
  // charset=utf-8" that a served document carries.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/index.html", "", "text/html"},
      {"/assets/index-X.js", "", "text/javascript"},
      {"/assets/index-X.css", "", "text/css"},
      {"/favicon.png", "", "image/png"},
      {"/logo.svg", "", "image/svg+xml"},
      {"/font.woff2", "", "font/woff2"},
      {"/blob", "\x89PNG\r\n", "image/png"},
      {"/page", "<!doctype html><p>", "text/html"},
      {"/data.bin", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& [key, body, type] : cases) EXPECT_EQ(content_type_for(key, body), type) << key;
}

}  // namespace
}  // namespace kx::shell
