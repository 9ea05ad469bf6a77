/*
 * Turns a raw model answer into a JSON value, or into an error text an author or a retry prompt
 * can use. parse_json_from_response calls parse_llm_json_to_dict, which calls
 * parse_llm_json_to_any, and each layer narrows the result: any value, then an object, then an
 * object or an exception. The reading goes from strict to lenient, so well-formed JSON is never
 * altered by a repair. No state is kept between calls.
 */
#include "infrastructure/llm_json/llm_json_parse.h"

#include <algorithm>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/llm_json/json_extraction.h"

namespace vellumor::llm_json {
namespace {

constexpr char kParseFailedPrefix[] = "JSON 解析失败: ";
constexpr char kPreprocessFailedPrefix[] = "预处理失败: ";
constexpr char kRootNotObjectPrefix[] = "根节点必须是 JSON 对象，实际是 ";
constexpr char kNoErrorText[] = "parse failed";
constexpr char kBlankText[] = "内容为空，不是 JSON";
constexpr char kNumberOutOfRange[] = "数值超出可表示的范围，不是可用的 JSON";
constexpr std::size_t kQuotedCharacters = 12;  // of the text where the reader stopped

// A parsed value as the parse functions hand it on: JSON null is nothing.
LlmJsonParse success(nlohmann::ordered_json value) {
  // A JSON null leaves both the value and the errors empty, so callers must not take a missing
  // value as proof that an error text exists.
  if (value.is_null()) return {};
  return LlmJsonParse{std::move(value), {}};
}

// The order of kTruncationArrayKeys decides the result: the first key that yields a complete item
// wins, and later keys are not tried.
std::optional<nlohmann::ordered_json> recover_any_array(std::string_view text) {
  for (std::string_view key : kTruncationArrayKeys) {
    if (std::optional<nlohmann::ordered_json> recovered =
            recover_truncated_array_object(text, key)) {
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
    // The library stores a parsed 5 as unsigned and -5 as signed; both are named integer.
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
  // The reader's own message is English and quotes the bytes it stopped at,
  // often the first byte of a Chinese character. The description reaches
  // authors (inside failure messages) and models (inside retry prompts), so
  // it is written here in Chinese, with a place counted in characters and a
  // quote cut on whole characters.
  std::size_t stop = 0;
  try {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    return {};
  } catch (const nlohmann::ordered_json::parse_error& error) {
    // The library counts bytes from 1, so byte 5 becomes index 4. An unexpected end can report one
    // past the last byte, hence the clamp to the text size.
    stop = error.byte > 0 ? std::min<std::size_t>(error.byte - 1, text.size()) : 0;
  } catch (const nlohmann::ordered_json::exception&) {
    // Must come after the parse_error handler, since this base class would catch that too. A
    // number such as 1e400 lands here, with no position to report.
    return kNumberOutOfRange;
  }
  if (text::is_blank(text)) return kBlankText;
  // Steps back from the middle of a UTF-8 character to its first byte, so that neither the column
  // count nor the quote starts on a partial character.
  while (stop > 0 && stop < text.size() &&
         text::is_continuation_byte(static_cast<unsigned char>(text[stop])))
    --stop;
  const std::string_view before = text.substr(0, stop);
  const std::size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = 1 + text::code_point_length(before.substr(line_start));
  const std::string place = "第" + std::to_string(line) + "行第" + std::to_string(column) + "个字";
  if (text::is_blank(text.substr(stop))) return place + "处内容意外结束，JSON 不完整";
  std::string quote = text::head(text.substr(stop), kQuotedCharacters);
  std::replace(quote.begin(), quote.end(), '\n', ' ');
  if (text::code_point_length(text.substr(stop)) > kQuotedCharacters) quote += "…";
  return place + "处不是合法的 JSON：「" + quote + "」";
}

LlmJsonParse parse_llm_json_to_any(std::string_view raw) {
  std::string error;
  try {
    const std::string cleaned = strip_json_fences(raw);
    if (std::optional<nlohmann::ordered_json> value =
            parse_strict(extract_outer_json_value(cleaned))) {
      return success(std::move(*value));
    }
    // Runs before the repairer, which would close a cut-off item and keep it, turning {"b": into
    // {"b":null}; recovery drops that item instead.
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
  // Also reached after an exception above. It reads the uncleaned answer, and being outside the
  // try, lets its own exceptions reach the caller.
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
  // Only the first element survives: [{"a":1},{"b":2}] gives {"a":1}.
  if (value.is_array() && !value.empty() && value.front().is_object()) {
    return LlmJsonParse{std::move(value.front()), {}};
  }
  return LlmJsonParse{std::nullopt, {kRootNotObjectPrefix + json_kind_name(value)}};
}

JsonDecodeError::JsonDecodeError(const std::string& message, std::string document,
                                 std::size_t position)
    : std::runtime_error(message), document_(std::move(document)), position_(position) {}

nlohmann::ordered_json parse_json_from_response(std::string_view raw) {
  LlmJsonParse parsed = parse_llm_json_to_dict(raw);
  if (parsed.value) return std::move(*parsed.value);
  // The errors are empty when the answer was a plain null, so front() needs this guard.
  const std::string message =
      parsed.errors.empty() ? std::string(kNoErrorText) : parsed.errors.front();
  throw JsonDecodeError(message, std::string(raw), 0);
}

}  // namespace vellumor::llm_json
