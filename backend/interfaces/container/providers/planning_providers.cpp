/*
 * Builds the planning services: continuous planning, beat sheets, storylines and the two setup
 * suggestion services. The first three borrow their collaborators, so each is built inside a
 * struct that owns them, and callers get a shared pointer to the service that keeps the whole
 * struct alive. The setup services are created directly, each with its own context builder that
 * looks up novels and fusion profiles through callbacks. Failures while fetching a part are not
 * caught here and reach the caller.
 */
#include "interfaces/container/providers/planning_providers.h"

#include "application/chapter_craft/theme/fusion_profile.h"
#include "application/novels/novel_service.h"
#include "application/novels/write_barrier.h"
#include "application/planning/beat_sheet_service.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/planning_context.h"
#include "application/planning/setup/setup_services.h"
#include "domain/consistency/consistency_checker.h"
#include "domain/ports/llm_service.h"
#include "domain/storyline/storyline_manager.h"
#include "infrastructure/persistence/repositories/sqlite_act_chapter_store.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_cast_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// Member order matters: the repository has to exist before the manager takes a reference to it,
// and it is destroyed after the manager because members go in reverse order.
struct StorylineManagerParts {
  std::shared_ptr<persistence::SqliteStorylineRepository> repository = get_storyline_repository();
  domain::StorylineManager manager{*repository};
};

// Members in construction order: the service borrows the ones before it.
struct BeatSheetServiceParts {
  std::shared_ptr<persistence::SqliteBeatSheetRepository> beat_sheets = get_beat_sheet_repository();
  std::shared_ptr<persistence::SqliteChapterRepository> chapters = get_chapter_repository();
  std::shared_ptr<persistence::SqliteStorylineRepository> storylines = get_storyline_repository();
  std::shared_ptr<persistence::SqliteCastRepository> cast = get_cast_repository();
  std::shared_ptr<domain::LLMService> llm = get_llm_service();
  // The first three are dereferenced and so must not be null, while storylines and cast go in as
  // pointers. The two flags are worked out once, at construction: a vector store or bible source
  // that appears later does not change a service already built, and neither object is kept here.
  application::BeatSheetService service{*beat_sheets,
                                        *chapters,
                                        *llm,
                                        storylines.get(),
                                        cast.get(),
                                        nullptr,
                                        get_vector_store() != nullptr,
                                        application::current_planning_bible_source() != nullptr};
};

// Members in construction order: the service borrows the ones before it. The
// shared ports are held for the service's life, so a port replaced meanwhile
// stays alive until the request ends.
struct ContinuousPlanningParts {
  persistence::DatabaseConnection& db = get_database();
  std::shared_ptr<application::PlanningBibleSource> bible =
      application::current_planning_bible_source();
  std::shared_ptr<persistence::SqliteStoryNodeRepository> story_nodes = get_story_node_repository();
  std::shared_ptr<persistence::SqliteChapterRepository> chapters = get_chapter_repository();
  std::shared_ptr<persistence::SqliteChapterElementRepository> elements =
      get_chapter_element_repository();
  std::shared_ptr<persistence::SqliteForeshadowingRepository> foreshadowing =
      get_foreshadowing_repository();
  // These four helpers live inside the struct itself and the service is given their addresses. The
  // struct must therefore never be copied or moved after construction; make_shared builds it in
  // its final place.
  persistence::SqliteChapterRowIndex chapter_rows{db};
  persistence::SqliteVariableHubRepository variable_hub{db};
  application::PersistenceWriteBarrier barrier{db};
  persistence::SqliteActChapterStore act_chapters{db};
  std::shared_ptr<domain::LLMService> llm = get_llm_service();
  // Has to stay the last member, since it uses all the ones above. The bible source is passed as a
  // plain pointer, null when no source is set.
  application::ContinuousPlanningService service{
      *story_nodes, *llm, infrastructure::prompts::get_prompt_gateway(), bible.get(),
      application::PlanningStores{chapters.get(), &chapter_rows, elements.get(), &variable_hub,
                                  foreshadowing.get(), &barrier, &act_chapters}};
};

}  // namespace

// The returned pointer aliases: it points to the service but counts references on the whole
// struct. The count is 2 while `parts` is still in scope and 1 after the return; when it reaches 0
// the service goes first, then its collaborators.
std::shared_ptr<application::ContinuousPlanningService> get_continuous_planning_service() {
  log_model_notice("story planning");
  auto parts = std::make_shared<ContinuousPlanningParts>();
  return {parts, &parts->service};
}

// Shares ownership the same way, so a caller holding only the manager also holds its repository.
std::shared_ptr<domain::StorylineManager> get_storyline_manager() {
  auto parts = std::make_shared<StorylineManagerParts>();
  return {parts, &parts->manager};
}

// Again an aliasing pointer into the parts. If a member's provider throws, the members already
// built are released and no service is returned.
std::shared_ptr<application::BeatSheetService> get_beat_sheet_service() {
  log_model_notice("beat sheet generation");
  auto parts = std::make_shared<BeatSheetServiceParts>();
  return {parts, &parts->service};
}

namespace {

// The novel callback calls manuscript() each time it runs, so it follows the module in use then
// and not the one in use when the builder was made.
application::planning::setup::SetupContextBuilder setup_context_builder() {
  return application::planning::setup::SetupContextBuilder(
      [](const std::string& novel_id) { return manuscript().novels().get_novel(novel_id); },
      nullptr,
      [](const std::string& key) -> std::optional<nlohmann::ordered_json> {
        // An unknown key gives nullopt, which is different from a profile whose view is empty. The
        // return type is spelled out because the two return statements have different types.
        const auto profile = application::chapter_craft::get_fusion_profile(key);
        if (!profile) return std::nullopt;
        return profile->to_setup_view();
      });
}

}  // namespace

// Both setup services take the model service as a shared pointer and the context builder by value,
// so they need no parts struct to keep anything alive.
std::shared_ptr<application::planning::setup::SetupMainPlotSuggestionService>
get_setup_main_plot_suggestion_service() {
  return std::make_shared<application::planning::setup::SetupMainPlotSuggestionService>(
      get_llm_service(), setup_context_builder());
}

std::shared_ptr<application::planning::setup::SetupPlotOutlineService>
get_setup_plot_outline_service() {
  return std::make_shared<application::planning::setup::SetupPlotOutlineService>(
      get_llm_service(), setup_context_builder());
}

}  // namespace vellumor::interfaces::providers
