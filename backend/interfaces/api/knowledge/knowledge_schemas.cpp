/*
 * Describes the body that a knowledge save accepts. update_knowledge_request nests a list of
 * chapter summaries and a list of facts, both put together from small helpers for nullable text
 * and bounded chapter numbers. Only a chapter's chapter_id and a fact's id have no default, so
 * other fields may be left out. Each record schema is a function-local static, built on first use
 * and then shared by reference.
 */
#include "interfaces/api/knowledge/knowledge_schemas.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace vellumor::interfaces {

using namespace schema;

namespace {

// A field left out ends up as null, the same as an explicit null, whereas the plain text fields
// below default to an empty string.
Schema optional_text() { return string().nullable().default_value(nullptr); }
// A chapter number the store keeps as int: beyond that range it would wrap
// into another chapter's number.
Schema chapter_number() {
  // With a 32-bit int, 2147483648 is refused while 2147483647 passes. Zero and negative numbers
  // pass too, since the bounds are only those of the type.
  return integer().ge(std::numeric_limits<int>::min()).le(std::numeric_limits<int>::max());
}
// Null stands for no chapter; a number that is given still has to fit the bounds above.
Schema optional_chapter_number() { return chapter_number().nullable().default_value(nullptr); }

// Entries of micro_beats are free-form objects whose keys are not checked here, while
// beat_sections takes plain texts only.
const Schema& chapter_summary_dto() {
  static const Schema kSchema = object(
      "ChapterSummaryDTO", {
                               {"chapter_id", chapter_number()},
                               {"summary", string().default_value("")},
                               {"key_events", string().default_value("")},
                               {"open_threads", string().default_value("")},
                               {"consistency_note", string().default_value("")},
                               {"beat_sections", list(string()).default_value(Json::array())},
                               {"micro_beats", list(dict(any())).default_value(Json::array())},
                               {"sync_status", string().default_value("draft")},
                           });
  return kSchema;
}

// An omitted confidence stays null and so differs from 0. The bounds on chapter numbers also apply
// to each entry of related_chapters.
const Schema& knowledge_triple_dto() {
  static const Schema kSchema =
      object("KnowledgeTripleDTO",
             {
                 {"id", string()},
                 {"subject", string().default_value("")},
                 {"predicate", string().default_value("")},
                 {"object", string().default_value("")},
                 {"chapter_id", optional_chapter_number()},
                 {"note", string().default_value("")},
                 {"entity_type", optional_text()},
                 {"importance", optional_text()},
                 {"location_type", optional_text()},
                 {"description", optional_text()},
                 {"first_appearance", optional_chapter_number()},
                 {"related_chapters", list(chapter_number()).default_value(Json::array())},
                 {"tags", list(string()).default_value(Json::array())},
                 {"attributes", dict(any()).default_value(Json::object())},
                 {"confidence", number().nullable().default_value(nullptr)},
                 {"source_type", optional_text()},
                 {"subject_entity_id", optional_text()},
                 {"object_entity_id", optional_text()},
                 {"provenance", list(dict(any())).default_value(Json::array())},
             });
  return kSchema;
}

}  // namespace

// An empty object is valid: it becomes version 1 with an empty premise and two empty lists, so the
// service sees empty values rather than missing keys.
const Schema& update_knowledge_request() {
  static const Schema kSchema =
      object("UpdateKnowledgeRequest",
             {
                 {"version", integer().default_value(1)},
                 {"premise_lock", string().default_value("")},
                 {"chapters", list(chapter_summary_dto()).default_value(Json::array())},
                 {"facts", list(knowledge_triple_dto()).default_value(Json::array())},
             });
  return kSchema;
}

}  // namespace vellumor::interfaces
