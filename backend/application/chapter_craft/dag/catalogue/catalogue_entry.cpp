/*
 * Builds CatalogueEntry records from the compact rows of the module files. catalogue_entry copies
 * the identity into the metadata and sends each port spec through catalogue_port, keeping the
 * order given. describe_port is a later step on a finished entry, since the spec syntax has no
 * place for a description.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

#include <nlohmann/json.hpp>

namespace vellumor::application::chapter_craft::dag {
namespace {

// Peels the spec from the right: default, then "!", then name and type.
// "target_chapter_words:score=2500" gives default 2500, then name target_chapter_words and type
// score.
domain::NodePort catalogue_port(std::string_view spec, bool is_input) {
  domain::NodePort port;
  std::string_view rest = spec;
  // The first "=" is the cut, so the default itself may contain "=", ":" or "!". It must be valid
  // JSON, as parse throws otherwise; a text default needs its own quotes.
  if (const auto equals = rest.find('='); equals != std::string_view::npos) {
    port.default_value = domain::WorkflowJson::parse(rest.substr(equals + 1));
    rest = rest.substr(0, equals);
  }
  bool required = false;
  if (!rest.empty() && rest.back() == '!') {
    required = true;
    rest.remove_suffix(1);
  }
  const auto colon = rest.find(':');
  port.name = std::string(rest.substr(0, colon));
  port.data_type = domain::port_data_type_from_text(rest.substr(colon + 1));
  if (is_input) port.required = required;
  return port;
}

}  // namespace

CatalogueEntry catalogue_entry(CatalogueIdentity identity,
                               std::initializer_list<const char*> inputs,
                               std::initializer_list<const char*> outputs, InputRule rule,
                               domain::PromptMode mode, const char* icon) {
  CatalogueEntry entry;
  auto& meta = entry.meta;
  meta.node_type = identity.node_type;
  meta.display_name = identity.display_name;
  meta.category = identity.category;
  meta.icon = icon;
  meta.color = identity.color;
  for (const char* spec : inputs)
    meta.input_ports.push_back(catalogue_port(spec, /*is_input=*/true));
  for (const char* spec : outputs)
    meta.output_ports.push_back(catalogue_port(spec, /*is_input=*/false));
  meta.prompt_variables = std::move(identity.prompt_variables);
  meta.is_configurable = identity.is_configurable;
  meta.can_disable = identity.can_disable;
  meta.default_timeout_seconds = identity.timeout_seconds;
  // The same for each type built here; a row has no field for it, so a different count must be set
  // on the returned entry.
  meta.default_max_retries = 1;
  meta.library_node_key = identity.library_node_key;
  meta.prompt_mode = mode;
  meta.description = identity.description;
  meta.default_edges = std::move(identity.default_edges);
  entry.class_name = identity.class_name;
  entry.input_rule = std::move(rule);
  return entry;
}

void describe_port(CatalogueEntry& entry, bool is_input, const std::string& port_name,
                   std::string description) {
  auto& ports = is_input ? entry.meta.input_ports : entry.meta.output_ports;
  for (auto& port : ports) {
    // The loop goes on after a match, hence the copy instead of a move. A name that matches no
    // port changes nothing and raises no error.
    if (port.name == port_name) port.description = description;
  }
}

}  // namespace vellumor::application::chapter_craft::dag
