/*
 * Supplies the story phase calculation with three reads, each a function that takes a novel id.
 * Nothing is opened when the bundle is made: every function fetches its own store when it runs and
 * captures nothing, so the bundle can be copied or kept freely, and database errors surface at the
 * read.
 */
#include "interfaces/container/providers/story_phase_sources.h"

#include "application/narrative_engine/story_phase_payload.h"
#include "domain/novel/novel.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

application::narrative_engine::StoryPhaseSources get_story_phase_sources() {
  application::narrative_engine::StoryPhaseSources sources;
  sources.target_chapters = [](const std::string& novel_id) -> std::optional<int> {
    const auto novel = get_novel_repository()->get_by_id(domain::NovelId(novel_id));
    // An unknown novel gives no value, which the caller can tell apart from a stored target.
    if (!novel) return std::nullopt;
    return novel->target_chapters;
  };
  sources.chapter_count = [](const std::string& novel_id) {
    return get_chapter_repository()->count_by_novel(domain::NovelId(novel_id));
  };
  sources.written_chapters = [](const std::string& novel_id) {
    return get_chapter_repository()->count_written_by_novel(domain::NovelId(novel_id));
  };
  return sources;
}

}  // namespace vellumor::interfaces::providers
