/*
 * Builds schemas as handles on shared, constant nodes. The kind constructors fill a fresh Node and
 * hand it to make_schema(); the modifiers go through Schema::with(), which copies the node,
 * changes the copy and wraps it in a new Schema. A node is therefore written to only before a
 * Schema holds it, which is what lets copies and nested schemas share nodes freely. Modifiers do
 * not look at the kind, so a limit that does not fit it is stored without complaint.
 */
#include "common/schema/schema.h"

#include <utility>

#include "common/schema/schema_node.h"

namespace vellumor::schema {

// The node must not be null, since node() and with() dereference it unchecked. It is shared, not
// copied, so whoever built it must not change it afterwards.
Schema make_schema(std::shared_ptr<const Node> node) { return Schema(std::move(node)); }

namespace {

Schema of_kind(Kind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  return make_schema(std::move(node));
}

// The flag remembers how the caller wrote the bound, which the double alone cannot: 0 and 0.0 are
// the same value. Integers beyond 2^53 may be rounded by the cast.
Bound integral(std::int64_t value) { return Bound{static_cast<double>(value), true}; }
Bound fractional(double value) { return Bound{value, false}; }

std::vector<Json> texts(std::initializer_list<const char*> values) {
  std::vector<Json> result;
  for (const char* value : values) result.emplace_back(value);
  return result;
}

}  // namespace

Schema::Schema() : node_(std::make_shared<Node>()) {}
Schema::Schema(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

// The copy is shallow: item and member schemas still point to the same child nodes, which is fine
// as those are constant. `change` runs once, before with() returns, so the modifiers' lambdas may
// capture their parameters by reference and move from them.
Schema Schema::with(const std::function<void(Node&)>& change) const {
  auto copy = std::make_shared<Node>(*node_);
  change(*copy);
  return Schema(std::move(copy));
}

Schema Schema::nullable() const {
  return with([](Node& n) { n.is_nullable = true; });
}
Schema Schema::default_value(const Json& value) const {
  return with([&](Node& n) {
    n.has_default = true;
    n.default_value = value;
  });
}
// Without this overload a string literal would pick the bool one, as pointer to bool is a standard
// conversion and wins over building a Json or a string_view.
Schema Schema::default_value(const char* value) const { return default_value(Json(value)); }
Schema Schema::default_value(std::nullptr_t) const { return default_value(Json(nullptr)); }
Schema Schema::default_value(std::string_view value) const {
  return default_value(Json(std::string(value)));
}
Schema Schema::default_value(int value) const { return default_value(Json(value)); }
Schema Schema::default_value(std::int64_t value) const { return default_value(Json(value)); }
Schema Schema::default_value(double value) const { return default_value(Json(value)); }
Schema Schema::default_value(bool value) const { return default_value(Json(value)); }
// Both halves are needed: the default covers an absent member, nullable() a null that is actually
// given.
Schema Schema::optional() const { return nullable().default_value(Json(nullptr)); }

// Each bound has its own slot: a second gt() replaces the first, but leaves a ge() set earlier in
// place.
Schema Schema::gt(std::int64_t bound) const {
  return with([&](Node& n) { n.gt = integral(bound); });
}
Schema Schema::gt(double bound) const {
  return with([&](Node& n) { n.gt = fractional(bound); });
}
Schema Schema::ge(std::int64_t bound) const {
  return with([&](Node& n) { n.ge = integral(bound); });
}
Schema Schema::ge(double bound) const {
  return with([&](Node& n) { n.ge = fractional(bound); });
}
Schema Schema::lt(std::int64_t bound) const {
  return with([&](Node& n) { n.lt = integral(bound); });
}
Schema Schema::lt(double bound) const {
  return with([&](Node& n) { n.lt = fractional(bound); });
}
Schema Schema::le(std::int64_t bound) const {
  return with([&](Node& n) { n.le = integral(bound); });
}
Schema Schema::le(double bound) const {
  return with([&](Node& n) { n.le = fractional(bound); });
}
Schema Schema::min_length(std::size_t length) const {
  return with([&](Node& n) { n.min_length = length; });
}
Schema Schema::max_length(std::size_t length) const {
  return with([&](Node& n) { n.max_length = length; });
}

// Adds to the names from earlier calls, in call order, where most modifiers replace the value set
// before.
Schema Schema::also_accepts(std::string name) const {
  return with([&](Node& n) { n.other_names.push_back(std::move(name)); });
}
Schema Schema::describe(std::string description) const {
  return with([&](Node& n) { n.description = std::move(description); });
}
Schema Schema::extra(Extra rule) const {
  return with([&](Node& n) { n.extra = rule; });
}
// One hook per schema: a second call replaces the first, unlike check(), which collects its rules.
Schema Schema::before(std::function<Json(const Json&)> convert) const {
  return with([&](Node& n) { n.before = std::move(convert); });
}
Schema Schema::check(std::function<std::optional<std::string>(const Json&)> rule) const {
  return with([&](Node& n) { n.checks.push_back(std::move(rule)); });
}

Schema any() { return of_kind(Kind::kAny); }
Schema string() { return of_kind(Kind::kString); }
Schema integer() { return of_kind(Kind::kInteger); }
Schema number() { return of_kind(Kind::kNumber); }
Schema boolean() { return of_kind(Kind::kBoolean); }

// Holds the item's node itself. Modifying the item schema later yields a new node, so this list
// does not change with it.
Schema list(Schema item) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kList;
  node->item = item.node_ptr();
  return make_schema(std::move(node));
}

Schema object(std::string name, std::vector<Field> fields) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kObject;
  node->title = std::move(name);
  node->fields = std::move(fields);
  return make_schema(std::move(node));
}

Schema dict(Schema value) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kDict;
  node->item = value.node_ptr();
  return make_schema(std::move(node));
}

// Differs from enumeration() only in the kind stored; to_json_schema() writes both alike.
Schema literal(std::vector<Json> allowed) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kLiteral;
  node->allowed = std::move(allowed);
  return make_schema(std::move(node));
}
// texts() returns a vector, so this call resolves to the overload above and not back to itself.
Schema literal(std::initializer_list<const char*> allowed) { return literal(texts(allowed)); }

Schema enumeration(std::vector<Json> allowed) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kEnum;
  node->allowed = std::move(allowed);
  return make_schema(std::move(node));
}
Schema enumeration(std::initializer_list<const char*> allowed) {
  return enumeration(texts(allowed));
}

}  // namespace vellumor::schema
