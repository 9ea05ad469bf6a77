// libFuzzer target for the validation of request input. Built and run only
// by tools/fuzz_request_validation.sh, never by the regular test suites.
//
// Properties checked on every input that parses as JSON:
//   - validation never throws and gives a value xor issues;
//   - the bounds of request input only add refusals: what passes bounded
//     passes unbounded, with the same value;
//   - a value that passed bounded holds no text longer than its bound and no
//     integer outside the range the program holds integers in, and passes
//     again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/schema/input_bounds.h"
#include "common/schema/schema.h"
#include "common/schema/validation.h"
#include "common/text/code_points.h"

namespace {

using namespace vellumor::schema;

void require(bool condition) {
  if (!condition) std::abort();
}

const Schema& body_schema() {
  static const Schema kSchema = object(
      "FuzzBody",
      {{"novel_id", string().optional()},
       {"title", string().optional()},
       {"description", string().max_length(50).optional()},
       {"content", string().optional()},
       {"tags", list(string()).optional()},
       {"chapter", integer().optional()},
       {"count", integer().ge(0).le(5).optional()},
       {"weight", number().optional()},
       {"done", boolean().optional()},
       {"mode", literal({"all", "gaps"}).optional()},
       {"attributes", dict().optional()},
       {"items",
        list(object("Item", {{"id", string()}, {"order", integer().default_value(0)}})).optional()},
       {"raw", any().optional()}});
  return kSchema;
}

// Every text in `value` (keys too) within kProseLength, every text of a
// declared member within its own bound, every integer within kIntegerRange.
void require_bounded(const Json& value, std::size_t text_limit) {
  if (value.is_string()) {
    require(vellumor::text::code_point_length(value.get_ref<const std::string&>()) <= text_limit);
  } else if (value.is_number_integer()) {
    require(!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kIntegerRange.max));
    if (!value.is_number_unsigned()) {
      const auto number = value.get<std::int64_t>();
      require(number >= kIntegerRange.min && number <= kIntegerRange.max);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) require_bounded(item, text_limit);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      require(vellumor::text::code_point_length(it.key()) <= kProseLength);
      require_bounded(it.value(), text_limit);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json input = Json::parse(text, nullptr, false);
  if (input.is_discarded()) return 0;

  const ValidateOptions bounded{.loc = {"body"}, .is_request_body = true, .bounded = true};
  const Outcome checked = validate(body_schema(), input, bounded);
  const Outcome loose = validate(body_schema(), input, {.loc = {"body"}, .is_request_body = true});
  require(loose.ok() || !loose.issues.empty());
  if (!checked.ok()) return 0;

  require(loose.ok());
  require(loose.value == checked.value);
  for (auto it = checked.value.begin(); it != checked.value.end(); ++it) {
    require_bounded(it.value(), it.key() == "description" ? 50 : text_bound(it.key()));
  }
  const Outcome again = validate(body_schema(), checked.value, bounded);
  require(again.ok() && again.value == checked.value);

  // The same value as one query parameter, bounded by the parameter's name.
  const Outcome query =
      validate_member(string(), &input, {.loc = {"query", "novel_id"}, .bounded = true});
  if (query.ok())
    require(vellumor::text::code_point_length(query.value.get_ref<const std::string&>()) <=
            kIdLength);
  return 0;
}
