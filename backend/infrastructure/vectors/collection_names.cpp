#include "infrastructure/vectors/collection_names.h"

#include <stdexcept>
#include <string>

namespace vellumor::vectors {

bool is_valid_collection_name(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  if (name.size() > kMaxCollectionNameLength) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

void require_valid_collection_name(std::string_view name) {
  if (!is_valid_collection_name(name)) throw std::invalid_argument("invalid collection name: " + std::string(name));
}

}  // namespace vellumor::vectors
