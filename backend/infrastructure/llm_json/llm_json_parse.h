#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Turning a model answer into a JSON value. The two parse functions never
// throw on bad model output: they give the value, or nothing with the error
// texts in the order they arose. Values keep the member order of the answer.
namespace vellumor::llm_json {

// The largest number of model calls one business operation makes, the first
// call included.
inline constexpr int LLM_MAX_TOTAL_ATTEMPTS = 3;

// The array members tried, in this order, when an answer was cut off.
inline constexpr std::string_view kTruncationArrayKeys[] = {"characters", "locations"};

struct LlmJsonParse {
  std::optional<nlohmann::ordered_json> value;  // nullopt on failure (and for a JSON null)
  std::vector<std::string> errors;              // empty on success
};

// Cleans (strip_json_fences), cuts (extract_outer_json_value) and parses;
// falls back to the truncated-array recovery, then to repair_json, then to the
// recovery on the raw text. The JSON literal null gives nothing and no error.
LlmJsonParse parse_llm_json_to_any(std::string_view raw);

// parse_llm_json_to_any, accepting an object, or the first element of a
// non-empty array when that is an object. Any other value gives nothing and
// "根节点必须是 JSON 对象，实际是 <kind>".
LlmJsonParse parse_llm_json_to_dict(std::string_view raw);

// The failure of parse_json_from_response: the message is the first error
// text; the document is the raw answer and the position 0.
class JsonDecodeError : public std::runtime_error {
 public:
  JsonDecodeError(const std::string& message, std::string document, std::size_t position);
  const std::string& document() const { return document_; }
  std::size_t position() const { return position_; }

 private:
  std::string document_;
  std::size_t position_;
};

// The object of parse_llm_json_to_dict. Throws JsonDecodeError with its first
// error text ("parse failed" when it gave none).
nlohmann::ordered_json parse_json_from_response(std::string_view raw);

// Short name of a value's kind in error texts: "array", "object", "string",
// "integer", "float", "boolean", "null".
std::string json_kind_name(const nlohmann::ordered_json& value);

// Why `text` is not strict JSON, in Chinese: the line and character where the
// reader stopped and a few characters from there ("第1行第1个字处不是合法的
// JSON：「好的，这是评分」"); empty when it parses.
std::string json_parse_error_description(std::string_view text);

}  // namespace vellumor::llm_json
