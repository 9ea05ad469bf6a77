/*
 * Turns the values and prompts a trace records into two forms: a hash over the complete content
 * and a shortened preview for reading. stable_json gives the text that content_hash digests, so
 * objects that differ only in key order share a hash. preview_value walks a value recursively,
 * replaces what stands under sensitive keys and passes texts to preview_text, which prompt_preview
 * uses as well. The functions share no mutable state.
 */
#include "infrastructure/llm/trace/trace_values.h"

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::llm {

namespace {

// Compared with the whole lower-cased key. Only "apikey" and "chapter_content" depend on this
// list, since the other names also contain one of the markers below.
constexpr std::string_view kSensitiveNames[] = {
    "token",    "apikey",        "secret",          "api_key",
    "password", "authorization", "chapter_content", "user_private_notes"};
// Matched anywhere in the key, so "max_tokens" counts as sensitive because it contains "token". A
// short new marker can therefore redact many unrelated fields.
constexpr std::string_view kSensitiveMarkers[] = {"api_key", "authorization", "password",
                                                  "secret",  "token",         "private"};

// The display text of a value cut off at the depth limit: texts as
// themselves, everything else in the system's value text form.
std::string display_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return text::str(value);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lowered = text::to_lower(key);
  for (auto name : kSensitiveNames) {
    if (lowered == name) return true;
  }
  for (auto marker : kSensitiveMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string extract_novel_id(const nlohmann::ordered_json& mapping) {
  if (!mapping.is_object() || mapping.empty()) return "";
  for (const char* key : {"novel_id", "novelId", "novel", "book_id", "bookId"}) {
    auto found = mapping.find(key);
    // A number, null or blank text does not end the search: {"novel_id": 7, "book_id": "b1"} gives
    // "b1".
    if (found == mapping.end() || !found->is_string()) continue;
    std::string value = text::strip(found->get<std::string>());
    if (!value.empty()) return value;
  }
  return "";
}

std::string stable_json(const nlohmann::ordered_json& value) {
  try {
    return json_text::dump_canonical(value);
  } catch (const std::exception&) {
    return display_text(value);
  }
}

std::string content_hash(const nlohmann::ordered_json& value) {
  return ids::sha256_hex(stable_json(value));
}

std::string preview_text(std::string_view text, std::size_t max_chars) {
  // "\r\n" has to go first; replacing "\r" first would turn one Windows line break into two.
  std::string normalised = text::replace_all(text::replace_all(text, "\r\n", "\n"), "\r", "\n");
  const std::size_t length = text::code_point_length(normalised);
  if (length <= max_chars) return normalised;
  return text::head(normalised, max_chars) + "...（共 " + std::to_string(length) + " 字）";
}

nlohmann::ordered_json preview_value(const nlohmann::ordered_json& value, std::size_t max_chars,
                                     int depth) {
  // The limit is tested before the type, so at depth 0 even a number becomes text. With the
  // default of 3, the root is handled at 3 and its children at 2; a container three levels below
  // the root is rendered as one text.
  if (depth <= 0) return preview_text(display_text(value), max_chars);
  if (value.is_object()) {
    nlohmann::ordered_json preview = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items()) {
      preview[key] = is_sensitive_key(key) ? nlohmann::ordered_json(kRedacted)
                                           : preview_value(item, max_chars, depth - 1);
    }
    return preview;
  }
  if (value.is_array()) {
    nlohmann::ordered_json preview = nlohmann::ordered_json::array();
    std::size_t index = 0;
    for (const auto& item : value) {
      // Ten items give eight previews plus a ninth element, a text stating the total of 10.
      if (index++ >= kPreviewItems) break;
      preview.push_back(preview_value(item, max_chars, depth - 1));
    }
    if (value.size() > kPreviewItems)
      preview.push_back("...（共 " + std::to_string(value.size()) + " 项）");
    return preview;
  }
  if (value.is_string()) return preview_text(value.get<std::string>(), max_chars);
  if (value.is_number() || value.is_boolean() || value.is_null()) return value;
  return preview_text(display_text(value), max_chars);
}

nlohmann::ordered_json prompt_to_hash_payload(const domain::Prompt& prompt) {
  // Holds the full texts, so prompts that differ only beyond the preview limit still hash
  // differently.
  return nlohmann::ordered_json{{"system", prompt.system()}, {"user", prompt.user()}};
}

nlohmann::ordered_json prompt_preview(const domain::Prompt& prompt) {
  return nlohmann::ordered_json{{"system", preview_text(prompt.system())},
                                {"user", preview_text(prompt.user())}};
}

}  // namespace vellumor::llm
