#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declarative schemas for JSON values: request bodies, query and path
// parameters, and the JSON contracts of model answers. A schema is built once
// (usually as a function-local static) and then validates any number of
// inputs, turning loose input into typed values: "5" becomes 5 for an integer
// member, a missing member takes its default, extra members are dropped or
// refused. It can also describe itself as JSON Schema.
//
//   const Schema& chapter_body() {
//     static const Schema kSchema = object("CreateChapterRequest", {
//         {"chapter_number", integer().gt(0)},
//         {"title", string().max_length(200).default_value("")},
//         {"mode", literal({"all", "gaps"}).default_value("all")},
//         {"outline", string().optional()},
//     });
//     return kSchema;
//   }
//
// Schema values are immutable and cheap to copy; every modifier returns a
// changed copy. They can be shared between threads.
//
// This layer depends only on the JSON library and the text helpers, so code
// of any layer may use it.
namespace vellumor::schema {

using Json = nlohmann::ordered_json;

// What an object does with members it does not declare.
enum class Extra {
  kIgnore,  // dropped from the validated value
  kForbid,  // each one is an "extra_forbidden" error
  kAllow,   // kept, after the declared members
};

struct Node;
struct Field;

class Schema {
 public:
  // An "any" schema: every value passes unchanged.
  Schema();

  // --- presence -------------------------------------------------------------
  // Accept null as a value (null skips every other check).
  Schema nullable() const;
  // Not required: an absent member takes this value (not validated itself).
  Schema default_value(const Json& value) const;
  Schema default_value(const char* value) const;
  Schema default_value(
      std::nullptr_t) const;  // null (nullable() is still needed to accept a given null)
  Schema default_value(std::string_view value) const;
  Schema default_value(int value) const;
  Schema default_value(std::int64_t value) const;
  Schema default_value(double value) const;
  Schema default_value(bool value) const;
  // nullable() with default null: the usual "optional" member.
  Schema optional() const;

  // --- limits ---------------------------------------------------------------
  // Number bounds. An integral bound shows as "0" in messages, a fractional
  // one as "0.0", as the caller wrote it.
  Schema gt(std::int64_t bound) const;
  Schema gt(int bound) const { return gt(static_cast<std::int64_t>(bound)); }
  Schema gt(double bound) const;
  Schema ge(std::int64_t bound) const;
  Schema ge(int bound) const { return ge(static_cast<std::int64_t>(bound)); }
  Schema ge(double bound) const;
  Schema lt(std::int64_t bound) const;
  Schema lt(int bound) const { return lt(static_cast<std::int64_t>(bound)); }
  Schema lt(double bound) const;
  Schema le(std::int64_t bound) const;
  Schema le(int bound) const { return le(static_cast<std::int64_t>(bound)); }
  Schema le(double bound) const;
  // Text length in code points, or list length in items.
  Schema min_length(std::size_t length) const;
  Schema max_length(std::size_t length) const;

  // --- member details -------------------------------------------------------
  // Another input name for this member (tried after the member's own name);
  // the validated value always uses the member's own name.
  Schema also_accepts(std::string name) const;
  // The JSON Schema "description".
  Schema describe(std::string description) const;
  // Objects only: the rule for undeclared members (default kIgnore).
  Schema extra(Extra rule) const;

  // --- hooks ----------------------------------------------------------------
  // Converts the raw input before it is validated (also a null input; not an
  // absent member). Must not throw.
  Schema before(std::function<Json(const Json&)> convert) const;
  // A rule checked after the value passed every other check. Returning a
  // text fails it as a "value_error" with the message "Value error, <text>".
  // On objects, the check sees the whole validated object.
  Schema check(std::function<std::optional<std::string>(const Json&)> rule) const;

  const Node& node() const { return *node_; }
  const std::shared_ptr<const Node>& node_ptr() const { return node_; }

 private:
  explicit Schema(std::shared_ptr<const Node> node);
  Schema with(const std::function<void(Node&)>& change) const;

  friend Schema make_schema(std::shared_ptr<const Node> node);

  std::shared_ptr<const Node> node_;
};

// One member of an object schema, in declaration order.
struct Field {
  std::string name;
  Schema schema;
};

// --- kinds --------------------------------------------------------------------
Schema any();
Schema string();
Schema integer();
Schema number();  // a JSON number; integers become floats
Schema boolean();
Schema list(Schema item);
// A record with named members. `name` appears in messages about a value of
// the wrong kind and as the JSON Schema "title".
Schema object(std::string name, std::vector<Field> fields);
// A map from text keys to values of one schema (any object when omitted).
Schema dict(Schema value = Schema());
// One of the given values, compared exactly. `literal` reports
// "literal_error", `enumeration` reports "enum"; both read
// "Input should be 'a', 'b' or 'c'".
Schema literal(std::vector<Json> allowed);
Schema literal(std::initializer_list<const char*> allowed);
Schema enumeration(std::vector<Json> allowed);
Schema enumeration(std::initializer_list<const char*> allowed);

}  // namespace vellumor::schema
