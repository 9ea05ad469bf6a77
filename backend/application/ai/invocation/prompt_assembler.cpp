/*
 * Builds a prompt snapshot from a published node and a resolved variable plan. The compile step
 * settles which node version applies, gathers the render variables, renders both templates, and
 * then records the result with its hashes and diagnostics. The free functions keep no state of
 * their own, and draft rendering reuses several of them, so a change to variable precedence or
 * diagnostics here also alters edited drafts.
 */
#include "application/ai/invocation/prompt_assembler.h"

#include "application/ai/invocation/runtime_prompt_values.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "common/json/canonical_text.h"
#include "common/text/value_text.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::invocation {

namespace prompts = infrastructure::prompts;

domain::JsonMap build_compile_variables(VariableHubPort& hub,
                                        const domain::InvocationDefinition& definition,
                                        const domain::VariablePlan& plan) {
  // Whatever the Hub returns, the code below needs an object, because it adds entries by name; any
  // other JSON kind is replaced by an empty map.
  domain::JsonMap variables = hub.build_prompt_render_variables(plan);
  if (!variables.is_object()) variables = domain::JsonMap::object();
  for (const auto& item : plan.snapshot_items) {
    const auto key = item.find("variable_key");
    // The type test must come before get_ref, which throws when the stored value is not a string.
    // Items without a usable key are skipped rather than failing the whole compilation.
    if (key == item.end() || !key->is_string() || key->get_ref<const std::string&>().empty())
      continue;
    const std::string& name = key->get_ref<const std::string&>();
    // Earlier values win: if the Hub gave {"a": 1} and a snapshot item has key "a" with value 2,
    // "a" stays 1. Of two items with the same key the first counts, and an item without "value"
    // adds null.
    if (!variables.contains(name)) variables[name] = item.value("value", domain::JsonMap(nullptr));
  }
  // Runtime values go in before the dotted names are expanded, so a provider may itself yield a
  // dotted name. It also means a provider sees the names before this expansion.
  return hub.aliases_with_dotted_variables(with_runtime_prompt_values(definition, variables));
}

// Hashes the unrendered texts, so new variable values alone leave this hash unchanged; the
// rendered text has its own hash in the snapshot.
std::string template_hash(const domain::Prompt& templates) {
  return json_text::stable_hash(domain::JsonMap{{"system_template", templates.system()},
                                                {"user_template", templates.user()}});
}

// Covers which node version, sets and assets were combined, but neither template text nor variable
// values. The asset ids enter as an array in the order given.
std::string composition_hash(const std::string& node_key, const std::string& node_version_id,
                             const std::string& asset_link_set_id,
                             const std::string& input_binding_set_id,
                             const std::string& output_binding_set_id,
                             const std::vector<std::string>& asset_version_ids) {
  return json_text::stable_hash(domain::JsonMap{{"node_key", node_key},
                                                {"node_version_id", node_version_id},
                                                {"asset_link_set_id", asset_link_set_id},
                                                {"input_binding_set_id", input_binding_set_id},
                                                {"output_binding_set_id", output_binding_set_id},
                                                {"asset_version_ids", asset_version_ids}});
}

std::vector<std::string> snapshot_diagnostics(const domain::VariablePlan& plan,
                                              const prompts::RenderResult& render,
                                              bool with_errors) {
  std::vector<std::string> diagnostics = plan.diagnostics;
  diagnostics.insert(diagnostics.end(), render.warnings.begin(), render.warnings.end());
  // compile passes false and render_prompt_draft passes true, so render errors are listed only for
  // drafts.
  if (with_errors)
    diagnostics.insert(diagnostics.end(), render.errors.begin(), render.errors.end());
  if (!plan.ok()) diagnostics.push_back(kUnresolvedRequiredDiagnostic);
  return diagnostics;
}

// The null cases are settled here, once, so the members can be plain references. Nothing is owned.
LibraryPromptAssembler::LibraryPromptAssembler(VariableHubPort& hub,
                                               prompts::PromptRegistry* registry,
                                               const prompts::PromptTemplateEngine* engine)
    : hub_(hub),
      registry_(registry ? *registry : prompts::get_prompt_registry()),
      engine_(engine ? *engine : prompts::get_template_engine()) {}

domain::PromptSnapshot LibraryPromptAssembler::compile(
    const domain::InvocationDefinition& definition, const domain::VariablePlan& plan) {
  const auto node = registry_.get_node(definition.node_key);
  if (!node) throw PromptAssemblyError("Vellumor 节点未发布: " + definition.node_key);
  // The node's active version takes precedence; the version bound in the definition is only a
  // fallback for a node that names none.
  const std::string node_version_id =
      node->active_version_id.empty() ? definition.prompt_node_version_id : node->active_version_id;
  if (node_version_id.empty())
    throw PromptAssemblyError("Vellumor 节点缺少 active version: " + definition.node_key);
  // With active "v2", a definition bound to "v1" is refused, while one with no bound version
  // compiles as "v2". If the fallback above was taken, both sides are equal and the check passes.
  if (!definition.prompt_node_version_id.empty() &&
      definition.prompt_node_version_id != node_version_id) {
    throw PromptAssemblyError("InvocationSpec 绑定的节点版本不是当前 active version: spec=" +
                              definition.prompt_node_version_id + ", active=" + node_version_id);
  }
  const std::string system_template = node->get_active_system();
  const std::string user_template = node->get_active_user_template();
  const domain::JsonMap variables = build_compile_variables(hub_, definition, plan);
  const prompts::RenderResult render =
      engine_.render(system_template, user_template, prompts::OrderedJson(variables));
  domain::Prompt prompt(render.system, render.user);

  std::vector<std::string> asset_version_ids;
  const auto listed = definition.metadata.find("asset_version_ids");
  if (listed != definition.metadata.end() && listed->is_array()) {
    for (const auto& id : *listed) {
      // Ids that are not strings are converted to text. Null is tested on the original value, so
      // it stays out whatever text it converts to: ["a1", null, ""] yields just "a1".
      const std::string text_id = id.is_string() ? id.get<std::string>() : text::str(id);
      if (!id.is_null() && !text_id.empty()) asset_version_ids.push_back(text_id);
    }
  }
  domain::Prompt templates(system_template, user_template);
  // Designated initializers must follow the member order of the struct. No draft prompt is named
  // here, so a later refresh works from template_prompt until a draft has been rendered.
  domain::PromptSnapshot snapshot{
      .prompt = prompt,
      .node_key = definition.node_key,
      .node_version_id = node_version_id,
      .asset_link_set_id = definition.asset_link_set_id,
      .input_binding_set_id = definition.input_binding_set_id,
      .output_binding_set_id = definition.output_binding_set_id,
      .variable_snapshot_hash = plan.snapshot_hash,
      .template_hash = template_hash(templates),
      .composition_hash = composition_hash(
          definition.node_key, node_version_id, definition.asset_link_set_id,
          definition.input_binding_set_id, definition.output_binding_set_id, asset_version_ids),
      .rendered_prompt_hash = domain::prompt_hash(prompt),
      .missing_variables = render.missing_variables,
      .diagnostics = snapshot_diagnostics(plan, render, /*with_errors=*/false),
      .asset_version_ids = asset_version_ids,
      .template_prompt = templates,
  };
  return snapshot;
}

}  // namespace vellumor::application::invocation
