// Serving the embedded interface: fallbacks, Content-Type and the policy of HTML pages.
#include "shell/asset_server.hpp"

#include <cctype>
#include <vector>

namespace quarrin::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the key is lowercased, so suffix must already be lowercase; "APP.JS" matches ".js".
bool lower_ends_with(std::string_view key, std::string_view suffix) {
  if (key.size() < suffix.size()) return false;
  auto tail = key.substr(key.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Decodes %XX escapes. A "%" without two hex digits after it, as in "%4G" or a trailing "%4", is
// copied as is, while "%41" becomes "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},     {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  // The first extension that matches the end of the key wins; anything else is served as
  // application/octet-stream.
  for (const auto& type : kTypes) {
    if (lower_ends_with(key, type.extension)) return std::string(type.mime);
  }
  return "application/octet-stream";
}

std::string policy_with_script_sources(std::string_view configured_policy, const std::vector<CspHash>& sources) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // Using <= also visits the piece after the last ";"; empty pieces, such as those from ";;" or a
  // trailing ";", are dropped.
  while (start <= configured_policy.size()) {
    auto end = configured_policy.find(';', start);
    if (end == std::string_view::npos) end = configured_policy.size();
    auto directive = trim(configured_policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  std::string* script = nullptr;
  for (auto& directive : directives) {
    auto name = std::string_view(directive).substr(0, directive.find(' '));
    // There is no break, so if script-src appears twice, the last one is extended.
    if (name == "script-src") script = &directive;
  }
  // A missing script-src is appended as a bare directive; its address is taken after emplace_back,
  // so the pointer stays valid.
  if (!script) {
    directives.emplace_back("script-src");
    script = &directives.back();
  }
  // Sources of the directive, to keep each one once.
  auto has_source = [&](std::string_view source) {
    // Tokens are split on single spaces and include the directive name itself.
    std::string_view rest = *script;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      if (rest.substr(0, space) == source) return true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return false;
  };
  // 'self' goes first, then the hashes in the given order; hashes that are not script-kind are
  // skipped.
  if (!has_source("'self'")) script->append(" 'self'");
  for (const auto& source : sources) {
    if (source.kind != CspHash::Kind::script || has_source(source.source)) continue;
    script->append(" ").append(source.source);
  }
  // Example: "default-src 'none'" with one script hash H yields "default-src 'none'; script-src
  // 'self' H".
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view configured_policy, std::string_view path) {
  // Only one trailing slash is dropped, so "/docs/" tries "/docs", "/docs.html" and
  // "/docs/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty() || decoded == "/") decoded = "/index.html";
  // Lookup keys always start with "/", so "a.css" and "/a.css" find the same asset.
  if (!decoded.starts_with('/')) decoded.insert(0, "/");

  // The final "/index.html" candidate makes unknown paths fall back to the index page.
  const std::string candidates[] = {decoded, decoded + ".html", decoded + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = table.get(key);
    if (!body) continue;
    ServedAsset served;
    served.key = key;
    served.content_type = content_type_for(key);
    served.body = std::move(*body);
    // Only keys ending in lowercase ".html" get a policy, built from the sources the table lists
    // for that key; ".htm" pages get none.
    if (key.ends_with(".html")) {
      served.policy = policy_with_script_sources(configured_policy, table.policy_sources(key));
    }
    return served;
  }
  // Reached only when "/index.html" is also absent from the table.
  return ServedAsset{404, "", "text/plain", "not found", std::nullopt};
}

}  // namespace quarrin::shell
