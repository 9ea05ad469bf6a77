/*
 * Makes random and name-based identifiers and the hex digests of byte strings. The random forms
 * start from one generator per thread, and the short ids are cut from the 32-digit form. Digests
 * share one routine and two algorithm handles, which are fetched on first use and then kept.
 */
#include "common/ids/ids.h"

#include <stdexcept>

#include <openssl/evp.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vellumor::ids {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits per byte, high half first, so 0x0A gives "0a" and leading zeros survive.
std::string to_hex(const unsigned char* bytes, std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

boost::uuids::uuid random_uuid() {
  // The generator holds its own seeded engine and is not safe to share.
  thread_local boost::uuids::random_generator generator;
  return generator();
}

}  // namespace

std::string uuid4() { return boost::uuids::to_string(random_uuid()); }

std::string uuid5(std::string_view namespace_uuid, std::string_view name) {
  boost::uuids::uuid space;
  try {
    // Boost reports a malformed text as a runtime_error; it is turned into the exception the
    // header promises.
    space = boost::uuids::string_generator()(namespace_uuid.begin(), namespace_uuid.end());
  } catch (const std::runtime_error&) {
    throw std::invalid_argument("badly formed UUID: " + std::string(namespace_uuid));
  }
  boost::uuids::name_generator_sha1 generator(space);
  return boost::uuids::to_string(generator(name.data(), name.size()));
}

std::string uuid4_hex() {
  const boost::uuids::uuid id = random_uuid();
  return to_hex(id.data, id.size());
}

// The fixed version digit of a v4 UUID is the 13th, so the cut ends just before it and the 12
// digits carry 48 random bits.
std::string hex12() { return uuid4_hex().substr(0, 12); }

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out.append(hex12());
  return out;
}

namespace {

// Fetched once and kept: a digest named on each call (EVP_sha256()) is
// looked up in the library's tables on every hash.
const EVP_MD* sha256_md() {
  // A failed fetch leaves null here for the rest of the process; digest_hex checks for it and
  // throws.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

const EVP_MD* sha1_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

std::string digest_hex(std::string_view bytes, const EVP_MD* md, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) {
    throw std::runtime_error(std::string(name) + " digest failed");
  }
  return to_hex(digest, length);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, sha256_md(), "SHA-256"); }

std::string sha1_hex(std::string_view bytes) { return digest_hex(bytes, sha1_md(), "SHA-1"); }

// Hashing an empty input is enough to force both fetches; the digests themselves are dropped.
void prepare_hashing() {
  sha256_hex({});
  sha1_hex({});
}

}  // namespace vellumor::ids
