// minisign verification against a key pair made by the test: good signatures in both modes pass;
// altered data, another key, a forged trusted comment or a malformed file are refused.
#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/releases/signing.hpp"

namespace quarrin::shell::minisign {
namespace {

using quarrin::testing::base64;
using quarrin::testing::TestKeyPair;

// Decodes the outer Base64 without checking for failure, to reach the raw file text the cases
// edit. Decoded text is never longer than its input, so the buffer suffices.
std::string unwrap(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

TEST(Minisign, public_key_setting_reads_back_id_and_key) {
  auto pair = TestKeyPair::make();
  std::string setting = pair.pubkey_setting();
  // Pins the length of the setting that `TestKeyPair` produces.
  EXPECT_EQ(setting.size(), 152u);
  auto key = parse_public_key(setting);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->key_id, pair.key_id);
  EXPECT_EQ(key->key, pair.public_key);
  EXPECT_EQ(key_id_text(key->key_id), pair.key_id_hex());
}

TEST(Minisign, malformed_public_keys_are_refused) {
  auto pair = TestKeyPair::make();
  // The decoded two-line key file, a comment line and then the key line.
  std::string file = unwrap(pair.pubkey_setting());
  struct Case {
    const char* name;
    std::string setting;
  };
  // Each case fails a different check. "empty" and "key line alone" fail the line count, "short
  // key line" decodes to 9 bytes instead of 42, and "other algorithm" has the right length but not
  // the "Ed" prefix.
  const Case cases[] = {
      {"empty", ""},
      {"not base64", "not base64 at all!"},
      {"key line alone", base64(file.substr(file.find('\n') + 1))},
      {"short key line", base64("untrusted comment: x\n" + base64("Ed1234567") + "\n")},
      {"other algorithm", base64("untrusted comment: x\n" + base64("Xx" + std::string(40, 'a')) + "\n")},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.setting);
    ASSERT_FALSE(key) << c.name;
    // Every refusal from `parse_public_key` starts with this shared text, whatever check failed.
    EXPECT_TRUE(key.error().message.starts_with("the updater's public key is not a valid minisign public key"))
        << c.name << ": " << key.error().message;
  }
}

TEST(Minisign, signatures_verify_and_forgeries_are_refused) {
  auto pair = TestKeyPair::make();
  auto other = TestKeyPair::make();
  auto key = parse_public_key(pair.pubkey_setting());
  ASSERT_TRUE(key);
  // Split into two literals so that the hex escape ends after 7f instead of taking the following
  // 'E' as a hex digit.
  const std::string data = "\x7f" "ELF installer bytes";
  const std::string good = pair.sign(data);
  auto same_id_other_key = other;
  // This pair has our key id but another secret key, so it passes the key id check and must fail
  // on the signature itself.
  same_id_other_key.key_id = pair.key_id;

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: verifies
  };
  const Case cases[] = {
      {"plain signature", data, good, nullptr},
      {"prehashed signature", data, pair.sign(data, {.prehashed = true}), nullptr},
      {"altered data", data + "!", good, "the update's signature does not match the downloaded installer"},
      {"altered data, prehashed", "x" + data, pair.sign(data, {.prehashed = true}),
       "the update's signature does not match the downloaded installer"},
      {"another key", data, other.sign(data),
       nullptr /* checked below: names both key ids */},
      {"another key under our key id", data, same_id_other_key.sign(data),
       "the update's signature does not match the downloaded installer"},
      {"forged trusted comment", data,
       [&] {
         std::string file = unwrap(good);
         // The search starts at 20 to skip "untrusted comment:" on the first line, which also
         // contains "trusted comment: ".
         auto at = file.find("trusted comment: ", 20);
         // Changes one letter of the trusted comment, which must start with "timestamp", keeping
         // the file's length and shape. Only the global signature check can catch this.
         file.replace(at, std::string("trusted comment: timestamp").size(), "trusted comment: timestamq");
         return base64(file);
       }(),
       "the trusted comment of the update's signature does not verify"},
      {"truncated file", data, base64(unwrap(good).substr(0, 80)),
       "the update's signature is not a valid minisign signature: expected four lines with an untrusted and a "
       "trusted comment"},
      {"not base64", data, "%%%", "the update's signature is not a valid minisign signature: it is not Base64 text"},
  };
  for (const auto& c : cases) {
    auto verified = verify(*key, c.data, c.signature);
    // The case is picked out by its name, since its expected message depends on both key pairs.
    if (std::string_view(c.name) == "another key") {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().message, "the update was signed with another key (key id " + other.key_id_hex() +
                                              ", expected " + pair.key_id_hex() + ")");
    } else if (!c.error) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().message;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarrin::shell::minisign
