/*
 * Reads and writes the JSON description of node types, and defines the small field readers in
 * workflow_reading that the graph definition code uses as well. Each from_json validates its
 * argument, then builds the record from the validated result. A node type is validated as a whole,
 * and its ports, injection points and slot then go straight to the *_from_valid helpers, so they
 * are not validated a second time. Those helpers also call value(), which throws on a mistyped
 * field, so validation has to come first.
 */
#include "domain/workflow/node_meta.h"

#include "common/schema/validation.h"
#include "domain/workflow/workflow_reading.h"
#include "domain/workflow/workflow_schemas.h"

namespace vellumor::domain {

namespace workflow_reading {

// The fallback covers absent, null and non-string values; an empty string that is present is
// returned as it is. `fallback` must not be null, since a std::string is built from it.
std::string text(const WorkflowJson& object, const char* key, const char* fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(fallback);
}

// Items that are not strings are skipped, so ["a", 3, "b"] gives a and b. A missing key and an
// empty list look the same to the caller.
std::vector<std::string> texts(const WorkflowJson& object, const char* key) {
  std::vector<std::string> values;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return values;
  for (const auto& item : *found) {
    if (item.is_string()) values.push_back(item.get<std::string>());
  }
  return values;
}

// Each coordinate falls back on its own: {"x": 10} with a fallback of (500, 80) gives (10, 80). A
// coordinate that is present but not a number makes value() throw.
CanvasPosition position(const WorkflowJson& object, const char* key, CanvasPosition fallback) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return fallback;
  return {found->value("x", fallback.x), found->value("y", fallback.y)};
}

// Starts from array() so that no values are written as [] and not as null.
WorkflowJson texts_to_json(const std::vector<std::string>& values) {
  WorkflowJson list = WorkflowJson::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

}  // namespace workflow_reading

namespace {

namespace rd = workflow_reading;

NodePort port_from_valid(const WorkflowJson& value) {
  NodePort port;
  port.name = rd::text(value, "name");
  port.data_type = port_data_type_from_text(rd::text(value, "data_type", "text"));
  port.required = value.value("required", true);
  // The contains() test has to come first, because operator[] on a const value must not be used
  // with a missing key. An absent default and an explicit null both end as null and cannot be told
  // apart afterwards.
  port.default_value = value.contains("default") ? value["default"] : WorkflowJson(nullptr);
  port.description = rd::text(value, "description");
  return port;
}

// Filled by position, so the order must follow the fields of LibraryInjectionPoint. The first
// three are all strings, and swapping two would still compile.
LibraryInjectionPoint injection_from_valid(const WorkflowJson& value) {
  return {rd::text(value, "library_node_key"), rd::text(value, "target_variable"),
          rd::text(value, "description"), value.value("required", false)};
}

DefaultDagSlot slot_from_valid(const WorkflowJson& value) {
  DefaultDagSlot slot;
  slot.instance_id = rd::text(value, "instance_id");
  // The fallback repeats the member default in DefaultDagSlot; change both together, or a slot
  // read from JSON will differ from one built in code.
  slot.position = rd::position(value, "position", {500.0, 80.0});
  slot.incoming_from = rd::texts(value, "incoming_from");
  slot.outgoing_to = rd::texts(value, "outgoing_to");
  return slot;
}

// An absent key yields an empty list. value() returns a copy of the array, which the range-for
// keeps alive until the loop ends.
std::vector<NodePort> ports_from_valid(const WorkflowJson& value, const char* key) {
  std::vector<NodePort> ports;
  for (const auto& item : value.value(key, WorkflowJson::array()))
    ports.push_back(port_from_valid(item));
  return ports;
}

WorkflowJson ports_to_json(const std::vector<NodePort>& ports) {
  WorkflowJson list = WorkflowJson::array();
  for (const auto& port : ports) list.push_back(port.to_json());
  return list;
}

}  // namespace

// Shared by graph nodes and default slots, so both write a position in the same shape that
// workflow_reading::position reads.
WorkflowJson position_to_json(const CanvasPosition& position) {
  return WorkflowJson{{"x", position.x}, {"y", position.y}};
}

// For a port that stands alone; ports inside a node type are covered by the check in
// NodeMeta::from_json.
NodePort NodePort::from_json(const WorkflowJson& value) {
  return port_from_valid(schema::validate_or_throw(workflow_schemas::node_port(), value));
}

WorkflowJson NodePort::to_json() const {
  return WorkflowJson{{"name", name},
                      {"data_type", to_text(data_type)},
                      {"required", required},
                      {"default", default_value},
                      {"description", description}};
}

LibraryInjectionPoint LibraryInjectionPoint::from_json(const WorkflowJson& value) {
  return injection_from_valid(
      schema::validate_or_throw(workflow_schemas::library_injection_point(), value));
}

WorkflowJson LibraryInjectionPoint::to_json() const {
  return WorkflowJson{{"library_node_key", library_node_key},
                      {"target_variable", target_variable},
                      {"description", description},
                      {"required", required}};
}

DefaultDagSlot DefaultDagSlot::from_json(const WorkflowJson& value) {
  return slot_from_valid(schema::validate_or_throw(workflow_schemas::default_dag_slot(), value));
}

WorkflowJson DefaultDagSlot::to_json() const {
  return WorkflowJson{{"instance_id", instance_id},
                      {"position", position_to_json(position)},
                      {"incoming_from", rd::texts_to_json(incoming_from)},
                      {"outgoing_to", rd::texts_to_json(outgoing_to)}};
}

NodeMeta NodeMeta::from_json(const WorkflowJson& value) {
  // Everything below reads `valid`, not the raw argument. A failed check throws here, before any
  // field is filled.
  const WorkflowJson valid = schema::validate_or_throw(workflow_schemas::node_meta(), value);
  NodeMeta meta;
  meta.node_type = rd::text(valid, "node_type");
  meta.display_name = rd::text(valid, "display_name");
  meta.category = node_category_from_text(rd::text(valid, "category"));
  meta.icon = rd::text(valid, "icon");
  // The fallbacks from here on, such as this colour, 60 seconds and 1 retry, repeat the member
  // defaults in NodeMeta and have to stay in step with them.
  meta.color = rd::text(valid, "color", "#6366f1");
  meta.input_ports = ports_from_valid(valid, "input_ports");
  meta.output_ports = ports_from_valid(valid, "output_ports");
  meta.prompt_template = rd::text(valid, "prompt_template");
  meta.prompt_variables = rd::texts(valid, "prompt_variables");
  meta.is_configurable = valid.value("is_configurable", true);
  meta.can_disable = valid.value("can_disable", true);
  meta.default_timeout_seconds = valid.value("default_timeout_seconds", 60);
  meta.default_max_retries = valid.value("default_max_retries", 1);
  meta.library_node_key = rd::text(valid, "library_node_key");
  for (const auto& item : valid.value("library_sub_keys", WorkflowJson::array())) {
    meta.library_sub_keys.push_back(injection_from_valid(item));
  }
  meta.prompt_mode = prompt_mode_from_text(rd::text(valid, "prompt_mode", "library_first"));
  meta.description = rd::text(valid, "description");
  meta.default_edges = rd::texts(valid, "default_edges");
  // Absent and null both leave the slot unset. to_json writes an unset slot as null, so that form
  // reads back as no slot.
  if (const auto slot = valid.find("default_dag_slot"); slot != valid.end() && slot->is_object()) {
    meta.default_dag_slot = slot_from_valid(*slot);
  }
  return meta;
}

// Keys appear in the order listed, as ordered_json keeps insertion order. Ports, injection points
// and the slot write themselves through their own to_json, so a field added to one of them shows
// up here without a change.
WorkflowJson NodeMeta::to_json() const {
  // Built ahead of the initializer list because it needs a loop, then moved in, so it must not be
  // read after the return expression.
  WorkflowJson sub_keys = WorkflowJson::array();
  for (const auto& point : library_sub_keys) sub_keys.push_back(point.to_json());
  return WorkflowJson{
      {"node_type", node_type},
      {"display_name", display_name},
      {"category", to_text(category)},
      {"icon", icon},
      {"color", color},
      {"input_ports", ports_to_json(input_ports)},
      {"output_ports", ports_to_json(output_ports)},
      {"prompt_template", prompt_template},
      {"prompt_variables", rd::texts_to_json(prompt_variables)},
      {"is_configurable", is_configurable},
      {"can_disable", can_disable},
      {"default_timeout_seconds", default_timeout_seconds},
      {"default_max_retries", default_max_retries},
      {"library_node_key", library_node_key},
      {"library_sub_keys", std::move(sub_keys)},
      {"prompt_mode", to_text(prompt_mode)},
      {"description", description},
      {"default_edges", rd::texts_to_json(default_edges)},
      {"default_dag_slot", default_dag_slot ? default_dag_slot->to_json() : WorkflowJson(nullptr)}};
}

}  // namespace vellumor::domain
