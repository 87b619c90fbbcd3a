// Verification of minisign signatures (Ed25519 through libsodium), the form in which update
// installers are signed. A public key is given as the Base64 text of a minisign public-key file
// (an untrusted comment line, then the key line); a signature as the Base64 text of a minisign
// signature file (untrusted comment, signature line, trusted comment, global signature line).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the Base64 text of its key file. Refuses anything but an Ed25519 key
// line of the exact length.
Result<PublicKey> parse_public_key(std::string_view base64_key_file);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Succeeds only when `signature_file_base64` was made by `key` over exactly `data`: the key ids
// match, the signature verifies ("Ed": over the data, "ED": over its BLAKE2b-512 hash) and the
// global signature verifies over the signature and the trusted comment. Gives the trusted
// comment (after "trusted comment: "), which the key vouches for as much as for the data.
Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature_file_base64);

}  // namespace quarrin::shell::minisign
