#pragma once

namespace vellumor::application::narrative_engine {
struct StoryPhaseSources;
}  // namespace vellumor::application::narrative_engine

namespace vellumor::interfaces::providers {

// The story phase's reads over fresh novel and chapter stores of the
// process's database: the novel's own row (no chapter is loaded) and one
// chapter count.
application::narrative_engine::StoryPhaseSources get_story_phase_sources();

}  // namespace vellumor::interfaces::providers
