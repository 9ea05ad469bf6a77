#pragma once

#include <memory>

// The story planning subsystem's services. Each call builds a new object.
namespace vellumor::domain {
class ConsistencyChecker;
class StorylineManager;
}  // namespace vellumor::domain
namespace vellumor::application {
class BeatSheetService;
class ContinuousPlanningService;
}  // namespace vellumor::application
namespace vellumor::application::ports {
class SetupMainPlotSuggestionService;
class SetupPlotOutlineService;
}  // namespace vellumor::application::ports

namespace vellumor::interfaces::providers {

// A storyline manager over a new storyline store.
std::shared_ptr<domain::StorylineManager> get_storyline_manager();
std::shared_ptr<domain::ConsistencyChecker> get_consistency_checker();

// A beat-sheet service over the process's model service.
std::shared_ptr<application::BeatSheetService> get_beat_sheet_service();

// A planning service over the process's model service, prompt gateway and
// installed bible source, with every store act planning writes (chapter
// rows, element links, the Variable Hub, foreshadowing, the write barrier).
std::shared_ptr<application::ContinuousPlanningService> get_continuous_planning_service();

// Later setup-guide services; null with a warning until built.
std::shared_ptr<application::ports::SetupMainPlotSuggestionService> get_setup_main_plot_suggestion_service();
std::shared_ptr<application::ports::SetupPlotOutlineService> get_setup_plot_outline_service();

}  // namespace vellumor::interfaces::providers
