#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/cast/cast_graph.h"

namespace vellumor::persistence {

// Converts between a cast graph and its stored document:
// {"version": 2, "characters": [{"id", "name", "aliases", "role", "traits",
//  "note", "story_events"?}], "relationships": [{"id", "source_id",
//  "target_id", "label", "note", "directed", "story_events"?}]}; a story event
// is {"id", "summary", "importance", "chapter_id"?}. Optional keys are
// written only when they hold something.
class CastMapper {
 public:
  static nlohmann::ordered_json to_dict(const domain::cast::CastGraph& graph);
  // The graph's id is "cast_{novel_id}". Relationship ends are not checked
  // against the characters. Throws for a missing required key or a value an
  // entity refuses.
  static domain::cast::CastGraph from_dict(const nlohmann::ordered_json& document,
                                           const std::string& novel_id);
};

}  // namespace vellumor::persistence
