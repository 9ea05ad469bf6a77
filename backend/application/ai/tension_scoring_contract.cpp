/*
 * Defines how a chapter's three tension scores are asked for, read and handed to the domain. One
 * schema object is the source of both the validation rule and the JSON Schema embedded in the
 * response format and the function tool, so the request and the check stay in step. Each score
 * passes through a tolerant number reader before its range check, which lets answers such as "85分"
 * through. The schemas are built on first use and then shared for the life of the process.
 */
#include "application/ai/tension_scoring_contract.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/schema/json_schema.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

constexpr char kTensionScoringToolName[] = "submit_tension_scoring";
constexpr char kDescription[] =
    "章节多维张力评分：情节张力、情绪张力、节奏张力各 0-100，附带一句话依据。composite_score "
    "由服务端计算，模型不要输出。";
constexpr char kResponseFormatName[] = "tension_scoring";
// Stands in for text without any digit, such as "high". It lies inside 0..100, so such an answer
// passes the range check.
constexpr double kNoDigitsScore = 50.0;

schema::Schema score(const char* description) {
  // The range check sees the coerced number: the text "80分" is checked as 80, while a plain 150
  // stays 150 and exceeds the limit.
  return schema::number().ge(0).le(100).describe(description).before(coerce_to_float);
}

schema::Schema justification() { return schema::string().max_length(500).default_value(""); }

// ASCII form of a code point that is a decimal digit in any script, or 0.
char ascii_digit(char32_t code_point) {
  // A negative value marks a non-digit. The null character returned for it cannot be confused with
  // the digit zero, which gives the character '0'.
  const int value = text::digit_value(code_point);
  return value < 0 ? '\0' : static_cast<char>('0' + value);
}

// Only the first argument is folded, so the second must already be lower case. Letters outside A
// to Z are compared as they are.
bool iequals_ascii(std::u32string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char32_t c = text[index];
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c != static_cast<char32_t>(lower[index])) return false;
  }
  return true;
}

// The number a whole text reads as (sign, digits with "_" between digits, an
// optional fraction and exponent, or inf / infinity / nan), as a float
// conversion of the text would give it; nullopt otherwise.
std::optional<double> read_whole_number(std::u32string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  // Either sign is consumed, but only a minus is remembered; a plus leaves no trace in the text
  // built below.
  if (pos < text.size() && (text[pos] == U'+' || text[pos] == U'-')) negative = text[pos++] == U'-';
  const std::u32string_view rest = text.substr(pos);
  if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Collects a plain ASCII copy for strtod, which understands neither underscores nor digits of
  // other scripts. For example "-1_0.5e1" becomes "-10.5e1" and reads as -105.
  std::string ascii = negative ? "-" : "";
  // Digits with single underscores between them; returns the count read.
  const auto read_digits = [&](std::size_t& at) {
    // The count starts afresh for the whole part, fraction and exponent, so an underscore cannot
    // open any of them. In "1__0" reading stops at the first underscore, because no digit follows
    // it directly.
    std::size_t count = 0;
    while (at < text.size()) {
      const char digit = ascii_digit(text[at]);
      if (digit != '\0') {
        ascii += digit;
        ++count;
        ++at;
      } else if (text[at] == U'_' && count > 0 && at + 1 < text.size() &&
                 ascii_digit(text[at + 1]) != '\0') {
        ++at;
      } else {
        break;
      }
    }
    return count;
  };
  std::size_t mantissa_digits = read_digits(pos);
  if (pos < text.size() && text[pos] == U'.') {
    ascii += '.';
    ++pos;
    // Digits on both sides of the point are added up, so ".5" and "5." are accepted while a lone
    // "." is turned down.
    mantissa_digits += read_digits(pos);
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == U'e' || text[pos] == U'E')) {
    ascii += 'e';
    ++pos;
    if (pos < text.size() && (text[pos] == U'+' || text[pos] == U'-'))
      ascii += static_cast<char>(text[pos++]);
    // An exponent needs at least one digit: "1e" is not a whole number, and the caller then falls
    // back to its first digit run, 1.
    if (read_digits(pos) == 0) return std::nullopt;
  }
  // Anything left over, such as the unit in "85分", means the text as a whole is no number.
  if (pos != text.size()) return std::nullopt;
  return std::strtod(ascii.c_str(), nullptr);
}

// The first run of digits with an optional "." and fraction digits, clamped
// to 0..100; a minus sign before it is not taken.
std::optional<double> read_first_digit_run(std::u32string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && ascii_digit(text[pos]) == '\0') ++pos;
  // No digit anywhere, which the caller answers with its default score.
  if (pos == text.size()) return std::nullopt;
  std::string ascii;
  while (pos < text.size() && ascii_digit(text[pos]) != '\0') ascii += ascii_digit(text[pos++]);
  // The point is taken only when a digit follows, so a full stop after "7" ends the number. From
  // "约 85.5 分" the result is 85.5.
  if (pos + 1 < text.size() && text[pos] == U'.' && ascii_digit(text[pos + 1]) != '\0') {
    ascii += '.';
    ++pos;
    while (pos < text.size() && ascii_digit(text[pos]) != '\0') ascii += ascii_digit(text[pos++]);
  }
  // Clamping happens only on this path: "150分" gives 100, whereas the bare text "150" is read
  // whole and stays 150.
  return std::clamp(std::strtod(ascii.c_str(), nullptr), 0.0, 100.0);
}

// The member names here must match those read in from_validated. The justifications carry an empty
// default, the scores have none.
schema::Schema build_tension_scoring_schema() {
  return schema::object(std::string(TensionScoringLlmPayload::kSchemaName),
                        {
                            {"plot_tension", score("情节张力 0-100")},
                            {"emotional_tension", score("情绪张力 0-100")},
                            {"pacing_tension", score("节奏张力 0-100")},
                            {"plot_justification", justification()},
                            {"emotional_justification", justification()},
                            {"pacing_justification", justification()},
                        });
}

}  // namespace

ordered_json coerce_to_float(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return value;
  // Works on code points, not UTF-8 bytes, so that one index step is one character and digits of
  // any script can be recognised.
  const std::u32string text = text::to_u32(text::strip(value.get_ref<const std::string&>()));
  if (text.empty()) return 0.0;
  // The whole-number reading must come first, since it keeps the sign and exponent: "-5" stays -5
  // and can fail the range check, while "-5分" falls through to the digit run and becomes 5.
  if (const std::optional<double> whole = read_whole_number(text)) return *whole;
  if (const std::optional<double> first = read_first_digit_run(text)) return *first;
  return kNoDigitsScore;
}

const schema::Schema& TensionScoringLlmPayload::schema() {
  // A function-local static is initialised once, even with concurrent first calls, so the returned
  // reference stays valid and shared.
  static const auto kSchema = build_tension_scoring_schema();
  return kSchema;
}

const ordered_json& TensionScoringLlmPayload::json_schema() {
  // Derived from schema() and not written out by hand, so a changed limit or description there
  // carries over to what the model is shown.
  static const ordered_json kJsonSchema = vellumor::schema::to_json_schema(schema());
  return kJsonSchema;
}

SchemaValidation<TensionScoringLlmPayload> TensionScoringLlmPayload::validate(
    const ordered_json& object) {
  return validate_payload<TensionScoringLlmPayload>(object);
}

// Expects an object that has already been checked: at() throws when one of the six members is
// absent, and get throws on a wrong type.
TensionScoringLlmPayload TensionScoringLlmPayload::from_validated(const ordered_json& value) {
  TensionScoringLlmPayload payload;
  payload.plot_tension = value.at("plot_tension").get<double>();
  payload.emotional_tension = value.at("emotional_tension").get<double>();
  payload.pacing_tension = value.at("pacing_tension").get<double>();
  payload.plot_justification = value.at("plot_justification").get<std::string>();
  payload.emotional_justification = value.at("emotional_justification").get<std::string>();
  payload.pacing_justification = value.at("pacing_justification").get<std::string>();
  return payload;
}

ContractParse<TensionScoringLlmPayload> parse_tension_scoring_llm_response(std::string_view raw) {
  return parse_contract_response<TensionScoringLlmPayload>(raw);
}

domain::TensionDimensions tension_scoring_payload_to_domain(
    const TensionScoringLlmPayload& payload) {
  // Only the scores cross into the domain; the justifications stay behind in the payload. The
  // argument order is plot, emotional, pacing, and as all are doubles a swap would compile
  // unnoticed.
  return domain::TensionDimensions::from_raw_scores(payload.plot_tension, payload.emotional_tension,
                                                    payload.pacing_tension);
}

ordered_json tension_scoring_response_format() {
  // Nested braces become JSON objects because each inner list is a pair starting with a string; an
  // entry that breaks this pattern would turn its level into an array.
  return {{"type", "json_schema"},
          {"json_schema",
           {{"name", kResponseFormatName},
            {"description", kDescription},
            {"schema", TensionScoringLlmPayload::json_schema()},
            {"strict", true}}}};
}

ordered_json tension_scoring_openai_function_tool() {
  return openai_function_tool(kTensionScoringToolName, kDescription,
                              TensionScoringLlmPayload::json_schema());
}

}  // namespace vellumor::ai
