// The asset table: exact-key lookup and per-request Brotli decompression.
#include "config/asset_table.hpp"

#include <brotli/decode.h>

namespace quarrin::shell {

// The index is built only after both members have been moved in, because its views must point into
// this object's own keys.
AssetTable::AssetTable(std::vector<AssetFile> files, CspHashTable hashes)
    : files_(std::move(files)), hashes_(std::move(hashes)) {
  build_index();
}

// The index is rebuilt rather than copied, because copied views would still point into `other`'s
// keys and would dangle once `other` is destroyed.
AssetTable::AssetTable(const AssetTable& other) : files_(other.files_), hashes_(other.hashes_) { build_index(); }

AssetTable& AssetTable::operator=(const AssetTable& other) {
  if (this == &other) return *this;
  files_ = other.files_;
  hashes_ = other.hashes_;
  build_index();
  return *this;
}

// Uses emplace, so if a key appears twice the first file keeps the slot and get returns that
// earlier file.
void AssetTable::build_index() {
  index_.clear();
  index_.reserve(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].key, i);
}

// Each call decompresses the stream again and caches nothing. The lookup is byte-exact, so
// "/assets/A.js" does not find "/assets/a.js".
std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(files_[it->second].compressed);
}

// Copies the global list and appends the page's own list. std::less<> lets the string_view key be
// looked up without building a std::string.
std::vector<CspHash> AssetTable::policy_sources(std::string_view page_key) const {
  std::vector<CspHash> out = hashes_.global;
  if (auto it = hashes_.per_page.find(page_key); it != hashes_.per_page.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  constexpr std::size_t kStep = 4096;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  // Uses the compressed size as the starting capacity; the string grows as output is appended.
  out.reserve(compressed.size());
  const std::uint8_t* next_in = compressed.data();
  // Starts at zero so that the first pass, which sees NEEDS_MORE_INPUT, offers the first chunk.
  std::size_t available_in = 0;
  std::size_t offered = 0;
  std::uint8_t buffer[kStep];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // When input is empty, or the decoder still wants input after every byte has been offered,
      // the loop stops with NEEDS_MORE_INPUT and the stream is rejected below.
      if (offered == compressed.size()) break;  // truncated stream
      // Input is offered in slices of at most 4096 bytes; for 10000 bytes the slices are 4096,
      // 4096 and 1808.
      std::size_t take = std::min(kStep, compressed.size() - offered);
      next_in = compressed.data() + offered;
      available_in = take;
      offered += take;
    }
    // A NEEDS_MORE_OUTPUT result skips the input step above, so the decoder keeps the same unread
    // input and fills a fresh buffer.
    std::uint8_t* next_out = buffer;
    std::size_t available_out = kStep;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only the bytes written in this pass, which is kStep minus the space left.
    out.append(reinterpret_cast<const char*>(buffer), kStep - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes after the end of the stream make it no valid single stream either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || offered != compressed.size()) {
    // Reached on error, on truncation, or on success with input left over. The test's single
    // trailing zero byte is either still in available_in or sits in a slice that was never
    // offered.
    return std::nullopt;
  }
  return out;
}

}  // namespace quarrin::shell
