#include "interfaces/api/structure/structure_scope.h"

#include "application/planning/continuous_planning_service.h"
#include "application/planning/planning_context.h"
#include "application/planning/story_structure_service.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_row_index.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

// Members in construction order: every later one borrows earlier ones. The
// shared bible port is held for the request, so a port replaced meanwhile
// stays alive until the request ends; the renumbering of side data is the
// manuscript module's, which outlives the requests.
struct StructureScope::Parts {
  explicit Parts(persistence::DatabaseConnection& db)
      : bible(application::current_planning_bible_source()),
        story_nodes(providers::get_story_node_repository()),
        chapters(db),
        llm(providers::get_llm_service()),
        planning(*story_nodes, *llm, infrastructure::prompts::get_prompt_gateway(), bible.get()),
        service(*story_nodes, &chapters, providers::manuscript().renumber_coordinator(),
                &planning) {}

  std::shared_ptr<application::PlanningBibleSource> bible;
  std::shared_ptr<persistence::SqliteStoryNodeRepository> story_nodes;
  persistence::SqliteChapterRowIndex chapters;
  std::shared_ptr<domain::LLMService> llm;
  application::ContinuousPlanningService planning;
  application::StoryStructureService service;
};

StructureScope::StructureScope() : parts_(std::make_unique<Parts>(providers::get_database())) {}

StructureScope::~StructureScope() = default;

application::StoryStructureService& StructureScope::service() { return parts_->service; }
application::ContinuousPlanningService& StructureScope::planning() { return parts_->planning; }

}  // namespace vellumor::interfaces
