#include "common/json/canonical_text.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"

namespace vellumor::json_text {

std::string canonical_text(const nlohmann::json& value) {
  // `json` objects already iterate in code-point order; sort_keys states it.
  return dump(value, DumpOptions{.ensure_ascii = false, .sort_keys = true});
}

std::string stable_hash(const nlohmann::json& value) {
  return ids::sha256_hex(canonical_text(value));
}

}  // namespace vellumor::json_text
