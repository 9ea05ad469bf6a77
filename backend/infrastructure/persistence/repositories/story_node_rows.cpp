#include "infrastructure/persistence/repositories/story_node_rows.h"

#include "common/json/json_text.h"
#include "common/time/timestamps.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

json optional_value(const auto& value) { return value ? json(*value) : json(nullptr); }

std::string list_text(const std::vector<std::string>& items) { return json_text::dump_escaped(json(items)); }

}  // namespace

json story_node_values(const domain::StoryNode& node) {
  return json::array({node.id,
                      node.novel_id,
                      optional_value(node.parent_id),
                      std::string(domain::to_text(node.node_type)),
                      node.number,
                      node.title,
                      optional_value(node.description),
                      node.order_index,
                      std::string(domain::to_text(node.planning_status)),
                      std::string(domain::to_text(node.planning_source)),
                      optional_value(node.chapter_start),
                      optional_value(node.chapter_end),
                      node.chapter_count,
                      optional_value(node.suggested_chapter_count),
                      optional_value(node.content),
                      optional_value(node.outline),
                      node.word_count,
                      node.status,
                      list_text(node.themes),
                      list_text(node.key_events),
                      optional_value(node.narrative_arc),
                      list_text(node.conflicts),
                      optional_value(node.pov_character_id),
                      optional_value(node.timeline_start),
                      optional_value(node.timeline_end),
                      json_text::dump_escaped(node.metadata),
                      timestamps::iso_local_naive(node.created_at),
                      timestamps::iso_local_naive(node.updated_at)});
}

domain::StoryNode story_node_from_row(const json& row) {
  return domain::StoryNode::from_dict(nlohmann::ordered_json(row));
}

}  // namespace vellumor::persistence
