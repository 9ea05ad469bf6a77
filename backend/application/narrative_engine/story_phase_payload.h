#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application::narrative_engine {

// Where the story phase reads a novel from. Either may throw; the resolver
// answers its fallback then.
struct StoryPhaseSources {
  // The novel's planned chapter count; nullopt when the novel is unknown.
  std::function<std::optional<int>(const std::string& novel_id)> target_chapters{};
  // How many chapters the novel has, of any status (an aggregate, never the
  // chapter rows themselves).
  std::function<std::size_t(const std::string& novel_id)> chapter_count{};
  // How many of them hold text; when absent every chapter counts as written.
  std::function<std::size_t(const std::string& novel_id)> written_chapters{};
};

// Planned length assumed when the novel names none.
constexpr int kDefaultTargetChapters = 30;

// {phase, progress (0..1, three decimals), description, can_advance}: the
// chapters written against the length of the whole book, which is the
// planned count (30 when unknown, zero or negative) or, when the book
// already holds more chapters (outlined ones included), that number. Never throws: a failing read
// is logged and answers {opening, 0.0, "未知阶段", true}.
nlohmann::ordered_json resolve_story_phase_payload(const std::string& novel_id,
                                                   const StoryPhaseSources& sources);

}  // namespace vellumor::application::narrative_engine
