// Serving the embedded interface: fallbacks for unknown paths, the policy on HTML only with
// "'self'" and every script hash, Content-Type from the found key.
#include "shell/asset_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"

namespace quarrin::shell {
namespace {

// The policy has no script-src, so the served page's policy gains one as its last directive, as
// the expectation in the policy test spells out.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; object-src 'none'";

// Compresses text the way the asset table stores it: the buffer is sized to the encoder's bound,
// the encoder writes the real length back through size, and the vector is shrunk to that.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

class ServedAssets : public ::testing::Test {
 protected:
  ServedAssets() {
    for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", "<!doctype html><p>start</p>"},
             {"/assets/index-AbCd1234.js", "console.log('main')"},
             {"/assets/index-AbCd1234.css", "body{}"},
             {"/docs.html", "<p>docs</p>"},
             {"/guide/index.html", "<p>guide</p>"},
             {"/assets/a b.js", "console.log('space')"},
             {"/logo.svg", "<svg/>"},
         }) {
      data_.push_back(brotli(text));
      files_.push_back({key, {}});
    }
    // The compressed bytes are linked only after the loop, once data_ holds every buffer.
    for (std::size_t i = 0; i < files_.size(); ++i) files_[i].compressed = data_[i];
    CspHashTable hashes;
    // Two global script hashes and an empty page list for the start page, so its policy carries
    // exactly 'sha256-one' and 'sha256-two'.
    hashes.global = {{CspHash::Kind::script, "'sha256-one'"}, {CspHash::Kind::script, "'sha256-two'"}};
    hashes.per_page["/index.html"] = {};
    table_ = AssetTable(files_, hashes);
  }
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<AssetFile> files_;
  AssetTable table_;
};

TEST_F(ServedAssets, paths_find_their_key_or_fall_back_to_the_start_page) {
  struct Case {
    const char* path;
    const char* key;
    const char* content_type;
  };
  // For example, "/docs" is no key, so "/docs.html" answers; "/guide/" loses its slash, misses
  // "/guide" and "/guide.html", then finds "/guide/index.html"; "/ASSETS/..." differs in case and
  // "/%zz" stays undecoded, so both fall back to the start page.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js", "text/javascript"},
      {"/assets/index-AbCd1234.css", "/assets/index-AbCd1234.css", "text/css"},
      {"/assets/index-AbCd1234.js/", "/assets/index-AbCd1234.js", "text/javascript"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/sessions/42", "/index.html", "text/html"},
      {"/ASSETS/index-AbCd1234.js", "/index.html", "text/html"},
      {"/assets/missing-00000000.js", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    ServedAsset served = serve_asset(table_, kPolicy, c.path);
    EXPECT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.key, c.key) << c.path;
    EXPECT_EQ(served.content_type, c.content_type) << c.path;
    // A policy goes with HTML alone, so the SVG and the scripts and styles carry none.
    EXPECT_EQ(served.policy.has_value(), std::string_view(c.key).ends_with(".html")) << c.path;
  }
  // The body is the decompressed text, not the stored bytes.
  EXPECT_EQ(serve_asset(table_, kPolicy, "/").body, "<!doctype html><p>start</p>");
}

TEST_F(ServedAssets, html_carries_the_configured_policy_plus_self_and_the_script_hashes) {
  ServedAsset page = serve_asset(table_, kPolicy, "/");
  ASSERT_TRUE(page.policy);
  EXPECT_EQ(*page.policy, std::string(kPolicy) + "; script-src 'self' 'sha256-one' 'sha256-two'");
  // Scripts are allowed by source and hash, never by a nonce.
  EXPECT_EQ(page.policy->find("nonce"), std::string::npos);
}

TEST(PolicyWithScriptSources, keeps_an_existing_script_directive_and_adds_each_source_once) {
  std::vector<CspHash> sources{{CspHash::Kind::script, "'sha256-x'"}, {CspHash::Kind::style, "'sha256-style'"}};
  struct Case {
    const char* configured;
    const char* expected;
  };
  // A directive with its own sources gets 'self' and the hash after them; one that already lists
  // both is left as it is; the style hash is never added; blank segments and outer spaces are
  // dropped.
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-x'"},
      {"script-src 'self'; object-src 'none'", "script-src 'self' 'sha256-x'; object-src 'none'"},
      {"script-src https://cdn.example; img-src data:", "script-src https://cdn.example 'self' 'sha256-x'; img-src data:"},
      {"script-src 'sha256-x' 'self'", "script-src 'sha256-x' 'self'"},
      {"  default-src 'self' ;; ", "default-src 'self'; script-src 'self' 'sha256-x'"},
      {"", "script-src 'self' 'sha256-x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_sources(c.configured, sources), c.expected) << c.configured;
}

TEST(ServedEmbeddedInterface, the_start_page_policy_holds_every_script_hash_and_scripts_carry_none) {
  AppContext context = build_app_context(embedded_asset_table());
  const AssetTable& table = *context.assets;
  // An empty table means no interface was built, so there is nothing to check.
  if (table.files().empty()) GTEST_SKIP() << "no interface build was embedded (run npm run build in apps/desktop/ui)";
  ServedAsset page = serve_asset(table, context.content_security_policy, "/");
  ASSERT_EQ(page.key, "/index.html");
  ASSERT_TRUE(page.policy);
  EXPECT_TRUE(page.policy->starts_with(context.content_security_policy + "; script-src 'self'")) << *page.policy;
  std::size_t scripts = 0;
  for (const auto& file : table.files()) {
    ServedAsset served = serve_asset(table, context.content_security_policy, file.key);
    EXPECT_EQ(served.key, file.key);
    // Scripts and styles, unlike pages, must come without a policy.
    if (file.key.ends_with(".js") || file.key.ends_with(".css")) {
      EXPECT_FALSE(served.policy) << file.key;
    }
    scripts += file.key.ends_with(".js");
  }
  // The embedded table holds one global hash for each script file.
  ASSERT_EQ(table.hashes().global.size(), scripts);
  for (const auto& hash : table.hashes().global) {
    // The leading space makes the hash match only at the start of a source.
    EXPECT_NE(page.policy->find(" " + hash.source), std::string::npos) << hash.source;
  }
  EXPECT_EQ(serve_asset(table, context.content_security_policy, "/no/such/route").key, "/index.html");
}

// With no start page to fall back to, an unknown path yields 404 and no policy.
TEST(ServedAssetsWithoutAStartPage, an_unknown_path_is_not_found) {
  AssetTable empty;
  ServedAsset served = serve_asset(empty, kPolicy, "/anything");
  EXPECT_EQ(served.status, 404);
  EXPECT_FALSE(served.policy);
}

}  // namespace
}  // namespace quarrin::shell
