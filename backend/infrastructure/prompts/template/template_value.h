#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The values an expression evaluates to while a template renders, and the
// operations on them with the semantics prompt authors expect from the
// template syntax (Python-like equality, ordering, membership, text forms).
namespace vellumor::infrastructure::prompts::tmpl {

using Json = nlohmann::ordered_json;

struct Value;

// A structured prompt value that prints one way and is walked another: a
// character list bound with a projection prints as its brief, while
// `{{ characters[0].name }}` and `{% for c in characters %}` reach the list.
//
// Rules: the text form is empty when `rendered` is null, the raw value as
// JSON indented by two (members in their order, non-ASCII kept) when
// `rendered` equals the structured `raw`, else the text form of `rendered`.
// True when either value is. Length, iteration (keys of a map, elements of a
// list, nothing else), `[item]` and `.attribute` all read `raw`; a missing
// member is undefined. `tojson` writes `raw`.
struct PromptValueView {
  Json raw;       // the structure (a map or a list)
  Json rendered;  // what printing shows: projection text, JSON text, or `raw` itself
};

// The view as a render variable. It is a JSON value the engine recognises
// wherever it meets one (top level, inside maps, inside lists), tagged by a
// binary member that no parsed JSON can produce, so data cannot pose as a
// view. Such values are for rendering only: json_text refuses to write them;
// unwrap_prompt_value_views gives the plain form.
Json make_prompt_value_view(PromptValueView view);
bool is_prompt_value_view(const Json& value);
// REQUIRES: is_prompt_value_view(encoded).
const Json& prompt_view_raw(const Json& encoded);
const Json& prompt_view_rendered(const Json& encoded);
// The text form of the view (the rules above).
void append_prompt_view_text(std::string& out, const Json& encoded);
// `value` with every view inside it replaced by its raw value.
Json unwrap_prompt_value_views(const Json& value);

// The state of the innermost iteration of a `for`, read through `loop.*`.
struct LoopState {
  const std::vector<Value>* items = nullptr;
  std::size_t index0 = 0;
};

// A JSON value (borrowed or owned), or one of the few non-JSON things an
// expression can produce: an undefined name, a bound mapping method, a mapping
// view (`items()`, `keys()`, `values()`), the loop state, or a prompt value
// view (its encoding is the JSON).
//
// A borrowed value points into the render's variables, the template's
// literals, or a value held by the caller; `stable` says the target lives as
// long as the render, so the value may be stored by `set` without a copy.
struct Value {
  enum class Kind : std::uint8_t { kJson, kUndefined, kMethod, kView, kLoop, kPromptView };
  enum class View : std::uint8_t { kItems, kKeys, kValues };

  Kind kind = Kind::kJson;
  View view = View::kItems;
  bool is_tuple = false;  // a (key, value) pair of an items view: key in `name`, value in json()
  bool stable = false;
  bool has_name = true;  // undefined: false for the nameless kind, which prints as nothing
  const Json* ref = nullptr;
  Json own;
  std::string name;  // undefined name, method name or tuple key
  const LoopState* loop = nullptr;

  const Json& json() const { return ref != nullptr ? *ref : own; }
  bool is_json() const { return kind == Kind::kJson && !is_tuple; }

  static Value borrow(const Json& target, bool stable);
  static Value owned(Json value);
  static Value undefined(std::string name);
  static Value nameless_undefined();
};

// `element` lives inside `parent`'s JSON: borrow it when the parent borrows,
// copy it when the parent owns its JSON (and may die first).
Value child_of(const Value& parent, const Json& element);

// A value that refers to `held` without copying it, for reading a value that
// stays put while the result is used.
Value refer_to(const Value& held);

// A value safe to keep after the values it was computed from are gone.
Value detach(Value value);

bool truthy(const Value& value);

// Appends the plain text form. Throws TemplateError for methods and loop state.
void append_text(std::string& out, const Value& value);
std::string text_of(const Value& value);

bool equal(const Value& left, const Value& right);

// Throws TemplateError when the values cannot be ordered.
bool less(const Value& left, const Value& right);

// `item in container`. Throws TemplateError when the container cannot hold it.
bool contains(const Value& container, const Value& item);

// `+` and unary `-` / `+`. Throw TemplateError for unsupported operands.
Value add(const Value& left, const Value& right);
Value negate(const Value& operand, bool keep_sign);

// Throws TemplateError for values without a length.
std::size_t length(const Value& value);

// The elements a `for` visits. Throws TemplateError for values that cannot be iterated.
std::vector<Value> iterate(const Value& value);

Value get_attribute(const Value& object, const std::string& attribute);
Value get_item(const Value& object, const Value& key);

// Calls a bound mapping method. Throws TemplateError for anything else.
Value call(const Value& callee, const std::vector<Value>& arguments, bool has_keywords);

// The JSON of a value kept inside a list. Throws TemplateError for values
// that are not JSON (undefined values, methods, views, loop state).
Json to_json_value(const Value& value);

// The JSON `tojson` writes. Throws TemplateError for values JSON cannot hold.
nlohmann::json to_plain_json(const Value& value);

// Rough size in bytes of the JSON, counted only up to `budget`.
std::size_t approximate_size(const Json& value, std::size_t budget);

}  // namespace vellumor::infrastructure::prompts::tmpl
