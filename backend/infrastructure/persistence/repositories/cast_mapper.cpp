/*
 * Turns a cast graph into an ordered JSON document and back. Characters and relationships are
 * handled in two separate passes, and both use the same helpers for their story events. Reading is
 * lenient about lists, where a missing or mistyped one counts as empty, but strict about the keys
 * that identify an entry. Nothing is caught here, so one bad entry abandons the whole graph
 * instead of dropping that entry.
 */
#include "infrastructure/persistence/repositories/cast_mapper.h"

#include "domain/shared/record_fields.h"

namespace vellumor::persistence {
namespace {

using domain::cast::StoryEvent;
using nlohmann::ordered_json;
namespace fields = domain::record_fields;

// Keeps the events in their given order, which events_from_dict restores.
ordered_json events_to_dict(const std::vector<StoryEvent>& events) {
  ordered_json list = ordered_json::array();
  for (const StoryEvent& event : events) {
    ordered_json map{
        {"id", event.id}, {"summary", event.summary}, {"importance", event.importance}};
    // Left out when unset, so that an event tied to no chapter has no chapter_id key instead of a
    // null one.
    if (event.chapter_id) map["chapter_id"] = *event.chapter_id;
    list.push_back(std::move(map));
  }
  return list;
}

// Takes the whole character or relationship map, not the list itself, so both can pass their item
// as it is.
std::vector<StoryEvent> events_from_dict(const ordered_json& map) {
  std::vector<StoryEvent> events;
  // The contains test must come first: operator[] on a const JSON object requires the key to
  // exist.
  if (!map.contains("story_events") || !map["story_events"].is_array()) return events;
  for (const ordered_json& item : map["story_events"]) {
    // An event without an id or summary is refused, while chapter_id and importance may be absent.
    fields::require(item, {"id", "summary"});
    events.emplace_back(fields::text(item, "id"), fields::text(item, "summary"),
                        fields::optional_integer(item, "chapter_id"),
                        fields::text(item, "importance", "normal"));
  }
  return events;
}

// Reads the list under `key` as strings, keeping order and duplicates.
std::vector<std::string> text_list(const ordered_json& map, const char* key) {
  std::vector<std::string> items;
  if (!map.contains(key) || !map[key].is_array()) return items;
  // An item that isn't a string is kept as its JSON text instead of being refused: the number 7
  // becomes "7" and null becomes "null".
  for (const ordered_json& item : map[key])
    items.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return items;
}

}  // namespace

// Keys come out in the order written here, because ordered_json keeps insertion order; a plain
// json object would sort them.
ordered_json CastMapper::to_dict(const domain::cast::CastGraph& graph) {
  ordered_json characters = ordered_json::array();
  for (const auto& character : graph.characters) {
    ordered_json map{{"id", character.id.value()},   {"name", character.name},
                     {"aliases", character.aliases}, {"role", character.role},
                     {"traits", character.traits},   {"note", character.note}};
    // The key is omitted for an empty list, and events_from_dict reads its absence as an empty
    // list, so the round trip holds.
    if (!character.story_events.empty())
      map["story_events"] = events_to_dict(character.story_events);
    characters.push_back(std::move(map));
  }
  ordered_json relationships = ordered_json::array();
  for (const auto& relationship : graph.relationships) {
    ordered_json map{{"id", relationship.id.value()},
                     {"source_id", relationship.source_id.value()},
                     {"target_id", relationship.target_id.value()},
                     {"label", relationship.label},
                     {"note", relationship.note},
                     {"directed", relationship.directed}};
    if (!relationship.story_events.empty())
      map["story_events"] = events_to_dict(relationship.story_events);
    relationships.push_back(std::move(map));
  }
  return ordered_json{{"version", graph.version},
                      {"characters", std::move(characters)},
                      {"relationships", std::move(relationships)}};
}

// Entries are appended in document order, and duplicate ids are not looked for here.
domain::cast::CastGraph CastMapper::from_dict(const ordered_json& document,
                                              const std::string& novel_id) {
  // The graph's id is built from the book's id and isn't part of the document, so to_dict doesn't
  // write it.
  domain::cast::CastGraph graph("cast_" + novel_id, domain::NovelId(novel_id),
                                fields::integer(document, "version", 2));
  if (document.contains("characters") && document["characters"].is_array()) {
    for (const ordered_json& item : document["characters"]) {
      fields::require(item, {"id", "name"});
      graph.characters.emplace_back(domain::CharacterId(fields::text(item, "id")),
                                    fields::text(item, "name"), text_list(item, "aliases"),
                                    fields::text(item, "role"), fields::text(item, "traits"),
                                    fields::text(item, "note"), events_from_dict(item));
    }
  }
  if (document.contains("relationships") && document["relationships"].is_array()) {
    for (const ordered_json& item : document["relationships"]) {
      // Both ends are required along with the id; label and note are not.
      fields::require(item, {"id", "source_id", "target_id"});
      // Missing, null and true all mean directed. Any other value means undirected, including 1
      // and "true", since JSON values of different types don't compare equal here.
      const bool directed =
          !item.contains("directed") || item["directed"].is_null() || item["directed"] == true;
      graph.relationships.emplace_back(domain::cast::RelationshipId(fields::text(item, "id")),
                                       domain::CharacterId(fields::text(item, "source_id")),
                                       domain::CharacterId(fields::text(item, "target_id")),
                                       fields::text(item, "label"), fields::text(item, "note"),
                                       directed, events_from_dict(item));
    }
  }
  return graph;
}

}  // namespace vellumor::persistence
