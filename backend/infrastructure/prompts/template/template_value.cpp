/*
 * Implements the values that a template render works on and their operators: truth, printing,
 * comparison, membership, addition and sign. A Value either borrows a JSON node through ref or
 * holds one in own, and child_of, refer_to and detach move between the two so that large data is
 * copied only where its lifetime demands it. The operators resemble Python's, with booleans
 * counting as whole numbers, and throw TemplateError for operands they do not support. Undefined
 * values are handled apart: they are false, contain nothing and can be printed, but addition, sign
 * and ordering refuse them.
 */
#include "infrastructure/prompts/template/template_value.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text/value_text.h"
#include "infrastructure/prompts/template/template_error.h"
#include "infrastructure/prompts/template/value_forms.h"
#include "infrastructure/prompts/template/value_support.h"

namespace vellumor::infrastructure::prompts::tmpl {

namespace detail {

[[noreturn]] void fail(const std::string& what) { throw TemplateError(what); }

// Never returns, so callers can go on to use the value as defined after this check.
[[noreturn]] void fail_undefined(const Value& value) {
  if (value.has_name) fail("'" + value.name + "' is undefined");
  fail("value is undefined");
}

// Supplies the type names for error messages. A pair must be recognized before kind_name is asked,
// since its JSON holds only the second half.
std::string_view kind_of(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kUndefined:
      return "Undefined";
    case Value::Kind::kMethod:
      return "builtin_function_or_method";
    case Value::Kind::kView:
      return "dict_view";
    case Value::Kind::kLoop:
      return "LoopContext";
    case Value::Kind::kPromptView:
      return "PromptValueView";
    case Value::Kind::kJson:
      break;
  }
  return value.is_tuple ? "tuple" : kind_name(value.json());
}

// Booleans count as the whole numbers 1 and 0, so `true + true` is 2 and `true == 1` holds. An
// empty result means that the value is no number, which callers use to choose between arithmetic
// and other rules.
std::optional<Number> number_of(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean:
      return Number{true, json.get<bool>() ? 1 : 0, 0};
    case Json::value_t::number_integer:
      return Number{true, json.get<std::int64_t>(), 0};
    case Json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      // Unsigned values that fit are brought to the signed type, so both integer forms compare
      // exactly. Larger ones, from 9223372036854775808 on, continue as floating point and may lose
      // low digits.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Number{true, static_cast<std::int64_t>(value), 0};
      }
      return Number{false, 0, static_cast<double>(value)};
    }
    case Json::value_t::number_float:
      return Number{false, 0, json.get<double>()};
    default:
      return std::nullopt;
  }
}

std::optional<Number> number_of(const Value& value) {
  if (!value.is_json()) return std::nullopt;
  return number_of(value.json());
}

// A pair is one Value with is_tuple set: name holds the key and the JSON holds the value, so no
// two-element array has to be built.
Value tuple_key(const Value& tuple) { return Value::owned(Json(tuple.name)); }

// child_of makes a fresh Value, which drops the pair mark and the key but keeps borrowing if the
// pair borrowed.
Value tuple_value(const Value& tuple) { return child_of(tuple, tuple.json()); }

Value make_tuple(const Value& parent, const std::string& key, const Json& element) {
  Value pair = child_of(parent, element);
  pair.is_tuple = true;
  pair.name = key;
  return pair;
}

std::optional<std::size_t> resolve_index(std::int64_t index, std::size_t size) {
  const auto signed_size = static_cast<std::int64_t>(size);
  // Negative indexes count from the end. With size 3, -1 becomes 2, while -4 becomes -1 and yields
  // no index, just as 3 does.
  if (index < 0) index += signed_size;
  if (index < 0 || index >= signed_size) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace detail

namespace {

using namespace detail;

bool json_equal(const Json& left, const Json& right) {
  auto left_number = number_of(left);
  auto right_number = number_of(right);
  if (left_number || right_number) {
    // A number never equals a value of another kind, so `1 == "1"` is false rather than an error.
    if (!left_number || !right_number) return false;
    // Two whole numbers are compared as integers, because a detour through floating point could
    // make large neighbours look equal. Mixed pairs take the wider type, so 1 equals 1.0.
    if (left_number->is_int && right_number->is_int)
      return left_number->whole == right_number->whole;
    return left_number->as_long_double() == right_number->as_long_double();
  }
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return left.get_ref<const std::string&>() == right.get_ref<const std::string&>();
    case Json::value_t::array:
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_equal(left[i], right[i])) return false;
      }
      return true;
    case Json::value_t::object:
      // Mappings compare by content, whatever their order.
      if (left.size() != right.size()) return false;
      for (const auto& [key, element] : left.items()) {
        // The sizes are equal and keys are unique, so finding each left key on the right is
        // enough. No second pass from right to left is needed.
        auto other = right.find(key);
        if (other == right.end() || !json_equal(element, *other)) return false;
      }
      return true;
    default:
      return left == right;
  }
}

bool json_less(const Json& left, const Json& right) {
  auto left_number = number_of(left);
  auto right_number = number_of(right);
  if (left_number && right_number) {
    if (left_number->is_int && right_number->is_int)
      return left_number->whole < right_number->whole;
    return left_number->as_long_double() < right_number->as_long_double();
  }
  if (left.is_string() && right.is_string()) {
    // UTF-8 byte order is code point order.
    return left.get_ref<const std::string&>() < right.get_ref<const std::string&>();
  }
  if (left.is_array() && right.is_array()) {
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
      // The first differing pair decides, so [1, "a"] < [2, 3] is true without comparing "a" with
      // 3. Two elements of kinds that have no order fail only if they are that first difference.
      if (!json_equal(left[i], right[i])) return json_less(left[i], right[i]);
    }
    // With equal common parts the shorter list comes first: [1] < [1, 0].
    return left.size() < right.size();
  }
  fail("'<' not supported between instances of '" + std::string(kind_name(left)) + "' and '" +
       std::string(kind_name(right)) + "'");
}

}  // namespace

using detail::fail;
using detail::fail_undefined;
using detail::kind_of;
using detail::number_of;
using detail::tuple_key;
using detail::tuple_value;

// Keeps only the address, so target must outlive the value. stable tells detach whether the
// reference may be kept or has to be replaced by a copy.
Value Value::borrow(const Json& target, bool stable) {
  Value value;
  value.ref = &target;
  value.stable = stable;
  if (is_prompt_value_view(target)) value.kind = Kind::kPromptView;
  return value;
}

Value Value::owned(Json json) {
  Value value;
  value.own = std::move(json);
  // Both factories mark prompt views by looking at the JSON, so such an object is not treated as a
  // plain mapping wherever it turns up.
  if (is_prompt_value_view(value.own)) value.kind = Kind::kPromptView;
  return value;
}

Value Value::undefined(std::string name) {
  Value value;
  value.kind = Kind::kUndefined;
  value.name = std::move(name);
  return value;
}

Value Value::nameless_undefined() {
  Value value;
  value.kind = Kind::kUndefined;
  // The flag, not an empty name, tells the two undefined forms apart. append_text and
  // fail_undefined both depend on it.
  value.has_name = false;
  return value;
}

Value child_of(const Value& parent, const Json& element) {
  // An element of borrowed data can be borrowed for as long as its parent. An element of an owning
  // value is copied, because a reference into own would dangle once the parent is gone.
  if (parent.ref != nullptr) return Value::borrow(element, parent.stable);
  return Value::owned(element);
}

Value refer_to(const Value& held) {
  // Gives a cheap second handle on held without copying its JSON. Values that already borrow, or
  // whose own JSON is null, are cheap enough to copy as they are. Otherwise the result points into
  // held, which must neither move nor die while the handle is in use.
  if (held.ref != nullptr || held.own.is_null()) return held;
  Value view;
  view.kind = held.kind;
  view.view = held.view;
  view.is_tuple = held.is_tuple;
  view.has_name = held.has_name;
  view.ref = &held.own;
  view.name = held.name;
  view.loop = held.loop;
  return view;
}

Value detach(Value value) {
  // Call this before the referenced data goes away. Stable references stay as they are, so only
  // short-lived ones pay for a deep copy.
  if (value.ref != nullptr && !value.stable) {
    value.own = *value.ref;
    value.ref = nullptr;
  }
  return value;
}

bool truthy(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kUndefined:
      return false;
    case Value::Kind::kView:
      return !value.json().empty();
    case Value::Kind::kMethod:
    case Value::Kind::kLoop:
      return true;
    // Either side is enough: a view with an empty raw value still counts as true if its rendered
    // text does.
    case Value::Kind::kPromptView:
      return text::is_truthy(prompt_view_raw(value.json())) ||
             text::is_truthy(prompt_view_rendered(value.json()));
    case Value::Kind::kJson:
      break;
  }
  // A pair has two parts and is thus never empty, even if its value is null or 0. This must come
  // before the JSON is looked at, which would judge the value alone.
  if (value.is_tuple) return true;
  const Json& json = value.json();
  switch (json.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return json.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return json.get<double>() != 0.0;
    case Json::value_t::string:
      return !json.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !json.empty();
    default:
      return false;
  }
}

void append_text(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kUndefined:
      // An undefined variable prints as its own placeholder: a missing user comes out as {{ user
      // }}. A nameless one prints nothing.
      if (value.has_name) {
        out += "{{ ";
        out += value.name;
        out += " }}";
      }
      return;
    case Value::Kind::kMethod:
      fail("cannot print the method '" + value.name + "'");
    case Value::Kind::kLoop:
      fail("cannot print the loop object");
    case Value::Kind::kPromptView:
      append_prompt_view_text(out, value.json());
      return;
    case Value::Kind::kView: {
      const Json& mapping = value.json();
      // Follows Python's printed form of dictionary views: the view's name, then the entries in
      // brackets, with keys and values as pairs only for items.
      out += value.view == Value::View::kItems  ? "dict_items(["
             : value.view == Value::View::kKeys ? "dict_keys(["
                                                : "dict_values([";
      bool first = true;
      for (const auto& [key, element] : mapping.items()) {
        if (!first) out += ", ";
        first = false;
        if (value.view == Value::View::kItems) {
          out += '(';
          append_repr(out, Json(key));
          out += ", ";
          append_repr(out, element);
          out += ')';
        } else if (value.view == Value::View::kKeys) {
          append_repr(out, Json(key));
        } else {
          append_repr(out, element);
        }
      }
      out += "])";
      return;
    }
    case Value::Kind::kJson:
      break;
  }
  if (value.is_tuple) {
    out += '(';
    append_repr(out, Json(value.name));
    out += ", ";
    append_repr(out, value.json());
    out += ')';
    return;
  }
  // Only a value printed by itself takes append_str. Parts of pairs and views go through
  // append_repr above.
  append_str(out, value.json());
}

std::string text_of(const Value& value) {
  std::string out;
  append_text(out, value);
  return out;
}

bool equal(const Value& left, const Value& right) {
  if (left.kind == Value::Kind::kUndefined || right.kind == Value::Kind::kUndefined) {
    // Two undefined values are equal whatever their names, and an undefined value does not equal
    // null.
    return left.kind == right.kind;
  }
  if (left.kind == Value::Kind::kPromptView && right.kind == Value::Kind::kPromptView) {
    return json_equal(left.json(), right.json());
  }
  // Views, methods and loop objects equal nothing, not even themselves, and a prompt view does not
  // equal its plain text.
  if (left.kind != Value::Kind::kJson || right.kind != Value::Kind::kJson) return false;
  if (left.is_tuple || right.is_tuple) {
    // A pair equals only another pair with the same key and value, not a list of two elements.
    return left.is_tuple && right.is_tuple && left.name == right.name &&
           json_equal(left.json(), right.json());
  }
  return json_equal(left.json(), right.json());
}

bool less(const Value& left, const Value& right) {
  // Checked first so that the message names the missing variable instead of complaining about
  // operand types.
  if (left.kind == Value::Kind::kUndefined) fail_undefined(left);
  if (right.kind == Value::Kind::kUndefined) fail_undefined(right);
  if (!left.is_json() || !right.is_json()) {
    fail("'<' not supported between instances of '" + std::string(kind_of(left)) + "' and '" +
         std::string(kind_of(right)) + "'");
  }
  return json_less(left.json(), right.json());
}

bool contains(const Value& container, const Value& item) {
  switch (container.kind) {
    case Value::Kind::kUndefined:
      return false;  // iterates as empty
    case Value::Kind::kMethod:
    case Value::Kind::kLoop:
      fail("argument of type '" + std::string(kind_of(container)) + "' is not iterable");
    case Value::Kind::kView:
      if (container.view == Value::View::kItems) fail("membership in items() is not supported");
      if (container.view == Value::View::kKeys) {
        // Membership in keys() is membership in the mapping, so the handle is relabelled as plain
        // JSON and the object rule below does the work. refer_to spares a copy of an owned
        // mapping.
        Value mapping = refer_to(container);
        mapping.kind = Value::Kind::kJson;
        return contains(mapping, item);
      }
      for (const auto& element : container.json()) {
        if (equal(child_of(container, element), item)) return true;
      }
      return false;
    case Value::Kind::kPromptView: {
      // Membership follows iteration: the raw map's keys or list's elements.
      const Json& raw = prompt_view_raw(container.json());
      if (!raw.is_array() && !raw.is_object()) return false;
      return contains(child_of(container, raw), item);
    }
    case Value::Kind::kJson:
      break;
  }
  // `x in pair` is true if x equals either the key or the value.
  if (container.is_tuple)
    return equal(tuple_key(container), item) || equal(tuple_value(container), item);
  const Json& json = container.json();
  switch (json.type()) {
    case Json::value_t::string:
      if (!item.is_json() || !item.json().is_string()) {
        fail("'in <string>' requires string as left operand, not " + std::string(kind_of(item)));
      }
      // Substring search: "b" is in "abc", and an empty string is in every string.
      return json.get_ref<const std::string&>().find(item.json().get_ref<const std::string&>()) !=
             std::string::npos;
    case Json::value_t::array:
      for (const auto& element : json) {
        // The borrow lasts only for this comparison, so an owned list is searched without copying
        // its elements.
        if (equal(Value::borrow(element, false), item)) return true;
      }
      return false;
    case Json::value_t::object:
      // Lists and mappings cannot be keys in Python and raise an error. Other items that are not
      // strings, such as 1, are simply absent, because JSON keys are strings.
      if (item.is_json() && (item.json().is_array() || item.json().is_object())) {
        fail("unhashable type: '" + std::string(kind_of(item)) + "'");
      }
      if (!item.is_json() || !item.json().is_string()) return false;
      return json.contains(item.json().get_ref<const std::string&>());
    default:
      fail("argument of type '" + std::string(kind_of(container)) + "' is not iterable");
  }
}

Value add(const Value& left, const Value& right) {
  if (left.kind == Value::Kind::kUndefined) fail_undefined(left);
  if (right.kind == Value::Kind::kUndefined) fail_undefined(right);
  auto left_number = number_of(left);
  auto right_number = number_of(right);
  if (left_number && right_number) {
    if (left_number->is_int && right_number->is_int) {
      std::int64_t sum = 0;
      // Overflow is an error and does not turn into floating point, so whole numbers either stay
      // exact or stop the render.
      if (__builtin_add_overflow(left_number->whole, right_number->whole, &sum))
        fail("whole number too large");
      return Value::owned(sum);
    }
    return Value::owned(
        static_cast<double>(left_number->as_long_double() + right_number->as_long_double()));
  }
  if (left.is_json() && right.is_json()) {
    const Json& a = left.json();
    const Json& b = right.json();
    if (a.is_string() && b.is_string()) {
      return Value::owned(a.get_ref<const std::string&>() + b.get_ref<const std::string&>());
    }
    if (a.is_array() && b.is_array()) {
      // Works on a copy, so the left operand keeps its elements and may safely be borrowed data.
      Json joined = a;
      for (const auto& element : b) joined.push_back(element);
      return Value::owned(std::move(joined));
    }
  }
  fail("unsupported operand types for +: '" + std::string(kind_of(left)) + "' and '" +
       std::string(kind_of(right)) + "'");
}

Value negate(const Value& operand, bool keep_sign) {
  if (operand.kind == Value::Kind::kUndefined) fail_undefined(operand);
  auto number = number_of(operand);
  if (!number)
    fail("bad operand type for unary " + std::string(keep_sign ? "+" : "-") + ": '" +
         std::string(kind_of(operand)) + "'");
  if (number->is_int) {
    // Unary plus on a boolean gives a whole number, so `+true` is 1.
    if (keep_sign) return Value::owned(number->whole);
    // The smallest 64-bit integer has no positive counterpart, and negating it would overflow.
    if (number->whole == std::numeric_limits<std::int64_t>::min()) fail("whole number too large");
    return Value::owned(-number->whole);
  }
  return Value::owned(keep_sign ? number->fraction : -number->fraction);
}

Json to_json_value(const Value& value) {
  if (value.kind == Value::Kind::kUndefined) fail_undefined(value);
  if (value.kind == Value::Kind::kPromptView) return value.json();  // stays a view inside the list
  if (value.kind != Value::Kind::kJson)
    fail("a " + std::string(kind_of(value)) + " cannot be stored in a list");
  // Inside a list a pair becomes an ordinary array of key and value, so it no longer compares
  // equal to a pair.
  if (value.is_tuple) return Json::array({value.name, value.json()});
  return value.json();
}

nlohmann::json to_plain_json(const Value& value) {
  if (value.kind == Value::Kind::kUndefined)
    fail("Object of type Undefined is not JSON serializable");
  if (value.kind != Value::Kind::kJson && value.kind != Value::Kind::kPromptView) {
    fail("Object of type " + std::string(kind_of(value)) + " is not JSON serializable");
  }
  if (value.is_tuple) {
    return nlohmann::json::array(
        {value.name, nlohmann::json(unwrap_prompt_value_views(value.json()))});
  }
  // Unlike to_json_value, this unwraps prompt views. Objects also come out with sorted keys,
  // because nlohmann::json keeps them in an ordered map.
  return nlohmann::json(unwrap_prompt_value_views(value.json()));
}

// Estimates the printed size without printing. For ["ab", 1] it is 2 for the brackets, 4 + 2 for
// the string and 8 + 2 for the number, so 18. Once the total passes budget the walk stops, and the
// result then says only that the value is too large.
std::size_t approximate_size(const Json& value, std::size_t budget) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t total = 2;
      for (const auto& element : value) {
        total += approximate_size(element, budget) + 2;
        if (total > budget) return total;
      }
      return total;
    }
    case Json::value_t::object: {
      std::size_t total = 2;
      for (const auto& [key, element] : value.items()) {
        total += key.size() + approximate_size(element, budget) + 4;
        if (total > budget) return total;
      }
      return total;
    }
    default:
      return 8;
  }
}

}  // namespace vellumor::infrastructure::prompts::tmpl
