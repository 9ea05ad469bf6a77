#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/structure/story_node.h"

namespace vellumor::persistence {

class RowView;

// The 28 columns of `story_nodes` in the order a node is inserted.
inline constexpr std::array<std::string_view, 28> kStoryNodeColumns = {
    "id",
    "novel_id",
    "parent_id",
    "node_type",
    "number",
    "title",
    "description",
    "order_index",
    "planning_status",
    "planning_source",
    "chapter_start",
    "chapter_end",
    "chapter_count",
    "suggested_chapter_count",
    "content",
    "outline",
    "word_count",
    "status",
    "themes",
    "key_events",
    "narrative_arc",
    "conflicts",
    "pov_character_id",
    "timeline_start",
    "timeline_end",
    "metadata",
    "created_at",
    "updated_at",
};

// The node's values in column order: enumerations as texts, the list and
// map columns as escaped JSON text, times as ISO-8601 local text.
nlohmann::json story_node_values(const domain::StoryNode& node);

// A stored row as a node: JSON texts parsed, a missing planning status or
// source as "draft" / "manual". Throws std::invalid_argument for an
// enumeration text that is no member, a time that is no ISO-8601 text or a
// list column that is no JSON list.
domain::StoryNode story_node_from_row(const nlohmann::json& row);

// The same node read straight from a stepped row that selects
// kStoryNodeColumns in their order, without building a generic row first. A
// row with a value of an unexpected storage class takes story_node_from_row,
// so both readers answer the same node and throw the same errors.
domain::StoryNode story_node_from_columns(const RowView& row);

// "SELECT <kStoryNodeColumns> FROM story_nodes ": the selection
// story_node_from_columns reads.
const std::string& story_node_select();

// "INSERT INTO story_nodes (<kStoryNodeColumns>) VALUES (?, ...)": a new row
// from story_node_values.
const std::string& story_node_insert();

}  // namespace vellumor::persistence
