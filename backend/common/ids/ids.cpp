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

std::string hex12() { return uuid4_hex().substr(0, 12); }

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out.append(hex12());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(digest, length);
}

}  // namespace vellumor::ids
