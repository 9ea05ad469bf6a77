#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "domain/workflow/node_meta.h"

// The built-in node types as data: each module file lists its types with
// their metadata, class name and input rule, in registration order.
namespace vellumor::application::chapter_craft::dag {

// When a type's inputs let it run: always, when a key is present in the
// collected inputs, or when it is present and not an empty text. A rule
// with several keys is met by any one of them.
struct InputRule {
  enum class Kind { kAlways, kPresent, kNonEmpty };
  Kind kind = Kind::kAlways;
  std::vector<std::string> keys;

  static InputRule always() { return {}; }
  static InputRule present(std::string key) { return {Kind::kPresent, {std::move(key)}}; }
  static InputRule non_empty(std::vector<std::string> keys) {
    return {Kind::kNonEmpty, std::move(keys)};
  }
};

struct CatalogueEntry {
  domain::NodeMeta meta;
  std::string class_name;
  InputRule input_rule;
  bool is_planning_node = false;  // stands on the planning node base
};

// The identity and run metadata of one type (Tables 1, 2 and 4).
struct CatalogueIdentity {
  const char* node_type;
  const char* class_name;
  const char* display_name;
  domain::NodeCategory category;
  const char* color;
  const char* library_node_key;
  int timeout_seconds;
  bool can_disable;
  bool is_configurable;
  std::vector<std::string> default_edges;
  std::vector<std::string> prompt_variables;
  const char* description;
};

// Ports written compactly: "name:type", "!" for a required input, "=<json>"
// for a default ("target_chapter_words:score=2500", "novel_id:text!").
// Output ports keep the record's defaults.
CatalogueEntry catalogue_entry(CatalogueIdentity identity,
                               std::initializer_list<const char*> inputs,
                               std::initializer_list<const char*> outputs,
                               InputRule rule = InputRule::always(),
                               domain::PromptMode mode = domain::PromptMode::kLibraryFirst,
                               const char* icon = "");

// Sets the description of the named input or output port.
void describe_port(CatalogueEntry& entry, bool is_input, const std::string& port_name,
                   std::string description);

// The eleven registered modules, in loading order, and the module nothing
// loads (its type stays unregistered).
std::vector<CatalogueEntry> context_node_types();
std::vector<CatalogueEntry> execution_node_types();
std::vector<CatalogueEntry> validation_node_types();
std::vector<CatalogueEntry> gateway_node_types();
std::vector<CatalogueEntry> world_node_types();
std::vector<CatalogueEntry> review_node_types();
std::vector<CatalogueEntry> anti_ai_node_types();
std::vector<CatalogueEntry> planning_node_types();
std::vector<CatalogueEntry> planning_chapter_outline_node_types();
std::vector<CatalogueEntry> gen_supplement_node_types();
std::vector<CatalogueEntry> ext_supplement_node_types();
std::vector<CatalogueEntry> prop_node_types();

}  // namespace vellumor::application::chapter_craft::dag
