#pragma once

#include <optional>
#include <string>
#include <vector>

// A port default is any JSON value and belongs to the model.
#include <nlohmann/json.hpp>

#include "domain/workflow/workflow_enums.h"

// The description of one workflow node type: its ports, prompt linkage and
// canvas look, served to the user interface unchanged. Built from maps with
// validation (schema::ValidationError naming the field); written as JSON in
// field order with absent optionals as null.
namespace vellumor::domain {

using WorkflowJson = nlohmann::ordered_json;

struct CanvasPosition {
  double x = 0.0;
  double y = 0.0;
};

// One input or output port; `name` is also the run-state key it reads or writes.
struct NodePort {
  std::string name;
  PortDataType data_type = PortDataType::kText;
  bool required = true;
  WorkflowJson default_value = nullptr;  // used when the state holds nothing under `name`
  std::string description;

  static NodePort from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

// A library fragment a node type pulls into one of its template variables.
struct LibraryInjectionPoint {
  std::string library_node_key;
  std::string target_variable;
  std::string description;
  bool required = false;

  static LibraryInjectionPoint from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

// The instance a node type adds to the default graph.
struct DefaultDagSlot {
  std::string instance_id;
  CanvasPosition position{500.0, 80.0};
  std::vector<std::string> incoming_from;
  std::vector<std::string> outgoing_to;

  static DefaultDagSlot from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

struct NodeMeta {
  std::string node_type;
  std::string display_name;
  NodeCategory category = NodeCategory::kContext;
  std::string icon;
  std::string color = "#6366f1";
  std::vector<NodePort> input_ports;
  std::vector<NodePort> output_ports;
  std::string prompt_template;
  std::vector<std::string> prompt_variables;
  bool is_configurable = true;
  bool can_disable = true;
  int default_timeout_seconds = 60;
  int default_max_retries = 1;
  std::string library_node_key;
  std::vector<LibraryInjectionPoint> library_sub_keys;
  PromptMode prompt_mode = PromptMode::kLibraryFirst;
  std::string description;
  std::vector<std::string> default_edges;
  std::optional<DefaultDagSlot> default_dag_slot;

  // Throws schema::ValidationError; an unknown prompt key is refused by the
  // installed record checks.
  static NodeMeta from_json(const WorkflowJson& value);
  WorkflowJson to_json() const;
};

WorkflowJson position_to_json(const CanvasPosition& position);

}  // namespace vellumor::domain
