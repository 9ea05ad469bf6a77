/*
 * Evaluates reads on template values: attribute and item access, calls of mapping methods, length
 * and iteration. The readers look at the value's kind first, then at is_tuple, then at the JSON
 * type. A mapping's `items()` takes two steps: get_attribute returns a method value that carries
 * the mapping, and call turns it into a view that iterate and length can read. Members and list
 * elements come out through child_of, so whether they borrow or copy follows from the value they
 * were read from. A read that finds nothing ends in an undefined value or in fail, depending on
 * the kind and the name.
 */
#include "infrastructure/prompts/template/template_value.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text/code_points.h"
#include "infrastructure/prompts/template/value_support.h"

// Reading from values: attributes, items, bound mapping methods, iteration,
// length and the loop state.
namespace vellumor::infrastructure::prompts::tmpl {

using detail::fail;
using detail::fail_undefined;
using detail::kind_of;
using detail::make_tuple;
using detail::number_of;
using detail::resolve_index;
using detail::tuple_key;
using detail::tuple_value;

namespace {

// Attributes the values have in the template syntax's host language. Reading
// one yields a method object there, which this engine does not model, so such
// a read fails the render instead of printing something meaningless.
constexpr auto kMappingAttributes =
    std::to_array<std::string_view>({"clear", "copy", "fromkeys", "get", "items", "keys", "pop",
                                     "popitem", "setdefault", "update", "values"});
constexpr auto kTextAttributes = std::to_array<std::string_view>(
    {"capitalize",   "casefold",    "center",    "count",      "encode",       "endswith",
     "expandtabs",   "find",        "format",    "format_map", "index",        "isalnum",
     "isalpha",      "isascii",     "isdecimal", "isdigit",    "isidentifier", "islower",
     "isnumeric",    "isprintable", "isspace",   "istitle",    "isupper",      "join",
     "ljust",        "lower",       "lstrip",    "maketrans",  "partition",    "removeprefix",
     "removesuffix", "replace",     "rfind",     "rindex",     "rjust",        "rpartition",
     "rsplit",       "rstrip",      "split",     "splitlines", "startswith",   "strip",
     "swapcase",     "title",       "translate", "upper",      "zfill"});
constexpr auto kListAttributes =
    std::to_array<std::string_view>({"append", "clear", "copy", "count", "extend", "index",
                                     "insert", "pop", "remove", "reverse", "sort"});
// Integers, floats and booleans share this one list, so `fromhex` on an integer fails the render
// instead of giving an undefined value.
constexpr auto kNumberAttributes = std::to_array<std::string_view>(
    {"as_integer_ratio", "bit_count", "bit_length", "conjugate", "denominator", "from_bytes",
     "imag", "numerator", "real", "to_bytes", "fromhex", "hex", "is_integer"});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// At least one character must stand between the underscore pairs: `__a__` has five characters and
// matches, `____` has four and goes on to the ordinary lookup.
bool is_special_name(std::string_view name) {
  return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// Computes the counters from index0 and the item count at the time of the read. With three items
// and index0 at 0, index is 1, revindex 3 and revindex0 2; at index0 2 they are 3, 1 and 0.
// `loop.items` must be set, as it is dereferenced before the name is looked at.
Value loop_attribute(const LoopState& loop, const std::string& attribute) {
  const std::size_t length = loop.items->size();
  const auto index0 = static_cast<std::int64_t>(loop.index0);
  const auto count = static_cast<std::int64_t>(length);
  if (attribute == "index") return Value::owned(index0 + 1);
  if (attribute == "index0") return Value::owned(index0);
  if (attribute == "revindex") return Value::owned(count - index0);
  if (attribute == "revindex0") return Value::owned(count - index0 - 1);
  if (attribute == "first") return Value::owned(index0 == 0);
  if (attribute == "last") return Value::owned(index0 + 1 == count);
  if (attribute == "length") return Value::owned(count);
  if (attribute == "depth") return Value::owned(1);
  if (attribute == "depth0") return Value::owned(0);
  if (attribute == "previtem") {
    return loop.index0 == 0 ? Value::nameless_undefined() : (*loop.items)[loop.index0 - 1];
  }
  if (attribute == "nextitem") {
    // Comparing index0 + 1 with the length, rather than index0 with length - 1, keeps the unsigned
    // arithmetic from wrapping when there are no items.
    return loop.index0 + 1 >= length ? Value::nameless_undefined() : (*loop.items)[loop.index0 + 1];
  }
  if (attribute == "cycle" || attribute == "changed")
    fail("loop." + attribute + " is not supported");
  return Value::undefined(attribute);
}

// Reading an attribute the host value has natively, or the item of that name.
Value attribute_of_json(const Value& object, const std::string& attribute) {
  const Json& json = object.json();
  // Runs before the member lookup, so a mapping's own `__x__` member cannot be read with a dot,
  // while `m["__x__"]` finds it in get_item.
  if (is_special_name(attribute)) fail("access to '" + attribute + "' is not supported");
  // For a tuple, json() holds just the value half of the pair, so this test must come before the
  // switch, which would otherwise answer with the attributes of that half.
  if (object.is_tuple) {
    if (attribute == "count" || attribute == "index") fail("tuple methods are not supported");
    return Value::undefined(attribute);
  }
  switch (json.type()) {
    case Json::value_t::object: {
      // These four names win over members of the same name: on {"items": 1}, `m.items` is the
      // method and `m["items"]` is 1.
      if (attribute == "items" || attribute == "keys" || attribute == "values" ||
          attribute == "get") {
        // Copying the whole value keeps the mapping, borrowed or owned, inside the method, which
        // is where call reads it from.
        Value method = object;
        method.kind = Value::Kind::kMethod;
        method.name = attribute;
        return method;
      }
      // A member called "copy" or "pop" also fails here when read with a dot, since the list is
      // checked before the lookup; `m["copy"]` still returns it.
      if (listed(kMappingAttributes, attribute)) fail("dict." + attribute + " is not supported");
      auto entry = json.find(attribute);
      if (entry != json.end()) return child_of(object, *entry);
      return Value::undefined(attribute);
    }
    case Json::value_t::string:
      if (listed(kTextAttributes, attribute)) fail("str." + attribute + " is not supported");
      return Value::undefined(attribute);
    case Json::value_t::array:
      if (listed(kListAttributes, attribute)) fail("list." + attribute + " is not supported");
      return Value::undefined(attribute);
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      if (listed(kNumberAttributes, attribute)) fail("number." + attribute + " is not supported");
      return Value::undefined(attribute);
    default:
      return Value::undefined(attribute);
  }
}

}  // namespace

std::size_t length(const Value& value) {
  switch (value.kind) {
    // An undefined value counts as empty here and in iterate, whereas reading an attribute or item
    // of one fails.
    case Value::Kind::kUndefined:
      return 0;
    case Value::Kind::kView:
      return value.json().size();
    case Value::Kind::kMethod:
    case Value::Kind::kLoop:
      fail("object of type '" + std::string(kind_of(value)) + "' has no len()");
    case Value::Kind::kPromptView: {
      const Json& raw = prompt_view_raw(value.json());
      if (raw.is_array() || raw.is_object()) return raw.size();
      if (raw.is_string()) return text::code_point_length(raw.get_ref<const std::string&>());
      return 0;
    }
    case Value::Kind::kJson:
      break;
  }
  // Must precede json(), which for a tuple would give the length of the value half instead of the
  // pair's 2.
  if (value.is_tuple) return 2;
  const Json& json = value.json();
  // Text is measured in code points, not bytes, to agree with iterate and get_item: "é" as one
  // code point takes two bytes in UTF-8 and counts as 1.
  if (json.is_string()) return text::code_point_length(json.get_ref<const std::string&>());
  if (json.is_array() || json.is_object()) return json.size();
  fail("object of type '" + std::string(kind_of(value)) + "' has no len()");
}

std::vector<Value> iterate(const Value& value) {
  std::vector<Value> items;
  switch (value.kind) {
    case Value::Kind::kUndefined:
      return items;
    case Value::Kind::kMethod:
    case Value::Kind::kLoop:
      fail("'" + std::string(kind_of(value)) + "' object is not iterable");
    case Value::Kind::kView:
      items.reserve(value.json().size());
      for (const auto& [key, element] : value.json().items()) {
        if (value.view == Value::View::kItems) {
          items.push_back(make_tuple(value, key, element));
        } else if (value.view == Value::View::kKeys) {
          // The key is built into a new JSON string, so the result owns it rather than pointing at
          // a temporary.
          items.push_back(Value::owned(Json(key)));
        } else {
          items.push_back(child_of(value, element));
        }
      }
      return items;
    case Value::Kind::kPromptView: {
      const Json& raw = prompt_view_raw(value.json());
      // When the view owns its JSON, child_of gives a copy that dies with this statement. The
      // nested iterate then copies the elements as well, so none of them points into it.
      if (raw.is_array() || raw.is_object()) return iterate(child_of(value, raw));
      return items;
    }
    case Value::Kind::kJson:
      break;
  }
  if (value.is_tuple) {
    items.push_back(tuple_key(value));
    items.push_back(tuple_value(value));
    return items;
  }
  const Json& json = value.json();
  switch (json.type()) {
    case Json::value_t::array:
      items.reserve(json.size());
      for (const auto& element : json) items.push_back(child_of(value, element));
      return items;
    case Json::value_t::object:
      items.reserve(json.size());
      // Looping over a mapping itself visits its keys; pairs and values need `items()` or
      // `values()`.
      for (const auto& [key, element] : json.items()) items.push_back(Value::owned(Json(key)));
      return items;
    case Json::value_t::string:
      for (char32_t code_point : text::to_u32(json.get_ref<const std::string&>())) {
        items.push_back(Value::owned(Json(text::to_utf8(code_point))));
      }
      return items;
    default:
      fail("'" + std::string(kind_of(value)) + "' object is not iterable");
  }
}

Value get_attribute(const Value& object, const std::string& attribute) {
  switch (object.kind) {
    case Value::Kind::kUndefined:
      // There is no break, so this relies on fail_undefined not returning; control would otherwise
      // reach the loop case and dereference `object.loop`.
      fail_undefined(object);
    case Value::Kind::kLoop:
      return loop_attribute(*object.loop, attribute);
    case Value::Kind::kMethod:
    case Value::Kind::kView:
      fail("attributes of '" + std::string(kind_of(object)) + "' are not supported");
    case Value::Kind::kPromptView: {
      const Json& raw = prompt_view_raw(object.json());
      // Members come first and no method names are checked, so `.items` on a prompt view reads a
      // member of that name or is undefined, and gives nothing callable.
      if (raw.is_object()) {
        auto member = raw.find(attribute);
        if (member != raw.end()) return child_of(object, *member);
      }
      return Value::undefined(attribute);
    }
    case Value::Kind::kJson:
      break;
  }
  return attribute_of_json(object, attribute);
}

// Looks for a member or element first and turns to the fallback when there is none, the reverse of
// the dot form's order. An undefined object fails before the key is examined.
Value get_item(const Value& object, const Value& key) {
  if (object.kind == Value::Kind::kUndefined) fail_undefined(object);
  const bool key_is_text = key.is_json() && key.json().is_string();
  // Where the item cannot be read, a text key falls back to the attribute of
  // that name and any other key gives an undefined value named after it.
  auto fallback = [&]() -> Value {
    // This makes `m["items"]` a bound method when the mapping has no such member, and makes
    // `"abc"["upper"]` fail just as `.upper` does.
    if (key_is_text) return get_attribute(object, key.json().get_ref<const std::string&>());
    if (key.kind == Value::Kind::kUndefined) fail_undefined(key);
    // Index 7 on a list of three elements gives an undefined value named "7", so a later failure
    // can name the key.
    return Value::undefined(text_of(key));
  };
  auto number = number_of(key);
  const bool key_is_whole = number && number->is_int;
  if (object.kind == Value::Kind::kPromptView) {
    const Json& raw = prompt_view_raw(object.json());
    if (raw.is_object() && key_is_text) {
      auto member = raw.find(key.json().get_ref<const std::string&>());
      if (member != raw.end()) return child_of(object, *member);
    } else if (raw.is_array() && key_is_whole) {
      if (auto index = resolve_index(number->whole, raw.size()))
        return child_of(object, raw[*index]);
    }
    return fallback();
  }
  // Loop state, methods and mapping views have no items of their own. `loop["index"]` still works
  // through the attribute, while `m.items()[0]` is an undefined value named "0".
  if (object.kind != Value::Kind::kJson) return fallback();
  if (object.is_tuple) {
    if (!key_is_whole) return fallback();
    auto index = resolve_index(number->whole, 2);
    if (!index) return fallback();
    return *index == 0 ? tuple_key(object) : tuple_value(object);
  }
  const Json& json = object.json();
  switch (json.type()) {
    case Json::value_t::object: {
      if (!key_is_text) return fallback();
      auto entry = json.find(key.json().get_ref<const std::string&>());
      if (entry != json.end()) return child_of(object, *entry);
      return fallback();
    }
    case Json::value_t::array: {
      if (!key_is_whole) return fallback();
      auto index = resolve_index(number->whole, json.size());
      if (!index) return fallback();
      return child_of(object, json[*index]);
    }
    case Json::value_t::string: {
      if (!key_is_whole) return fallback();
      // The whole text is decoded so that the index counts code points; indexing bytes could cut a
      // character in half. Each access costs time in proportion to the text's length.
      const std::u32string chars = text::to_u32(json.get_ref<const std::string&>());
      auto index = resolve_index(number->whole, chars.size());
      if (!index) return fallback();
      return Value::owned(Json(text::to_utf8(chars[*index])));
    }
    default:
      return fallback();
  }
}

// Runs `get` directly and turns the other three methods into views. The names can be trusted to be
// these four because attribute_of_json sets no others on a method value.
Value call(const Value& callee, const std::vector<Value>& arguments, bool has_keywords) {
  if (callee.kind == Value::Kind::kUndefined) fail_undefined(callee);
  if (callee.kind != Value::Kind::kMethod)
    fail("'" + std::string(kind_of(callee)) + "' object is not callable");
  if (has_keywords) fail("dict." + callee.name + "() takes no keyword arguments");
  if (callee.name == "get") {
    if (arguments.empty() || arguments.size() > 2) fail("get expected 1 or 2 arguments");
    const Value& key = arguments[0];
    // Lists and mappings are refused as keys even when a default is given, instead of counting as
    // absent.
    if (key.is_json() && (key.json().is_array() || key.json().is_object())) {
      fail("unhashable type: '" + std::string(kind_of(key)) + "'");
    }
    // JSON mappings have text keys, so `get(1, "x")` skips the lookup and yields the default.
    if (key.is_json() && key.json().is_string()) {
      const Json& mapping = callee.json();
      auto entry = mapping.find(key.json().get_ref<const std::string&>());
      if (entry != mapping.end()) return child_of(callee, *entry);
    }
    // The default applies to absent keys alone: for {"k": null}, `get("k", 5)` has already
    // returned null above. Without a second argument an absent key gives null, not an undefined
    // value.
    return arguments.size() == 2 ? arguments[1] : Value::owned(nullptr);
  }
  if (!arguments.empty()) fail("dict." + callee.name + "() takes no arguments");
  // The view takes over the mapping from the method, so no elements are visited until iterate
  // runs.
  Value view = callee;
  view.kind = Value::Kind::kView;
  view.view = callee.name == "items"  ? Value::View::kItems
              : callee.name == "keys" ? Value::View::kKeys
                                      : Value::View::kValues;
  return view;
}

}  // namespace vellumor::infrastructure::prompts::tmpl
