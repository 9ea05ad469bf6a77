/*
 * Turns a fixed table of setup stages into invocation contracts, each made of input bindings,
 * output bindings and a definition. Lookups by node key or by operation lead to the same stage
 * row. The input side syncs the prompt node, reads its active templates and merges the variables
 * they reference with the keys the row lists; the output side is fixed per node. Outputs of one
 * stage are required inputs further on: worldbuilding.style and worldbuilding.content for
 * characters, characters.list and characters.protagonist for locations. The node has to be synced
 * before it is read, because the definition records the active node version.
 */
#include "application/bible/bible_setup_contracts.h"

#include <map>
#include <set>
#include <stdexcept>

#include "application/ai/invocation/runtime_prompt_values.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/ai/variables/prompt_variable_references.h"
#include "application/bible/bible_setup_continuations.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/packages/builtin_node_sync.h"

namespace vellumor::application {
namespace {

using domain::JsonMap;
using domain::VariableBinding;
using invocation::ContractStores;

constexpr char kSyncSummary[] = "变量中心最终重构同步";

auto& bible_setup_contracts_log() {
  static auto logger = logging::get_logger("application.bible.setup");
  return logger;
}

struct KeyInfo {
  const char* display_name;
  const char* value_type;
};

// Label and value type for the input binding of a known key. The keys also count as known when
// template references are normalized, so a new row affects both steps.
const std::map<std::string, KeyInfo>& key_table() {
  static const std::map<std::string, KeyInfo> kKeys = {
      {"novel.title", {"书名", "string"}},
      {"novel.premise", {"故事创意", "string"}},
      {"novel.genre_major", {"类型大类", "string"}},
      {"novel.genre_theme", {"类型主题", "string"}},
      {"novel.genre_label", {"类型标签", "string"}},
      {"novel.world_preset", {"世界基调", "string"}},
      {"novel.story_structure", {"剧情结构", "string"}},
      {"novel.pacing_control", {"节奏把控", "string"}},
      {"novel.writing_style", {"写作风格", "string"}},
      {"novel.special_requirements", {"特殊要求", "string"}},
      {"novel.target_chapters", {"目标章节数", "string"}},
      {"novel.target_words_per_chapter", {"每章目标字数", "string"}},
      {"worldbuilding.style", {"文风公约", "string"}},
      {"worldbuilding.content", {"世界观", "object"}},
      {"characters.list", {"角色列表", "list"}},
      {"characters.protagonist", {"主角", "object"}},
      {"locations.list", {"地点列表", "list"}},
  };
  return kKeys;
}

// Shared by all the stages, not just the first. Apart from render-time values, these keys are
// bound even when no template mentions them, but not as required.
const std::vector<std::string> kWorldOptional = {
    "novel.genre_label",     "novel.genre_major",          "novel.genre_theme",
    "novel.world_preset",    "novel.writing_style",        "novel.pacing_control",
    "novel.story_structure", "novel.special_requirements", "novel.target_words_per_chapter"};

// The entries of required_outputs are output aliases, not variable keys; they end up in the
// definition's metadata.
struct Stage {
  const char* stage;
  const char* operation;
  const char* node_key;
  const char* continuation;
  std::vector<std::string> required;
  std::vector<std::string> optional;  // besides the nine of the worldbuilding node
  std::vector<std::string> required_outputs;
};

// A key can change sides between rows: characters.list is optional for the characters stage, which
// itself produces it, and required for locations.
const std::vector<Stage>& stages() {
  static const std::vector<Stage> kStages = {
      {"worldbuilding",
       "bible.setup.worldbuilding",
       "bible-worldbuilding",
       "bible_worldbuilding",
       {"novel.title", "novel.premise", "novel.target_chapters"},
       {},
       {"style", "worldbuilding"}},
      {"characters",
       "bible.setup.characters",
       "bible-characters",
       "bible_characters",
       {"novel.title", "novel.premise", "novel.target_chapters", "worldbuilding.style",
        "worldbuilding.content"},
       {"characters.list"},
       {"characters"}},
      {"locations",
       "bible.setup.locations",
       "bible-locations",
       "bible_locations",
       {"novel.title", "novel.premise", "novel.target_chapters", "characters.list",
        "worldbuilding.content", "characters.protagonist"},
       {"locations.list"},
       {"locations"}},
  };
  return kStages;
}

// Null for a node outside the table, which callers must handle. The pointer stays valid because
// the table is a constant static.
const Stage* stage_by_node(const std::string& node_key) {
  for (const auto& stage : stages()) {
    if (node_key == stage.node_key) return &stage;
  }
  return nullptr;
}

const Stage* stage_by_operation(const std::string& operation) {
  for (const auto& stage : stages()) {
    if (operation == stage.operation) return &stage;
  }
  return nullptr;
}

// Short template names that stand for a variable key.
std::string long_name(const std::string& name) {
  // For example, premise becomes novel.premise, and both novel_title and title become novel.title;
  // a name that is not listed, such as an already long one, comes back unchanged.
  if (name == "novel_title" || name == "title") return "novel.title";
  static const std::set<std::string> kNovelNames = {
      "premise",      "genre_major",          "genre_theme",     "genre_label",
      "world_preset", "special_requirements", "target_chapters", "target_words_per_chapter"};
  return kNovelNames.count(name) ? "novel." + name : name;
}

// A failed sync does not stop the caller, which goes on to read whatever version of the node is
// already active. ensure_bible_setup_contract calls the sync directly instead, because there the
// failure has to surface.
void sync_quietly(const ContractStores& stores, const std::string& node_key) {
  try {
    infrastructure::prompts::force_sync_builtin_prompt_node(stores.database(), node_key,
                                                            kSyncSummary, &stores.prompt_manager(),
                                                            &stores.prompt_registry());
  } catch (const std::exception& error) {
    VLOG_DEBUG(bible_setup_contracts_log(), "prompt node sync skipped for {}: {}", node_key,
               error.what());
  }
}

// Every output is bound as not required; the ones a stage must deliver are named separately, in
// the required_outputs metadata of its definition.
VariableBinding output(const char* alias, const char* key, const char* path, const char* type,
                       const char* name, const char* stage, const char* preview) {
  return VariableBinding{.alias = alias,
                         .variable_key = key,
                         .required = false,
                         .value_type = type,
                         .scope = "novel",
                         .stage = stage,
                         .display_name = name,
                         .source_path = path,
                         .preview_source = preview};
}

}  // namespace

// For a node outside the stage table the optional and fallback sets stay empty, so the result
// holds just the keys its templates reference, all of them required.
std::vector<VariableBinding> bible_setup_input_bindings(const std::string& node_key,
                                                        const ContractStores& stores) {
  const Stage* stage = stage_by_node(node_key);
  std::set<std::string> optional;
  std::set<std::string> fallback;
  if (stage) {
    optional.insert(kWorldOptional.begin(), kWorldOptional.end());
    optional.insert(stage->optional.begin(), stage->optional.end());
    fallback.insert(stage->required.begin(), stage->required.end());
    fallback.insert(optional.begin(), optional.end());
  }
  // The sync has to precede the read, otherwise the bindings would follow the templates as they
  // stood before it.
  sync_quietly(stores, node_key);
  const invocation::ActiveNode node =
      invocation::read_active_node(stores, node_key, invocation::SeedMode::kNone);
  std::set<std::string> known = optional;
  for (const auto& [key, info] : key_table()) known.insert(key);
  std::set<std::string> keys = normalize_declared_variable_keys(
      prompt_declared_variable_keys(node.system_template, node.user_template), known);
  keys.insert(fallback.begin(), fallback.end());
  // The stage's render-time texts are known before its bindings are derived.
  static const bool kPromptValuesRegistered = (register_bible_setup_prompt_values(), true);
  (void)kPromptValuesRegistered;
  std::set<std::string> render_time;
  if (stage) {
    domain::InvocationDefinition probe{.operation = stage->operation, .node_key = node_key};
    render_time = invocation::runtime_prompt_value_names_for_definition(probe);
  }
  std::set<std::string> final_keys;
  for (const auto& key : keys) {
    // The name is compared as it came out of normalization, before long_name is applied. A name
    // dropped here is computed while rendering, so it must not turn into an input that has to be
    // supplied.
    if (render_time.count(key)) continue;
    // Short and long spellings fall together in the set, so title and novel.title give one
    // binding, and the set's ordering makes the result sorted.
    final_keys.insert(long_name(key));
  }
  std::vector<VariableBinding> bindings;
  for (const auto& key : final_keys) {
    const auto info = key_table().find(key);
    const bool listed = info != key_table().end();
    // Whatever is not optional is required, including a template variable the table does not know,
    // which is bound as a string and labelled with its own key. In the characters stage
    // novel.title is required and novel.genre_label is not.
    bindings.push_back(invocation::library_template_binding(
        key, listed ? info->second.value_type : "string",
        listed ? std::string(info->second.display_name) : key, !optional.count(key)));
  }
  return bindings;
}

std::vector<VariableBinding> bible_setup_output_bindings(const std::string& node_key) {
  if (node_key == "bible-worldbuilding") {
    // The five sections are bound one by one from inside the worldbuilding object, while
    // worldbuilding.content takes that object whole.
    return {output("style", "worldbuilding.style", "style", "string", "文风公约", "setup", ""),
            output("core_rules", "worldbuilding.core_rules", "worldbuilding.core_rules", "object",
                   "核心法则", "worldbuilding", "continuation"),
            output("geography", "worldbuilding.geography", "worldbuilding.geography", "object",
                   "地理生态", "worldbuilding", "continuation"),
            output("society", "worldbuilding.society", "worldbuilding.society", "object",
                   "社会结构", "worldbuilding", "continuation"),
            output("culture", "worldbuilding.culture", "worldbuilding.culture", "object",
                   "历史文化", "worldbuilding", "continuation"),
            output("daily_life", "worldbuilding.daily_life", "worldbuilding.daily_life", "object",
                   "沉浸感细节", "worldbuilding", "continuation"),
            output("worldbuilding", "worldbuilding.content", "worldbuilding", "object",
                   "世界观正文", "worldbuilding", "")};
  }
  if (node_key == "bible-characters") {
    // The protagonist is chosen by position: characters[0] is the first entry of the same list, so
    // a different order in the answer changes who the locations stage receives.
    return {
        output("characters", "characters.list", "characters", "list", "角色列表", "characters", ""),
        output("protagonist", "characters.protagonist", "characters[0]", "object", "主角",
               "characters", "continuation")};
  }
  if (node_key == "bible-locations") {
    return {
        output("locations", "locations.list", "locations", "list", "地点列表", "locations", "")};
  }
  return {};
}

domain::InvocationDefinition bible_setup_spec(const std::string& operation,
                                              const ContractStores& stores) {
  const Stage* stage = stage_by_operation(operation);
  if (!stage)
    throw vellumor::text::InvalidArgument("unsupported bible setup operation: " + operation);
  sync_quietly(stores, stage->node_key);
  const invocation::ActiveNode node =
      invocation::read_active_node(stores, stage->node_key, invocation::SeedMode::kNone);
  JsonMap required_outputs = JsonMap::array();
  for (const auto& name : stage->required_outputs) required_outputs.push_back(name);
  // For the characters stage the set ids are bible-characters:input:v1 and
  // bible-characters:output:v1. ensure_bible_setup_output_bindings builds the output id by the
  // same pattern, so a new suffix must be changed in both places, or the defaults land in a set
  // this definition does not point to.
  return domain::InvocationDefinition{
      .operation = stage->operation,
      .node_key = stage->node_key,
      .prompt_node_version_id = node.version_id,
      .input_binding_set_id = std::string(stage->node_key) + ":input:v1",
      .output_binding_set_id = std::string(stage->node_key) + ":output:v1",
      .default_policy = domain::InvocationPolicy::kFullInteractive,
      .risk_level = "low",
      .supports_stream = true,
      .continuation_handler_key = stage->continuation,
      .metadata = JsonMap{{"source", "novel_setup_guide"},
                          {"bible_prompt_key", stage->node_key},
                          {"required_outputs", required_outputs}},
  };
}

domain::InvocationDefinition ensure_bible_setup_contract(const ContractStores& stores,
                                                         const std::string& operation,
                                                         const std::string& node_key) {
  stores.prompt_manager().ensure_seeded();
  const Stage* stage = stage_by_operation(operation);
  if (!stage)
    throw vellumor::text::InvalidArgument("unsupported bible setup operation: " + operation);
  // Uses the stage's own node key, since the caller's key has not been checked yet. An exception
  // here ends the call before anything is published.
  infrastructure::prompts::force_sync_builtin_prompt_node(stores.database(), stage->node_key,
                                                          kSyncSummary, &stores.prompt_manager(),
                                                          &stores.prompt_registry());
  const domain::InvocationDefinition definition = bible_setup_spec(operation, stores);
  // The operation alone picks the stage and the node key only has to agree. bible.setup.characters
  // with bible-locations throws here, before publishing, although the characters node has been
  // synced by then.
  if (definition.node_key != node_key) {
    throw vellumor::text::InvalidArgument("unsupported bible setup node: operation=" + operation +
                                          ", node_key=" + node_key);
  }
  // With kKeepStored an output set that is already stored stays in force, and the bindings passed
  // here serve as its default.
  invocation::publish_contract(
      stores, definition, "spec:" + node_key + ":v1", bible_setup_input_bindings(node_key, stores),
      bible_setup_output_bindings(node_key), invocation::OutputSetMode::kKeepStored);
  return definition;
}

// An empty key covers all the stages; a key that matches none of them writes nothing.
void ensure_bible_setup_output_bindings(const std::string& node_key) {
  persistence::SqliteWritesBypass direct;
  invocation::VariableHubPort& hub = invocation::variable_hub_port();
  for (const auto& stage : stages()) {
    if (!node_key.empty() && node_key != stage.node_key) continue;
    const std::string set_id = std::string(stage.node_key) + ":output:v1";
    std::vector<VariableBinding> stored;
    try {
      stored = hub.get_bindings(set_id, stage.node_key, invocation::kOutputDirection);
    } catch (const std::exception&) {
      stored.clear();
    }
    // A set that could not be read counts as empty here and gets the defaults. A non-empty stored
    // set is written back unchanged, so bindings that differ from the defaults survive.
    hub.set_bindings(set_id, stage.node_key, invocation::kOutputDirection,
                     stored.empty() ? bible_setup_output_bindings(stage.node_key) : stored);
  }
}

}  // namespace vellumor::application
