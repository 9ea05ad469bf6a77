/*
 * Holds one node of the story structure and converts it to and from JSON maps. All node types
 * share one struct: from_dict() reads each field whatever the type is, while to_dict() writes a
 * common part and then the groups that suit the type. List fields and metadata can arrive as JSON
 * values or as JSON text, and the text passes through parse_list_text() or parse_metadata_text().
 * Values that can't be read as such are refused with a DamagedRecordError naming the node record.
 */
#include "domain/structure/story_node.h"

#include <stdexcept>
#include <utility>

#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

// What a damaged node's refusal names.
constexpr char kNodeRecord[] = "叙事结构节点";

// Null gives an empty list, and another value that isn't a list is refused. `what` is the name
// that appears in the message.
std::vector<std::string> list_from_json(const Json& value, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    throw record_fields::DamagedRecordError(kNodeRecord, std::string(what) + " 不是列表");
  }
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    // Items that aren't strings are turned into text instead of being refused, so a list with a
    // number in it still loads. The copy into nlohmann::json changes the JSON type for text::str()
    // and puts the keys of an object item in sorted order.
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(nlohmann::json(item)));
  }
  return items;
}

// Parses without exceptions and reports unreadable text as a damaged record. Callers deal with
// empty text first, because the parser would reject it.
Json parse_json_text(std::string_view stored, std::string_view what) {
  Json parsed = Json::parse(stored, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw record_fields::DamagedRecordError(kNodeRecord, std::string(what) + " 不是可读的 JSON");
  }
  return parsed;
}

// A list field of a map: a JSON value or JSON text.
std::vector<std::string> list_field(const Json& map, const char* key) {
  // A missing key, a null and empty text all give an empty list. In an error message a JSON value
  // is named by its key, while JSON text is named "list" by parse_list_text().
  const auto it = map.find(key);
  if (it == map.end()) return {};
  if (it->is_string()) return StoryNode::parse_list_text(it->get_ref<const std::string&>());
  return list_from_json(*it, key);
}

Json optional_text_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Overload for numbers: a set value is written as a JSON number, not as text, and an empty one as
// null.
Json optional_text_json(const std::optional<int>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json text_list(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [], where a default JSON value
  // would be null.
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

// updated_at is copied from created_at so that both times match on a new node. This needs
// created_at to be declared before updated_at in the struct.
StoryNode::StoryNode(std::string id_in, std::string novel_id_in, NodeType node_type_in,
                     int number_in, std::string title_in, int order_index_in)
    : id(std::move(id_in)),
      novel_id(std::move(novel_id_in)),
      node_type(node_type_in),
      number(number_in),
      title(std::move(title_in)),
      order_index(order_index_in),
      created_at(utcnow()),
      updated_at(created_at) {}

// Both empty text and the text "null" give an empty list.
std::vector<std::string> StoryNode::parse_list_text(std::string_view stored) {
  if (stored.empty()) return {};
  return list_from_json(parse_json_text(stored, "list"), "list");
}

// Empty text and a stored null both become an empty object.
Json StoryNode::parse_metadata_text(std::string_view stored) {
  if (stored.empty()) return Json::object();
  Json parsed = parse_json_text(stored, "metadata");
  return parsed.is_null() ? Json::object() : parsed;
}

StoryNode StoryNode::from_dict(const Json& map) {
  namespace f = record_fields;
  try {
    f::require(map, {"id", "novel_id", "node_type", "number", "title", "order_index"});
  } catch (const f::DamagedRecordError& error) {
    // Keeps the detail of the error but puts the node's record name on it, so the reader learns
    // which kind of record lacks the fields.
    throw f::DamagedRecordError(kNodeRecord, error.detail());
  }
  StoryNode node(f::text(map, "id"), f::text(map, "novel_id"),
                 node_type_from_text(f::text(map, "node_type")), f::integer(map, "number", 0),
                 f::text(map, "title"), f::integer(map, "order_index", 0));
  node.parent_id = f::optional_text(map, "parent_id");
  node.description = f::optional_text(map, "description");
  // A map without these keys gives a manual draft, for which is_planned() is false.
  node.planning_status = planning_status_from_text(f::text(map, "planning_status", "draft"));
  node.planning_source = planning_source_from_text(f::text(map, "planning_source", "manual"));
  node.chapter_start = f::optional_integer(map, "chapter_start");
  node.chapter_end = f::optional_integer(map, "chapter_end");
  node.chapter_count = f::integer(map, "chapter_count", 0);
  node.suggested_chapter_count = f::optional_integer(map, "suggested_chapter_count");
  node.content = f::optional_text(map, "content");
  node.outline = f::optional_text(map, "outline");
  node.word_count = f::integer(map, "word_count", 0);
  node.status = f::text(map, "status", "draft");
  // themes, key_events and conflicts go through list_field(), as each may be a list or its JSON
  // text. They are read for every node type, although to_dict() writes them for some types alone.
  node.themes = list_field(map, "themes");
  node.key_events = list_field(map, "key_events");
  node.narrative_arc = f::optional_text(map, "narrative_arc");
  node.conflicts = list_field(map, "conflicts");
  node.pov_character_id = f::optional_text(map, "pov_character_id");
  node.timeline_start = f::optional_text(map, "timeline_start");
  node.timeline_end = f::optional_text(map, "timeline_end");
  // Three cases: a string is parsed as stored text, null becomes an empty object and anything else
  // is copied as it is. When the key is missing, the node keeps the metadata it was constructed
  // with.
  if (const auto it = map.find("metadata"); it != map.end()) {
    node.metadata = it->is_string() ? parse_metadata_text(it->get_ref<const std::string&>())
                    : it->is_null() ? Json::object()
                                    : *it;
  }
  // Replaces the two times stamped by the constructor, so it must follow the construction.
  node.created_at = f::local_time(map, "created_at");
  node.updated_at = f::local_time(map, "updated_at");
  return node;
}

// Every planning status other than draft counts as planned.
bool StoryNode::is_planned() const { return planning_status != PlanningStatus::kDraft; }

// Decides whether to_dict() writes the chapter range, the counts and the themes. A new node type
// that groups chapters has to be added here to get them.
bool StoryNode::is_container() const {
  return node_type == NodeType::kPart || node_type == NodeType::kVolume ||
         node_type == NodeType::kAct;
}

// The common keys come first for every type. The groups below are left out entirely when the type
// doesn't match, so a reader must expect missing keys there, whereas an empty optional inside a
// written group is null.
Json StoryNode::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["novel_id"] = novel_id;
  out["parent_id"] = optional_text_json(parent_id);
  out["node_type"] = to_text(node_type);
  out["number"] = number;
  out["title"] = title;
  out["description"] = optional_text_json(description);
  out["order_index"] = order_index;
  out["planning_status"] = to_text(planning_status);
  out["planning_source"] = to_text(planning_source);
  out["metadata"] = metadata;
  out["created_at"] = timestamps::iso_local_naive(created_at);
  out["updated_at"] = timestamps::iso_local_naive(updated_at);
  if (is_container()) {
    out["chapter_start"] = optional_text_json(chapter_start);
    out["chapter_end"] = optional_text_json(chapter_end);
    out["chapter_count"] = chapter_count;
    out["suggested_chapter_count"] = optional_text_json(suggested_chapter_count);
    out["themes"] = text_list(themes);
  }
  // An act is also a container, so it gets these keys in addition to the group above; a part or a
  // volume stops at themes.
  if (node_type == NodeType::kAct) {
    out["key_events"] = text_list(key_events);
    out["narrative_arc"] = optional_text_json(narrative_arc);
    out["conflicts"] = text_list(conflicts);
  }
  // A field set on a node whose type doesn't write it is lost in a round trip through the map, for
  // example an outline held by an act.
  if (is_chapter()) {
    out["content"] = optional_text_json(content);
    out["outline"] = optional_text_json(outline);
    out["word_count"] = word_count;
    out["status"] = status;
    out["pov_character_id"] = optional_text_json(pov_character_id);
    out["timeline_start"] = optional_text_json(timeline_start);
    out["timeline_end"] = optional_text_json(timeline_end);
  }
  return out;
}

}  // namespace vellumor::domain
