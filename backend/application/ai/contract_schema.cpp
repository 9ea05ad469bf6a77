/*
 * Walks a JSON value and a schema side by side and collects the mismatches. A SchemaChecker serves
 * one call: check picks a method by the schema's "type", and the object and array methods call
 * check again for their parts. They share one location vector used as a stack, pushed before going
 * down and popped afterwards, and an issue takes a copy of it. Problems in the value are recorded
 * instead of thrown, so one run can report several.
 */
#include "application/ai/contract_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"

namespace vellumor::ai {
namespace {

using nlohmann::ordered_json;

// Gives "1 item" for 1, but "0 items" and "2 items" for 0 and 2.
std::string plural(std::int64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

class SchemaChecker {
 public:
  std::vector<SchemaIssue> issues;

  void check(const ordered_json& value, const ordered_json& schema, std::vector<std::string>& location) {
    // A schema with no "type", or with a name not listed below, matches no branch and accepts any
    // value. A "type" that is not a string makes value() throw.
    const std::string type = schema.value("type", "");
    if (type == "object") return check_object(value, schema, location);
    if (type == "array") return check_array(value, schema, location);
    if (type == "string") return check_string(value, schema, location);
    if (type == "number" || type == "integer") return check_number(value, schema, type, location);
    if (type == "boolean" && !value.is_boolean()) add(location, "Input should be a valid boolean");
  }

 private:
  void add(const std::vector<std::string>& location, std::string message) {
    // The location is copied because the caller pops its last part right after.
    issues.push_back(SchemaIssue{location, std::move(message)});
  }

  void check_object(const ordered_json& value, const ordered_json& schema,
                    std::vector<std::string>& location) {
    if (!value.is_object()) return add(location, "Input should be a valid dictionary");
    const ordered_json empty = ordered_json::object();
    // Both branches are const lvalues, so the reference binds without a copy and `empty` has to
    // live as long as `properties`. The contains() test comes first because the const operator[]
    // must not be used with an absent key.
    const ordered_json& properties = schema.contains("properties") ? schema["properties"] : empty;
    const ordered_json required = schema.value("required", ordered_json::array());
    for (const auto& [name, member_schema] : properties.items()) {
      location.push_back(name);
      const auto found = value.find(name);
      // A member that is present but null counts as found and is checked against its type, so null
      // for a string gives "Input should be a valid string" and not "Field required". An absent
      // member that is not required passes silently.
      if (found != value.end()) {
        check(*found, member_schema, location);
      } else if (std::find(required.begin(), required.end(), name) != required.end()) {
        add(location, "Field required");
      }
      location.pop_back();
    }
    const auto additional = schema.find("additionalProperties");
    // Extra members are reported just for a literal false; a schema object under
    // "additionalProperties" is not applied.
    if (additional == schema.end() || !additional->is_boolean() || additional->get<bool>()) return;
    for (const auto& [name, member] : value.items()) {
      if (properties.contains(name)) continue;
      location.push_back(name);
      add(location, "Extra inputs are not permitted");
      location.pop_back();
    }
  }

  void check_array(const ordered_json& value, const ordered_json& schema,
                   std::vector<std::string>& location) {
    if (!value.is_array()) return add(location, "Input should be a valid list");
    const auto count = static_cast<std::int64_t>(value.size());
    // Unlike the upper limit below, a list that is too short does not end the check: its elements
    // are still visited. With minItems 2 and one element the text reads "at least 2 items after
    // validation, not 1".
    if (schema.contains("minItems") && count < schema["minItems"].get<std::int64_t>()) {
      const std::int64_t limit = schema["minItems"].get<std::int64_t>();
      add(location, "List should have at least " + plural(limit, "item") + " after validation, not " +
                        std::to_string(count));
    }
    if (schema.contains("maxItems") && count > schema["maxItems"].get<std::int64_t>()) {
      const std::int64_t limit = schema["maxItems"].get<std::int64_t>();
      add(location, "List should have at most " + plural(limit, "item") + " after validation, not " +
                        std::to_string(count));
      return;  // the elements of an over-long list are not worth reporting
    }
    const auto items = schema.find("items");
    if (items == schema.end()) return;
    for (std::size_t index = 0; index < value.size(); ++index) {
      // Positions join the path as text, so an empty id in the first fact is located at "facts",
      // "0", "id".
      location.push_back(std::to_string(index));
      check(value[index], *items, location);
      location.pop_back();
    }
  }

  void check_string(const ordered_json& value, const ordered_json& schema,
                    std::vector<std::string>& location) {
    if (!value.is_string()) return add(location, "Input should be a valid string");
    // Counted in code points, not bytes: "宏观" has length 2 although it takes 6 bytes in UTF-8.
    const auto length =
        static_cast<std::int64_t>(text::code_point_length(value.get_ref<const std::string&>()));
    if (schema.contains("minLength") && length < schema["minLength"].get<std::int64_t>()) {
      add(location,
          "String should have at least " + plural(schema["minLength"].get<std::int64_t>(), "character"));
    }
    if (schema.contains("maxLength") && length > schema["maxLength"].get<std::int64_t>()) {
      add(location,
          "String should have at most " + plural(schema["maxLength"].get<std::int64_t>(), "character"));
    }
  }

  void check_number(const ordered_json& value, const ordered_json& schema, const std::string& type,
                    std::vector<std::string>& location) {
    // The test looks at how the number is stored, so 3 passes and 3.0, parsed as a floating-point
    // value, does not.
    if (type == "integer" && !value.is_number_integer()) {
      return add(location, "Input should be a valid integer");
    }
    if (!value.is_number()) return add(location, "Input should be a valid number");
    // Bounds are compared as doubles, so integers beyond 2^53 may be rounded before the
    // comparison.
    const double number = value.get<double>();
    // Written as negated comparisons so that NaN fails both bounds.
    if (schema.contains("minimum") && !(number >= schema["minimum"].get<double>())) {
      // dump() prints the bound as JSON, so a minimum of 0.5 appears as "0.5".
      return add(location, "Input should be greater than or equal to " + schema["minimum"].dump());
    }
    if (schema.contains("maximum") && !(number <= schema["maximum"].get<double>())) {
      add(location, "Input should be less than or equal to " + schema["maximum"].dump());
    }
  }
};

}  // namespace

std::vector<SchemaIssue> check_against_schema(const ordered_json& value, const ordered_json& schema) {
  SchemaChecker checker;
  std::vector<std::string> location;
  checker.check(value, schema, location);
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(checker.issues);
}

// Joins the parts with "/". A problem at the root has an empty location, so its text starts with
// ": ".
std::string format_issue(const SchemaIssue& issue) {
  std::string path;
  for (const std::string& part : issue.location) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path + ": " + issue.message;
}

}  // namespace vellumor::ai
