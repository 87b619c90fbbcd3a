// The embedded interface: every file of the interface build, Brotli-compressed, under the path
// by which the window requests it ("/index.html", "/assets/index-AbCd1234.js"), with the
// content-security-policy script hashes that the shell adds to the policy of the pages it serves.
// The generated table (embedded_assets.hpp) and the tests both build one from plain data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarrin::shell {

// One entry of the policy's script sources: "'sha256-<Base64>'".
struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string source;
};

// The global list (one hash per script of the build, ordered by file name without regard to
// case) and the per-page lists of hashes of each HTML page's own inline content.
struct CspHashTable {
  std::vector<CspHash> global;
  std::map<std::string, std::vector<CspHash>, std::less<>> per_page;
};

struct AssetFile {
  std::string key;                         // "/index.html"
  std::span<const std::uint8_t> compressed;  // one Brotli stream, data lives as long as the table
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetFile> files, CspHashTable hashes);
  // The index holds views into the keys: a copy builds its own over its own keys (a move takes
  // the keys' storage along, so the views stay good).
  AssetTable(const AssetTable& other);
  AssetTable& operator=(const AssetTable& other);
  AssetTable(AssetTable&&) noexcept = default;
  AssetTable& operator=(AssetTable&&) noexcept = default;

  // The decompressed bytes under exactly `key`; none when the key is absent or its stream does
  // not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The global hash list followed by the page's own list (empty when the page has none).
  std::vector<CspHash> policy_sources(std::string_view page_key) const;
  // Every (key, compressed bytes) pair, in the table's order.
  const std::vector<AssetFile>& files() const { return files_; }
  const CspHashTable& hashes() const { return hashes_; }

 private:
  void build_index();

  std::vector<AssetFile> files_;
  std::unordered_map<std::string_view, std::size_t> index_;  // views into files_[i].key
  CspHashTable hashes_;
};

// Decompresses one Brotli stream (4096-byte input and output steps); none when it is not one.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace quarrin::shell
