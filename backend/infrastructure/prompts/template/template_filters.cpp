/*
 * Looks template filters up by name and runs them on a value. One table ties each filter name to
 * an id and an ordered parameter list; find_filter turns a name into the id, and apply_filter uses
 * the same table to bind positional and keyword arguments before it switches on the id. From then
 * on arguments are known by position alone, so the parameter order in the table and the indexes in
 * the switch must change together. Helpers do the longer conversions, and wrong arguments end in a
 * thrown error rather than a fallback value.
 */
#include "infrastructure/prompts/template/template_filters.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/prompts/template/template_error.h"
#include "infrastructure/prompts/template/value_support.h"

namespace vellumor::infrastructure::prompts::tmpl {

namespace {

using detail::fail;

struct Parameter {
  std::string_view name;
  bool required = false;
};

struct FilterSpec {
  std::string_view name;
  FilterId id;
  std::vector<Parameter> parameters;
};

// Parameter order decides which positional argument goes where and which bound[] slot apply_filter
// reads. An alias needs a row of its own with the same id; spec_of stops at the first row for an
// id, so an error in `d` is reported under the name 'default'.
const std::vector<FilterSpec>& filter_specs() {
  static const std::vector<FilterSpec> kSpecs = {
      {"tojson", FilterId::kToJson, {{"indent"}}},
      {"default", FilterId::kDefault, {{"default_value"}, {"boolean"}}},
      {"d", FilterId::kDefault, {{"default_value"}, {"boolean"}}},
      {"default_if_empty", FilterId::kDefaultIfEmpty, {{"fallback"}}},
      {"length", FilterId::kLength, {}},
      {"join", FilterId::kJoin, {{"d"}, {"attribute"}}},
      {"upper", FilterId::kUpper, {}},
      {"lower", FilterId::kLower, {}},
      {"trim", FilterId::kTrim, {{"chars"}}},
      {"first", FilterId::kFirst, {}},
      {"last", FilterId::kLast, {}},
      {"replace", FilterId::kReplace, {{"old", true}, {"new", true}, {"count"}}},
      {"int", FilterId::kInt, {{"default"}, {"base"}}},
      {"string", FilterId::kString, {}},
  };
  return kSpecs;
}

const FilterSpec& spec_of(FilterId id) {
  for (const auto& spec : filter_specs()) {
    if (spec.id == id) return spec;
  }
  fail("unknown filter");
}

// Binds call arguments to the filter's parameters; unset ones stay nullopt.
std::vector<std::optional<Value>> bind(const FilterSpec& spec, const std::vector<Value>& arguments,
                                       const std::vector<std::pair<std::string, Value>>& keywords) {
  std::vector<std::optional<Value>> bound(spec.parameters.size());
  if (arguments.size() > spec.parameters.size()) {
    fail("filter '" + std::string(spec.name) + "' takes at most " +
         std::to_string(spec.parameters.size()) + " arguments");
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) bound[i] = arguments[i];
  for (const auto& [keyword, value] : keywords) {
    std::size_t index = 0;
    while (index < spec.parameters.size() && spec.parameters[index].name != keyword) ++index;
    if (index == spec.parameters.size()) {
      fail("filter '" + std::string(spec.name) + "' got an unexpected keyword argument '" +
           keyword + "'");
    }
    // Catches a parameter filled twice, as in `replace("a", "b", old="c")`, where slot 0 already
    // holds "a".
    if (bound[index])
      fail("filter '" + std::string(spec.name) + "' got multiple values for '" + keyword + "'");
    bound[index] = value;
  }
  for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
    if (spec.parameters[i].required && !bound[i]) {
      fail("filter '" + std::string(spec.name) + "' is missing the argument '" +
           std::string(spec.parameters[i].name) + "'");
    }
  }
  return bound;
}

// Treats an argument left out and an explicit null alike. A value that is not JSON counts as
// given, so it goes on to the caller's own checks.
bool is_null_json(const std::optional<Value>& value) {
  return !value || (value->is_json() && value->json().is_null());
}

Value text_value(std::string text) { return Value::owned(Json(std::move(text))); }

std::string escape_for_markup(const std::string& json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\'':
        out += "\\u0027";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Value to_json_filter(const Value& input, const std::optional<Value>& indent) {
  json_text::DumpOptions options;
  options.sort_keys = true;
  if (!is_null_json(indent)) {
    if (!indent->is_json() || !indent->json().is_number_integer())
      fail("tojson indent must be a whole number");
    options.indent = std::max<int>(0, static_cast<int>(indent->json().get<std::int64_t>()));
  }
  // Only strings can hold these characters in JSON text, so replacing them
  // keeps the JSON valid while making it safe inside markup.
  return text_value(escape_for_markup(json_text::dump(to_plain_json(input), options)));
}

// Python `str.replace` on code points, including an empty `old`.
std::string replace_text(const std::string& text, const std::string& old_text,
                         const std::string& new_text, std::int64_t count) {
  std::string out;
  // An empty search text matches before every character and at the end: "ab" with "-" gives
  // "-a-b-", and with a count of 2 "-a-b". Stepping by code point keeps an insertion from
  // splitting a multi-byte character.
  if (old_text.empty()) {
    const std::u32string chars = text::to_u32(text);
    std::int64_t inserted = 0;
    for (std::size_t i = 0; i <= chars.size(); ++i) {
      if (count < 0 || inserted < count) {
        out += new_text;
        ++inserted;
      }
      if (i < chars.size()) out += text::to_utf8(chars[i]);
    }
    return out;
  }
  // Searching resumes after the match in the source text, so matches do not overlap and inserted
  // text is not searched again: "aaa" with "aa" replaced by "b" gives "ba".
  std::size_t pos = 0;
  std::int64_t replaced = 0;
  while (count < 0 || replaced < count) {
    const std::size_t hit = text.find(old_text, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += new_text;
    pos = hit + old_text.size();
    ++replaced;
  }
  out.append(text, pos);
  return out;
}

// Digits of any script as ASCII; nullopt when a character is not a digit.
std::optional<std::string> ascii_digits(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) {
    const int digit = text::digit_value(c);
    if (digit < 0) return std::nullopt;
    out += static_cast<char>('0' + digit);
  }
  return out;
}

// Splits digits written with single underscores between them; nullopt when malformed.
std::optional<std::string> digits_without_underscores(std::u32string_view chars) {
  if (chars.empty() || chars.front() == U'_' || chars.back() == U'_') return std::nullopt;
  std::u32string kept;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'_') {
      // The check above rules out a trailing underscore, so there is a character at i + 1.
      if (chars[i + 1] == U'_') return std::nullopt;
      continue;
    }
    kept += chars[i];
  }
  return ascii_digits(kept);
}

std::u32string strip_code_points(const std::string& text) {
  return text::to_u32(text::strip(text));
}

// `int(text)`: an optional sign and decimal digits. nullopt when not a whole
// number; throws when it is one but too large.
std::optional<std::int64_t> parse_whole(const std::string& text) {
  std::u32string chars = strip_code_points(text);
  bool negative = false;
  if (!chars.empty() && (chars[0] == U'+' || chars[0] == U'-')) {
    negative = chars[0] == U'-';
    chars.erase(0, 1);
  }
  auto digits = digits_without_underscores(chars);
  if (!digits) return std::nullopt;
  std::int64_t value = 0;
  // from_chars accepts a leading minus but no plus, so only the minus is put back. Parsing it with
  // the digits lets the lowest 64-bit value through, whose positive counterpart would overflow.
  const std::string signed_digits = (negative ? "-" : "") + *digits;
  auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (error != std::errc()) fail("whole number too large");
  return value;
}

// `float(text)`: decimal or exponent notation, or inf / infinity / nan.
std::optional<double> parse_fraction(const std::string& text) {
  std::u32string chars = strip_code_points(text);
  std::string ascii;
  for (char32_t c : chars) {
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else if (int digit = text::digit_value(c); digit >= 0) {
      ascii += static_cast<char>('0' + digit);
    } else {
      return std::nullopt;
    }
  }
  std::string body = ascii;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.erase(0, 1);
  }
  const std::string lowered = text::ascii_lower(body);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Underscores may only sit between two digits.
  std::string cleaned;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '_') {
      const bool between = i > 0 && i + 1 < body.size() &&
                           std::isdigit(static_cast<unsigned char>(body[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(body[i + 1]));
      if (!between) return std::nullopt;
      continue;
    }
    cleaned += body[i];
  }
  if (cleaned.empty() || cleaned.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return std::nullopt;
  // Sign characters are only valid right after the exponent mark.
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    // A sign at the front was taken off above, so one at index 0 is a second one: "--5" must fail
    // here, as from_chars would read the remaining "-5".
    if ((cleaned[i] == '+' || cleaned[i] == '-') &&
        (i == 0 || (cleaned[i - 1] != 'e' && cleaned[i - 1] != 'E'))) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, error] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  // from_chars stops at the first character it cannot use; "1.2.3" leaves ".3" over and is refused
  // whole.
  if (end != cleaned.data() + cleaned.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = std::isinf(value) || value != 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Cuts toward zero, so 2.7 gives 2 and -2.7 gives -2. NaN returns nullopt for the caller to
// replace with its default, while infinity and values outside 64 bits throw.
std::optional<std::int64_t> whole_from_fraction(double value) {
  if (std::isnan(value)) return std::nullopt;  // a value error: the default applies
  if (std::isinf(value)) fail("cannot convert float infinity to integer");
  const double truncated = std::trunc(value);
  // The bound is 2 to the 63rd power. Its negative still fits a signed 64-bit integer but the
  // positive value does not, hence `<` on one side and `>=` on the other. The test must come
  // before the cast, which is undefined for values out of range.
  if (truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18)
    fail("whole number too large");
  return static_cast<std::int64_t>(truncated);
}

// Strings are tried as a whole number first and as a fraction second, so a large integer does not
// lose digits in a double: "42" gives 42, "3.9" gives 3, and "abc" gives the default, which is 0
// unless one is passed. The base is looked at for strings alone, and a number too large throws
// instead of giving the default.
Value int_filter(const Value& input, const std::optional<Value>& fallback,
                 const std::optional<Value>& base) {
  const Value default_value = fallback ? *fallback : Value::owned(0);
  // Comes before the default is used, so an undefined input is an error even when a default was
  // passed.
  if (input.kind == Value::Kind::kUndefined) {
    if (input.has_name) fail("'" + input.name + "' is undefined");
    fail("value is undefined");
  }
  if (!input.is_json()) return default_value;
  const Json& json = input.json();
  if (json.is_string()) {
    if (base && !(base->is_json() && base->json().is_number_integer() &&
                  base->json().get<std::int64_t>() == 10)) {
      fail("int filter bases other than 10 are not supported");
    }
    const std::string& text = json.get_ref<const std::string&>();
    if (auto whole = parse_whole(text)) return Value::owned(*whole);
    if (auto fraction = parse_fraction(text)) {
      if (auto whole = whole_from_fraction(*fraction)) return Value::owned(*whole);
    }
    return default_value;
  }
  if (json.is_boolean()) return Value::owned(json.get<bool>() ? 1 : 0);
  if (json.is_number_integer()) return input;
  if (json.is_number_float()) {
    if (auto whole = whole_from_fraction(json.get<double>())) return Value::owned(*whole);
  }
  return default_value;
}

// A JSON array is read at its ends directly; other input is expanded with iterate first. Empty
// input gives an undefined value, not an error, so a `default` filter after it can fill in.
Value first_or_last(const Value& input, bool first) {
  if (input.is_json() && input.json().is_array()) {
    const Json& list = input.json();
    if (list.empty()) return Value::nameless_undefined();
    return child_of(input, first ? list.front() : list.back());
  }
  std::vector<Value> items = iterate(input);
  if (items.empty()) return Value::nameless_undefined();
  return first ? items.front() : items.back();
}

}  // namespace

std::optional<FilterId> find_filter(std::string_view name) {
  for (const auto& spec : filter_specs()) {
    if (spec.name == name) return spec.id;
  }
  return std::nullopt;
}

Value apply_filter(FilterId filter, const Value& input, const std::vector<Value>& arguments,
                   const std::vector<std::pair<std::string, Value>>& keywords) {
  // bind returns one slot for each parameter of the spec, which is what makes the fixed indexes in
  // the cases below valid.
  const auto bound = bind(spec_of(filter), arguments, keywords);
  switch (filter) {
    case FilterId::kToJson:
      return to_json_filter(input, bound[0]);
    case FilterId::kDefault: {
      // With `boolean` left out only undefined input is replaced: an empty string stays as it is
      // under `default("x")` and becomes "x" under `default("x", true)`.
      const bool boolean = bound[1] && truthy(*bound[1]);
      if (input.kind == Value::Kind::kUndefined || (boolean && !truthy(input))) {
        return bound[0] ? *bound[0] : text_value("");
      }
      return input;
    }
    case FilterId::kDefaultIfEmpty: {
      // Only null and the empty string count as empty; an empty list, 0 or false passes through.
      const bool empty =
          input.is_json() &&
          (input.json().is_null() ||
           (input.json().is_string() && input.json().get_ref<const std::string&>().empty()));
      if (empty) return bound[0] ? *bound[0] : text_value("");
      return input;
    }
    case FilterId::kLength:
      return Value::owned(static_cast<std::int64_t>(length(input)));
    case FilterId::kJoin: {
      if (!is_null_json(bound[1])) fail("join by attribute is not supported");
      const std::string separator = bound[0] ? text_of(*bound[0]) : std::string();
      std::string out;
      // A flag is used instead of testing `out`, because a first item with empty text still needs
      // its separator: "" and "a" joined by "," give ",a".
      bool first = true;
      for (const Value& item : iterate(input)) {
        if (!first) out += separator;
        first = false;
        append_text(out, item);
      }
      return text_value(std::move(out));
    }
    case FilterId::kUpper:
      return text_value(text::to_upper(text_of(input)));
    case FilterId::kLower:
      return text_value(text::to_lower(text_of(input)));
    case FilterId::kTrim: {
      const std::string value = text_of(input);
      if (is_null_json(bound[0])) return text_value(text::strip(value));
      if (!bound[0]->is_json() || !bound[0]->json().is_string())
        fail("strip arg must be None or str");
      return text_value(text::strip_chars(value, bound[0]->json().get_ref<const std::string&>()));
    }
    case FilterId::kFirst:
      return first_or_last(input, /*first=*/true);
    case FilterId::kLast:
      return first_or_last(input, /*first=*/false);
    case FilterId::kReplace: {
      // A negative count means no limit in replace_text, so -1 stands for an argument left out or
      // null. Booleans count as 1 and 0.
      std::int64_t count = -1;
      if (!is_null_json(bound[2])) {
        const Value& given = *bound[2];
        if (!given.is_json() || !(given.json().is_number_integer() || given.json().is_boolean())) {
          fail("replace count must be a whole number");
        }
        count = given.json().is_boolean() ? (given.json().get<bool>() ? 1 : 0)
                                          : given.json().get<std::int64_t>();
      }
      // The first two slots can be read without a check because the table marks `old` and `new` as
      // required.
      return text_value(
          replace_text(text_of(input), text_of(*bound[0]), text_of(*bound[1]), count));
    }
    case FilterId::kInt:
      return int_filter(input, bound[0], bound[1]);
    case FilterId::kString:
      if (input.is_json() && input.json().is_string()) return input;
      return text_value(text_of(input));
  }
  // Needed because an enum can hold a value outside its named ones; each named filter returns
  // above.
  fail("unknown filter");
}

}  // namespace vellumor::infrastructure::prompts::tmpl
