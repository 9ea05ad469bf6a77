#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "domain/shared/clock.h"
#include "domain/structure/structure_enums.h"

namespace vellumor::domain {

// A link from a chapter to a story element it uses (a character, location,
// item, organisation or event), with the relation and its weight. A mutable
// record.
struct ChapterElement {
  ChapterElement(std::string id, std::string chapter_id, ElementType element_type,
                 std::string element_id, RelationType relation_type,
                 Importance importance = Importance::kNormal);

  // `id`, `chapter_id`, `element_type`, `element_id` and `relation_type` are
  // required (std::invalid_argument "Missing required fields: ..."); an
  // enumeration text that is no member throws std::invalid_argument;
  // `importance` defaults to "normal"; `created_at` is ISO-8601 local text or,
  // when missing, now.
  static ChapterElement from_dict(const nlohmann::ordered_json& map);

  // All nine fields in declaration order, enumerations as texts, the time as
  // ISO-8601 local text.
  nlohmann::ordered_json to_dict() const;

  std::string id;
  std::string chapter_id;  // id of the chapter node (and chapter row)
  ElementType element_type;
  std::string element_id;  // id of the linked character, location, ...
  RelationType relation_type;
  Importance importance;
  std::optional<int> appearance_order;
  std::optional<std::string> notes;
  TimePoint created_at;
};

}  // namespace vellumor::domain
