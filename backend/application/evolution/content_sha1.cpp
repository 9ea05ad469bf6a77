/*
 * Hashes bytes with OpenSSL's one-shot digest call and spells the result in hex, 40 characters for
 * SHA-1; a failed digest throws, so no caller receives a partial name.
 */
#include "application/evolution/content_sha1.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace vellumor::application::evolution {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3a becomes "3a".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace vellumor::application::evolution
