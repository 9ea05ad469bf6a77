#include "infrastructure/llm_json/llm_json_parse.h"

#include "common/text/code_points.h"
#include "infrastructure/llm_json/json_extraction.h"

namespace vellumor::llm_json {
namespace {

constexpr char kParseFailedPrefix[] = "JSON 解析失败: ";
constexpr char kPreprocessFailedPrefix[] = "预处理失败: ";
constexpr char kRootNotObjectPrefix[] = "根节点必须是 JSON 对象，实际是 ";
constexpr char kNoErrorText[] = "parse failed";

// A parsed value as the parse functions hand it on: JSON null is nothing.
LlmJsonParse success(nlohmann::ordered_json value) {
  if (value.is_null()) return {};
  return LlmJsonParse{std::move(value), {}};
}

std::optional<nlohmann::ordered_json> recover_any_array(std::string_view text) {
  for (std::string_view key : kTruncationArrayKeys) {
    if (std::optional<nlohmann::ordered_json> recovered = recover_truncated_array_object(text, key)) {
      return recovered;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string json_kind_name(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "integer";
    case nlohmann::ordered_json::value_t::number_float:
      return "float";
    case nlohmann::ordered_json::value_t::boolean:
      return "boolean";
    default:
      return "null";
  }
}

std::string json_parse_error_description(std::string_view text) {
  try {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    return {};
  } catch (const nlohmann::ordered_json::exception& error) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, ...".
    std::string_view message = error.what();
    if (message.starts_with("[json.exception.")) {
      const std::size_t close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    // The reader quotes the bytes it stopped at, which may be the first byte
    // of a Chinese character; the description travels on into prompts and
    // JSON bodies, so it must stay well-formed UTF-8.
    return text::to_utf8(text::to_u32(message));
  }
}

LlmJsonParse parse_llm_json_to_any(std::string_view raw) {
  std::string error;
  try {
    const std::string cleaned = strip_json_fences(raw);
    if (std::optional<nlohmann::ordered_json> value = parse_strict(extract_outer_json_value(cleaned))) {
      return success(std::move(*value));
    }
    if (std::optional<nlohmann::ordered_json> recovered = recover_any_array(cleaned)) {
      return success(std::move(*recovered));
    }
    if (std::optional<nlohmann::ordered_json> value = parse_repaired_json(cleaned)) {
      return success(std::move(*value));
    }
    // No repair parsed, so repair_json gave the cleaned text back unchanged.
    error = kParseFailedPrefix + json_parse_error_description(cleaned);
  } catch (const std::exception& failure) {
    error = std::string(kPreprocessFailedPrefix) + failure.what();
  }
  if (std::optional<nlohmann::ordered_json> recovered = recover_any_array(raw)) {
    return success(std::move(*recovered));
  }
  return LlmJsonParse{std::nullopt, {std::move(error)}};
}

LlmJsonParse parse_llm_json_to_dict(std::string_view raw) {
  LlmJsonParse parsed = parse_llm_json_to_any(raw);
  if (!parsed.value) return parsed;
  nlohmann::ordered_json& value = *parsed.value;
  if (value.is_object()) return parsed;
  if (value.is_array() && !value.empty() && value.front().is_object()) {
    return LlmJsonParse{std::move(value.front()), {}};
  }
  return LlmJsonParse{std::nullopt, {kRootNotObjectPrefix + json_kind_name(value)}};
}

JsonDecodeError::JsonDecodeError(const std::string& message, std::string document, std::size_t position)
    : std::runtime_error(message), document_(std::move(document)), position_(position) {}

nlohmann::ordered_json parse_json_from_response(std::string_view raw) {
  LlmJsonParse parsed = parse_llm_json_to_dict(raw);
  if (parsed.value) return std::move(*parsed.value);
  const std::string message = parsed.errors.empty() ? std::string(kNoErrorText) : parsed.errors.front();
  throw JsonDecodeError(message, std::string(raw), 0);
}

}  // namespace vellumor::llm_json
