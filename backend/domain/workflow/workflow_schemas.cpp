/*
 * Declares the rules that graph records must meet: field types, defaults, ranges, id patterns and
 * allowed words. Small helpers build the recurring field kinds, and the public functions combine
 * them from the inside out, a graph holding nodes and edges and a node holding its config. Each
 * schema is a local static built on first use, so an outer schema that calls an inner one finds it
 * ready whatever the order of calls. Node types and prompt keys are the exception to fixed rules,
 * since they are judged by whatever checks are installed when a value is validated.
 */
#include "domain/workflow/workflow_schemas.h"

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/workflow/workflow_checks.h"
#include "domain/workflow/workflow_enums.h"

namespace vellumor::domain::workflow_schemas {
namespace {

using schema::Json;
using schema::Schema;

// Plain range comparisons keep this to ASCII and independent of the locale. When from is at or
// past the end the loop does not run and the result is true, so callers must test for a minimum
// length themselves.
bool is_lower_snake(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// "^[a-z][a-z0-9_]*$"
Schema workflow_node_id() {
  return schema::string().check([](const Json& value) -> std::optional<std::string> {
    const auto& text = value.get_ref<const std::string&>();
    // The empty test comes first because text[0] has no character to judge in an empty string.
    // "a1_b" passes, while "1a" and "_a" fail on the first character and "aB" fails in the scan
    // from index 1.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z' && is_lower_snake(text, 1))
      return std::nullopt;
    return "String should match pattern '^[a-z][a-z0-9_]*$'";
  });
}

// "^edge_[a-z0-9_]+$"
Schema workflow_edge_id() {
  return schema::string().check([](const Json& value) -> std::optional<std::string> {
    const auto& text = value.get_ref<const std::string&>();
    // The prefix is 5 characters long, so the size test demands at least one more: "edge_" has 5
    // and fails, "edge_a" has 6 and passes. The scan starts at 5 because the prefix is already
    // matched.
    if (text.size() > 5 && text.rfind("edge_", 0) == 0 && is_lower_snake(text, 5))
      return std::nullopt;
    return "String should match pattern '^edge_[a-z0-9_]+$'";
  });
}

// With empty_passes set, an empty key means that no prompt is named and is accepted without asking
// the installed checks. Without it, even an empty key is put to them.
Schema workflow_prompt_key(bool empty_passes) {
  return schema::string().check([empty_passes](const Json& value) -> std::optional<std::string> {
    const auto& key = value.get_ref<const std::string&>();
    if (empty_passes && key.empty()) return std::nullopt;
    // The checks are fetched on each validation and not when the schema is built, because the
    // schema is built once and would otherwise hold on to whatever was installed at that moment.
    // The local shared_ptr keeps the object alive during the call.
    const auto checks = workflow_record_checks();
    return checks ? checks->refuse_prompt_key(key) : std::nullopt;
  });
}

Schema workflow_node_type() {
  return schema::string().check([](const Json& value) -> std::optional<std::string> {
    const auto checks = workflow_record_checks();
    // With no checks installed the result is nullopt, so any string passes as a node type.
    return checks ? checks->refuse_node_type(value.get_ref<const std::string&>()) : std::nullopt;
  });
}

// The vector's range constructor turns each C string into a JSON string, so values are compared by
// text and not by pointer. The fallback should be one of the texts; nothing here tests that.
Schema workflow_enum(const std::vector<const char*>& texts, const char* fallback) {
  std::vector<Json> allowed(texts.begin(), texts.end());
  return schema::enumeration(std::move(allowed)).default_value(fallback);
}

// Defaults sit at two levels: the outer one stands in for a missing position, the inner ones for a
// position that lacks one coordinate. Both are made from the same x and y, so they cannot drift
// apart.
Schema workflow_position(double x, double y) {
  return schema::object("Position", {{"x", schema::number().default_value(x)},
                                     {"y", schema::number().default_value(y)}})
      .default_value(Json{{"x", x}, {"y", y}});
}

Schema workflow_texts() { return schema::list(schema::string()).default_value(Json::array()); }

}  // namespace

const Schema& node_port() {
  static const Schema kSchema =
      schema::object("NodePort", {{"name", schema::string()},
                                  {"data_type", workflow_enum(port_data_type_texts(), "text")},
                                  {"required", schema::boolean().default_value(true)},
                                  {"default", schema::any().default_value(nullptr)},
                                  {"description", schema::string().default_value("")}});
  return kSchema;
}

const Schema& library_injection_point() {
  // An injection point exists to name a library prompt, so its key has no default and an empty one
  // gets no free pass, unlike the node's own library_node_key in node_meta.
  static const Schema kSchema = schema::object(
      "LibraryInjectionPoint", {{"library_node_key", workflow_prompt_key(/*empty_passes=*/false)},
                                {"target_variable", schema::string()},
                                {"description", schema::string().default_value("")},
                                {"required", schema::boolean().default_value(false)}});
  return kSchema;
}

const Schema& default_dag_slot() {
  static const Schema kSchema =
      schema::object("DefaultDagSlot", {{"instance_id", workflow_node_id()},
                                        {"position", workflow_position(500.0, 80.0)},
                                        {"incoming_from", workflow_texts()},
                                        {"outgoing_to", workflow_texts()}});
  return kSchema;
}

// The category is built without workflow_enum because that helper always attaches a fallback, and
// a category has none. An absent default_dag_slot is allowed through optional() and gets no
// invented position.
const Schema& node_meta() {
  static const Schema kSchema = schema::object(
      "NodeMeta",
      {{"node_type", schema::string()},
       {"display_name", schema::string()},
       {"category", schema::enumeration(std::vector<Json>(node_category_texts().begin(),
                                                          node_category_texts().end()))},
       {"icon", schema::string().default_value("")},
       {"color", schema::string().default_value("#6366f1")},
       {"input_ports", schema::list(node_port()).default_value(Json::array())},
       {"output_ports", schema::list(node_port()).default_value(Json::array())},
       {"prompt_template", schema::string().default_value("")},
       {"prompt_variables", workflow_texts()},
       {"is_configurable", schema::boolean().default_value(true)},
       {"can_disable", schema::boolean().default_value(true)},
       {"default_timeout_seconds", schema::integer().default_value(60)},
       {"default_max_retries", schema::integer().default_value(1)},
       {"library_node_key", workflow_prompt_key(/*empty_passes=*/true).default_value("")},
       {"library_sub_keys", schema::list(library_injection_point()).default_value(Json::array())},
       {"prompt_mode", workflow_enum(prompt_mode_texts(), "library_first")},
       {"description", schema::string().default_value("")},
       {"default_edges", workflow_texts()},
       {"default_dag_slot", default_dag_slot().optional()}});
  return kSchema;
}

// Limits are inclusive: max_retries takes 0 to 5, so 0 turns retries off and 6 is refused. The
// optional fields have no default, which keeps "not set" apart from a chosen value such as an
// empty template.
const Schema& node_config() {
  static const Schema kSchema = schema::object(
      "NodeConfig",
      {{"prompt_template", schema::string().optional()},
       {"prompt_variables", schema::dict(schema::string()).default_value(Json::object())},
       {"thresholds", schema::dict(schema::number()).default_value(Json::object())},
       {"model_override", schema::string().optional()},
       {"max_retries", schema::integer().ge(0).le(5).default_value(1)},
       {"timeout_seconds", schema::integer().ge(10).le(600).default_value(60)},
       {"temperature", schema::number().ge(0.0).le(2.0).default_value(0.7)},
       {"max_tokens", schema::integer().ge(100).le(16000).optional()}});
  return kSchema;
}

const Schema& node_definition() {
  static const Schema kSchema =
      schema::object("NodeDefinition", {{"id", workflow_node_id()},
                                        {"type", workflow_node_type()},
                                        {"label", schema::string().default_value("")},
                                        {"position", workflow_position(0.0, 0.0)},
                                        {"enabled", schema::boolean().default_value(true)},
                                        {"config", node_config().default_value(Json::object())}});
  return kSchema;
}

// Source and target are checked only as strings. Whether they name nodes of the same graph cannot
// be seen from a single edge, so this schema does not settle it.
const Schema& edge_definition() {
  static const Schema kSchema = schema::object(
      "EdgeDefinition", {{"id", workflow_edge_id()},
                         {"source", schema::string()},
                         {"target", schema::string()},
                         {"source_port", schema::string().default_value("")},
                         {"target_port", schema::string().default_value("")},
                         {"condition", workflow_enum(edge_condition_texts(), "always")},
                         {"animated", schema::boolean().default_value(false)}});
  return kSchema;
}

// The time defaults are taken when a record is read (see DAGMetadata), so
// absent stamps stay null here.
const Schema& dag_metadata() {
  static const Schema kSchema =
      schema::object("DAGMetadata", {{"created_at", schema::string().optional()},
                                     {"updated_at", schema::string().optional()},
                                     {"created_by", schema::string().default_value("system")}});
  return kSchema;
}

// Nodes and edges are validated one by one through their own schemas. Rules that span records,
// such as unique ids or the absence of cycles, are not expressed here.
const Schema& dag_definition() {
  static const Schema kSchema = schema::object(
      "DAGDefinition", {{"id", schema::string()},
                        {"name", schema::string()},
                        {"version", schema::integer().ge(1).default_value(1)},
                        {"description", schema::string().default_value("")},
                        {"nodes", schema::list(node_definition()).default_value(Json::array())},
                        {"edges", schema::list(edge_definition()).default_value(Json::array())},
                        {"metadata", dag_metadata().default_value(Json::object())}});
  return kSchema;
}

}  // namespace vellumor::domain::workflow_schemas
