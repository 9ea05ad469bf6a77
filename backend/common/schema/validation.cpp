/*
 * Converts a JSON value to the form its schema asks for by walking the value and the tree of
 * schema nodes side by side. Each entry function builds a fresh Validator, which enters through
 * run for a present value or run_member for one that may be absent. check_kind picks the checker
 * for the node's kind, and lists, dicts and objects go back through run for the values they hold.
 * The whole walk shares one issue list, one location path that is pushed and popped around each
 * child, and the name of the current member. validate_or_throw turns a non-empty issue list into
 * an exception.
 */
#include "common/schema/validation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/schema/input_bounds.h"
#include "common/schema/messages.h"
#include "common/schema/schema_node.h"
#include "common/text/code_points.h"
#include "common/text/value_text.h"

namespace vellumor::schema {

namespace {

// Only the six ASCII blanks are cut, so a full-width space stays and makes a number unreadable.
// Once a first non-blank is found a last one must exist too: "  7 " has both at index 2, giving a
// length of 2 - 2 + 1 = 1.
std::string_view trim_ascii(std::string_view text) {
  const char* kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Integer text as the service has always read it: blanks around it, an
// optional sign, digits, and a fraction of zeros only ("5.00" is 5).
std::optional<std::int64_t> parse_integer_text(std::string_view raw) {
  std::string_view text = trim_ascii(raw);
  // An empty fraction also passes, so "5." reads as 5, while "1.5" is refused here. ".0" passes
  // this step but leaves no digits and is refused further down.
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, dot);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches what is left after one sign is removed: "+-5" still holds "-5" and "- 5" still holds a
  // blank, and neither is all digits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // The digits are read unsigned because the negative range reaches one further than the positive
  // one. Digits too large even for 64 unsigned bits make from_chars report an error, which counts
  // as unreadable.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // limit + 1 is 9223372036854775808, valid only with a minus sign. It has no positive int64
    // counterpart to negate, so the minimum is returned directly instead of through the cast.
    if (magnitude > limit + 1) return std::nullopt;
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Number text: decimal or exponent notation, or the words for infinity and
// not-a-number, with blanks around it.
std::optional<double> parse_number_text(std::string_view raw) {
  std::string_view text = trim_ascii(raw);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars accepts a leading minus of its own, so without this test "+-5" would be read as -5
  // and "--5" as 5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "1.5x" stops early and is refused. A value outside the range
  // of double, such as "1e400", is refused through the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Compares in lower case, so "TRUE" and "Yes" are accepted. Unlike the number readers it trims
// nothing, so " true" is not a boolean.
std::optional<bool> parse_bool_text(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A bound marked integral is written without a fraction, so the message says "greater than 0" and
// not a floating-point form of it.
std::string bound_text(const Bound& bound) {
  if (bound.is_integral) return std::to_string(static_cast<std::int64_t>(bound.value));
  return text::float_text(bound.value);
}

// Holds the state of one validation. The list of issues only grows during the walk, so a step
// learns whether it failed by comparing the size before and after it. Use a new object for each
// validation, since issues from an earlier one would stay in the list.
class Validator {
 public:
  // For input other than a request body the last part of the location names the value itself:
  // {"query", "title"} gives "title", which picks the text bound. A request body starts with no
  // name, and check_object sets one for each field.
  Validator(const ValidateOptions& options, bool taking)
      : is_request_body_(options.is_request_body),
        bounded_(options.bounded),
        taking_(taking),
        member_(options.loc.empty() || options.is_request_body ? std::string()
                                                               : options.loc.back()) {}

  std::vector<Issue> issues;

  // Validates a present value into `out`; returns false when it failed.
  bool run(const Node& node, const Json& raw, std::vector<std::string>& loc, Json& out) {
    // Only the outermost call sees depth 0. This lets check_object word a wrong request body
    // differently from a wrong nested object.
    const bool top_level = depth_ == 0;
    ++depth_;
    const std::size_t issues_before = issues.size();
    // The hook runs ahead of the null test, so a value it turns into null is accepted by a
    // nullable node. Its result lives in this frame; when values are taken, pass then moves out of
    // this local and not out of raw.
    Json converted = node.before ? node.before(raw) : Json();
    const Json& input = node.before ? converted : raw;
    if (input.is_null() && node.is_nullable) {
      out = nullptr;
    } else {
      check_kind(node, input, loc, out, top_level);
      // Rules run on the converted value in out, so they need the kind check to have succeeded.
      // They stop at the first failure, which adds one issue per node. A null accepted above skips
      // them, and a failed rule leaves out filled although run returns false.
      if (issues.size() == issues_before) {
        for (const auto& rule : node.checks) {
          if (auto failure = rule(out)) {
            add(loc, messages::value_error(*failure), "value_error");
            break;
          }
        }
      }
    }
    --depth_;
    return issues.size() == issues_before;
  }

  // An object member or other value that may be absent (`raw` null).
  bool run_member(const Node& node, const Json* raw, std::vector<std::string>& loc, Json& out) {
    // A null pointer means the member is absent, whereas a JSON null is a present value and goes
    // through run. A nullable node without a default is therefore still required. A default is
    // copied as it stands, without the hook, the kind check or the rules.
    if (raw != nullptr) return run(node, *raw, loc, out);
    if (node.has_default) {
      out = node.default_value;
      return true;
    }
    add(loc, messages::kMissing, "missing");
    return false;
  }

 private:
  void add(const std::vector<std::string>& loc, std::string message, const char* type) {
    issues.push_back(Issue{loc, std::move(message), type});
  }

  // A value that passes as it is. Taken, not copied, when the caller gave up
  // the input (a request body holds the whole text of a chapter); the input
  // is then never a const object, only reached through const references.
  void pass(const Json& input, Json& out) {
    // The cast relies on take_member being the one entry that sets taking_, as it receives a
    // pointer to non-const Json. A new caller that sets the flag must own a mutable input as well.
    if (taking_) {
      out = std::move(const_cast<Json&>(input));
    } else {
      out = input;
    }
  }

  // Each checker either fills out or adds at least one issue and leaves out alone. run depends on
  // this, because it judges success by the issue list and not by a return value.
  void check_kind(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out,
                  bool top_level) {
    switch (node.kind) {
      case Kind::kAny:
        // The texts are checked before pass, since a taken input has already been emptied
        // afterwards.
        if (bounded_ && !check_free_texts(input, loc)) return;
        return pass(input, out);
      case Kind::kString:
        return check_string(node, input, loc, out);
      case Kind::kInteger:
        return check_integer(node, input, loc, out);
      case Kind::kNumber:
        return check_number(node, input, loc, out);
      case Kind::kBoolean:
        return check_boolean(input, loc, out);
      case Kind::kList:
        return check_list(node, input, loc, out);
      case Kind::kObject:
        return check_object(node, input, loc, out, top_level);
      case Kind::kDict:
        return check_dict(node, input, loc, out);
      case Kind::kLiteral:
      case Kind::kEnum:
        // The value is compared as it came, with no conversion: the text "1" does not match an
        // allowed number 1.
        for (const Json& allowed : node.allowed) {
          if (input == allowed) return pass(input, out);
        }
        add(loc, messages::one_of(node.allowed),
            node.kind == Kind::kLiteral ? "literal_error" : "enum");
        return;
    }
  }

  void check_string(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out) {
    if (!input.is_string()) return add(loc, messages::kStringType, "string_type");
    const auto& value = input.get_ref<const std::string&>();
    // Lengths are counted in code points, not bytes: a Chinese character of three UTF-8 bytes
    // counts as 1 against the limits.
    const std::size_t length = text::code_point_length(value);
    if (node.min_length && length < *node.min_length) {
      return add(loc, messages::string_too_short(*node.min_length), "string_too_short");
    }
    std::optional<std::size_t> max_length = node.max_length;
    // A limit set by the schema wins, even in bounded mode. Only an open one is looked up by
    // member name, and the lookup may also give no limit.
    if (!max_length && bounded_) max_length = text_bound(member_);
    if (max_length && length > *max_length) {
      return add(loc, messages::string_too_long(*max_length), "string_too_long");
    }
    pass(input, out);
  }

  // Applies the bounds; returns false (with an issue) when one fails.
  bool check_bounds(const Node& node, double value, std::vector<std::string>& loc) {
    // Each comparison is written as "not within" so that not-a-number, for which every comparison
    // is false, fails any bound that is set. The first failing bound ends the check, so a value
    // gets at most one bound issue.
    if (node.le && !(value <= node.le->value)) {
      add(loc, messages::less_than_equal(bound_text(*node.le)), "less_than_equal");
      return false;
    }
    if (node.lt && !(value < node.lt->value)) {
      add(loc, messages::less_than(bound_text(*node.lt)), "less_than");
      return false;
    }
    if (node.ge && !(value >= node.ge->value)) {
      add(loc, messages::greater_than_equal(bound_text(*node.ge)), "greater_than_equal");
      return false;
    }
    if (node.gt && !(value > node.gt->value)) {
      add(loc, messages::greater_than(bound_text(*node.gt)), "greater_than");
      return false;
    }
    return true;
  }

  // Brings whole floats, booleans and readable text to an integer first, so that the bounds see
  // one form: 5.0, "5" and " 5.00 " all become 5, and true becomes 1.
  void check_integer(const Node& node, const Json& input, std::vector<std::string>& loc,
                     Json& out) {
    Json value;
    if (input.is_number_integer()) {
      value = input;
    } else if (input.is_boolean()) {
      value = input.get<bool>() ? 1 : 0;
    } else if (input.is_number_float()) {
      const double number = input.get<double>();
      // The magnitude test keeps the cast below defined: int64 ends near 9.223e18, and converting
      // a double beyond that is undefined behavior. Not-a-number and infinity are refused here as
      // well, and 2.5 fails the trunc comparison.
      if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.2e18) {
        return add(loc, messages::kIntFromFloat, "int_from_float");
      }
      value = static_cast<std::int64_t>(number);
    } else if (input.is_string()) {
      const auto parsed = parse_integer_text(input.get_ref<const std::string&>());
      if (!parsed) return add(loc, messages::kIntParsing, "int_parsing");
      value = *parsed;
    } else {
      return add(loc, messages::kIntType, "int_type");
    }
    // JSON integers may be stored unsigned and exceed int64. Reading such a value as signed would
    // turn it negative and let it slip under an upper bound, so each storage form is read in its
    // own type.
    const double as_double = value.is_number_unsigned()
                                 ? static_cast<double>(value.get<std::uint64_t>())
                                 : static_cast<double>(value.get<std::int64_t>());
    if (!check_bounds(node, as_double, loc)) return;
    if (bounded_ && !check_integer_range(node, value, loc)) return;
    out = std::move(value);
  }

  // A bound the schema leaves open is the range the program holds integers
  // in: a wider value would be stored wrapped.
  bool check_integer_range(const Node& node, const Json& value, std::vector<std::string>& loc) {
    const bool too_large =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(kIntegerRange.max)
            : value.get<std::int64_t>() > kIntegerRange.max;
    // Each side is checked only where the schema leaves that side open. With ge 1 and no upper
    // bound, 0 has already failed in check_bounds, and a huge value is stopped here.
    if (!node.le && !node.lt && too_large) {
      add(loc, messages::less_than_equal(std::to_string(kIntegerRange.max)), "less_than_equal");
      return false;
    }
    // An unsigned value cannot lie below the range, and reading it as signed could make it look
    // negative.
    const bool too_small =
        !value.is_number_unsigned() && value.get<std::int64_t>() < kIntegerRange.min;
    if (!node.ge && !node.gt && too_small) {
      add(loc, messages::greater_than_equal(std::to_string(kIntegerRange.min)),
          "greater_than_equal");
      return false;
    }
    return true;
  }

  bool free_text_fits(const std::string& text, const std::vector<std::string>& loc) {
    if (text::code_point_length(text) <= kProseLength) return true;
    add(loc, messages::string_too_long(kProseLength), "string_too_long");
    return false;
  }

  // Texts inside a free-form value (keys included) are bounded as prose;
  // the issue names the text's place. Returns false when one is too long.
  bool check_free_texts(const Json& value, std::vector<std::string>& loc) {
    if (value.is_string()) return free_text_fits(value.get_ref<const std::string&>(), loc);
    bool all_ok = true;
    if (value.is_array()) {
      for (std::size_t idx = 0; idx < value.size(); ++idx) {
        loc.push_back(std::to_string(idx));
        // The recursive call stands on the left of && so that it runs even after a failure;
        // swapped, the remaining texts would go unreported. The same order is used in the list,
        // object and dict checks.
        all_ok = check_free_texts(value[idx], loc) && all_ok;
        loc.pop_back();
      }
    } else if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A key that is too long is reported at the object that holds it, so the key itself does
        // not enter the location. Its value is then skipped.
        if (!free_text_fits(it.key(), loc)) {
          all_ok = false;
          continue;
        }
        loc.push_back(it.key());
        all_ok = check_free_texts(it.value(), loc) && all_ok;
        loc.pop_back();
      }
    }
    return all_ok;
  }

  // The result is a double whatever came in: the integer 3 and the text "3" both give 3.0, and
  // true gives 1.0.
  void check_number(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out) {
    double value = 0;
    if (input.is_number()) {
      value = input.get<double>();
    } else if (input.is_boolean()) {
      value = input.get<bool>() ? 1.0 : 0.0;
    } else if (input.is_string()) {
      const auto parsed = parse_number_text(input.get_ref<const std::string&>());
      if (!parsed) return add(loc, messages::kFloatParsing, "float_parsing");
      value = *parsed;
    } else {
      return add(loc, messages::kFloatType, "float_type");
    }
    if (check_bounds(node, value, loc)) out = value;
  }

  void check_boolean(const Json& input, std::vector<std::string>& loc, Json& out) {
    if (input.is_boolean()) {
      out = input;
    } else if (input.is_number()) {
      const double number = input.get<double>();
      // Numbers are accepted only when they equal 0 or 1, so 1.0 is true while 2 is a parsing
      // issue, not a type issue.
      if (number == 0 || number == 1) {
        out = number == 1;
      } else {
        add(loc, messages::kBoolParsing, "bool_parsing");
      }
    } else if (input.is_string()) {
      const auto parsed = parse_bool_text(input.get_ref<const std::string&>());
      if (parsed) {
        out = *parsed;
      } else {
        add(loc, messages::kBoolParsing, "bool_parsing");
      }
    } else {
      add(loc, messages::kBoolType, "bool_type");
    }
  }

  void check_list(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out) {
    if (!input.is_array()) return add(loc, messages::kListType, "list_type");
    // A list that is too long is refused before its items are looked at.
    if (node.max_length && input.size() > *node.max_length) {
      return add(loc, messages::too_long(*node.max_length, input.size()), "too_long");
    }
    Json items = Json::array();
    bool all_ok = true;
    for (std::size_t idx = 0; idx < input.size(); ++idx) {
      loc.push_back(std::to_string(idx));
      Json item;
      all_ok = run(*node.item, input[idx], loc, item) && all_ok;
      loc.pop_back();
      // After the first bad item the list is no longer collected, since it will be dropped, but
      // later items are still validated for their issues.
      if (all_ok) items.push_back(std::move(item));
    }
    if (!all_ok) return;
    // Reached only when every item passed, so a list that is both too short and holds a bad item
    // reports just the item.
    if (node.min_length && items.size() < *node.min_length) {
      return add(loc, messages::too_short(*node.min_length, items.size()), "too_short");
    }
    out = std::move(items);
  }

  void check_object(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out,
                    bool top_level) {
    if (!input.is_object()) {
      if (top_level && is_request_body_) {
        // Only the outermost value of a request body gets this wording. A nested value is named by
        // its title, or called a dictionary when it has none.
        return add(loc, messages::kModelAttributesType, "model_attributes_type");
      }
      if (node.title.empty()) return add(loc, messages::kDictType, "dict_type");
      return add(loc, messages::model_type(node.title), "model_type");
    }
    Json result = Json::object();
    bool all_ok = true;
    // Field names differ, so only another name can make two fields read one
    // member; such a member is copied, not taken.
    const bool aliased =
        std::any_of(node.fields.begin(), node.fields.end(),
                    [](const Field& field) { return !field.schema.node().other_names.empty(); });
    // Fields are visited in schema order, which also sets the order of the issues. The result uses
    // the field's own name, even when the value was found under another one.
    for (const Field& field : node.fields) {
      const Node& member = field.schema.node();
      const Json* given = member_of(field, input);
      loc.push_back(field.name);
      Json value;
      const bool taking = taking_;
      // With a field "a" that may also be given as "b" and a field "b", the input {"b": 1} serves
      // both. Moving it out for the first would leave the second an unspecified value, so taking
      // is switched off for that member and everything below it. The key survives a move, so later
      // lookups still find the same member.
      taking_ = taking && !(aliased && reads_twice(node, input, given));
      // Texts inside the member look up their bound by this name. The outer name is put back
      // afterwards, so the enclosing level continues with its own.
      std::string outer = std::exchange(member_, field.name);
      all_ok = run_member(member, given, loc, value) && all_ok;
      member_ = std::move(outer);
      taking_ = taking;
      loc.pop_back();
      if (all_ok) result[field.name] = std::move(value);
    }
    if (node.extra != Extra::kIgnore) {
      for (auto it = input.begin(); it != input.end(); ++it) {
        // A key counts as declared under any name of a field, even if that name lost: when "a" and
        // its other name "b" are both given, "a" is read and "b" is dropped without an issue.
        if (is_declared(node, it.key())) continue;
        if (node.extra == Extra::kAllow) {
          pass(it.value(), result[it.key()]);
          continue;
        }
        loc.push_back(it.key());
        add(loc, messages::kExtraForbidden, "extra_forbidden");
        loc.pop_back();
        all_ok = false;
      }
    }
    if (all_ok) out = std::move(result);
  }

  // The member of `input` that `field` reads: under its own name, else under
  // the first of its other names given; null when absent.
  static const Json* member_of(const Field& field, const Json& input) {
    if (auto it = input.find(field.name); it != input.end()) return &*it;
    for (const std::string& other : field.schema.node().other_names) {
      if (auto it = input.find(other); it != input.end()) return &*it;
    }
    return nullptr;
  }

  // Whether another field of `node` reads the same member of `input`.
  static bool reads_twice(const Node& node, const Json& input, const Json* given) {
    if (given == nullptr) return false;
    return std::count_if(node.fields.begin(), node.fields.end(),
                         [&](const Field& field) { return member_of(field, input) == given; }) > 1;
  }

  static bool is_declared(const Node& node, const std::string& key) {
    for (const Field& field : node.fields) {
      if (field.name == key) return true;
      for (const std::string& other : field.schema.node().other_names) {
        if (other == key) return true;
      }
    }
    return false;
  }

  void check_dict(const Node& node, const Json& input, std::vector<std::string>& loc, Json& out) {
    if (!input.is_object()) return add(loc, messages::kDictType, "dict_type");
    Json result = Json::object();
    bool all_ok = true;
    for (auto it = input.begin(); it != input.end(); ++it) {
      // As in free-form values, an overlong key is reported at the dict itself, and its value is
      // not validated.
      if (bounded_ && !free_text_fits(it.key(), loc)) {
        all_ok = false;
        continue;
      }
      loc.push_back(it.key());
      Json value;
      all_ok = run(*node.item, it.value(), loc, value) && all_ok;
      loc.pop_back();
      if (all_ok) result[it.key()] = std::move(value);
    }
    if (all_ok) out = std::move(result);
  }

  bool is_request_body_;
  bool bounded_;
  bool taking_;
  // Name of the member being validated: it picks the bound of a text. List
  // items and map values keep the name of their list or map.
  std::string member_;
  int depth_ = 0;
};

}  // namespace

std::string dotted(const std::vector<std::string>& loc) {
  std::string result;
  for (const std::string& part : loc) {
    if (!result.empty()) result += '.';
    result += part;
  }
  return result;
}

// Works by copying, so input is left unchanged. Issues start with the prefix from options.loc.
Outcome validate(const Schema& schema, const Json& input, const ValidateOptions& options) {
  Validator validator(options, false);
  std::vector<std::string> loc = options.loc;
  Outcome outcome;
  validator.run(schema.node(), input, loc, outcome.value);
  outcome.issues = std::move(validator.issues);
  return outcome;
}

namespace {

Outcome check_member(const Schema& schema, const Json* input, const ValidateOptions& options,
                     bool taking) {
  Validator validator(options, taking);
  std::vector<std::string> loc = options.loc;
  Outcome outcome;
  validator.run_member(schema.node(), input, loc, outcome.value);
  outcome.issues = std::move(validator.issues);
  return outcome;
}

}  // namespace

Outcome validate_member(const Schema& schema, const Json* input, const ValidateOptions& options) {
  return check_member(schema, input, options, false);
}

// The pointer is non-const because members that pass are moved out during the walk. Some may
// already be gone when a later one fails, so do not reuse the input after a failure.
Outcome take_member(const Schema& schema, Json* input, const ValidateOptions& options) {
  return check_member(schema, input, options, true);
}

namespace {

// One missing member gives "1 validation error for value", then "body.name" on its own line, then
// "  Field required [type=missing]".
std::string describe_issues(const std::string& title, const std::vector<Issue>& issues) {
  std::string text = std::to_string(issues.size()) + " validation error" +
                     (issues.size() == 1 ? "" : "s") + " for " + title;
  // Appended piece by piece: a literal put in front of a temporary string
  // (`"\n" + dotted(...)`) inserts at its start, which GCC 12 at -O3 takes
  // for a copy past any object's size and refuses the Release build.
  for (const Issue& issue : issues) {
    text += '\n';
    text += dotted(issue.loc);
    text += "\n  ";
    text += issue.message;
    text += " [type=";
    text += issue.type;
    text += ']';
  }
  return text;
}

}  // namespace

// The base class is initialized before issues_, so the message is built from the issues before
// they are moved away.
ValidationError::ValidationError(std::string title, std::vector<Issue> issues)
    : std::runtime_error(describe_issues(title, issues)), issues_(std::move(issues)) {}

// Runs with default options: no location prefix, no request wording and none of the extra input
// bounds, only what the schema sets.
Json validate_or_throw(const Schema& schema, const Json& input) {
  Outcome outcome = validate(schema, input);
  if (!outcome.ok()) {
    const std::string& title = schema.node().title;
    throw ValidationError(title.empty() ? "value" : title, std::move(outcome.issues));
  }
  // outcome.value is a member and not a local variable, so without the explicit move it would be
  // copied on return.
  return std::move(outcome.value);
}

}  // namespace vellumor::schema
