// minisign key and signature files, read and checked with libsodium.
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace quarrin::shell::minisign {
namespace {

// Only the start of the first line is checked, so any text may follow this prefix; the trusted
// prefix includes its space because `verify` strips exactly that many characters before returning
// the comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Reports whether libsodium could start. `verify` calls this before any crypto_* call.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  // `call_once` runs `sodium_init` a single time even when several threads verify at once, and the
  // result is cached for every later call.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Base64 (standard alphabet, padded) to bytes; `ignore` lists characters skipped in the input.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  // This is an upper bound on the decoded size. For example, 56 characters give room for 45 bytes,
  // though at most 42 are written.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // `sodium_base642bin` stops at the first character it cannot use. Comparing `end` with the end
  // of the input refuses trailing garbage that would otherwise be dropped silently.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a key or signature file, without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // With `end` at npos, `substr` takes the rest, so an unterminated last line is kept. For
    // "a\r\n\nb", the result is "a", "", "b".
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // A file ending in a newline empties `text` here, so no empty line follows. A second blank
    // line at the end would still be kept and fail the line count.
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  char digits[3];
  // Walks from the last byte to the first. The id bytes 01 02 … 08 print as "0807060504030201".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
    out += digits;
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_key_file) {
  const std::string invalid = "the updater's public key is not a valid minisign public key";
  // Whitespace is ignored in the outer Base64, so a wrapped or newline-terminated setting still
  // decodes. The inner lines allow none.
  auto file = decode_base64(base64_key_file, " \t\r\n");
  if (!file) return fail(invalid + ": it is not Base64 text");
  std::string text = text_of(*file);
  // These views point into `text`, which must outlive `lines`.
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail(invalid + ": expected a comment line and a key line");
  }
  auto line = decode_base64(lines[1], nullptr);
  // 42 bytes are the two-byte algorithm "Ed", the 8-byte key id, then the 32-byte Ed25519 key,
  // split at offsets 2 and 10 below.
  if (!line || line->size() != 42 || (*line)[0] != 'E' || (*line)[1] != 'd') {
    return fail(invalid + ": the key line does not hold an Ed25519 key");
  }
  PublicKey key;
  std::copy(line->begin() + 2, line->begin() + 10, key.key_id.begin());
  std::copy(line->begin() + 10, line->end(), key.key.begin());
  return key;
}

Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file_base64) {
  if (!sodium_ready()) return fail("the signature cannot be checked: libsodium failed to start");
  const std::string invalid = "the update's signature is not a valid minisign signature";
  auto file = decode_base64(signature_file_base64, " \t\r\n");
  if (!file) return fail(invalid + ": it is not Base64 text");
  std::string text = text_of(*file);
  auto lines = lines_of(text);
  // The trusted comment line must carry the prefix with its space. Its remainder is what the
  // global signature covers.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(invalid + ": expected four lines with an untrusted and a trusted comment");
  }
  auto signature_line = decode_base64(lines[1], nullptr);
  // 74 bytes are the two algorithm bytes, the 8-byte key id and the 64-byte Ed25519 signature.
  if (!signature_line || signature_line->size() != 74) return fail(invalid + ": the signature line is malformed");
  auto global = decode_base64(lines[3], nullptr);
  if (!global || global->size() != crypto_sign_BYTES) return fail(invalid + ": the global signature is malformed");

  std::string algorithm(signature_line->begin(), signature_line->begin() + 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return fail(invalid + ": unknown signature algorithm");
  }
  std::array<std::uint8_t, 8> key_id;
  std::copy(signature_line->begin() + 2, signature_line->begin() + 10, key_id.begin());
  // A mismatch is reported before any signature check, naming both ids in printed form.
  if (key_id != key.key_id) {
    return fail("the update was signed with another key (key id " + key_id_text(key_id) + ", expected " +
                key_id_text(key.key_id) + ")");
  }
  // Points into `signature_line`, which stays alive to the end of the function.
  const std::uint8_t* signature = signature_line->data() + 10;

  int verified;
  if (algorithm == "ED") {
    // `crypto_generichash` with the maximum output length and no key gives the BLAKE2b-512 digest
    // that "ED" signatures sign.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.key.data());
  }
  if (verified != 0) {
    return fail("the update's signature does not match the downloaded installer");
  }

  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Changing either one breaks it.
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return fail("the trusted comment of the update's signature does not verify");
  }
  // Returned only after both the data signature and the global signature verify.
  return std::string(trusted);
}

}  // namespace quarrin::shell::minisign
