#include "interfaces/container/providers/planning_providers.h"

#include "application/ports/planning_services.h"
#include "domain/consistency/consistency_checker.h"
#include "domain/storyline/storyline_manager.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kPlanningLater = "故事规划与设定向导子系统";

struct StorylineManagerParts {
  std::shared_ptr<persistence::SqliteStorylineRepository> repository = get_storyline_repository();
  domain::StorylineManager manager{*repository};
};

}  // namespace

std::shared_ptr<domain::StorylineManager> get_storyline_manager() {
  auto parts = std::make_shared<StorylineManagerParts>();
  return {parts, &parts->manager};
}

std::shared_ptr<domain::ConsistencyChecker> get_consistency_checker() {
  return std::make_shared<domain::ConsistencyChecker>();
}

std::shared_ptr<application::ports::BeatSheetService> get_beat_sheet_service() {
  // Collaborators: beat sheet, chapter and storyline stores, model service,
  // vector store, bible service; logs the model notice for
  // "beat sheet generation".
  return unavailable<application::ports::BeatSheetService>("get_beat_sheet_service", kPlanningLater);
}

std::shared_ptr<application::ports::SetupMainPlotSuggestionService> get_setup_main_plot_suggestion_service() {
  // Collaborators: model service, bible service, novel service.
  return unavailable<application::ports::SetupMainPlotSuggestionService>("get_setup_main_plot_suggestion_service",
                                                                         kPlanningLater);
}

std::shared_ptr<application::ports::SetupPlotOutlineService> get_setup_plot_outline_service() {
  // Collaborators: model service, bible service, novel service.
  return unavailable<application::ports::SetupPlotOutlineService>("get_setup_plot_outline_service", kPlanningLater);
}

}  // namespace vellumor::interfaces::providers
