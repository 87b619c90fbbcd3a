// The compiled-in configuration: window, policy, updater section, the main window's grant, the
// asset table's lookup and decompression, and the embedded build's script hashes.
#include <algorithm>
#include <cctype>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"

namespace quarrin::shell {
namespace {

// The buffer is the library's worst-case bound plus a margin. EXPECT rather than ASSERT records a
// failure but still returns the vector, trimmed to the written size.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A 32-byte digest encodes to 44 Base64 characters plus a NUL, which fits in 64 bytes. With the
// 8-character prefix and the closing quote, the source is 53 characters long, as the last test
// checks.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char b64[64] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, sizeof digest);
  return std::string("'sha256-") + b64 + "'";
}

TEST(AppContext, holds_the_window_policy_identity_and_updater_section) {
  // Uses an empty asset table, so this test does not depend on an embedded interface build.
  AppContext context = build_app_context(AssetTable{});
  EXPECT_EQ(context.identifier, "com.quarrin.desktop");
  EXPECT_EQ(context.package.name, "Quarrin");
  EXPECT_EQ(context.package.version.text(), "0.2.1");
  EXPECT_EQ(context.package.description, "Secure local runtime for Agent");
  EXPECT_EQ(context.package.package_name, "quarrin-desktop");
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Agent");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1440.0, 900.0));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(980.0, 640.0));
  EXPECT_FALSE(window.center || window.maximized || window.fullscreen);
  EXPECT_TRUE(window.resizable && window.maximizable && window.decorations && window.visible);

  EXPECT_EQ(context.content_security_policy.size(), 224u);
  EXPECT_EQ(context.content_security_policy.find("script-src"), std::string::npos);
  EXPECT_TRUE(context.content_security_policy.starts_with("default-src 'self'; img-src 'self' asset: data:; "));

  const auto& updater = context.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/releases/latest.json")) << endpoint;
  // The endpoint must contain no brace anywhere, in addition to the prefix and suffix checks.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_TRUE(updater.at("pubkey").is_string());
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
}

TEST(AppContext, the_default_icon_is_32_pixels_with_transparent_corners_and_the_accent_mark) {
  WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixel (x, y) starts at byte (y*32 + x)*4; for example, (31, 31) starts at byte 4092, the last
  // pixel.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  // The corners lie outside the rounded square, so they keep the zero alpha from the initial fill.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  bool accent = false;
  for (int i = 0; i < 32 * 32; ++i) {
    const auto* p = &icon.rgba[i * 4];
    accent |= p[0] == 0xB8 && p[1] == 0xF3 && p[2] == 0x6A && p[3] == 0xFF;
  }
  EXPECT_TRUE(accent);
  // (16, 3) maps to u≈0.516, v≈0.109. The nearest point of the inner square is (0.516, 0.25), at
  // distance 0.141, which is within the radius 0.22. The point is outside the mark, so it is an
  // opaque background pixel.
  EXPECT_EQ(px(16, 3)[3], 0xFF);  // the square itself is opaque
}

TEST(Permissions, the_main_window_grant_admits_exactly_the_resolved_commands) {
  AclGrantTable grant = main_window_grant();
  // The module lists add up to 8+4+5+22+8+1+1+12+4+4+28 = 97 names, each with one entry.
  EXPECT_EQ(grant.allowed.size(), 97u);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_FALSE(grant.app_commands_checked);
  // The default origin is window "main", web view "main", on a local page, which is exactly what
  // the grant's entry matches.
  const CallOrigin main_window;
  struct Case {
    const char* command;
    bool admitted;
  };
  // The last two cases show that lookup is an exact map search, so a change of case or a trailing
  // space is not admitted.
  const Case cases[] = {
      {"plugin:event|listen", true},          {"plugin:event|unlisten", true},
      {"plugin:updater|check", true},         {"plugin:updater|download", true},
      {"plugin:updater|install", true},       {"plugin:updater|download_and_install", true},
      {"plugin:resources|close", true},       {"plugin:process|restart", true},
      {"plugin:window|title", true},          {"plugin:app|version", true},
      {"plugin:process|exit", false},         {"plugin:window|set_title", false},
      {"plugin:window|close", false},         {"plugin:webview|create_webview_window", false},
      {"plugin:dialog|open", false},          {"plugin:dialog|message", false},
      {"plugin:dialog|save", false},          {"plugin:opener|open_url", false},
      {"plugin:opener|open_path", false},     {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:event|LISTEN", false},         {"plugin:event|listen ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_command_admitted(grant, c.command, main_window), c.admitted) << c.command;
  }
  // Another window, or a page the application does not serve itself, gets nothing.
  EXPECT_FALSE(plugin_command_admitted(grant, "plugin:event|listen", CallOrigin{"other", "other", true, ""}));
  // Fails at the first check, because the entry is local and this origin is not.
  EXPECT_FALSE(plugin_command_admitted(grant, "plugin:event|listen",
                                       CallOrigin{"main", "main", false, "https://elsewhere.example/"}));
}

TEST(Permissions, a_denied_entry_wins_over_an_allowed_one) {
  AclGrantTable grant = main_window_grant();
  // "ma*" matches the default window label "main", so this denied entry applies to the default
  // origin.
  grant.denied["plugin:event|listen"].push_back(AclGrantEntry{true, "", {"ma*"}, {}, std::nullopt});
  // The denied list is searched first, so the matching denial refuses the call even though an
  // allowed entry would admit it.
  EXPECT_FALSE(plugin_command_admitted(grant, "plugin:event|listen", CallOrigin{}));
  // Denials are keyed by the full command name, so only listen is affected.
  EXPECT_TRUE(plugin_command_admitted(grant, "plugin:event|unlisten", CallOrigin{}));
}

TEST(Permissions, wildcard_patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Tracing "a*b*c" against "aXbY": the text runs out while the pattern still holds 'c', which is
  // not a star, so the match fails.
  const Case cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"ma*", "main", true}, {"*", "", true},
      {"m?in", "main", true}, {"*n", "main", true},     {"*x*", "main", false}, {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false}, {"", "", true},         {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(AssetTable, finds_exact_keys_and_refuses_broken_streams) {
  auto page = brotli("<!doctype html><title>Agent</title>");
  auto script = brotli("console.log(1)");
  auto broken = brotli("console.log(2)");
  // Cutting the stream in half leaves the decoder asking for more input after all of it has been
  // offered.
  broken.resize(broken.size() / 2);
  // A valid stream followed by one extra byte.
  std::vector<std::uint8_t> trailing = script;
  trailing.push_back(0x00);
  CspHashTable hashes;
  hashes.global = {{CspHash::Kind::script, "'sha256-a'"}};
  hashes.per_page["/index.html"] = {{CspHash::Kind::script, "'sha256-page'"}};
  AssetTable table({{"/index.html", page}, {"/assets/a.js", script}, {"/assets/broken.js", broken},
                    {"/assets/trailing.js", trailing}},
                   hashes);
  EXPECT_EQ(table.get("/index.html"), "<!doctype html><title>Agent</title>");
  EXPECT_EQ(table.get("/assets/a.js"), "console.log(1)");
  EXPECT_EQ(table.get("/assets/A.js"), std::nullopt);
  EXPECT_EQ(table.get("/assets/a.js/"), std::nullopt);
  EXPECT_EQ(table.get("/assets/broken.js"), std::nullopt);
  EXPECT_EQ(table.get("/assets/trailing.js"), std::nullopt);
  auto sources = table.policy_sources("/index.html");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].source, "'sha256-a'");
  EXPECT_EQ(sources[1].source, "'sha256-page'");
  // A page with no list of its own gets only the single global hash.
  EXPECT_EQ(table.policy_sources("/other.html").size(), 1u);
}

TEST(AssetTable, a_copy_finds_its_keys_after_the_original_is_gone) {
  // Keys too long for the short-string buffer, so that each lives on the heap.
  const std::string first = "/assets/index-0123456789abcdefghij.js";
  const std::string second = "/assets/vendor-0123456789abcdefghij.js";
  auto script = brotli("console.log(1)");
  // Held in an optional so that reset destroys the original while the copy and the assigned table
  // live on.
  std::optional<AssetTable> original(std::in_place, std::vector<AssetFile>{{first, script}, {second, script}},
                                     CspHashTable{});
  AssetTable copy = *original;
  AssetTable assigned;
  assigned = *original;
  original.reset();
  // Reuses the freed key buffers, so that views into them would now read other text.
  std::vector<std::string> reuse;
  // Strings of the same length as the keys are likely to land in the freed key blocks.
  for (int i = 0; i < 64; ++i) reuse.emplace_back(first.size(), 'x');
  for (const AssetTable* table : {&copy, &assigned}) {
    EXPECT_EQ(table->get(first), "console.log(1)");
    EXPECT_EQ(table->get(second), "console.log(1)");
    // If the index held views into the freed keys, this text of all 'x's would be found; the
    // rebuilt indexes must not find it.
    EXPECT_EQ(table->get(std::string(first.size(), 'x')), std::nullopt);
  }
  // A move keeps the views valid, since the keys' buffers move with the vector.
  AssetTable moved = std::move(copy);
  EXPECT_EQ(moved.get(second), "console.log(1)");
}

TEST(AssetTable, decompresses_files_larger_than_one_buffer) {
  std::string big;
  // Produces 200000 letters that cycle through the alphabet in steps of 7919, so the output spans
  // about 49 output steps of 4096 bytes.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  auto packed = brotli(big);
  AssetTable table({{"/big.js", packed}}, {});
  EXPECT_EQ(table.get("/big.js"), big);
}

TEST(EmbeddedAssets, every_script_has_its_hash_in_case_insensitive_name_order) {
  AssetTable table = embedded_asset_table();
  // Skips rather than fails when the generated table is empty.
  if (table.files().empty()) GTEST_SKIP() << "no interface build was embedded (run npm run build in apps/desktop/ui)";
  std::vector<std::pair<std::string, std::string>> expected;  // (file name, source)
  for (const auto& file : table.files()) {
    if (!file.key.ends_with(".js")) continue;
    auto bytes = table.get(file.key);
    ASSERT_TRUE(bytes) << file.key;
    // Keeps the name after the last slash, so "/assets/index-AbCd1234.js" becomes
    // "index-AbCd1234.js".
    expected.emplace_back(file.key.substr(file.key.rfind('/') + 1), sha256_source(*bytes));
  }
  auto fold = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Names are compared in lower case. The stable sort keeps the table's order for names that
  // compare equal after folding.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return fold(a.first) < fold(b.first); });
  const auto& global = table.hashes().global;
  ASSERT_EQ(global.size(), expected.size());
  for (std::size_t i = 0; i < global.size(); ++i) {
    EXPECT_EQ(global[i].source, expected[i].second) << expected[i].first;
    EXPECT_EQ(global[i].source.size(), 53u);
  }
  ASSERT_TRUE(table.get("/index.html"));
  auto page = table.hashes().per_page.find("/index.html");
  ASSERT_NE(page, table.hashes().per_page.end());
  // The built index.html has an empty per-page list, so its policy sources are the global list
  // alone.
  EXPECT_TRUE(page->second.empty());
}

}  // namespace
}  // namespace quarrin::shell
