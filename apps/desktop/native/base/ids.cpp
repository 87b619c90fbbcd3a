// UUID v4 from getrandom, SHA-256 through OpenSSL.
#include "base/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>

namespace quarrin {
namespace {

// Hex digits indexed by nibble value, shared by the UUID and digest formatting below.
const char kHex[] = "0123456789abcdef";

// getrandom may return fewer bytes than asked, so the loop keeps asking for the rest until `size`
// bytes are filled; an interrupted call (EINTR) is simply retried.
void fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // cannot happen on a supported kernel
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // Sets byte 6's high nibble to 4 (the version) and byte 8's top two bits to binary 10 (the
  // variant), so the 13th hex digit is always '4' and the 17th is one of 8, 9, a, b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
    // hyphens make the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets `length` to the digest size (32 bytes for SHA-256); each byte then becomes two
  // hex digits, high nibble first.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace quarrin
