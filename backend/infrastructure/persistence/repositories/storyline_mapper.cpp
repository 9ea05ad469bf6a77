/*
 * Maps a storyline with its milestones to an ordered JSON object and back. Both directions use the
 * same key names, so a key changed in one has to change in the other. Reading checks the required
 * keys first, builds the milestones, then passes everything to the Storyline constructor; an
 * invalid_argument raised on the way is handed to the shared damaged-record handler.
 */
#include "infrastructure/persistence/repositories/storyline_mapper.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "domain/shared/record_fields.h"

namespace vellumor::persistence {
namespace {

using nlohmann::ordered_json;
namespace fields = domain::record_fields;

// Lenient reader for optional lists: a missing key or a value that is no array gives an empty
// list. Elements that are no strings are kept as their JSON text, so ["a", 3] yields "a" and "3".
std::vector<std::string> texts(const ordered_json& item, const char* key) {
  std::vector<std::string> out;
  const auto found = item.find(key);
  if (found == item.end() || !found->is_array()) return out;
  for (const auto& value : *found)
    out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
  return out;
}

}  // namespace

ordered_json StorylineMapper::to_dict(const domain::Storyline& storyline) {
  // Starts as an explicit array, since a default JSON value is null and a storyline without
  // milestones would then be written as null instead of [].
  ordered_json milestones = ordered_json::array();
  for (const auto& m : storyline.milestones) {
    milestones.push_back({{"order", m.order()},
                          {"title", m.title()},
                          {"description", m.description()},
                          {"target_chapter_start", m.target_chapter_start()},
                          {"target_chapter_end", m.target_chapter_end()},
                          {"prerequisites", m.prerequisites()},
                          {"triggers", m.triggers()}});
  }
  return {{"id", storyline.id()},
          {"novel_id", storyline.novel_id.value()},
          {"storyline_type", domain::to_text(storyline.storyline_type)},
          {"status", domain::to_text(storyline.status)},
          {"estimated_chapter_start", storyline.estimated_chapter_start},
          {"estimated_chapter_end", storyline.estimated_chapter_end},
          {"current_milestone_index", storyline.current_milestone_index},
          {"milestones", std::move(milestones)}};
}

domain::Storyline StorylineMapper::from_dict(const ordered_json& data) {
  try {
    fields::require(data, {"id", "novel_id", "storyline_type", "status", "estimated_chapter_start",
                           "estimated_chapter_end", "current_milestone_index", "milestones"});
    std::vector<domain::StorylineMilestone> milestones;
    for (const auto& item : data.at("milestones")) {
      // "prerequisites" and "triggers" are not required here because texts reads their absence as
      // an empty list.
      fields::require(
          item, {"order", "title", "description", "target_chapter_start", "target_chapter_end"});
      // Milestones keep the order of the stored array; nothing sorts them by their "order" field,
      // so current_milestone_index is read against the same sequence that was written.
      milestones.emplace_back(fields::integer(item, "order", 0), fields::text(item, "title"),
                              fields::text(item, "description"),
                              fields::integer(item, "target_chapter_start", 0),
                              fields::integer(item, "target_chapter_end", 0),
                              texts(item, "prerequisites"), texts(item, "triggers"));
    }
    return domain::Storyline(
        fields::text(data, "id"), domain::NovelId(fields::text(data, "novel_id")),
        domain::storyline_type_from_text(fields::text(data, "storyline_type")),
        domain::storyline_status_from_text(fields::text(data, "status")),
        fields::integer(data, "estimated_chapter_start", 0),
        fields::integer(data, "estimated_chapter_end", 0), std::move(milestones),
        fields::integer(data, "current_milestone_index", 0));
  } catch (const std::invalid_argument&) {
    // Nothing is returned after this call, so it has to leave by throwing. Only
    // std::invalid_argument arrives here; the JSON library's own exceptions do not derive from it
    // and pass through unchanged.
    fields::rethrow_as_damaged("故事线");
  }
}

}  // namespace vellumor::persistence
