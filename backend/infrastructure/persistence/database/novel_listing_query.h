#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/chapter/chapter.h"
#include "domain/novel/novel.h"

namespace vellumor::persistence {

class RowReader;

// The novels in one autopilot status with their light chapters (no text), in
// one joined query: newest `updated_at` first, chapters by number. Reads only.
// Throws when a stored audit JSON does not parse or a chapter status is no
// status, so that the caller can fall back to its plain query.
std::vector<domain::Novel> find_novels_with_chapters_optimized(RowReader& db_pool,
                                                               std::string_view status);

// One novel's map (the listing's novel columns under their own names).
domain::Novel build_novel_from_dict(const nlohmann::json& map);
// One chapter's map: `id`, `novel_id`, `number`, `title`, `status`, `tension_score`.
domain::Chapter build_chapter_from_dict(const nlohmann::json& map);

// Times `iterations` runs of the per-novel way against the joined query and
// answers `old_time_ms`, `new_time_ms`, `speedup`.
nlohmann::json benchmark_query_performance(RowReader& db_pool, std::string_view status = "running",
                                           int iterations = 10);

}  // namespace vellumor::persistence
