#include "infrastructure/llm/secrets/key_mask.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::llm {

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "";
  const std::size_t length = text::code_point_length(key);
  if (length < 12) return std::string(kKeyMaskStars);
  return text::head(key, 4) + std::string(kKeyMaskStars) + text::tail(key, 4);
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Very short secrets would match ordinary text; they are not keys anyway.
  if (secret.size() < 6) return std::string(text);
  return text::replace_all(text, secret, mask_api_key(secret));
}

bool is_masked_api_key(std::string_view text) { return text.find(kKeyMaskStars) != std::string_view::npos; }

}  // namespace vellumor::llm
