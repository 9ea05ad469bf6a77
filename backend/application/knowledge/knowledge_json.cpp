/*
 * Converts story knowledge between its domain structs and JSON maps. Going out, the whole
 * knowledge is built from the per-chapter and per-fact forms, which lean on the repository's own
 * map functions. Coming in, each field is read separately, and most list, object and number fields
 * are type-checked so that a wrong type leaves the default in place. KnowledgeService uses the
 * incoming direction to build what its replace returns.
 */
#include "application/knowledge/knowledge_json.h"

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

namespace vellumor::application {
using domain::knowledge::ChapterSummary;
using domain::knowledge::KnowledgeTriple;

namespace {

// Any JSON number is accepted and a fraction is cut off, so 3.7 reads as 3. A numeric string such
// as "3" gives no value.
std::optional<int> opt_int(const nlohmann::json& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return std::nullopt;
  return found->get<int>();
}

}  // namespace

nlohmann::json to_json(const KnowledgeTriple& fact) {
  nlohmann::json map = persistence::SqliteKnowledgeRepository::fact_to_map(fact);
  // Added on top of the repository's map, which is shared with storage code. The reverse
  // conversion does not read this key, so a round trip loses it.
  map["provenance"] = fact.provenance;
  return map;
}

nlohmann::json to_json(const ChapterSummary& chapter) {
  return persistence::SqliteKnowledgeRepository::chapter_to_map(chapter);
}

nlohmann::json to_json(const domain::knowledge::StoryKnowledge& knowledge) {
  // Started as an explicit array so that knowledge without chapters is written as [] and not as
  // null; the facts below follow the same rule.
  nlohmann::json chapters = nlohmann::json::array();
  for (const auto& chapter : knowledge.chapters) chapters.push_back(to_json(chapter));
  nlohmann::json facts = nlohmann::json::array();
  for (const auto& fact : knowledge.facts) facts.push_back(to_json(fact));
  return {{"version", knowledge.version},
          {"premise_lock", knowledge.premise_lock},
          {"chapters", std::move(chapters)},
          {"facts", std::move(facts)}};
}

KnowledgeTriple fact_from_json(const nlohmann::json& map) {
  KnowledgeTriple fact;
  fact.id = persistence::text_or_empty(map, "id");
  fact.subject = persistence::text_or_empty(map, "subject");
  fact.predicate = persistence::text_or_empty(map, "predicate");
  fact.object = persistence::text_or_empty(map, "object");
  fact.chapter_id = opt_int(map, "chapter_id");
  fact.note = persistence::text_or_empty(map, "note");
  fact.entity_type = persistence::optional_text(map, "entity_type");
  fact.importance = persistence::optional_text(map, "importance");
  fact.location_type = persistence::optional_text(map, "location_type");
  fact.description = persistence::optional_text(map, "description");
  fact.first_appearance = opt_int(map, "first_appearance");
  // Entries are filtered one by one: [1, "2", 3.9] becomes 1 and 3, with the string left out and
  // the fraction cut.
  if (auto found = map.find("related_chapters"); found != map.end() && found->is_array()) {
    for (const auto& chapter : *found) {
      if (chapter.is_number()) fact.related_chapters.push_back(chapter.get<int>());
    }
  }
  // Unlike the chapter numbers above, no entry is dropped: each is turned into text, so the list
  // keeps its length and order.
  if (auto found = map.find("tags"); found != map.end() && found->is_array()) {
    for (const auto& tag : *found) fact.tags.push_back(text::str(tag));
  }
  if (auto found = map.find("attributes"); found != map.end() && found->is_object())
    fact.attributes = *found;
  // When the value is absent or not a number the member is not assigned at all, which keeps its
  // default distinct from a given 0.
  if (auto found = map.find("confidence"); found != map.end() && found->is_number())
    fact.confidence = found->get<double>();
  fact.source_type = persistence::optional_text(map, "source_type");
  fact.subject_entity_id = persistence::optional_text(map, "subject_entity_id");
  fact.object_entity_id = persistence::optional_text(map, "object_entity_id");
  return fact;
}

ChapterSummary chapter_from_json(const nlohmann::json& map) {
  ChapterSummary chapter;
  // A chapter without a numeric id becomes chapter 0 instead of being rejected, so a caller that
  // needs a real chapter must check beforehand.
  chapter.chapter_id = opt_int(map, "chapter_id").value_or(0);
  chapter.summary = persistence::text_or_empty(map, "summary");
  chapter.key_events = persistence::text_or_empty(map, "key_events");
  chapter.open_threads = persistence::text_or_empty(map, "open_threads");
  chapter.consistency_note = persistence::text_or_empty(map, "consistency_note");
  if (auto found = map.find("beat_sections"); found != map.end() && found->is_array()) {
    for (const auto& section : *found) chapter.beat_sections.push_back(text::str(section));
  }
  // The array is copied whole, with its elements neither checked nor converted, unlike the beat
  // sections, which become plain text.
  if (auto found = map.find("micro_beats"); found != map.end() && found->is_array())
    chapter.micro_beats = *found;
  const std::string status = persistence::text_or_empty(map, "sync_status");
  // An empty status is treated like a missing one, so the field is never left blank.
  chapter.sync_status = status.empty() ? "draft" : status;
  return chapter;
}

}  // namespace vellumor::application
