#pragma once

#include <cstddef>

#include "interfaces/http/router.h"

// The chapter side of the generation group ("/novels" under "/api/v1"):
//
// POST "/{novel_id}/generate-chapter-stream"   event stream: the chapter, or one approval_required
// frame POST "/{novel_id}/hosted-write-stream"       event stream of a chapter range; 400 when from
// > to GET  "/{novel_id}/storylines"                the storylines of the shared state GET
// "/{novel_id}/storylines/graph-data"     storylines with their merge points POST
// "/{novel_id}/storylines"                201; PUT / DELETE "/{novel_id}/storylines/{storyline_id}"
// GET  "/{novel_id}/plot-arc"                  POST "/{novel_id}/plot-arc" replaces its key points
// POST "/{novel_id}/plan"                      the book's parts, volumes and acts in one call
// POST "/{novel_id}/chapters/{chapter_number}/review"   score and suggestions
// POST "/{novel_id}/outline/extend"            outlines of following chapters (not stored)
// POST "/{novel_id}/knowledge/generate"        premise lock and first knowledge triples
namespace vellumor::interfaces {

// Limits of the author-supplied prompt templates and their values (422 above).
inline constexpr std::size_t kMaxPromptTemplateChars = 20000;
inline constexpr std::size_t kMaxPromptVariables = 64;
inline constexpr std::size_t kMaxPromptVariableChars = 20000;

// Adds every route above to `group` (whose prefix is "/novels").
void register_chapter_generation_routes(http::RouteGroup& group);

// The parts, for the one call above.
void add_chapter_stream_routes(http::RouteGroup& group);
void add_storyline_routes(http::RouteGroup& group);
void add_novel_plan_routes(http::RouteGroup& group);

}  // namespace vellumor::interfaces
