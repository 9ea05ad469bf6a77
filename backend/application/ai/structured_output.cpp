/*
 * Turns a model's raw answer into a JSON object and words the reasons when that fails. The text is
 * cleaned first, then parsed strictly, then repaired, and finally cut down to its outermost
 * braces; the first attempt that yields an object wins. Parse failures and schema issues both end
 * up as plain strings that a caller can pass on. No state is kept between calls.
 */
#include "application/ai/structured_output.h"

#include "infrastructure/llm_json/json_extraction.h"
#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

constexpr char kStrictRootPrefix[] = "根节点不是 JSON 对象，而是 ";
constexpr char kStrictParsePrefix[] = "标准 JSON 解析失败: ";
constexpr char kRepairedRootPrefix[] = "修复后根节点仍不是 JSON 对象，而是 ";
constexpr char kRepairFailedPrefix[] = "JSON 修复失败: ";

// With exceptions off, malformed text comes back as a discarded value, so one test covers both bad
// syntax and a valid array or scalar.
std::optional<ordered_json> parse_object(std::string_view text) {
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string sanitize_llm_output(std::string_view raw) {
  return llm_json::strip_json_fences(llm_json::strip_reasoning_artifacts(raw));
}

llm_json::LlmJsonParse parse_and_repair_json(std::string_view cleaned) {
  std::vector<std::string> errors;

  ordered_json strict = ordered_json::parse(cleaned, nullptr, /*allow_exceptions=*/false);
  // Success returns an empty error list, also when an earlier attempt in this function had already
  // recorded a problem.
  if (strict.is_object()) return {std::move(strict), {}};
  if (strict.is_discarded()) {
    errors.push_back(kStrictParsePrefix + llm_json::json_parse_error_description(cleaned));
  } else {
    // The text was valid JSON of the wrong kind, such as [1, 2], so the message names that kind
    // and not a syntax error.
    errors.push_back(kStrictRootPrefix + llm_json::json_kind_name(strict));
  }

  const llm_json::JsonRepairResult repaired = llm_json::repair_almost_json(cleaned);
  if (!repaired.json) {
    errors.push_back(kRepairFailedPrefix + repaired.error);
  } else {
    // The repairer's output is parsed again, because repaired text may still be malformed or hold
    // something other than an object.
    ordered_json value = ordered_json::parse(*repaired.json, nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) return {std::move(value), {}};
    if (value.is_discarded()) {
      errors.push_back(kRepairFailedPrefix +
                       llm_json::json_parse_error_description(*repaired.json));
    } else {
      errors.push_back(kRepairedRootPrefix + llm_json::json_kind_name(value));
    }
  }

  const std::size_t first = cleaned.find('{');
  const std::size_t last = cleaned.rfind('}');
  // For the text ok {"a":1}! the braces are at 3 and 9, so the slice is the 7 characters from 3. A
  // closing brace that only precedes the opening one gives no slice.
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    const std::string_view slice = cleaned.substr(first, last - first + 1);
    if (std::optional<ordered_json> object = parse_object(slice)) return {std::move(object), {}};
    const llm_json::JsonRepairResult slice_repaired = llm_json::repair_almost_json(slice);
    if (slice_repaired.json) {
      if (std::optional<ordered_json> object = parse_object(*slice_repaired.json)) {
        return {std::move(object), {}};
      }
    }
  }
  // Exactly two messages are present here, one strict and one from repair; failures on the slice
  // add none.
  return {std::nullopt, std::move(errors)};
}

std::string format_issue(const schema::Issue& issue) {
  std::string path;
  for (const std::string& part : issue.loc) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path + ": " + issue.message;
}

std::vector<std::string> format_schema_errors(const std::vector<schema::Issue>& issues,
                                              const std::string& fallback) {
  std::vector<std::string> errors;
  for (const schema::Issue& issue : issues) {
    // Checked before adding, so a 13th issue is dropped and no note of it is left.
    if (errors.size() == kMaxSchemaErrors) break;
    errors.push_back(format_issue(issue));
  }
  if (errors.empty()) errors.push_back(fallback);
  return errors;
}

}  // namespace vellumor::ai
