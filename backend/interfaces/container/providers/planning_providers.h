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
namespace vellumor::application::planning::setup {
class SetupMainPlotSuggestionService;
class SetupPlotOutlineService;
}  // namespace vellumor::application::planning::setup

namespace vellumor::interfaces::providers {

// A storyline manager over a new storyline store.
std::shared_ptr<domain::StorylineManager> get_storyline_manager();

// A beat-sheet service over the process's model service.
std::shared_ptr<application::BeatSheetService> get_beat_sheet_service();

// A planning service over the process's model service, prompt gateway and
// installed bible source, with every store act planning writes (chapter
// rows, element links, the Variable Hub, foreshadowing, the write barrier).
std::shared_ptr<application::ContinuousPlanningService> get_continuous_planning_service();

// The setup guide's services over the process's model service, novel
// service and Variable Hub.
std::shared_ptr<application::planning::setup::SetupMainPlotSuggestionService>
get_setup_main_plot_suggestion_service();
std::shared_ptr<application::planning::setup::SetupPlotOutlineService>
get_setup_plot_outline_service();

}  // namespace vellumor::interfaces::providers
