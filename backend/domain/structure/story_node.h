#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `metadata` is a free map whose key order the planning routes show, so the
// node holds a real JSON value.
#include <nlohmann/json.hpp>

#include "domain/shared/clock.h"
#include "domain/structure/structure_enums.h"

namespace vellumor::domain {

// One node of a book's planning tree: a part, volume, act or chapter. A
// chapter node shares its id with the chapter row. Containers carry the
// chapter range they span, acts their events and conflicts, chapter nodes
// their text and outline. A mutable record.
struct StoryNode {
  StoryNode(std::string id, std::string novel_id, NodeType node_type, int number, std::string title,
            int order_index);

  // Builds a node from a map. `id`, `novel_id`, `node_type`, `number`,
  // `title` and `order_index` are required (std::invalid_argument
  // "Missing required fields: ..."); enumerations are given as their texts
  // (an unknown text throws std::invalid_argument); list fields and
  // `metadata` may be given as values or as JSON text; times as ISO-8601
  // local text, a missing time is now.
  static StoryNode from_dict(const nlohmann::ordered_json& map);

  // Parses a stored JSON list of texts: empty text or null gives an empty
  // list; text that is not a JSON list throws std::invalid_argument.
  static std::vector<std::string> parse_list_text(std::string_view stored);
  // Parses stored metadata: empty text or null gives an empty map; text that
  // is not JSON throws std::invalid_argument.
  static nlohmann::ordered_json parse_metadata_text(std::string_view stored);

  // Planned by a model or the author: ai_generated, user_edited, confirmed.
  bool is_planned() const;
  // Parts, volumes and acts.
  bool is_container() const;
  bool is_chapter() const { return node_type == NodeType::kChapter; }

  // The fields of the node's type, in a fixed order: the common fields, then
  // for containers the range and themes, for acts also events, arc and
  // conflicts, for chapters the text fields. Times as ISO-8601 local text.
  nlohmann::ordered_json to_dict() const;

  std::string id;
  std::string novel_id;
  NodeType node_type;
  int number;  // position among the book's nodes of this type; the chapter number for chapters
  std::string title;
  int order_index;                       // sort key among siblings and in whole-book listings
  std::optional<std::string> parent_id;  // nullopt at the top level
  std::optional<std::string> description;
  PlanningStatus planning_status = PlanningStatus::kDraft;
  PlanningSource planning_source = PlanningSource::kManual;
  // Containers.
  std::optional<int> chapter_start;
  std::optional<int> chapter_end;
  int chapter_count = 0;
  std::optional<int> suggested_chapter_count;
  // Chapter nodes.
  std::optional<std::string> content;
  std::optional<std::string> outline;
  int word_count = 0;
  std::string status = "draft";
  // Containers; acts use the events, arc and conflicts.
  std::vector<std::string> themes;
  std::vector<std::string> key_events;
  std::optional<std::string> narrative_arc;
  std::vector<std::string> conflicts;
  // Chapter nodes.
  std::optional<std::string> pov_character_id;
  std::optional<std::string> timeline_start;
  std::optional<std::string> timeline_end;
  // Free map; the planning services keep chapter plans in it.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  TimePoint created_at;
  TimePoint updated_at;
};

}  // namespace vellumor::domain
