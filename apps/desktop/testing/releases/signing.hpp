// Test support: a minisign key pair made on the spot (libsodium) and signatures in the minisign
// file forms, Base64-wrapped the way the updater's settings and release manifests carry them.
// No private key is ever stored: each test makes its own.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  static TestKeyPair make() {
    if (sodium_init() < 0) std::abort();
    TestKeyPair pair;
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    randombytes_buf(pair.key_id.data(), pair.key_id.size());
    return pair;
  }

  std::string key_id_hex() const {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = key_id.size(); i-- > 0;) {
      out += digits[key_id[i] >> 4];
      out += digits[key_id[i] & 15];
    }
    return out;
  }

  // The public-key file, Base64-wrapped as the updater's "pubkey" setting holds it.
  std::string pubkey_setting() const {
    std::string line = "Ed";
    line.append(key_id.begin(), key_id.end());
    line.append(public_key.begin(), public_key.end());
    return base64("untrusted comment: minisign public key " + key_id_hex() + "\n" + base64(line) + "\n");
  }

  struct SignOptions {
    bool prehashed = false;
    std::string trusted_comment = "timestamp:1700000000\tfile:quarrin";
    const std::array<std::uint8_t, 8>* claimed_key_id = nullptr;  // another id in the signature line
  };

  // The signature file of `data`, Base64-wrapped as a release manifest's "signature" holds it.
  std::string sign(std::string_view data, const SignOptions& options) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    if (options.prehashed) {
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), secret_key.data());
    }
    const auto& id = options.claimed_key_id ? *options.claimed_key_id : key_id;
    std::string line = options.prehashed ? "ED" : "Ed";
    line.append(id.begin(), id.end());
    line.append(signature.begin(), signature.end());

    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    signed_comment.insert(signed_comment.end(), options.trusted_comment.begin(), options.trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, signed_comment.data(), signed_comment.size(), secret_key.data());

    std::string file = "untrusted comment: signature from minisign secret key\n" + base64(line) +
                       "\ntrusted comment: " + options.trusted_comment + "\n" +
                       base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    return base64(file);
  }
  std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }
};

}  // namespace quarrin::testing
