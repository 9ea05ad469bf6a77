/*
 * Checks collection names against a plain ASCII alphabet and builds a novel's collection name,
 * trying up to three spellings in turn: the id as it is, its bytes in hex, then its hash.
 */
#include "infrastructure/vectors/collection_names.h"

#include <stdexcept>
#include <string>

#include "common/ids/ids.h"

namespace vellumor::vectors {

bool is_valid_collection_name(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  if (name.size() > kMaxCollectionNameLength) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

void require_valid_collection_name(std::string_view name) {
  if (!is_valid_collection_name(name))
    throw std::invalid_argument("invalid collection name: " + std::string(name));
}

std::string novel_collection_name(std::string_view novel_id, std::string_view kind) {
  std::string plain = "novel_";
  plain.append(novel_id).append("_").append(kind);
  if (is_valid_collection_name(plain)) return plain;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string encoded;
  encoded.reserve(novel_id.size() * 2);
  // Taken as unsigned so the shift cannot go negative: the bytes c3 a9 become "c3a9".
  for (const unsigned char byte : novel_id) {
    encoded += kDigits[byte >> 4];
    encoded += kDigits[byte & 0x0f];
  }
  std::string name = "novelx_" + encoded + "_" + std::string(kind);
  if (is_valid_collection_name(name)) return name;
  // Returned unchecked, so `kind` itself must be plain and short.
  return "novelx_" + ids::sha256_hex(novel_id) + "_" + std::string(kind);
}

}  // namespace vellumor::vectors
