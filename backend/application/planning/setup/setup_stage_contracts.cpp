/*
 * Builds and publishes the invocation contracts of the two setup planning stages from one shared
 * set of helpers, each driven by a constant shape record. Input bindings are derived from the
 * variables the node's active templates mention, while the output bindings are fixed lists. The
 * ensure path seeds the library, syncs the node, builds the definition and inputs, publishes them
 * and then registers the continuation. The read-only looking helpers also sync the node first, but
 * there a failed sync is only logged.
 */
#include "application/planning/setup/setup_stage_contracts.h"

#include <map>
#include <set>

#include "application/ai/invocation/variable_hub_port.h"
#include "application/ai/variables/prompt_variable_references.h"
#include "application/planning/setup/main_plot_options.h"
#include "application/planning/setup/plot_outline.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/packages/builtin_node_sync.h"

namespace vellumor::application::planning::setup {
namespace {

using domain::JsonMap;
using domain::VariableBinding;
using invocation::ActiveNode;
using invocation::SeedMode;

auto& setup_stage_contracts_log() {
  static auto logger = logging::get_logger("application.planning.setup");
  return logger;
}

// What is known about a variable beyond its key. The flag is the opposite of the binding's
// required field and is inverted when the binding is built.
struct KnownInput {
  const char* display_name;
  const char* value_type;
  bool optional;
};

// The keys both stages know; "plot.fusion_contract" only the main plot.
const std::map<std::string, KnownInput>& known_inputs() {
  // Built once, on the first call. Every caller gets the same map, which is what makes it valid to
  // compare iterators obtained from separate known_inputs() calls.
  static const std::map<std::string, KnownInput> kKnown = {
      {"novel.title", {"书名", "string", false}},
      {"novel.premise", {"故事创意", "string", false}},
      {"novel.genre_major", {"类型大类", "string", true}},
      {"novel.genre_theme", {"类型主题", "string", true}},
      {"novel.genre_label", {"类型标签", "string", true}},
      {"novel.world_preset", {"世界基调", "string", true}},
      {"novel.story_structure", {"剧情结构", "string", true}},
      {"novel.pacing_control", {"节奏把控", "string", true}},
      {"novel.writing_style", {"写作风格", "string", true}},
      {"novel.special_requirements", {"特殊要求", "string", true}},
      {"novel.target_chapters", {"目标章节数", "string", false}},
      {"novel.target_words_per_chapter", {"每章目标字数", "string", true}},
      {"plot.fusion_contract", {"融合主轴锁", "string", true}},
      {"characters.protagonist", {"主角", "object", false}},
      {"characters.list", {"角色列表", "list", false}},
      {"locations.list", {"地点列表", "list", false}},
      {"worldbuilding.style", {"文风公约", "string", false}},
      {"worldbuilding.content", {"世界观", "object", false}},
  };
  return kKnown;
}

// All that differs between the stages for the shared helpers. The strings are the header's
// constants, so the pointers stay valid for the whole program.
struct StageShape {
  const char* stage;
  const char* operation;
  const char* node_key;
  const char* continuation;
  bool knows_fusion_contract;
};

constexpr StageShape kMainPlot{kMainPlotStage, kMainPlotOperation, kMainPlotNode,
                               kMainPlotContinuation, true};
constexpr StageShape kPlotOutline{kPlotOutlineStage, kPlotOutlineOperation, kPlotOutlineNode,
                                  kPlotOutlineContinuation, false};

// The set ids derive from the node key, for example "planning-plot-outline:input:v1". Changing the
// pattern would make the definition point at different binding sets.
std::string input_set(const StageShape& shape) { return std::string(shape.node_key) + ":input:v1"; }
std::string output_set(const StageShape& shape) {
  return std::string(shape.node_key) + ":output:v1";
}

// Syncing only keeps the node current with its package; the registry serves
// the stored node when the package cannot be read.
void sync_node_quietly(const ContractStores& stores, const char* node_key) {
  try {
    infrastructure::prompts::force_sync_builtin_prompt_node(
        stores.database(), node_key, kNodeSyncSummary, &stores.prompt_manager(),
        &stores.prompt_registry());
  } catch (const std::exception& error) {
    VLOG_DEBUG(setup_stage_contracts_log(), "prompt node sync skipped for {}: {}", node_key,
               error.what());
  }
}

// The sync has to come before the read, so that the templates and version id returned are those of
// the freshly synced node.
ActiveNode active_node(const ContractStores& stores, const StageShape& shape) {
  sync_node_quietly(stores, shape.node_key);
  return invocation::read_active_node(stores, shape.node_key, SeedMode::kNone);
}

// Derives the stage's inputs from the templates, so a variable that neither template mentions gets
// no binding, even when it is in the known table.
std::vector<VariableBinding> input_bindings(const ContractStores& stores, const StageShape& shape) {
  const ActiveNode node = active_node(stores, shape);
  std::set<std::string> known;
  for (const auto& [key, row] : known_inputs()) {
    // On the outline stage this key counts as unknown. If its template still mentions it, the
    // binding becomes a required string labelled with the key itself, not the optional input the
    // table describes.
    if (key == "plot.fusion_contract" && !shape.knows_fusion_contract) continue;
    known.insert(key);
  }
  // The result is a set, so a variable used in both templates is bound once and the bindings come
  // out sorted by key.
  const std::set<std::string> keys = normalize_declared_variable_keys(
      prompt_declared_variable_keys(node.system_template, node.user_template), known);
  std::vector<VariableBinding> bindings;
  for (const auto& key : keys) {
    // The known set is asked first, not the table directly, because the table also holds the key
    // that this stage may not know.
    const auto row = known.count(key) ? known_inputs().find(key) : known_inputs().end();
    const bool listed = row != known_inputs().end();
    // Unlisted keys are bound as required strings, with the key as display name. A listed key such
    // as novel.genre_major is optional, so its binding is not required.
    bindings.push_back(invocation::library_template_binding(
        key, listed ? row->second.value_type : "string", listed ? row->second.display_name : key,
        !listed || !row->second.optional));
  }
  return bindings;
}

// Fills in what all outputs share, the novel scope and the planning stage. Fields not named here
// keep the defaults of VariableBinding.
VariableBinding output(const char* alias, const char* key, const char* source_path,
                       const char* value_type, const char* preview_source, const char* display_name,
                       bool required) {
  return VariableBinding{.alias = alias,
                         .variable_key = key,
                         .required = required,
                         .value_type = value_type,
                         .scope = "novel",
                         .stage = "planning",
                         .display_name = display_name,
                         .source_path = source_path,
                         .preview_source = preview_source};
}

// Only builds the definition in memory; storing it is left to ensure. The version id is read at
// this moment, so a definition kept by a caller does not follow later changes to the node.
domain::InvocationDefinition spec(const ContractStores& stores, const StageShape& shape) {
  const ActiveNode node = active_node(stores, shape);
  // The constant is wrapped in std::string so that the text is compared, not the two pointers.
  const bool main_plot = shape.operation == std::string(kMainPlotOperation);
  JsonMap metadata = JsonMap::object();
  metadata["source"] = "novel_setup_guide";
  metadata["library_node_key"] = shape.node_key;
  if (main_plot) {
    metadata["setup_task_marker"] = kSetupTaskMarker;
    // Matches the top-level field that the output notes ask the model for; the two must change
    // together.
    metadata["required_outputs"] = JsonMap::array({"plot_options"});
    metadata["output_contract_notes"] =
        JsonMap::array({"输出必须是 JSON 对象，顶层字段为 plot_options",
                        "业务 continuation 只消费结构化 plot_options，不接收 context_blob"});
  } else {
    metadata["required_outputs"] = JsonMap::array({"plot_outline"});
    metadata["output_contract_notes"] =
        JsonMap::array({"输出必须是 JSON 对象，顶层字段为 plot_outline",
                        "业务 continuation 只消费结构化剧情总纲，不接收自由文本 context_blob"});
  }
  return domain::InvocationDefinition{
      .operation = shape.operation,
      .node_key = shape.node_key,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = input_set(shape),
      .output_binding_set_id = output_set(shape),
      .default_policy = domain::InvocationPolicy::kFullInteractive,
      .risk_level = "low",
      .supports_stream = true,
      .continuation_handler_key = shape.continuation,
      .metadata = std::move(metadata),
  };
}

// The order matters. Seeding and the strict sync come first, so that the definition and the inputs
// are read from a current node. The continuation is registered last, so a failure in any earlier
// step leaves it unregistered by this call.
domain::InvocationDefinition ensure(const ContractStores& stores, const StageShape& shape,
                                    const std::vector<VariableBinding>& default_outputs) {
  stores.prompt_manager().ensure_seeded();
  infrastructure::prompts::force_sync_builtin_prompt_node(
      stores.database(), shape.node_key, kNodeSyncSummary, &stores.prompt_manager(),
      &stores.prompt_registry());
  // This call and the next each sync the node again through active_node, but quietly, so a sync
  // failure can reach the caller only from the strict sync above.
  const domain::InvocationDefinition definition = spec(stores, shape);
  const std::vector<VariableBinding> inputs = input_bindings(stores, shape);
  // The outputs passed here are defaults: with kKeepStored, bindings already stored for the set
  // win over them. Editing the lists in code therefore does not change a library that already has
  // its own.
  invocation::publish_contract(stores, definition, std::string("spec:") + shape.node_key + ":v1",
                               inputs, default_outputs, invocation::OutputSetMode::kKeepStored);
  if (shape.operation == std::string(kMainPlotOperation)) {
    register_setup_main_plot_continuation();
  } else {
    register_setup_plot_outline_continuation();
  }
  return definition;
}

// The phase is the name of the output, not the stage key: the main-plot stage reports
// "plot_options", not "main_plot".
nlohmann::ordered_json ui_events(const char* phase, const char* message) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["type"] = "phase";
  frame["phase"] = phase;
  frame["message"] = message;
  // nlohmann reads a brace list of pairs that each start with a string as an object, so this is an
  // object with three keys, not an array.
  return nlohmann::ordered_json{
      {"sse_phase", frame}, {"review_event", "approval_required"}, {"done_event", "done"}};
}

// Reads the inputs through the active node, so it needs a working library and also triggers the
// quiet sync. The output aliases are those of the list passed in, which may differ from stored
// bindings.
std::string summary(const ContractStores& stores, const StageShape& shape,
                    const std::vector<VariableBinding>& outputs) {
  nlohmann::json value = nlohmann::json::object();  // sorted keys
  value["stage"] = shape.stage;
  value["operation"] = shape.operation;
  value["node_key"] = shape.node_key;
  value["input_aliases"] = nlohmann::json::array();
  for (const auto& binding : input_bindings(stores, shape))
    value["input_aliases"].push_back(binding.alias);
  value["output_aliases"] = nlohmann::json::array();
  for (const auto& binding : outputs) value["output_aliases"].push_back(binding.alias);
  // The indent of -1 puts the whole text on a single line.
  return value.dump(-1, ' ', false);
}

}  // namespace

// Fails in the same way as the definition when the node cannot be read, since both go through
// active_node.
std::vector<VariableBinding> setup_main_plot_input_bindings(const ContractStores& stores) {
  return input_bindings(stores, kMainPlot);
}

std::vector<VariableBinding> setup_plot_outline_input_bindings(const ContractStores& stores) {
  return input_bindings(stores, kPlotOutline);
}

// Both outputs are optional and have no source path, unlike the outline's, which name where in the
// answer each value sits.
std::vector<VariableBinding> setup_main_plot_output_bindings() {
  return {output("plot_options", "plot.main_options", "", "list", "", "主线候选", false),
          output("plot_options_json", "plot.main_options_json", "", "string", "continuation",
                 "主线候选 JSON", false)};
}

// The source paths are dotted and start at plot_outline, the one top-level field the contract asks
// for. Besides the whole object only stage_plan is required, so an outline may lack the overview,
// ending or conflict.
std::vector<VariableBinding> setup_plot_outline_output_bindings() {
  return {
      output("plot_outline", "plot.outline", "plot_outline", "object", "", "剧情总纲", true),
      output("main_story_overview", "plot.main_story_overview", "plot_outline.main_story_overview",
             "string", "continuation", "故事主线概述", false),
      output("stage_plan", "plot.stage_plan", "plot_outline.stage_plan", "list", "continuation",
             "阶段规划", true),
      output("expected_ending", "plot.expected_ending", "plot_outline.expected_ending", "string",
             "continuation", "预期结局", false),
      output("core_conflict", "plot.core_conflict", "plot_outline.core_conflict", "string",
             "continuation", "核心冲突", false),
  };
}

domain::InvocationDefinition setup_main_plot_spec(const ContractStores& stores) {
  return spec(stores, kMainPlot);
}
domain::InvocationDefinition setup_plot_outline_spec(const ContractStores& stores) {
  return spec(stores, kPlotOutline);
}

domain::InvocationDefinition ensure_setup_main_plot_contract(const ContractStores& stores) {
  return ensure(stores, kMainPlot, setup_main_plot_output_bindings());
}

domain::InvocationDefinition ensure_setup_plot_outline_contract(const ContractStores& stores) {
  return ensure(stores, kPlotOutline, setup_plot_outline_output_bindings());
}

nlohmann::ordered_json main_plot_ui_events() {
  return ui_events("plot_options", "正在生成叙事结构");
}
nlohmann::ordered_json plot_outline_ui_events() {
  return ui_events("plot_outline", "正在生成剧情总纲");
}

std::string main_plot_debug_contract_summary(const ContractStores& stores) {
  return summary(stores, kMainPlot, setup_main_plot_output_bindings());
}

std::string plot_outline_debug_contract_summary(const ContractStores& stores) {
  return summary(stores, kPlotOutline, setup_plot_outline_output_bindings());
}

}  // namespace vellumor::application::planning::setup
