#pragma once

#include <nlohmann/json_fwd.hpp>

#include "domain/knowledge/story_knowledge.h"

// The map form of the story knowledge, as the routes answer it and as the
// replace takes it (chapters by `chapter_id`, facts with every field).
namespace vellumor::application {

nlohmann::json to_json(const domain::knowledge::StoryKnowledge& knowledge);
nlohmann::json to_json(const domain::knowledge::KnowledgeTriple& fact);
nlohmann::json to_json(const domain::knowledge::ChapterSummary& chapter);
// From validated maps; absent fields take their defaults, provenance is dropped.
domain::knowledge::KnowledgeTriple fact_from_json(const nlohmann::json& map);
domain::knowledge::ChapterSummary chapter_from_json(const nlohmann::json& map);

}  // namespace vellumor::application
