/*
 * Decides whether a node key is acceptable, and turns a refusal into an exception for callers that
 * cannot go on.
 */
#include "infrastructure/prompts/registry/prompt_keys.h"

#include <algorithm>
#include <stdexcept>

namespace vellumor::infrastructure::prompts::prompt_keys {

bool is_valid_key(std::string_view key) {
  // A prefix alone is enough: "theme-" passes, "theme" goes on to the exact search.
  if (key.rfind("theme-", 0) == 0 || key.rfind("skill-", 0) == 0) return true;
  return std::find(ALL_KEYS.begin(), ALL_KEYS.end(), key) != ALL_KEYS.end();
}

void validate_key(std::string_view key) {
  if (is_valid_key(key)) return;
  throw std::invalid_argument("Unknown prompt node key: '" + std::string(key) +
                              "'. Register it in infrastructure/ai/prompt_keys first.");
}

}  // namespace vellumor::infrastructure::prompts::prompt_keys
