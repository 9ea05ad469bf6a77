/*
 * Builds chapter-to-element links and converts them to and from JSON maps. from_dict() checks the
 * required keys, runs the constructor on them and then fills in the optional fields. to_dict()
 * writes the same keys back, with enumerations as text, so its output has the shape that
 * from_dict() reads.
 */
#include "domain/structure/chapter_element.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/shared/record_fields.h"

namespace vellumor::domain {

// Stamps the link with the current time; appearance_order and notes start out empty.
ChapterElement::ChapterElement(std::string id_in, std::string chapter_id_in,
                               ElementType element_type_in, std::string element_id_in,
                               RelationType relation_type_in, Importance importance_in)
    : id(std::move(id_in)),
      chapter_id(std::move(chapter_id_in)),
      element_type(element_type_in),
      element_id(std::move(element_id_in)),
      relation_type(relation_type_in),
      importance(importance_in),
      created_at(utcnow()) {}

ChapterElement ChapterElement::from_dict(const nlohmann::ordered_json& map) {
  namespace f = record_fields;
  // Has to come before the reads below, so that a missing key is reported as such.
  f::require(map, {"id", "chapter_id", "element_type", "element_id", "relation_type"});
  ChapterElement element(f::text(map, "id"), f::text(map, "chapter_id"),
                         element_type_from_text(f::text(map, "element_type")),
                         f::text(map, "element_id"),
                         relation_type_from_text(f::text(map, "relation_type")),
                         importance_from_text(f::text(map, "importance", "normal")));
  element.appearance_order = f::optional_integer(map, "appearance_order");
  element.notes = f::optional_text(map, "notes");
  // Replaces the time the constructor has just set.
  element.created_at = f::local_time(map, "created_at");
  return element;
}

nlohmann::ordered_json ChapterElement::to_dict() const {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the keys in the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["chapter_id"] = chapter_id;
  out["element_type"] = to_text(element_type);
  out["element_id"] = element_id;
  out["relation_type"] = to_text(relation_type);
  out["importance"] = to_text(importance);
  // An absent value is written as null and its key stays in the map. Both branches are built as
  // JSON because a conditional expression needs one common type.
  out["appearance_order"] =
      appearance_order ? nlohmann::ordered_json(*appearance_order) : nlohmann::ordered_json();
  out["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json();
  out["created_at"] = timestamps::iso_local_naive(created_at);
  return out;
}

}  // namespace vellumor::domain
