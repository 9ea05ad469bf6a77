// Storing a macro structure into the structure tree: the safe merge, the
// older confirmation, and the one storage step after a generation.
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_merge_engine.h"
#include "application/planning/macro_structure.h"
#include "application/planning/planning_log.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr char kMergeConflictMessage[] = "重构导致部分已有正文的章节孤立";
constexpr char kInvalidGeneration[] =
    "宏观规划未返回有效结构（模型的回答里没有可用的部、卷、幕，请重试或换用其他模型）";

// Projects a stored node onto plain JSON, so the merge engine gets the old side and the flattened
// new side in the same form. Absent optionals (parent, description) become explicit null and keep
// their key, so each map has the same eight keys.
ordered_json old_node_map(const domain::StoryNode& node) {
  return {
      {"id", node.id},
      {"novel_id", node.novel_id},
      {"parent_id", node.parent_id ? ordered_json(*node.parent_id) : ordered_json(nullptr)},
      {"node_type", std::string(domain::to_text(node.node_type))},
      {"number", node.number},
      {"title", node.title},
      {"description", node.description ? ordered_json(*node.description) : ordered_json(nullptr)},
      {"order_index", node.order_index}};
}

// Missing, null or non-array values give an empty list. Otherwise the order and length of the
// array are kept: an array of three items gives three strings, the non-string ones converted by
// text::str and not dropped.
std::vector<std::string> text_list(const ordered_json& map, const char* key) {
  std::vector<std::string> items;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_array()) return items;
  for (const ordered_json& item : *it)
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return items;
}

// A missing key and an explicit null both give nullopt, while an empty string in the data stays a
// present, empty value.
std::optional<std::string> node_optional_text(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : text::str(*it);
}

// A node of the older confirmation: a fresh id, the data's own fields.
domain::StoryNode legacy_node(const ordered_json& flat, const ordered_json& data) {
  // at() and get() throw on a missing or mistyped field, so a malformed flattened node aborts the
  // confirmation before save_batch is reached.
  const std::string type = flat.at("node_type").get<std::string>();
  // The id is the type text, a dash and the first 8 characters of the UUID's hex: a type of "act"
  // gives 12 characters. Because it differs from the flattened id, confirm_macro_plan has to
  // translate parent links itself.
  domain::StoryNode node(type + "-" + ids::uuid4_hex().substr(0, 8),
                         flat.at("novel_id").get<std::string>(), domain::node_type_from_text(type),
                         flat.at("number").get<int>(), flat.at("title").get<std::string>(),
                         flat.at("order_index").get<int>());
  // Identity and position come from the flattened node, while the descriptive fields from here on
  // come from the structure's own map.
  node.description = node_optional_text(data, "description");
  node.planning_status = domain::PlanningStatus::kConfirmed;
  node.planning_source = domain::PlanningSource::kAiMacro;
  // A count given as text is ignored and the field keeps its default. A fractional number is
  // truncated by the conversion, so 12.6 is stored as 12.
  if (const auto count = data.find("suggested_chapter_count");
      count != data.end() && count->is_number()) {
    node.suggested_chapter_count = count->get<int>();
  }
  node.themes = text_list(data, "themes");
  // These three are read for acts alone; on another node type they are left unset even when the
  // data carries them.
  if (node.node_type == domain::NodeType::kAct) {
    node.key_events = text_list(data, "key_events");
    node.narrative_arc = node_optional_text(data, "narrative_arc");
    node.conflicts = text_list(data, "conflicts");
  }
  return node;
}

}  // namespace

// Counts what is in the repository now, not what the last call added.
// persist_macro_structure_with_fallback uses it twice: to decide whether the fallback is allowed
// and to report the result.
int ContinuousPlanningService::count_macro_structure_nodes(const std::string& novel_id) {
  int count = 0;
  for (const domain::StoryNode& node : story_node_repo_.get_by_novel(novel_id)) {
    if (node.is_container()) ++count;
  }
  return count;
}

// Compares the stored tree with the flattened structure and applies the difference as one merge
// plan. Throws MergeConflictException, before anything is written, when the plan holds a fatal
// conflict.
ordered_json ContinuousPlanningService::confirm_macro_plan_safe(const std::string& novel_id,
                                                                ordered_json& structure) {
  VLOG_INFO(planning_log(), "[SafeMerge] Starting safe macro plan confirmation for novel {}",
            novel_id);
  std::vector<ordered_json> old_nodes;
  for (const domain::StoryNode& node : story_node_repo_.get_by_novel(novel_id))
    old_nodes.push_back(old_node_map(node));
  VLOG_INFO(planning_log(), "[SafeMerge] Found {} existing nodes", old_nodes.size());
  std::vector<ordered_json> new_nodes = flatten_structure_to_nodes(novel_id, structure);
  VLOG_INFO(planning_log(), "[SafeMerge] Generated {} new nodes", new_nodes.size());
  // Both lists are moved into the engine and must not be read afterwards, which is why their sizes
  // are logged above.
  const MergePlan plan =
      MacroMergeEngine(std::move(old_nodes), std::move(new_nodes)).execute_diff();
  VLOG_INFO(planning_log(),
            "[SafeMerge] Merge plan: creates={}, updates={}, deletes={}, conflicts={}",
            plan.creates.size(), plan.updates.size(), plan.deletes.size(), plan.conflicts.size());
  // This check has to stay ahead of apply_merge_plan: it is what keeps a conflicting plan from
  // reaching the repository.
  if (plan.has_fatal_conflict()) {
    VLOG_ERROR(planning_log(), "[SafeMerge] Fatal conflicts detected: {}",
               json_text::dump_unescaped(plan.summary.value("conflicts", ordered_json::array())));
    // The exception carries the conflict list itself, so a caller can show which nodes are
    // affected and not just the message.
    throw MergeConflictException(kMergeConflictMessage, plan.conflicts);
  }
  VLOG_INFO(planning_log(), "[SafeMerge] Applying merge plan...");
  // Creates, updates and deletes go to the repository in a single call, so this method has no
  // half-applied state of its own to undo.
  story_node_repo_.apply_merge_plan(plan.creates, plan.updates, plan.deletes);
  VLOG_INFO(planning_log(), "[SafeMerge] Merge completed successfully: {}",
            json_text::dump_unescaped(plan.summary));
  return {{"success", true}, {"summary", plan.summary}};
}

// Adds a node for each flattened entry without looking at what is stored, so a second run on the
// same novel adds a second set. persist_macro_structure_with_fallback therefore guards it with a
// count.
ordered_json ContinuousPlanningService::confirm_macro_plan(const std::string& novel_id,
                                                           ordered_json& structure) {
  VLOG_WARN(planning_log(), "Using unsafe confirm_macro_plan for novel {}", novel_id);
  VLOG_INFO(planning_log(), "Confirming macro plan for novel {}", novel_id);
  const std::vector<ordered_json> flat = flatten_structure_to_nodes(novel_id, structure);
  // An empty structure counts as success with 0 nodes, and the repository is not touched.
  if (flat.empty())
    return {{"success", true}, {"created_nodes", 0}, {"message", "已创建 0 个结构节点"}};
  // The flattening walks the same maps in the same order: pair them again to
  // carry each node's own fields.
  std::vector<const ordered_json*> data;
  for (const ordered_json& part : structure) {
    data.push_back(&part);
    for (const ordered_json& volume : part.value("volumes", ordered_json::array())) {
      data.push_back(&volume);
      for (const ordered_json& act : volume.value("acts", ordered_json::array()))
        data.push_back(&act);
    }
  }
  std::vector<domain::StoryNode> nodes;
  std::map<std::string, std::string> fresh_ids;  // flattened id → fresh id
  // Relies on the flattened list naming a parent before its children: a child's parent must
  // already have its entry in fresh_ids when the child is reached.
  for (std::size_t index = 0; index < flat.size(); ++index) {
    domain::StoryNode node = legacy_node(flat[index], *data[index]);
    fresh_ids[flat[index].at("id").get<std::string>()] = node.id;
    // A root node has a null parent_id and skips this. For the others at() throws if the parent
    // was not seen yet, which is preferred to storing a link to an id that was replaced.
    if (const auto& parent = flat[index].at("parent_id"); parent.is_string()) {
      node.parent_id = fresh_ids.at(parent.get<std::string>());
    }
    nodes.push_back(std::move(node));
  }
  // Saved once, after the loop, so an exception while building any node leaves nothing stored.
  story_node_repo_.save_batch(nodes);
  return {{"success", true},
          {"created_nodes", nodes.size()},
          {"message", "已创建 " + std::to_string(nodes.size()) + " 个结构节点"}};
}

// Tries the safe merge first and falls back to the older confirmation for errors other than a
// merge conflict. The same structure object is handed to both attempts.
ordered_json ContinuousPlanningService::persist_macro_structure_with_fallback(
    const std::string& novel_id, ordered_json& structure) {
  try {
    confirm_macro_plan_safe(novel_id, structure);
  } catch (const MergeConflictException&) {
    // Caught ahead of the general handler so that a conflict goes straight to the caller and can't
    // lead to the fallback.
    throw;
  } catch (const std::exception& error) {
    // The older confirmation adds a complete second set and knows nothing of
    // written chapters: only an empty tree may take it.
    if (count_macro_structure_nodes(novel_id) > 0) throw;
    VLOG_WARN(planning_log(), "[{}] confirm_macro_plan_safe 失败，回退 confirm_macro_plan：{}",
              novel_id, error.what());
    return confirm_macro_plan(novel_id, structure);
  }
  // On the merge path created_nodes is the total of container nodes now in the tree, including
  // those that were there before; on the fallback path it is the number of nodes just saved.
  const int count = count_macro_structure_nodes(novel_id);
  return {{"success", true},
          {"created_nodes", count},
          {"message", "已同步 " + std::to_string(count) + " 个结构节点"}};
}

// Takes a result shaped like the one generate_macro_plan returns, reading its "success" and
// "structure". A usable structure is stored; otherwise the call either throws or stores a minimal
// placeholder, depending on the last flag.
ordered_json ContinuousPlanningService::apply_macro_plan_from_llm_result(
    const ordered_json& result, const std::string& novel_id, int target_chapters,
    bool allow_minimal_placeholder_on_empty) {
  // value() throws on JSON that is not an object, hence the is_object() test here and on the next
  // read. A missing "success" counts as false.
  const bool success =
      result.is_object() && text::is_truthy(result.value("success", ordered_json(false)));
  ordered_json structure =
      result.is_object() ? result.value("structure", ordered_json()) : ordered_json();
  // The order matters: the completeness check runs only on a non-empty array from a result that
  // reported success.
  const bool valid = success && structure.is_array() && !structure.empty() &&
                     validate_macro_structure_completeness(structure);
  if (valid) {
    const ordered_json stored = persist_macro_structure_with_fallback(novel_id, structure);
    return {{"success", true},
            {"created_nodes", stored.value("created_nodes", 0)},
            {"used_minimal_placeholder", false},
            {"message", stored.value("message", "")}};
  }
  if (!allow_minimal_placeholder_on_empty) throw vellumor::text::RuntimeError(kInvalidGeneration);
  // Computed again for the log line alone. It ignores "success", so the log can tell a failed
  // result with a complete structure from one without.
  const bool has_volumes = structure.is_array() && validate_macro_structure_completeness(structure);
  VLOG_WARN(planning_log(),
            "宏观规划未返回有效结构（success={}，有卷={}），写入最小占位结构 novel_id={}",
            success ? "True" : "False", has_volumes ? "True" : "False", novel_id);
  // The placeholder is sized by the target chapter count and takes the same storage path, so a
  // merge conflict with the existing tree still throws here.
  ordered_json placeholder = build_minimal_macro_structure(target_chapters);
  const ordered_json stored = persist_macro_structure_with_fallback(novel_id, placeholder);
  // Success here means the placeholder was stored. Callers have to look at
  // used_minimal_placeholder to learn that the model's plan was not used.
  return {{"success", true},
          {"created_nodes", stored.value("created_nodes", 0)},
          {"used_minimal_placeholder", true},
          {"message", stored.value("message", "")}};
}

}  // namespace vellumor::application
